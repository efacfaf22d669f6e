"""An HTTP/1.0 server whose answers each test scripts byte for byte.

It runs in the test's own process on 127.0.0.1: one request per connection,
the connection closed after the answer. Every socket has a time-out and
every wait is bounded, so a confused client cannot hang a test.
"""

import re
import socket
import socketserver
import struct
import threading
import time
import traceback
import urllib.parse

# Bounds on anything a reply may ask for.
MAX_WAIT = 30.0
READ_TIMEOUT = 10.0
MAX_HEAD = 64 * 1024


class Request:
    """One request as received: the head up to and including the empty line."""

    def __init__(self, raw, complete):
        self.raw = raw
        self.complete = complete            # False when the empty line never came
        text = raw.decode("latin-1")
        lines = re.split(r"\r?\n", text)
        self.request_line = lines[0] if lines else ""
        parts = self.request_line.split(" ")
        self.method = parts[0] if parts else ""
        self.target = parts[1] if len(parts) > 1 else ""
        self.version = parts[2] if len(parts) > 2 else ""
        self.header_list = []               # (name, value) in the order sent
        self.headers = {}                   # lower-case name -> last value
        for line in lines[1:]:
            if not line:
                break
            name, sep, value = line.partition(":")
            if not sep:
                continue
            self.header_list.append((name, value.strip()))
            self.headers[name.strip().lower()] = value.strip()
        # A proxy request names the whole URL; the path is what follows the host.
        if "://" in self.target:
            split = urllib.parse.urlsplit(self.target)
            self.path = split.path or "/"
            if split.query:
                self.path += "?" + split.query
        else:
            self.path = self.target

    def __repr__(self):
        return "Request(%r)" % self.request_line


def _bounded(seconds):
    return max(0.0, min(float(seconds), MAX_WAIT))


class Reply:
    """A scripted answer.

    Sends "HTTP/1.0 <status> <reason>", the given header lines, a
    Content-Length line (`content_length=True`: the body's length, unless
    the headers already have one; False: none; an int: that number), the
    empty line and the body. `truncate_after=N` sends only N body bytes;
    `raw` replaces all of it with exactly those bytes. `delay` waits before
    answering; `stall` keeps the connection open that long after the last
    byte; `reset=True` ends with a reset instead of an orderly close.
    A HEAD request gets the head only.
    """

    def __init__(self, status=200, reason="OK", headers=(("Content-Type", "text/html"),),
                 body=b"", raw=None, truncate_after=None, delay=0, content_length=True,
                 stall=0, reset=False):
        self.status = status
        self.reason = reason
        self.headers = list(headers)
        self.body = body.encode("latin-1") if isinstance(body, str) else body
        self.raw = raw.encode("latin-1") if isinstance(raw, str) else raw
        self.truncate_after = truncate_after
        self.delay = delay
        self.content_length = content_length
        self.stall = stall
        self.reset = reset

    def head_bytes(self):
        lines = ["HTTP/1.0 %d %s" % (self.status, self.reason) if self.reason is not None
                 else "HTTP/1.0 %d" % self.status]
        lines += ["%s: %s" % (name, value) for name, value in self.headers]
        has_length = any(name.lower() == "content-length" for name, _ in self.headers)
        if self.content_length is True:
            if not has_length:
                lines.append("Content-Length: %d" % len(self.body))
        elif self.content_length is not False and self.content_length is not None:
            lines.append("Content-Length: %d" % self.content_length)
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def serve(self, conn, request, server):
        if self.delay and server.pause(self.delay):
            return
        if self.raw is not None:
            conn.sendall(self.raw)
        else:
            conn.sendall(self.head_bytes())
            if request.method != "HEAD":
                body = self.body
                if self.truncate_after is not None:
                    body = body[:self.truncate_after]
                conn.sendall(body)
        if self.stall:
            server.pause(self.stall)
        if self.reset:
            raise _Reset()


class Silent:
    """Reads the request, answers nothing, closes after `seconds`."""

    def __init__(self, seconds):
        self.seconds = seconds

    def serve(self, conn, request, server):
        server.pause(self.seconds)


class Held:
    """Sends `first`, then holds the connection until the test calls
    `release()` (or MAX_WAIT passes, or the server stops); then sends `rest`
    and closes. `reached` is set once `first` is out."""

    def __init__(self, first, rest=b""):
        self.first = first
        self.rest = rest
        self.reached = threading.Event()
        self._released = threading.Event()

    def release(self):
        self._released.set()

    def serve(self, conn, request, server):
        conn.sendall(self.first)
        self.reached.set()
        deadline = time.monotonic() + MAX_WAIT
        while not self._released.wait(0.05):
            if server.stopping.is_set() or time.monotonic() > deadline:
                return
        conn.sendall(self.rest)


