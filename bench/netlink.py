"""A delayed link between two network namespaces of the benchmark's own.

The kernel here has no netem, so the delay comes from user space: a client
namespace holds tap device "vc0", owned by a `vde_switch --hub`, and a server
namespace holds tap "vs0", owned by a `wirefilter` plugged into that switch,
which holds every frame for the one-way delay in both directions. Each side
has a static ARP entry for the other, so nothing waits on address resolution.

The namespaces have no names: each is held by an open descriptor of this
process and by what runs inside it, so none outlives the run, however it ends.
vde_switch and wirefilter read commands from their standard input and leave
at its end, which is a pipe from this process; the servers started inside end
with it too (ExternalServer asks the kernel for that). `close()` stops all of
it in order, and the atexit hook and the signal handlers call it.

Code enters a namespace with `inside(ns)`: the calling thread moves into it
and back at the end. A process started in there belongs to the namespace, so
the servers and the programs under test are simply spawned inside.

The addresses, 10.77.0.1 and 10.77.0.2 on a /30, exist only in these two
namespaces, which have no route anywhere else.
"""

import atexit
import contextlib
import ctypes
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

CLIENT_ADDR = "10.77.0.1"
SERVER_ADDR = "10.77.0.2"
_PREFIX = 30
_CLIENT_TAP = "vc0"
_SERVER_TAP = "vs0"
# Locally administered, so they cannot clash with a real card's.
_CLIENT_MAC = "02:76:6c:6e:00:01"
_SERVER_MAC = "02:76:6c:6e:00:02"

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)

IP = "/usr/sbin/ip" if os.path.exists("/usr/sbin/ip") else "/sbin/ip"
PING = "/usr/bin/ping" if os.path.exists("/usr/bin/ping") else "/bin/ping"
VDE_SWITCH = "/usr/bin/vde_switch"
WIREFILTER = "/usr/bin/wirefilter"

_live = set()


class NetFailure(Exception):
    pass


def unavailable():
    """Why no delayed link can be made here, or None when it can."""
    if os.geteuid() != 0:
        return "not root"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    for program in (IP, PING, VDE_SWITCH, WIREFILTER):
        if not os.access(program, os.X_OK):
            return "%s is not installed" % program
    return None


def _setns(fd):
    if _libc.setns(fd, _CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise NetFailure("setns: %s" % os.strerror(err))


def _own_namespace():
    return os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)


class Namespace:
    """A network namespace held by a descriptor; `fd` is None once closed."""

    def __init__(self):
        home = _own_namespace()
        try:
            if _libc.unshare(_CLONE_NEWNET) != 0:
                raise NetFailure("unshare: %s" % os.strerror(ctypes.get_errno()))
            try:
                self.fd = _own_namespace()
            finally:
                _setns(home)
        finally:
            os.close(home)

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


@contextlib.contextmanager
def inside(ns):
    """Runs the block with this thread in namespace `ns` (None: where it is)."""
    if ns is None:
        yield
        return
    home = _own_namespace()
    try:
        _setns(ns.fd)
        try:
            yield
        finally:
            _setns(home)
    finally:
        os.close(home)


def _run(ns, argv, timeout=20):
    with inside(ns):
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout)
    if done.returncode != 0:
        raise NetFailure("%s: %s" % (" ".join(argv), done.stderr.strip()[-500:]))
    return done.stdout


_PING_SUMMARY = re.compile(r"= ([\d.]+)/([\d.]+)/([\d.]+)/([\d.]+) ms")


def _ping_figures(text):
    m = _PING_SUMMARY.search(text)
    if not m:
        return None
    return tuple(float(x) for x in m.groups()[:3])  # min, avg, max


