"""An HTTP proxy on loopback, for tests of requests sent through a proxy."""

import os
import pwd
import grp
import time

from ._process import ExternalServer

TINYPROXY = os.environ.get("VOLN_TEST_TINYPROXY", "/usr/bin/tinyproxy")

_CONFIG = """\
{identity}Port {port}
Listen 127.0.0.1
Timeout 30
LogFile "{dir}/tinyproxy.log"
LogLevel {loglevel}
PidFile "{dir}/tinyproxy.pid"
MaxClients 20
Allow 127.0.0.1
ViaProxyName "tinyproxy"
{auth}"""


def _identity():
    # As root the proxy drops to the named user after binding; naming root
    # itself keeps it able to write into our temporary directory.
    if os.geteuid() != 0:
        return ""
    user = pwd.getpwuid(os.geteuid()).pw_name
    group = grp.getgrgid(os.getegid()).gr_name
    return "User %s\nGroup %s\n" % (user, group)


class TinyProxy(ExternalServer):
    """A forwarding proxy on 127.0.0.1 that accepts clients from 127.0.0.1.

    With `auth=(user, password)` requests without Basic Proxy-Authorization
    are answered with 407; tinyproxy 1.11.1 answers wrong credentials with
    401 instead. Either way the request goes no further. Each request
    shows in log_lines() (log level Info).
    """

    binary = TINYPROXY
    name = "tinyproxy"
    kept_files = ("tinyproxy.log",)

    def __init__(self, auth=None, loglevel="Info"):
        super().__init__()
        self.auth = auth
        self.loglevel = loglevel

    def _prepare(self):
        auth = ""
        if self.auth is not None:
            # The configuration line splits at blanks and has no quoting.
            if any(not part or any(c.isspace() for c in part) for part in self.auth):
                raise ValueError("proxy credentials must be non-empty and free of blanks")
            auth = "BasicAuth %s %s\n" % self.auth
        conf = os.path.join(self.dir, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write(_CONFIG.format(identity=_identity(), port=self.port, dir=self.dir,
                                   loglevel=self.loglevel, auth=auth))
        return [self.binary, "-d", "-c", conf]

    def _failure_text(self):
        return "\n".join(self.read_lines("tinyproxy.log"))

    def url(self):
        """The proxy's URL, as the http_proxy variable takes it."""
        return "http://127.0.0.1:%d/" % self.port

    def log_lines(self, contains=None, timeout=5.0):
        """The proxy's log lines so far.

        With `contains`, waits (at most `timeout` seconds) until some line
        holds that text, since the proxy may log a moment after it answered.
        """
        lines = self.read_lines("tinyproxy.log")
        if contains is None:
            return lines
        deadline = time.monotonic() + timeout
        while not any(contains in line for line in lines) and time.monotonic() < deadline:
            time.sleep(0.02)
            lines = self.read_lines("tinyproxy.log")
        return lines
