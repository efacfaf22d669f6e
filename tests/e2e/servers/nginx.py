"""A static file server on loopback, for tests that need a real HTTP server."""

import collections
import os
import re
import socket
import time

from . import ports
from ._process import ExternalServer

NGINX = os.environ.get("VOLN_TEST_NGINX", "/usr/sbin/nginx")

# One line per request; '-' stands for a header that was not sent. The
# connection's serial number tells which requests shared one.
LOG_FORMAT = ("'$request' '$http_range' '$http_authorization' '$status' '$bytes_sent'"
              " '$http_referer' '$scheme' '$http_host' '$connection'"
              " '$body_bytes_sent' '$http_accept_encoding'")
_LOG_LINE = re.compile(r"^'(.*)' '(.*)' '(.*)' '(\d+)' '(\d+)' '(.*)' '(\w+)' '(.*)' '(\d+)' '(\d+)' '(.*)'$")

AccessEntry = collections.namedtuple(
    "AccessEntry", "request range authorization status bytes_sent referer scheme host connection"
    " body_bytes_sent accept_encoding")

# Enough types to tell HTML from everything else; the rest is octet-stream.
_TYPES = """
        text/html html htm;
        text/plain txt;
        text/css css;
        text/xml xml;
        image/gif gif;
        image/jpeg jpg jpeg;
        image/png png;
        application/pdf pdf;
        application/x-gzip gz;
"""

_CONFIG = """\
daemon off;
master_process off;
worker_processes 1;
pid "{dir}/nginx.pid";
error_log "{dir}/error.log" info;

events {{
    worker_connections 64;
}}

http {{
    types {{{types}    }}
    default_type application/octet-stream;
    log_format voln "{log_format}";
    access_log "{dir}/access.log" voln;
    client_body_temp_path "{dir}/client_body";
    proxy_temp_path "{dir}/proxy";
    fastcgi_temp_path "{dir}/fastcgi";
    uwsgi_temp_path "{dir}/uwsgi";
    scgi_temp_path "{dir}/scgi";
    sendfile on;
    keepalive_timeout {keepalive};
{http_extra}
    server {{
        listen 127.0.0.1:{port};
{listen6}{tls}        server_name localhost;
        root "{root}";
        autoindex {autoindex};
{auth}{extra}
    }}
}}
"""

_TLS = """\
        listen 127.0.0.1:{port} ssl{http2};
        ssl_certificate "{cert}";
        ssl_certificate_key "{key}";
        ssl_protocols TLSv1.2 TLSv1.3;
"""

_AUTH = """\
        location /private/ {{
            auth_basic "{realm}";
            auth_basic_user_file "{dir}/htpasswd";
        }}
"""


