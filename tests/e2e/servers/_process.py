"""Running an external server binary for the length of a test.

Each server runs in the foreground as a child of the test, from a
configuration and a directory of its own, on a free loopback port. It is
stopped by its PID when the test ends, and at interpreter exit in case a
test forgot to.
"""

import atexit
import os
import shutil
import signal
import subprocess
import tempfile
import time

from . import ports

_live = set()

# Asks the kernel to end the server when the test process dies without
# running its exit handlers (killed by a time-out, say). The server is
# exec'd in place, so its PID is still the one we started.
_SETPRIV = shutil.which("setpriv")


def _stat_fields(pid):
    """(parent PID, start time, state) of `pid` from /proc, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    # The command name in parentheses may hold blanks; the fields follow it.
    fields = text[text.rfind(")") + 2:].split()
    return int(fields[1]), fields[19], fields[0]


def descendants(pid):
    """[(PID, start time)] of every living descendant of `pid`."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = _stat_fields(int(entry))
            if stat is not None:
                children.setdefault(stat[0], []).append((int(entry), stat[1]))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child[0])
    return found


def still_running(procs):
    """Those of [(PID, start time)] that still run (zombies do not)."""
    running = []
    for pid, started in procs:
        stat = _stat_fields(pid)
        if stat is not None and stat[1] == started and stat[2] != "Z":
            running.append((pid, started))
    return running


def _stop_leftovers(procs):
    # A start time that still matches tells the process from a later one
    # that was given the same PID.
    for pid, _ in still_running(procs):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass


@atexit.register
def _stop_all():
    for server in list(_live):
        server.stop()


class ExternalServer:
    """Base of the servers that wrap a binary. Subclasses give the command."""

    binary = None          # path of the executable
    name = "server"
    start_timeout = 10.0   # seconds to wait for the port to accept
    start_attempts = 3     # fresh ports to try when one is taken meanwhile

    # The loopback address the server is watched on; an IPv6-only server
    # sets "::1".
    watched_host = ports.LOOPBACK

    # Servers that fork a process per client set this: those processes
    # outlive their parent otherwise.
    stop_descendants = False

    # Files of self.dir kept in memory at stop, so tests can read the logs
    # after the server is gone.
    kept_files = ()

    def __init__(self):
        self.port = None
        self.dir = None
        self._proc = None
        self._stdout = None
        self._kept = {}

    @classmethod
    def available(cls):
        return cls.binary is not None and os.access(cls.binary, os.X_OK)

    # Subclasses write their configuration into self.dir for self.port and
    # return the argument vector that runs the server in the foreground.
    def _prepare(self):
        raise NotImplementedError

    def _failure_text(self):
        """Whatever the server said about why it did not start."""
        return ""

    def start(self):
        if self._proc is not None:
            return self.port
        if not self.available():
            raise RuntimeError("%s is not installed (%s)" % (self.name, self.binary))
        self.dir = tempfile.mkdtemp(prefix="voln-%s-" % self.name)
        self._kept = {}
        try:
            return self._launch()
        except BaseException:
            self.stop()
            raise

    def _launch(self):
        problems = []
        for _ in range(self.start_attempts):
            self.port = (ports.free_port() if self.watched_host == ports.LOOPBACK
                         else ports.free_port(self.watched_host))
            argv = self._prepare()
            if _SETPRIV:
                argv = [_SETPRIV, "--pdeathsig", "TERM", "--"] + argv
            self._stdout = open(os.path.join(self.dir, "console.log"), "ab")
            self._proc = subprocess.Popen(argv, cwd=self.dir, stdin=subprocess.DEVNULL,
                                          stdout=self._stdout, stderr=subprocess.STDOUT)
            _live.add(self)
            if all(ports.wait_for_port(port, self.start_timeout,
                                       alive=lambda: self._proc.poll() is None,
                                       host=self.watched_host)
                   and self._holds_port(port) for port in [self.port] + self.extra_ports()):
                return self.port
            problems.append(self._console() + self._failure_text())
            self._kill()
        raise RuntimeError("%s did not start:\n%s" % (self.name, "\n".join(problems)))

    def extra_ports(self):
        """Ports the server listens on besides `port`, each checked at start.

        A server that binds some of its ports and keeps retrying the rest
        answers on the first before it gives up on the others.
        """
        return []

    def _holds_port(self, port):
        # The port may have been taken by someone else between free_port()
        # and our server's bind; then our server exits and we try another.
        deadline = time.monotonic() + 2.0
        while self._proc.poll() is None:
            if ports.process_listens(self._proc.pid, port, self.watched_host):
                return True
            if time.monotonic() > deadline:
                break
            time.sleep(0.02)
        return False

    def _console(self):
        try:
            with open(os.path.join(self.dir, "console.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def _kill(self):
        proc, self._proc = self._proc, None
        leftovers = []
        if proc is not None:
            if self.stop_descendants and proc.poll() is None:
                leftovers = descendants(proc.pid)
            if proc.poll() is None:
                try:
                    os.kill(proc.pid, signal.SIGTERM)
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    os.kill(proc.pid, signal.SIGKILL)
                    proc.wait(timeout=5)
                except ProcessLookupError:
                    pass
            else:
                proc.wait()
        _stop_leftovers(leftovers)
        if self._stdout is not None:
            self._stdout.close()
            self._stdout = None

    def stop(self):
        """Stops the server and removes its directory. Safe to call twice."""
        self._kill()
        _live.discard(self)
        if self.dir is not None:
            for filename in self.kept_files:
                self._kept[filename] = self._read(filename)
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def _read(self, filename):
        try:
            with open(os.path.join(self.dir, filename), "rb") as f:
                return f.read()
        except OSError:
            return b""

    def read_lines(self, filename):
        """The lines of one of the server's files so far ([] when absent)."""
        data = self._read(filename) if self.dir is not None else self._kept.get(filename, b"")
        return data.decode("utf-8", "replace").splitlines()

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False