class DelayedLink:
    """The two namespaces and the link between them, delaying each direction
    by `delay_ms` milliseconds (0: no delay, the same plumbing)."""

    def __init__(self, delay_ms=0):
        self.delay_ms = delay_ms
        self.bandwidth = None  # bytes a second each way; None: no limit
        self.client = None
        self.server = None
        self._dir = None
        self._switch = None
        self._filter = None
        self._ping = None

    # ---------------------------------------------------------------- set-up

    def start(self):
        _live.add(self)
        try:
            self._dir = tempfile.mkdtemp(prefix="voln-bench-link-")
            self.client = Namespace()
            self.server = Namespace()
            for ns in (self.client, self.server):
                _run(ns, [IP, "link", "set", "lo", "up"])
            self._switch = self._spawn(self.client, [VDE_SWITCH, "--hub", "--tap", _CLIENT_TAP,
                                                     "--sock", self._sock()], "switch.log")
            self._wait_for_tap(self.client, _CLIENT_TAP, self._switch, "switch.log")
            # The switch takes plugs once its control socket is there.
            deadline = time.monotonic() + 10
            while not os.path.exists(os.path.join(self._sock(), "ctl")):
                if time.monotonic() > deadline or self._switch.poll() is not None:
                    raise NetFailure("vde_switch did not start:\n" + self._log("switch.log"))
                time.sleep(0.02)
            self._configure(self.client, _CLIENT_TAP, CLIENT_ADDR, _CLIENT_MAC, SERVER_ADDR,
                            _SERVER_MAC)
            self._start_filter()
            return self
        except BaseException:
            self.close()
            raise

    def set_delay(self, delay_ms, bandwidth=None):
        """A new wirefilter with another delay (and `bandwidth` bytes a
        second each way, None: no limit); what listens in the server
        namespace stays (only its tap is made anew)."""
        self._stop_process(self._filter)
        self._filter = None
        deadline = time.monotonic() + 10
        while _SERVER_TAP in _run(self.server, [IP, "-o", "link", "show"]):
            if time.monotonic() > deadline:
                raise NetFailure("tap %s stayed after wirefilter ended" % _SERVER_TAP)
            time.sleep(0.02)
        self.delay_ms = delay_ms
        self.bandwidth = bandwidth
        self._start_filter()

    def _sock(self):
        return os.path.join(self._dir, "switch")

    def _log(self, name):
        try:
            with open(os.path.join(self._dir, name), "rb") as f:
                return f.read()[-2000:].decode("utf-8", "replace")
        except OSError:
            return ""

    def _spawn(self, ns, argv, log):
        # Their standard input is a pipe from here that is never written:
        # both programs leave when it closes, so neither outlives this process.
        with open(os.path.join(self._dir, log), "ab") as out, inside(ns):
            return subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True)

    def _wait_for_tap(self, ns, tap, proc, log):
        deadline = time.monotonic() + 10
        while True:
            with inside(ns):
                out = subprocess.run([IP, "-o", "link", "show"], capture_output=True, text=True)
            if re.search(r"^\d+: %s:" % tap, out.stdout, re.M):
                return
            if proc.poll() is not None or time.monotonic() > deadline:
                raise NetFailure("no tap %s:\n%s" % (tap, self._log(log)))
            time.sleep(0.02)

    def _start_filter(self):
        argv = [WIREFILTER, "-v", "%s:tap://%s" % (self._sock(), _SERVER_TAP)]
        if self.delay_ms > 0:
            argv += ["-d", "%g" % self.delay_ms]
        if self.bandwidth:
            argv += ["-b", "%d" % self.bandwidth]
        self._filter = self._spawn(self.server, argv, "filter.log")
        self._wait_for_tap(self.server, _SERVER_TAP, self._filter, "filter.log")
        self._configure(self.server, _SERVER_TAP, SERVER_ADDR, _SERVER_MAC, CLIENT_ADDR,
                        _CLIENT_MAC)
        # The link carries packets both ways before anything is timed.
        figures = self.ping(3, 0.2)
        if figures is None:
            raise NetFailure("no answer across the link:\n%s%s"
                             % (self._log("switch.log"), self._log("filter.log")))

    @staticmethod
    def _configure(ns, tap, addr, mac, peer, peer_mac):
        _run(ns, [IP, "link", "set", tap, "address", mac])
        _run(ns, [IP, "addr", "add", "%s/%d" % (addr, _PREFIX), "dev", tap])
        _run(ns, [IP, "link", "set", tap, "up"])
        _run(ns, [IP, "neigh", "replace", peer, "lladdr", peer_mac, "dev", tap, "nud",
                  "permanent"])

    # ---------------------------------------------------------------- round trips

    def ping(self, count, interval):
        """(min, avg, max) ms of `count` echoes from the client, or None."""
        with inside(self.client):
            done = subprocess.run([PING, "-n", "-q", "-c", str(count), "-i", str(interval),
                                   "-W", "5", SERVER_ADDR], stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True,
                                  timeout=count * interval + 30)
        return _ping_figures(done.stdout) if done.returncode == 0 else None

    def start_load_ping(self, bound_s):
        """Echoes every half second while the cases run, ended by
        stop_load_ping() or after `bound_s` seconds."""
        with inside(self.client):
            self._ping = subprocess.Popen([PING, "-n", "-q", "-i", "0.5", "-W", "5", "-w",
                                           str(int(bound_s)), SERVER_ADDR],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.STDOUT, text=True)

    def stop_load_ping(self):
        """(min, avg, max) ms of the echoes since start_load_ping, or None."""
        proc, self._ping = self._ping, None
        if proc is None:
            return None
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)  # ping prints its summary and ends
        try:
            out, _ = proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
        return _ping_figures(out)

    # ---------------------------------------------------------------- clean-up

    @staticmethod
    def _stop_process(proc):
        if proc is None:
            return
        if proc.poll() is None:
            try:
                proc.stdin.close()
            except OSError:
                pass
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        elif proc.stdin is not None:
            proc.stdin.close()

    def close(self):
        """Stops everything this link started and lets the namespaces go.
        Servers started inside must be stopped first. Safe to call twice."""
        if self._ping is not None:
            self.stop_load_ping()
        self._stop_process(self._filter)
        self._stop_process(self._switch)
        self._filter = self._switch = None
        for ns in (self.client, self.server):
            if ns is not None:
                ns.close()
        if self._dir is not None:
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None
        _live.discard(self)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
        return False


@atexit.register
def _close_all():
    for link in list(_live):
        link.close()
