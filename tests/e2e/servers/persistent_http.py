"""An HTTP/1.0 server that may answer several requests on one connection.

Each path has a reply and what happens to the connection after it: kept
open for the next request ("keep"), closed ("close"), or kept until the
client is idle and then closed from this side ("drop"). `connections`
counts accepted connections; `requests` lists (connection number, Request)
in order. Every socket has a time-out, so a confused client cannot hang a
test.
"""

import socket
import socketserver
import threading

from servers.scripted_http import READ_TIMEOUT, Request, _read_head

# How long a kept connection waits for the next request.
IDLE_TIMEOUT = 5.0


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        owner = self.server.owner
        conn = self.request
        conn.settimeout(READ_TIMEOUT)
        with owner.lock:
            owner.connections += 1
            number = owner.connections
        while not owner.stopping.is_set():
            raw, complete = _read_head(conn)
            if not raw:
                return
            request = Request(raw, complete)
            with owner.lock:
                owner.requests.append((number, request))
                head, body, after, body_on_head = owner.routes.get(request.path, owner.missing)
            conn.sendall(head + (b"" if request.method == "HEAD" and not body_on_head else body))
            # As a real server: kept only for a client that asked.
            if after == "close" or request.headers.get("connection", "").lower() != "keep-alive":
                conn.shutdown(socket.SHUT_WR)
                return
            if after == "drop":
                # Closed before the client sends again: the client notices
                # this only on the idle connection.
                conn.shutdown(socket.SHUT_RDWR)
                return
            conn.settimeout(IDLE_TIMEOUT)


class _TCPServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class PersistentHttpServer:
    def __init__(self):
        self.connections = 0
        self.requests = []
        self.routes = {}
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.missing = (b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", b"", "close", False)
        self._server = None
        self._thread = None
        self.port = None

    def route(self, path, body, headers=(), after="keep", body_on_head=False):
        """Answers `path` with 200, the header lines given and `body`
        (also to HEAD with `body_on_head`)."""
        head = "HTTP/1.0 200 OK\r\n" + "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
        with self.lock:
            self.routes[path] = (head.encode("latin-1"), body, after, body_on_head)

    def keep_alive(self, path, body, after="keep", body_on_head=False):
        self.route(path, body, [("Connection", "keep-alive"), ("Content-Length", str(len(body)))], after,
                   body_on_head)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def start(self):
        self._server = _TCPServer(("127.0.0.1", 0), _Handler)
        self._server.owner = self
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.1}, daemon=True)
        self._thread.start()
        return self.port

    def stop(self):
        if self._server is None:
            return
        self.stopping.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)
        self._server = None
