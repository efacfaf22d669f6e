"""Small loopback servers for the command-line and signal tests."""

import http.server
import socket
import threading


def refused_port():
    """A loopback port nothing listens on (bound once, then released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HttpServer:
    """Serves `pages` (path -> (status, body bytes)) on 127.0.0.1 over HTTP/1.0."""

    def __init__(self, pages):
        outer = self
        self.pages = pages

        class Handler(http.server.BaseHTTPRequestHandler):
            timeout = 10

            def do_GET(self):
                status, body = outer.pages.get(self.path, (404, b"not here\n"))
                self.send_response(status)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       kwargs={"poll_interval": 0.1}, daemon=True)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


class SilentServer:
    """Accepts one connection, reads the request and says nothing until
    `respond` is called (or `limit` seconds pass); then sends `reply`, if any,
    and, when a `rest` is given, sends it once `respond_rest` is called (or
    `limit` seconds pass); then closes. Never outlives twice `limit`."""

    def __init__(self, reply=b"", limit=30, rest=b""):
        self.reply = reply
        self.rest = rest
        self.limit = limit
        self.request_seen = threading.Event()
        self._go = threading.Event()
        self._go_rest = threading.Event()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(limit)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def _serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(self.limit)
            data = b""
            try:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
            except OSError:
                return
            self.request_seen.set()
            if self._go.wait(self.limit) and self.reply:
                try:
                    conn.sendall(self.reply)
                    if self.rest and self._go_rest.wait(self.limit):
                        conn.sendall(self.rest)
                except OSError:
                    pass

    def respond(self):
        self._go.set()

    def respond_rest(self):
        self._go_rest.set()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self._go.set()
        self._go_rest.set()
        self.listener.close()
        self.thread.join(2 * self.limit + 5)
