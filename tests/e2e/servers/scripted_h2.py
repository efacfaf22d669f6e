"""An HTTP/2 peer over TLS (python3-h2) that misbehaves on purpose, for the
faults nginx does not show: a reset stream, a GOAWAY that leaves the
request out, a PUSH_PROMISE nobody asked for, a preface that is no HTTP/2.

It runs in the test's process, one connection at a time; every socket has
a time-out and it stops by itself after `lifetime` seconds at the latest.
"""

import re
import socket
import ssl
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
from hyperframe.frame import DataFrame, PushPromiseFrame, SettingsFrame

READ_TIMEOUT = 10.0
FRAME = 16384


class ScriptedH2Server:
    """Serves `body` at any path on 127.0.0.1:`port`, the n-th request as
    `script[n]` says (the last entry for all after it; "garbage" is for a
    connection, taken when the next request would be its first):

    "serve"   answers each request whole (206 for a Range);
    "reset"   sends the head and half the body, then RST_STREAM;
    "goaway"  answers the first request with a GOAWAY that leaves it out;
    "push"    sends a PUSH_PROMISE before the answer;
    "stall"   sends the head and half the body, then nothing more;
    "bighead" answers with a header list of more than a megabyte;
    "flood"   sends 100,000 empty SETTINGS frames before the answer;
    "resetdata" resets the stream after half the body, then sends DATA on it;
    "garbage" answers the handshake's h2 with an HTTP/1.1 reply.
    `requests` collects (connection number, :path, range) of each request.
    """

    def __init__(self, cert, key, script, body, lifetime=60.0):
        self.script = script
        self.body = body
        self.requests = []
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        context.set_alpn_protocols(["h2"])
        self._context = context
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(4)
        self._listener.settimeout(0.1)
        self.port = self._listener.getsockname()[1]
        self._deadline = time.monotonic() + lifetime
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def url(self, path="/"):
        return "https://127.0.0.1:%d%s" % (self.port, path)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=15)
        self._listener.close()

    def _run(self):
        number = 0
        while not self._stop.is_set() and time.monotonic() < self._deadline:
            try:
                raw, _ = self._listener.accept()
            except socket.timeout:
                continue
            raw.settimeout(READ_TIMEOUT)
            try:
                with self._context.wrap_socket(raw, server_side=True) as tls:
                    self._serve(tls, number, self._mode())
            except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
                pass
            finally:
                raw.close()
            number += 1

    def _mode(self):
        return self.script[min(len(self.requests), len(self.script) - 1)]

    def _serve(self, tls, number, mode):
        if mode == "garbage":
            tls.recv(65536)
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno")
            time.sleep(0.5)
            return
        conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False))
        conn.initiate_connection()
        tls.sendall(conn.data_to_send())
        while not self._stop.is_set():
            data = tls.recv(65536)
            if not data:
                return
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    headers = {k.decode(): v.decode() for k, v in event.headers}
                    mode = self._mode()
                    self.requests.append((number, headers.get(":path"), headers.get("range")))
                    self._answer(tls, conn, event.stream_id, headers, mode)
            tls.sendall(conn.data_to_send())

    def _answer(self, tls, conn, stream, headers, mode):
        if mode == "goaway":
            conn.close_connection(last_stream_id=0)
            return
        if mode == "flood":
            tls.sendall(conn.data_to_send() + SettingsFrame(0).serialize() * 100000)
        if mode == "push":
            block = conn.encoder.encode([(":method", "GET"), (":scheme", "https"), (":authority", "x"),
                                         (":path", "/pushed")])
            frame = PushPromiseFrame(stream, promised_stream_id=2, data=block, flags=["END_HEADERS"])
            tls.sendall(conn.data_to_send() + frame.serialize())
        body = self.body
        status = "200"
        extra = []
        wanted = re.match(r"bytes=(\d+)-$", headers.get("range") or "")
        if wanted and int(wanted.group(1)) < len(body):
            start = int(wanted.group(1))
            status = "206"
            extra = [("content-range", "bytes %d-%d/%d" % (start, len(body) - 1, len(body)))]
            body = body[start:]
        if mode == "bighead":
            extra += [("x-filler-%d" % n, "f" * 1000) for n in range(1100)]
        conn.send_headers(stream, [(":status", status), ("content-length", str(len(body)))] + extra)
        if mode == "stall":
            for at in range(0, len(body) // 2, FRAME):
                conn.send_data(stream, body[at:min(at + FRAME, len(body) // 2)])
            return
        if mode in ("reset", "resetdata"):
            body = body[:len(body) // 2]
        for at in range(0, len(body), FRAME):
            conn.send_data(stream, body[at:at + FRAME])
        if mode not in ("reset", "resetdata"):
            conn.end_stream(stream)
            return
        conn.reset_stream(stream, h2.errors.ErrorCodes.INTERNAL_ERROR)
        if mode == "resetdata":
            tls.sendall(conn.data_to_send() + DataFrame(stream, data=b"late bytes").serialize())
