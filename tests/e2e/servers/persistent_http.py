"""An HTTP/1.0 or 1.1 server that may answer several requests on one connection.

Each path has a reply and what happens to the connection after it: kept
open for the next request ("keep"), closed ("close"), kept until the
client is idle and then closed from this side ("drop"), or kept until the
next request comes and then closed ("hangup") or reset ("hangup-reset")
without an answer. A reply may be cut
once: its first answer sends the head and only `cut_at` body bytes before
the connection ends; or its first answer may be another body (`first`),
after which the connection ends. A connection is kept for a client that
asked with keep-alive, or spoke HTTP/1.1 without asking to close. `connections` counts accepted connections; `requests`
lists (connection number, Request) in order. Every socket has a time-out,
so a confused client cannot hang a test.
"""

import socket
import socketserver
import struct
import threading

from servers.scripted_http import READ_TIMEOUT, Request, ThreadedHttpServer, _read_head

# How long a kept connection waits for the next request.
IDLE_TIMEOUT = 5.0


class _Route:
    def __init__(self, head, body, after, body_on_head, cut_at, first=None):
        self.head = head
        self.body = body
        self.after = after
        self.body_on_head = body_on_head
        self.cut_at = cut_at
        self.first = first


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        owner = self.server.owner
        conn = self.request
        conn.settimeout(READ_TIMEOUT)
        with owner.lock:
            owner.connections += 1
            number = owner.connections
        hang_up = None
        while not owner.stopping.is_set():
            raw, complete = _read_head(conn)
            if not raw:
                return
            request = Request(raw, complete)
            with owner.lock:
                owner.requests.append((number, request))
            if hang_up == "hangup-reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
                return
            if hang_up:
                conn.shutdown(socket.SHUT_RDWR)
                return
            with owner.lock:
                route = owner.routes.get(request.path, owner.missing)
                cut_at, route.cut_at = route.cut_at, None
                first, route.first = route.first, None
            body = b"" if request.method == "HEAD" and not route.body_on_head else route.body
            if first is not None:
                conn.sendall(route.head + first)
                conn.shutdown(socket.SHUT_RDWR)
                return
            if cut_at is not None:
                conn.sendall(route.head + body[:cut_at])
                conn.shutdown(socket.SHUT_RDWR)
                return
            conn.sendall(route.head + body)
            # As a real server: kept only for a client that asked.
            asked = request.headers.get("connection", "").lower()
            kept = asked == "keep-alive" or (request.version == "HTTP/1.1" and asked != "close")
            if route.after == "close" or not kept:
                conn.shutdown(socket.SHUT_WR)
                return
            if route.after == "drop":
                # Closed before the client sends again: the client notices
                # this only on the idle connection.
                conn.shutdown(socket.SHUT_RDWR)
                return
            if route.after.startswith("hangup"):
                hang_up = route.after
            conn.settimeout(IDLE_TIMEOUT)


class PersistentHttpServer(ThreadedHttpServer):
    handler = _Handler

    def __init__(self):
        super().__init__()
        self.connections = 0
        self.requests = []
        self.routes = {}
        self.lock = threading.Lock()
        self.missing = _Route(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", b"", "close", False, None)

    def route(self, path, body, headers=(), after="keep", body_on_head=False, status="200 OK", cut_at=None,
              version="1.0", interim=b"", first=None):
        """Answers `path` with `status`, the header lines given and `body`
        (also to HEAD with `body_on_head`), in HTTP/`version`, after the
        bytes of `interim` (interim answers, say)."""
        head = "HTTP/%s %s\r\n" % (version, status) + "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
        with self.lock:
            self.routes[path] = _Route(interim + head.encode("latin-1"), body, after, body_on_head, cut_at, first)

    def keep_alive(self, path, body, after="keep", body_on_head=False, status="200 OK", headers=(),
                   cut_at=None):
        """As route(), offering to keep the connection and giving the length."""
        self.route(path, body, [("Connection", "keep-alive"), ("Content-Length", str(len(body)))] + list(headers),
                   after, body_on_head, status, cut_at)
