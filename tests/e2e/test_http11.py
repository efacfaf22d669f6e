"""HTTP/1.1 with --http-version=1.1: persistence, chunked bodies, interim answers."""

import os
import unittest

from harness import VolnTestCase
from servers.persistent_http import PersistentHttpServer
from servers.scripted_http import RangeAware, ScriptedHttpServer

FIRST = bytes(range(256)) * 40 + b"first"
SECOND = b"<p>second</p>" * 300
ELEVEN = "--http-version=1.1"


def text(r):
    return (r.stdout + r.stderr).decode("latin-1")


def chunked(data, sizes, size_text="%x", extension="", trailers=b""):
    """`data` in chunks of the sizes given (the rest in one more), each size
    written with `size_text` and followed by `extension`; then the last
    chunk and the trailer lines."""
    out = b""
    at = 0
    for size in list(sizes) + [len(data)]:
        piece = data[at:at + size]
        at += len(piece)
        if piece:
            out += (size_text % len(piece) + extension).encode() + b"\r\n" + piece + b"\r\n"
    return out + b"0" + extension.encode() + b"\r\n" + trailers + b"\r\n"


class PersistentServer(VolnTestCase):
    def setUp(self):
        super().setUp()
        self.server = PersistentHttpServer()
        self.server.start()
        self.addCleanup(self.server.stop)

    def fetch_two(self, *args):
        self.server.connections = 0
        self.server.requests.clear()
        r = self.voln("-d", ELEVEN, *args, self.server.url("/a"), self.server.url("/b"))
        return r, text(r)

    def clear_work(self):
        for name in os.listdir(self.work):
            os.unlink(os.path.join(self.work, name))


