"""An FTP server with named users on loopback, backed by pyftpdlib."""

import functools
import json
import os
import shutil
import subprocess
import sys
import time

from ._process import ExternalServer

_MAIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_pyftpd_main.py")

# The test interpreter may be another than the system's, where the Debian
# package installs the library.
_CANDIDATES = [os.environ.get("VOLN_TEST_PYFTPD_PYTHON"), sys.executable,
               "/usr/bin/python3", shutil.which("python3")]


@functools.lru_cache(maxsize=1)
def _interpreter():
    for candidate in _CANDIDATES:
        if not candidate or not os.access(candidate, os.X_OK):
            continue
        try:
            probe = subprocess.run([candidate, "-c", "import pyftpdlib"], timeout=20,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if probe.returncode == 0:
            return candidate
    return None


def _url(port, path, user, password):
    """ftp://[user[:password]@]127.0.0.1:port/path; the caller escapes the parts."""
    auth = ""
    if user is not None:
        auth = user + (":" + password if password is not None else "") + "@"
    return "ftp://%s127.0.0.1:%d%s" % (auth, port, path)


class PyFtpdServer(ExternalServer):
    """Serves the tree `root` on 127.0.0.1 to named users and, optionally, anonymous.

    `users` is a list of (name, password) pairs, all with the same read-only
    view of `root`; `anonymous=True` also lets the user anonymous in with any
    password (pyftpdlib knows no user ftp). A wrong password gets 530.
    Passive and active transfers work; PORT must name the client's own
    address. The process ends by itself after `lifetime` seconds. With
    `threaded` each connection has a thread of its own, which a client
    running several sessions at once needs (see _pyftpd_main.py).
    """

    name = "pyftpdlib"
    kept_files = ("commands.log", "sessions.log", "console.log")

    def __init__(self, root, users=(), anonymous=True, banner=None, lifetime=900, threaded=False):
        super().__init__()
        self.threaded = threaded
        self.root = os.path.abspath(root)
        self.users = [tuple(u) for u in users]
        self.anonymous = anonymous
        self.banner = banner
        self.lifetime = lifetime

    @classmethod
    def available(cls):
        return _interpreter() is not None

    def _prepare(self):
        conf = os.path.join(self.dir, "pyftpd.json")
        with open(conf, "w") as f:
            json.dump({"root": self.root, "port": self.port, "users": self.users,
                       "anonymous": self.anonymous, "banner": self.banner,
                       "lifetime": self.lifetime, "threaded": self.threaded,
                       "commands": os.path.join(self.dir, "commands.log"),
                       "sessions": os.path.join(self.dir, "sessions.log")}, f)
        return [_interpreter(), _MAIN, conf]

    def url(self, path="/", user=None, password=None):
        return _url(self.port, path, user, password)

    def log_lines(self):
        return self.read_lines("console.log")

    def commands(self, min_count=0, timeout=5.0):
        """The command lines received so far, exactly, in order, across sessions.

        Waits (bounded) until there are `min_count` of them.
        """
        deadline = time.monotonic() + timeout
        while True:
            found = self.read_lines("commands.log")
            if len(found) >= min_count or time.monotonic() > deadline:
                return found
            time.sleep(0.02)

    def sessions(self, first=1):
        """([(number, [command lines])], most at once): the control
        connections numbered `first` or later (numbered from 1 as they were
        opened) and the most of them that were open at the same time."""
        found, open_now, most = {}, 0, 0
        for line in self.read_lines("sessions.log"):
            number, _, text = line.partition(" ")
            if int(number) < first:
                continue
            if text == "open":
                found[int(number)] = []
                open_now += 1
                most = max(most, open_now)
            elif text == "close":
                open_now -= 1
            else:
                found[int(number)].append(text)
        return sorted(found.items()), most