class EndlessHeaders:
    """A status line, then header bytes that never end.

    `unterminated=True` sends one header line that never gets its line end;
    otherwise an unending series of complete header lines, or with
    `interim=True` of complete interim answers ("100 Continue"). Stops when
    the client goes away, after `max_seconds` or after `max_bytes`.
    """

    def __init__(self, unterminated=True, max_seconds=10.0, max_bytes=8 * 1024 * 1024, interim=False):
        self.unterminated = unterminated
        self.interim = interim
        self.max_seconds = min(max_seconds, MAX_WAIT)
        self.max_bytes = max_bytes
        self.sent = 0

    def serve(self, conn, request, server):
        deadline = time.monotonic() + self.max_seconds
        if not self.interim:
            conn.sendall(b"HTTP/1.0 200 OK\r\n")
        if self.unterminated:
            conn.sendall(b"X-A: ")
        n = 0
        self.sent = 0
        while (self.sent < self.max_bytes and time.monotonic() < deadline
               and not server.stopping.is_set()):
            if self.unterminated:
                chunk = b"a" * 4096
            elif self.interim:
                chunk = b"HTTP/1.1 100 Continue\r\n\r\n" * 160
            else:
                chunk = b"".join(b"X-Filler-%d: %s\r\n" % (n + i, b"a" * 48) for i in range(64))
                n += 64
            conn.settimeout(max(0.1, deadline - time.monotonic()))
            conn.sendall(chunk)
            self.sent += len(chunk)


_RANGE = re.compile(r"^\s*bytes\s*=\s*(\d+)\s*-\s*(\d*)\s*$")


class RangeAware:
    """Serves `body` and honours `Range: bytes=N-` (and `bytes=N-M`).

    A satisfiable range gets 206 with Content-Range; no range, or one it
    cannot parse, gets 200 with the whole body; a start past the end gets
    416. `mismatch_start=K` answers any range with a Content-Range (and
    data) starting at K instead. `truncate_first=N` cuts the first answer
    with a body after N body bytes; later answers are whole.
    `accept_ranges` sets the Accept-Ranges value ("bytes" by default, None
    for no such header).
    """

    def __init__(self, body, last_modified=None, content_type="application/octet-stream",
                 mismatch_start=None, truncate_first=None, accept_ranges="bytes", headers=()):
        self.body = body.encode("latin-1") if isinstance(body, str) else body
        self.last_modified = last_modified
        self.content_type = content_type
        self.mismatch_start = mismatch_start
        self.truncate_first = truncate_first
        self.accept_ranges = accept_ranges
        self.extra_headers = list(headers)
        self.answers = 0
        self._lock = threading.Lock()

    def reply_for(self, request):
        total = len(self.body)
        headers = []
        if self.content_type is not None:
            headers.append(("Content-Type", self.content_type))
        if self.last_modified is not None:
            headers.append(("Last-Modified", self.last_modified))
        if self.accept_ranges is not None:
            headers.append(("Accept-Ranges", self.accept_ranges))
        headers += self.extra_headers
        m = _RANGE.match(request.headers.get("range", ""))
        if m:
            start = int(m.group(1))
            if self.mismatch_start is not None:
                start = self.mismatch_start
            if start >= total:
                return Reply(416, "Requested Range Not Satisfiable",
                             headers + [("Content-Range", "bytes */%d" % total)], b"")
            end = total - 1
            if m.group(2) and self.mismatch_start is None:
                end = min(end, int(m.group(2)))
            if end < start:
                return Reply(416, "Requested Range Not Satisfiable",
                             headers + [("Content-Range", "bytes */%d" % total)], b"")
            reply = Reply(206, "Partial Content",
                          headers + [("Content-Range", "bytes %d-%d/%d" % (start, end, total))],
                          self.body[start:end + 1])
        else:
            reply = Reply(200, "OK", headers, self.body)
        if request.method != "HEAD":
            with self._lock:
                first = self.answers == 0
                self.answers += 1
            if first and self.truncate_first is not None:
                reply.truncate_after = self.truncate_first
        return reply

    def serve(self, conn, request, server):
        self.reply_for(request).serve(conn, request, server)


class _Reset(Exception):
    pass


_NOT_FOUND = Reply(404, "Not Found", [("Content-Type", "text/html")],
                   b"<html><body>Not Found</body></html>\n")