class Http11(PersistentServer):
    def test_chunked_bodies_are_decoded_and_their_connection_kept(self):
        # Sizes in either case, with extensions and trailers; the second
        # document comes over the same connection.
        bodies = [
            ("lower case", chunked(FIRST, [1, 4095, 16], "%x")),
            ("upper case, extensions", chunked(FIRST, [0x1ab, 7], "%X", ";name=\"v;x\"")),
            ("leading zeros, trailers", chunked(FIRST, [3000], "%06x", "", b"X-Sum: 1\r\nExpires: 0\r\n")),
        ]
        for name, wire in bodies:
            with self.subTest(name):
                self.clear_work()
                self.server.route("/a", wire, [("Transfer-Encoding", "chunked")], version="1.1")
                self.server.route("/b", SECOND, [("Content-Length", str(len(SECOND)))], version="1.1")
                r, log = self.fetch_two()
                self.assertEqual(r.returncode, 0, log)
                self.assertEqual(self.read("a"), FIRST)
                self.assertEqual(self.read("b"), SECOND)
                self.assertEqual(self.server.connections, 1, log)
                self.assertIn("Reusing connection", log)
                self.assertIn("Length: unspecified", log)
                for _, request in self.server.requests:
                    self.assertEqual(request.version, "HTTP/1.1")
                    self.assertIn("host", request.headers)
                    self.assertNotIn("connection", request.headers)
                    self.assertNotIn("proxy-connection", request.headers)

    def test_the_saved_head_comes_before_the_decoded_body(self):
        wire = chunked(SECOND, [100])
        self.server.route("/a", wire, [("Transfer-Encoding", "chunked")], version="1.1")
        r = self.voln(ELEVEN, "-s", self.server.url("/a"))
        self.assertEqual(r.returncode, 0, text(r))
        self.assertEqual(self.read("a"),
                         b"HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n" + SECOND)

    def test_which_replies_keep_their_connection(self):
        length = [("Content-Length", str(len(FIRST)))]
        cases = [
            ("1.1 reply", "1.1", length, 1),
            ("1.1 reply, close", "1.1", length + [("Connection", "close")], 2),
            ("1.0 reply", "1.0", length, 2),
            ("1.0 reply with keep-alive", "1.0", length + [("Connection", "keep-alive")], 1),
            ("1.1 reply without a length", "1.1", [], 2),
        ]
        for name, version, headers, connections in cases:
            with self.subTest(name):
                self.clear_work()
                after = "close" if connections == 2 else "keep"
                self.server.route("/a", FIRST, headers, after=after, version=version)
                self.server.route("/b", SECOND, [("Content-Length", str(len(SECOND)))], version="1.1")
                r, log = self.fetch_two()
                self.assertEqual(r.returncode, 0, log)
                self.assertEqual(self.server.connections, connections, log)
                self.assertEqual(self.read("a"), FIRST)
                self.assertEqual(self.read("b"), SECOND)

    def test_interim_answers_are_skipped(self):
        interim = (b"HTTP/1.1 100 Continue\r\n\r\n"
                   b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n")
        self.server.route("/a", FIRST, [("Content-Length", str(len(FIRST)))], version="1.1", interim=interim)
        self.server.route("/b", SECOND, [("Content-Length", str(len(SECOND)))], version="1.1")
        r, log = self.fetch_two()
        self.assertEqual(r.returncode, 0, log)
        self.assertEqual(self.read("a"), FIRST)
        self.assertEqual(self.read("b"), SECOND)
        self.assertEqual(self.server.connections, 1, log)

    def test_a_redirection_in_chunks_keeps_its_connection(self):
        # Its body is read past, chunk by chunk, for the next request.
        self.server.route("/a", chunked(b"<p>moved</p>" * 50, [7]),
                          [("Transfer-Encoding", "chunked"), ("Location", self.server.url("/b"))],
                          status="301 Moved Permanently", version="1.1")
        self.server.route("/b", SECOND, [("Content-Length", str(len(SECOND)))], version="1.1")
        self.server.connections = 0
        r = self.voln(ELEVEN, self.server.url("/a"))
        self.assertEqual(r.returncode, 0, text(r))
        self.assertEqual(self.read("b"), SECOND)
        self.assertEqual(self.server.connections, 1, text(r))

    def test_time_stamps_ask_the_head_then_the_body_over_one_connection(self):
        date = "Sat, 01 Jan 2000 00:00:00 GMT"
        self.server.route("/a", FIRST, [("Content-Length", str(len(FIRST))), ("Last-Modified", date)],
                          version="1.1")
        with open(os.path.join(self.work, "a"), "wb") as f:
            f.write(b"old")
        os.utime(os.path.join(self.work, "a"), (631152000, 631152000))
        r = self.voln(ELEVEN, "-N", self.server.url("/a"))
        self.assertEqual(r.returncode, 0, text(r))
        self.assertEqual(self.read("a"), FIRST)
        self.assertEqual([req.method for _, req in self.server.requests], ["HEAD", "GET"])
        self.assertEqual(self.server.connections, 1)

    def test_a_cut_chunked_body_is_fetched_again(self):
        wire = chunked(FIRST, [5000])
        self.server.route("/a", wire, [("Transfer-Encoding", "chunked")], version="1.1", cut_at=3000)
        r = self.voln(ELEVEN, "-t", "3", self.server.url("/a"))
        log = text(r)
        self.assertEqual(r.returncode, 0, log)
        self.assertIn("The body is cut: the body ended inside a chunk.", log)
        self.assertIn("Retrying.", log)
        self.assertEqual(self.read("a"), FIRST)


class Http11Ranges(VolnTestCase):
    def test_a_continuation_asks_a_range_in_http11(self):
        body = bytes(range(256)) * 64
        server = ScriptedHttpServer()
        server.start()
        self.addCleanup(server.stop)
        server.route("/f", RangeAware(body, last_modified="Sat, 01 Jan 2000 00:00:00 GMT"))
        with open(os.path.join(self.work, "f"), "wb") as f:
            f.write(body[:1000])
        r = self.voln(ELEVEN, "-c", server.url("/f"))
        self.assertEqual(r.returncode, 0, text(r))
        self.assertEqual(self.read("f"), body)
        request = server.requests[-1]
        self.assertEqual(request.version, "HTTP/1.1")
        self.assertEqual(request.headers.get("range"), "bytes=1000-")


if __name__ == "__main__":
    unittest.main()
