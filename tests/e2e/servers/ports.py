"""Free loopback ports for the test servers."""

import os
import socket
import time

LOOPBACK = "127.0.0.1"
LOOPBACK6 = "::1"


def _family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def ipv6_loopback_available():
    """Whether a socket can be bound on ::1 here."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind((LOOPBACK6, 0))
        return True
    except OSError:
        return False


def free_port(host=LOOPBACK):
    """Returns a TCP port on `host` that nothing listens on right now.

    Another process may take it before the caller binds it; callers that
    start an external server retry with a fresh port when the bind fails.
    """
    with socket.socket(_family(host), socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=10.0, alive=None, host=LOOPBACK):
    """Waits until `host`:`port` accepts connections.

    Returns True once it does; False after `timeout` seconds, or as soon as
    `alive()` (when given) returns False because the server process died.
    """
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if alive is not None and not alive():
            return False
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def _listening_inodes(port, host=LOOPBACK):
    """Inodes of the sockets listening on `host`:`port` (None: unknown)."""
    six = _family(host) == socket.AF_INET6
    try:
        with open("/proc/net/tcp6" if six else "/proc/net/tcp") as f:
            rows = f.read().splitlines()[1:]
    except OSError:
        return None
    if six:
        wanted = {"00000000000000000000000001000000:%04X" % port, "0" * 32 + ":%04X" % port}
    else:
        wanted = {"0100007F:%04X" % port, "00000000:%04X" % port}
    inodes = set()
    for row in rows:
        fields = row.split()
        if len(fields) > 9 and fields[1] in wanted and fields[3] == "0A":
            inodes.add(fields[9])
    return inodes


def process_listens(pid, port, host=LOOPBACK):
    """Whether process `pid` itself holds the listening socket of `port`.

    Tells our server apart from another program that took the port first.
    Where /proc cannot tell, answers True.
    """
    inodes = _listening_inodes(port, host)
    if inodes is None:
        return True
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return True
    for fd in fds:
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if link.startswith("socket:[") and link[8:-1] in inodes:
            return True
    return False