class _Handler(socketserver.BaseRequestHandler):

    def handle(self):
        server = self.server.owner
        conn = self.request
        conn.settimeout(READ_TIMEOUT)
        raw, complete = _read_head(conn)
        if not raw:
            return
        request = Request(raw, complete)
        server._record(request)
        try:
            _serve(server.reply_for(request), conn, request, server)
        except _Reset:
            _close_with_reset(conn)
            return
        except OSError:
            return          # the client went away; nothing more to say
        except Exception:
            # A fault in a test's own reply function: keep it for the test
            # to see instead of losing it in a thread.
            server.errors.append(traceback.format_exc())
            return
        _close_gently(conn)


def _serve(reply, conn, request, server):
    # A callable may hand back any kind of reply, even another callable.
    for _ in range(8):
        if not callable(reply) or hasattr(reply, "serve"):
            break
        reply = reply(request)
    if reply is None:
        reply = _NOT_FOUND
    reply.serve(conn, request, server)


_HEAD_END = re.compile(rb"\r?\n\r?\n")


def _read_head(conn):
    data = b""
    try:
        while len(data) < MAX_HEAD:
            chunk = conn.recv(4096)
            if not chunk:
                return data, False
            data += chunk
            m = _HEAD_END.search(data)
            if m:
                return data[:m.end()], True
    except OSError:
        pass
    return data, False


def _close_gently(conn):
    # Half-close first so the client sees the end of the answer even when
    # it sent more than we read; then wait (bounded) for its own close.
    try:
        conn.shutdown(socket.SHUT_WR)
        conn.settimeout(2.0)
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline and conn.recv(4096):
            pass
    except OSError:
        pass


def _close_with_reset(conn):
    # A zero linger time makes close() send a reset; closing here, before
    # the server's own half-close, keeps a FIN from going out first.
    try:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
    except OSError:
        pass


class _TCPServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True


class _TCPServer6(_TCPServer):
    address_family = socket.AF_INET6


class ThreadedHttpServer:
    """What the HTTP servers here share: a listener on `host` (127.0.0.1 or
    ::1) served by a thread each connection of which `handler` (a
    socketserver handler, which finds this object as `self.server.owner`)
    answers; `stopping` is set once stop() begins."""

    handler = None

    def __init__(self, host="127.0.0.1", port=0):
        self.host = host
        self.wanted_port = port
        self.port = None
        self.stopping = threading.Event()
        self._server = None
        self._thread = None

    def start(self):
        if self._server is not None:
            return self.port
        self.stopping.clear()
        server_class = _TCPServer6 if ":" in self.host else _TCPServer
        self._server = server_class((self.host, self.wanted_port), self.handler)
        self._server.owner = self
        self._server.timeout = 0.5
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
        self._thread = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def url(self, path="/"):
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "http://%s:%d%s" % (host, self.port, path)


class ScriptedHttpServer(ThreadedHttpServer):
    """Answers each path with the replies queued for it by route().

    Each request to a path takes the next queued reply; the last one
    repeats. Paths without a route get the replies of route("*", ...) when
    there are some, else a 404. `requests` lists what came, in order.
    It listens on `host`, 127.0.0.1 or ::1.
    """

    handler = _Handler

    def __init__(self, host="127.0.0.1", port=0):
        super().__init__(host, port)
        self.requests = []
        self.errors = []            # tracebacks of reply functions that failed
        self._routes = {}
        self._lock = threading.Lock()

    def route(self, path, *replies):
        """Queues `replies` for `path` (the request target's path and query)."""
        if not replies:
            raise ValueError("route() needs at least one reply")
        with self._lock:
            self._routes[path] = [list(replies), 0]
        return self

    def pause(self, seconds):
        """Sleeps up to `seconds` (bounded); True when the server is stopping."""
        return self.stopping.wait(_bounded(seconds))

    def wait_for_requests(self, count, timeout=5.0):
        """Waits until `count` requests came (bounded); returns the list."""
        deadline = time.monotonic() + timeout
        while len(self.requests) < count and time.monotonic() < deadline:
            time.sleep(0.01)
        return list(self.requests)

    def requests_for(self, path):
        return [r for r in self.requests if r.path == path]

    def _record(self, request):
        with self._lock:
            self.requests.append(request)

    def reply_for(self, request):
        with self._lock:
            entry = (self._routes.get(request.path)
                     or self._routes.get(request.path.split("?", 1)[0])
                     or self._routes.get("*"))
            if entry is None:
                return _NOT_FOUND
            replies, taken = entry
            entry[1] = taken + 1
            return replies[min(taken, len(replies) - 1)]
