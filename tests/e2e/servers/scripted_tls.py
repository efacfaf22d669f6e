"""A TLS peer on loopback that misbehaves on purpose, for the cases a real
server does not show: a handshake that never comes, bytes that are no
handshake, and a body cut off without a TLS close; or that serves plainly
and tells which connections resumed a session.

It runs in the test's process, one connection at a time; every socket has a
time-out and every wait is bounded, and it stops by itself after `lifetime`
seconds at the latest.
"""

import re
import socket
import ssl
import threading
import time

READ_TIMEOUT = 10.0


def _read_head(tls):
    """A request's head (bounded), or None when the client hangs up first."""
    head = b""
    while b"\r\n\r\n" not in head and len(head) < 65536:
        chunk = tls.recv(4096)
        if not chunk:
            return None
        head += chunk
    return head


class ScriptedTlsServer:
    """Serves `mode` on 127.0.0.1:`port`:

    "stall"   accepts and then sends nothing for `stall` seconds;
    "garbage" answers with plain text instead of a handshake;
    "cut"     serves `body`: a request without a Range gets the first
              `cut_at` bytes and a hang-up without TLS close, one with a
              Range gets the rest (206) and a proper TLS close;
    "serve"   answers every request with `body` and a TLS close, after
              waiting `delay` seconds before the handshake and again
              before the reply.
    `ranges` collects the Range header of every request (None without),
    `resumed` whether each connection's handshake resumed a session,
    `server_names` the server name each handshake asked for (None when
    none was sent), unless a shared `context` is given. Servers given one
    `context` share its session ticket keys, so each takes the sessions
    the others gave.
    """

    def __init__(self, cert, key, mode, body=b"", cut_at=0, stall=5.0, lifetime=60.0, context=None,
                 delay=0.0):
        self.mode = mode
        self.body = body
        self.cut_at = cut_at
        self.stall = stall
        self.delay = delay
        self.ranges = []
        self.resumed = []
        self.server_names = []
        self.connections = 0
        if context is None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            context.sni_callback = lambda _tls, name, _context: self.server_names.append(name)
        self.context = self._context = context
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(4)
        self._listener.settimeout(0.1)
        self.port = self._listener.getsockname()[1]
        self._deadline = time.monotonic() + lifetime
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=READ_TIMEOUT + self.stall + 5)
        self._listener.close()

    def url(self, path="/", host="127.0.0.1"):
        return "https://%s:%d%s" % (host, self.port, path)

    def _run(self):
        while not self._stop.is_set() and time.monotonic() < self._deadline:
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            self.connections += 1
            conn.settimeout(READ_TIMEOUT)
            try:
                getattr(self, "_" + self.mode)(conn)
            except (OSError, ssl.SSLError):
                pass
            finally:
                conn.close()

    def _stall(self, conn):
        self._stop.wait(self.stall)

    def _garbage(self, conn):
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nnot a handshake\n" * 4)

    def _cut(self, conn):
        with self._context.wrap_socket(conn, server_side=True) as tls:
            self._serve_cut(tls)

    def _serve(self, conn):
        self._stop.wait(self.delay)
        with self._context.wrap_socket(conn, server_side=True) as tls:
            self.resumed.append(tls.session_reused)
            if _read_head(tls) is None:
                return
            self._stop.wait(self.delay)
            tls.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(self.body) + self.body)
            tls.unwrap()

    def _serve_cut(self, tls):
        head = _read_head(tls)
        if head is None:
            return
        m = re.search(rb"\r\nRange: bytes=(\d+)-\r\n", head, re.I)
        self.ranges.append(None if m is None else "bytes=%s-" % m.group(1).decode())
        size = len(self.body)
        if m is None:
            tls.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % size + self.body[:self.cut_at])
            # Drops the TLS state unsent: the peer sees the TCP close alone.
            tls.shutdown(socket.SHUT_RDWR)
            return
        start = int(m.group(1))
        tls.sendall(b"HTTP/1.0 206 Partial Content\r\nContent-Length: %d\r\n"
                    b"Content-Range: bytes %d-%d/%d\r\n\r\n" % (size - start, start, size - 1, size)
                    + self.body[start:])
        tls.unwrap()