class NginxServer(ExternalServer):
    """Serves the directory `root` on 127.0.0.1 with nginx's defaults.

    Static files come with Last-Modified and honour byte ranges. With
    `auth=(user, password)` everything under /private/ needs those Basic
    credentials. `autoindex=True` lists directories without an index page;
    `extra_config` is inserted as-is into the server block (for example
    `location = /old { return 301 /new; }`), or a function of the server
    that returns that text once the ports are known.

    With `tls=(certificate file, key file)` the same site is served over
    TLS as well, on `tls_port`; https_url() names it. With `ipv6=True` the
    site is served on [::1] too, on the same ports (see url6, and
    https_url(host="[::1]")).

    Each connection serves one request and is closed, unless
    `keep_alive=True` lets a client keep it for more.

    `http_config` is inserted as-is into the http block before that server
    (log formats and maps it may use, more server blocks: the first one
    listed is a port's default), or a function of the server that returns
    it; self.tls_port is known by then.
    """

    binary = NGINX
    name = "nginx"
    kept_files = ("access.log", "error.log")

    def __init__(self, root, auth=None, autoindex=False, extra_config="", realm="private",
                 tls=None, ipv6=False, keep_alive=False, http_config="", http2=False):
        super().__init__()
        self.http_config = http_config
        self.http2 = http2
        self.keep_alive = keep_alive
        self.tls = tls
        self.ipv6 = ipv6
        self.tls_port = None
        self.root = os.path.abspath(root)
        self.auth = auth
        self.autoindex = autoindex
        self.extra_config = extra_config
        self.realm = realm

    def _prepare(self):
        if '"' in self.root:
            raise ValueError("cannot serve a root whose path holds a double quote")
        auth = ""
        if self.auth is not None:
            user, password = self.auth
            if ":" in user or any(c in user + password for c in "\r\n"):
                raise ValueError("user names hold no ':' and credentials no line ends")
            with open(os.path.join(self.dir, "htpasswd"), "w") as f:
                f.write("%s:{PLAIN}%s\n" % (user, password))
            auth = _AUTH.format(realm=self.realm, dir=self.dir)
        tls = ""
        if self.tls is not None:
            # Taken when the main port is; a clash fails the start like one there.
            # Picked while the main port is free, the kernel may hand it out
            # again (a duplicate listen): held meanwhile, it cannot.
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as held:
                try:
                    held.bind((ports.LOOPBACK, self.port))
                except OSError:
                    pass  # taken already: the start fails and tries another
                self.tls_port = ports.free_port()
            http2 = " http2" if self.http2 else ""
            tls = _TLS.format(port=self.tls_port, cert=self.tls[0], key=self.tls[1], http2=http2)
            if self.ipv6:
                tls += "        listen [::1]:%d ssl%s;\n" % (self.tls_port, http2)
        extra = self.extra_config(self) if callable(self.extra_config) else self.extra_config
        http_extra = self.http_config(self) if callable(self.http_config) else self.http_config
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(_CONFIG.format(http_extra=http_extra, dir=self.dir, port=self.port, root=self.root, types=_TYPES,
                                   log_format=LOG_FORMAT, auth=auth, extra=extra, tls=tls,
                                   listen6="        listen [::1]:%d;\n" % self.port if self.ipv6 else "",
                                   autoindex="on" if self.autoindex else "off",
                                   keepalive="10s" if self.keep_alive else "0"))
        return [self.binary, "-p", self.dir, "-e", os.path.join(self.dir, "error.log"),
                "-c", conf]

    def extra_ports(self):
        return [self.tls_port] if self.tls is not None else []

    def _failure_text(self):
        return "\n".join(self.read_lines("error.log"))

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def url6(self, path="/"):
        return "http://[::1]:%d%s" % (self.port, path)

    def https_url(self, path="/", host="127.0.0.1"):
        return "https://%s:%d%s" % (host, self.tls_port, path)

    def access_log_lines(self, min_lines=0, timeout=5.0):
        """The access log lines so far, in the format of LOG_FORMAT.

        nginx writes a line as it finishes a request, which can be a moment
        after the client has its last byte: wait for `min_lines` lines (at
        most `timeout` seconds), and in any case until the log stops growing.
        """
        deadline = time.monotonic() + timeout
        lines = self.read_lines("access.log")
        while len(lines) < min_lines and time.monotonic() < deadline:
            time.sleep(0.02)
            lines = self.read_lines("access.log")
        while time.monotonic() < deadline:
            time.sleep(0.05)
            again = self.read_lines("access.log")
            if again == lines:
                break
            lines = again
        return lines

    def access_log(self, min_lines=0, timeout=5.0):
        """The access log as AccessEntry records; None for a header not sent."""
        entries = []
        for line in self.access_log_lines(min_lines, timeout):
            m = _LOG_LINE.match(line)
            if not m:
                continue
            request, rng, auth, status, sent, referer, scheme, host, connection, body, coding = m.groups()
            entries.append(AccessEntry(request, None if rng == "-" else rng,
                                       None if auth == "-" else auth, int(status), int(sent),
                                       None if referer == "-" else referer, scheme,
                                       None if host == "-" else host, int(connection), int(body),
                                       None if coding == "-" else coding))
        return entries

    def error_log_lines(self):
        return self.read_lines("error.log")
