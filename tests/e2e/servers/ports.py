"""Free loopback ports for the test servers."""

import socket
import time

LOOPBACK = "127.0.0.1"


def free_port():
    """Returns a TCP port on 127.0.0.1 that nothing listens on right now.

    Another process may take it before the caller binds it; callers that
    start an external server retry with a fresh port when the bind fails.
    """
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=10.0, alive=None):
    """Waits until 127.0.0.1:`port` accepts connections.

    Returns True once it does; False after `timeout` seconds, or as soon as
    `alive()` (when given) returns False because the server process died.
    """
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if alive is not None and not alive():
            return False
        try:
            with socket.create_connection((LOOPBACK, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.02)
    return False
