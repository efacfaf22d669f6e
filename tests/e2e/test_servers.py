"""Checks the loopback test servers themselves, with curl and raw sockets."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
from unittest import mock
import urllib.error
import urllib.request

from servers import bigfile, ports
from servers.nginx import NginxServer
from servers.scripted_http import (EndlessHeaders, RangeAware, Reply, ScriptedHttpServer,
                                   Silent)
from servers.tinyproxy import TinyProxy

CURL = shutil.which("curl")


def exchange(port, request, timeout=5.0, max_bytes=None):
    """Sends `request` raw; returns (bytes received, how it ended).

    The ending is "eof", "reset", "timeout" or "enough" (max_bytes read).
    """
    data = b""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        try:
            while max_bytes is None or len(data) < max_bytes:
                chunk = s.recv(65536)
                if not chunk:
                    return data, "eof"
                data += chunk
            return data, "enough"
        except ConnectionResetError:
            return data, "reset"
        except socket.timeout:
            return data, "timeout"


def get(port, path="/", method="GET", extra=b""):
    return exchange(port, b"%s %s HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n%s\r\n"
                    % (method.encode(), path.encode(), port, extra))


def split_answer(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    return lines[0], lines[1:], body


def curl(*args):
    return subprocess.run([CURL, "-s", "-S", "-0", "--max-time", "15"] + list(args),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)


def port_closed(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return False
    except OSError:
        return True


class PortAndFileHelpersTest(unittest.TestCase):

    def test_free_port_can_be_bound(self):
        port = ports.free_port()
        with socket.socket() as s:
            s.bind(("127.0.0.1", port))

    def test_sparse_file_over_4_gib_ends_in_tail(self):
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        size = 5 * 1024 ** 3 + 7
        path = bigfile.make_sparse(os.path.join(d, "sub", "big.bin"), size, b"TAIL")
        st = os.stat(path)
        self.assertEqual(st.st_size, size)
        self.assertLess(st.st_blocks * 512, 1024 * 1024)
        with open(path, "rb") as f:
            f.seek(size - 8)
            self.assertEqual(f.read(), b"\0\0\0\0TAIL")
        with self.assertRaises(ValueError):
            bigfile.make_sparse(os.path.join(d, "x"), 2, b"TAIL")


class ScriptedServerTest(unittest.TestCase):

    def setUp(self):
        self.srv = ScriptedHttpServer()
        self.port = self.srv.start()
        self.addCleanup(self.srv.stop)

    def test_reply_and_recorded_request(self):
        self.srv.route("/doc.html", Reply(body=b"<p>hi</p>", headers=[
            ("Content-Type", "text/html"), ("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT")]))
        req = urllib.request.Request(self.srv.url("/doc.html"), headers={"X-Test": "yes"})
        with urllib.request.urlopen(req, timeout=5) as answer:
            self.assertEqual(answer.status, 200)
            self.assertEqual(answer.headers["Content-Length"], "9")
            self.assertEqual(answer.headers["Last-Modified"], "Sun, 06 Nov 1994 08:49:37 GMT")
            self.assertEqual(answer.read(), b"<p>hi</p>")
        [r] = self.srv.requests
        self.assertEqual(r.request_line, "GET /doc.html HTTP/1.1")
        self.assertEqual(r.path, "/doc.html")
        self.assertEqual(r.headers["x-test"], "yes")
        self.assertEqual(r.headers["host"], "127.0.0.1:%d" % self.port)
        self.assertTrue(r.raw.startswith(b"GET /doc.html HTTP/1.1\r\n"))
        self.assertTrue(r.raw.endswith(b"\r\n\r\n"))

    def test_replies_are_taken_in_turn_and_the_last_repeats(self):
        self.srv.route("/n", Reply(500, "Boom", body=b"1"), Reply(body=b"2"))
        statuses = [split_answer(get(self.port, "/n")[0])[0] for _ in range(3)]
        self.assertEqual(statuses, ["HTTP/1.0 500 Boom", "HTTP/1.0 200 OK", "HTTP/1.0 200 OK"])

    def test_reply_forms(self):
        cases = [
            # (reply, method, expected bytes, expected ending)
            (Reply(body=b"abc", headers=[]), "GET",
             b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", "eof"),
            (Reply(body=b"abc", headers=[], content_length=False), "GET",
             b"HTTP/1.0 200 OK\r\n\r\nabc", "eof"),
            (Reply(body=b"abc", headers=[], content_length=10), "GET",
             b"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc", "eof"),
            (Reply(body=b"abc", headers=[("content-length", "2")]), "GET",
             b"HTTP/1.0 200 OK\r\ncontent-length: 2\r\n\r\nabc", "eof"),
            (Reply(body=b"abcdef", headers=[], truncate_after=2), "GET",
             b"HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nab", "eof"),
            (Reply(body=b"abcdef", headers=[], truncate_after=2, reset=True), "GET",
             b"HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nab", "reset"),
            (Reply(raw=b"garbage\r\n"), "GET", b"garbage\r\n", "eof"),
            (Reply(404, "Not Found", headers=[("Content-Type", "text/plain")], body=b"no"), "HEAD",
             b"HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n",
             "eof"),
            (Reply(301, "Moved", headers=[("Location", "http://127.0.0.1:1/x")]), "GET",
             b"HTTP/1.0 301 Moved\r\nLocation: http://127.0.0.1:1/x\r\nContent-Length: 0\r\n\r\n",
             "eof"),
        ]
        for reply, method, expected, ending in cases:
            with self.subTest(expected=expected, method=method):
                self.srv.route("/r", reply)
                self.assertEqual(get(self.port, "/r", method), (expected, ending))

    def test_silent_and_delayed_answers(self):
        self.srv.route("/silent", Silent(1))
        self.srv.route("/late", Reply(body=b"x", delay=0.5))
        start = time.monotonic()
        data, ending = exchange(self.port, b"GET /silent HTTP/1.0\r\n\r\n", timeout=0.3)
        self.assertEqual((data, ending), (b"", "timeout"))
        data, ending = exchange(self.port, b"GET /silent HTTP/1.0\r\n\r\n", timeout=5)
        self.assertEqual((data, ending), (b"", "eof"))
        self.assertGreaterEqual(time.monotonic() - start, 0.9)
        start = time.monotonic()
        data, _ = get(self.port, "/late")
        self.assertGreaterEqual(time.monotonic() - start, 0.4)
        self.assertTrue(data.endswith(b"\r\n\r\nx"))

    def test_stall_keeps_the_connection_open(self):
        self.srv.route("/stall", Reply(body=b"abcdef", headers=[], truncate_after=3, stall=2))
        data, ending = exchange(self.port, b"GET /stall HTTP/1.0\r\n\r\n", timeout=0.5)
        self.assertEqual(ending, "timeout")
        self.assertTrue(data.endswith(b"\r\n\r\nabc"))

    def test_stop_ends_pending_waits(self):
        self.srv.route("/silent", Silent(30))
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            s.sendall(b"GET /silent HTTP/1.0\r\n\r\n")
            self.srv.wait_for_requests(1)
            start = time.monotonic()
            self.srv.stop()
            self.assertEqual(s.recv(10), b"")
            self.assertLess(time.monotonic() - start, 5)
        self.assertTrue(port_closed(self.port))

    def test_endless_headers_stop_when_the_client_leaves_or_at_the_cap(self):
        for unterminated in (True, False):
            with self.subTest(unterminated=unterminated):
                endless = EndlessHeaders(unterminated=unterminated)
                self.srv.route("/endless", endless)
                data, ending = exchange(self.port, b"GET /endless HTTP/1.0\r\n\r\n",
                                        max_bytes=1024 * 1024)
                self.assertEqual(ending, "enough")
                self.assertTrue(data.startswith(b"HTTP/1.0 200 OK\r\nX-"))
                self.assertNotIn(b"\r\n\r\n", data)
                if unterminated:
                    self.assertEqual(data.count(b"\n"), 1)
        self.srv.route("/capped", EndlessHeaders(max_bytes=100000))
        data, ending = exchange(self.port, b"GET /capped HTTP/1.0\r\n\r\n")
        self.assertEqual(ending, "eof")
        self.assertLess(len(data), 200000)

    def test_range_aware(self):
        body = b"0123456789"
        lm = "Sun, 06 Nov 1994 08:49:37 GMT"
        cases = [
            # (reply, Range header or None, status line, Content-Range, body)
            (RangeAware(body, last_modified=lm), None, "HTTP/1.0 200 OK", None, body),
            (RangeAware(body), "bytes=4-", "HTTP/1.0 206 Partial Content", "bytes 4-9/10",
             b"456789"),
            (RangeAware(body), "bytes=2-3", "HTTP/1.0 206 Partial Content", "bytes 2-3/10",
             b"23"),
            (RangeAware(body), "bytes=10-", "HTTP/1.0 416 Requested Range Not Satisfiable",
             "bytes */10", b""),
            (RangeAware(body, mismatch_start=1), "bytes=4-", "HTTP/1.0 206 Partial Content",
             "bytes 1-9/10", b"123456789"),
            (RangeAware(body, truncate_first=3), None, "HTTP/1.0 200 OK", None, b"012"),
        ]
        for reply, rng, status, content_range, expected in cases:
            with self.subTest(range=rng, status=status):
                self.srv.route("/f", reply)
                extra = b"Range: %s\r\n" % rng.encode() if rng else b""
                line, headers, got = split_answer(get(self.port, "/f", extra=extra)[0])
                self.assertEqual(line, status)
                self.assertEqual(got, expected)
                ranges = [h for h in headers if h.startswith("Content-Range: ")]
                self.assertEqual(ranges, ["Content-Range: " + content_range]
                                 if content_range else [])
                self.assertIn("Content-Length: %d" % (len(expected) if reply.truncate_first is None
                                                      else len(body)), headers)
                if reply.last_modified:
                    self.assertIn("Last-Modified: " + lm, headers)

    def test_range_aware_truncates_only_the_first_body(self):
        self.srv.route("/f", RangeAware(b"0123456789", truncate_first=4))
        _, head_headers, head_body = split_answer(get(self.port, "/f", "HEAD")[0])
        self.assertEqual(head_body, b"")
        self.assertIn("Content-Length: 10", head_headers)
        self.assertEqual(split_answer(get(self.port, "/f")[0])[2], b"0123")
        self.assertEqual(split_answer(get(self.port, "/f", extra=b"Range: bytes=4-\r\n")[0])[2],
                         b"456789")
        self.assertEqual(split_answer(get(self.port, "/f")[0])[2], b"0123456789")

    def test_routing(self):
        self.srv.route("/echo", lambda r: Reply(body=r.headers.get("x-say", "").encode()))
        self.srv.route("/q?a=1", Reply(body=b"query"))
        self.assertEqual(split_answer(get(self.port, "/echo", extra=b"X-Say: boo\r\n")[0])[2],
                         b"boo")
        self.assertEqual(split_answer(get(self.port, "/q?a=1")[0])[2], b"query")
        self.assertEqual(split_answer(get(self.port, "/nothing")[0])[0],
                         "HTTP/1.0 404 Not Found")
        # A proxy's request names the whole URL; it routes by the path.
        data, _ = exchange(self.port, b"GET http://127.0.0.1:%d/echo HTTP/1.0\r\nX-Say: hi\r\n\r\n"
                           % self.port)
        self.assertEqual(split_answer(data)[2], b"hi")
        self.assertEqual(self.srv.requests[-1].path, "/echo")
        self.srv.route("*", Reply(body=b"any"))
        self.assertEqual(split_answer(get(self.port, "/nothing")[0])[2], b"any")

    def test_a_failing_reply_function_is_kept(self):
        self.srv.route("/bad", lambda r: 1 / 0)
        self.assertEqual(get(self.port, "/bad"), (b"", "eof"))
        self.assertEqual(len(self.srv.errors), 1)
        self.assertIn("ZeroDivisionError", self.srv.errors[0])


@unittest.skipUnless(NginxServer.available() and CURL, "nginx or curl is not installed")
class NginxServerTest(unittest.TestCase):

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="voln-root-")
        self.addCleanup(shutil.rmtree, self.root)
        with open(os.path.join(self.root, "a.txt"), "wb") as f:
            f.write(b"0123456789")
        os.mkdir(os.path.join(self.root, "private"))
        with open(os.path.join(self.root, "private", "s.html"), "wb") as f:
            f.write(b"<p>secret</p>")

    def test_serves_ranges_logs_and_stops(self):
        with NginxServer(self.root) as srv:
            self.assertEqual(srv.port, srv.start())
            whole = curl("-i", srv.url("/a.txt"))
            self.assertIn(b"\r\nLast-Modified: ", whole.stdout)
            self.assertTrue(whole.stdout.endswith(b"\r\n\r\n0123456789"))
            part = curl("-i", "-r", "4-", srv.url("/a.txt"))
            self.assertTrue(part.stdout.startswith(b"HTTP/1.1 206 "), part.stdout)
            self.assertIn(b"\r\nContent-Range: bytes 4-9/10\r\n", part.stdout)
            self.assertTrue(part.stdout.endswith(b"\r\n\r\n456789"))
            entries = srv.access_log(min_lines=2)
            self.assertEqual([(e.request, e.range, e.authorization, e.status) for e in entries],
                             [("GET /a.txt HTTP/1.0", None, None, 200),
                              ("GET /a.txt HTTP/1.0", "bytes=4-", None, 206)])
            port = srv.port
        self.assertTrue(port_closed(port))
        self.assertEqual(len(srv.access_log_lines()), 2)

    def test_ranges_beyond_4_gib(self):
        size = 5 * 1024 ** 3
        bigfile.make_sparse(os.path.join(self.root, "big.bin"), size, b"END")
        with NginxServer(self.root) as srv:
            part = curl("-i", "-r", "%d-" % (size - 5), srv.url("/big.bin"))
            self.assertIn(b"\r\nContent-Range: bytes %d-%d/%d\r\n" % (size - 5, size - 1, size),
                          part.stdout)
            self.assertTrue(part.stdout.endswith(b"\r\n\r\n\0\0END"))

    def test_a_port_taken_meanwhile_is_given_up_for_another(self):
        with socket.socket() as squatter:
            squatter.bind(("127.0.0.1", 0))
            squatter.listen()
            taken = squatter.getsockname()[1]
            offered = iter([taken])
            real = ports.free_port
            with mock.patch.object(ports, "free_port", lambda: next(offered, None) or real()):
                with NginxServer(self.root) as srv:
                    self.assertNotEqual(srv.port, taken)
                    self.assertTrue(curl(srv.url("/a.txt")).stdout == b"0123456789")

    def test_a_server_that_cannot_start_says_why_and_leaves_nothing(self):
        srv = NginxServer(self.root, extra_config="no_such_directive on;")
        with self.assertRaises(RuntimeError) as caught:
            srv.start()
        self.assertIn("no_such_directive", str(caught.exception))
        self.assertIsNone(srv.dir)

    def test_basic_auth_protects_private(self):
        with NginxServer(self.root, auth=("user", "pass word")) as srv:
            self.assertIn(b"HTTP/1.1 200 ", curl("-i", srv.url("/a.txt")).stdout)
            denied = curl("-i", srv.url("/private/s.html"))
            self.assertTrue(denied.stdout.startswith(b"HTTP/1.1 401 "), denied.stdout)
            self.assertIn(b"WWW-Authenticate: Basic", denied.stdout)
            wrong = curl("-i", "-u", "user:nope", srv.url("/private/s.html"))
            self.assertTrue(wrong.stdout.startswith(b"HTTP/1.1 401 "))
            good = curl("-i", "-u", "user:pass word", srv.url("/private/s.html"))
            self.assertTrue(good.stdout.startswith(b"HTTP/1.1 200 "), good.stdout)
            self.assertIn(b"Content-Type: text/html", good.stdout)
            entries = srv.access_log(min_lines=4)
            self.assertEqual([e.status for e in entries], [200, 401, 401, 200])
            self.assertEqual(entries[-1].authorization, "Basic dXNlcjpwYXNzIHdvcmQ=")

    def test_extra_config_and_autoindex(self):
        with NginxServer(self.root, autoindex=True,
                         extra_config="location = /old { return 301 /a.txt; }") as srv:
            moved = curl("-i", srv.url("/old"))
            self.assertTrue(moved.stdout.startswith(b"HTTP/1.1 301 "))
            self.assertIn(b"\r\nLocation: http://127.0.0.1:%d/a.txt\r\n" % srv.port, moved.stdout)
            self.assertIn(b'href="a.txt"', curl(srv.url("/")).stdout)


@unittest.skipUnless(TinyProxy.available() and CURL, "tinyproxy or curl is not installed")
class TinyProxyTest(unittest.TestCase):

    def setUp(self):
        self.origin = ScriptedHttpServer()
        self.origin.start()
        self.addCleanup(self.origin.stop)
        self.origin.route("/doc", Reply(body=b"through", headers=[("Content-Type", "text/plain")]))

    def test_forwards_to_the_origin(self):
        with TinyProxy() as proxy:
            answer = curl("-i", "-x", proxy.url(), self.origin.url("/doc"))
            self.assertIn(b" 200 OK\r\n", answer.stdout)
            self.assertTrue(answer.stdout.endswith(b"\r\n\r\nthrough"))
            [r] = self.origin.wait_for_requests(1)
            self.assertEqual(r.request_line, "GET /doc HTTP/1.0")
            self.assertEqual(r.headers["host"], "127.0.0.1:%d" % self.origin.port)
            lines = proxy.log_lines(contains="GET " + self.origin.url("/doc"))
            self.assertTrue(any("GET " + self.origin.url("/doc") in l for l in lines), lines)
            port = proxy.port
        self.assertTrue(port_closed(port))
        self.assertTrue(proxy.log_lines())

    def test_basic_auth(self):
        with TinyProxy(auth=("pu", "pp")) as proxy:
            denied = curl("-i", "-x", proxy.url(), self.origin.url("/doc"))
            self.assertTrue(denied.stdout.startswith(b"HTTP/1.0 407 "), denied.stdout)
            # Some versions refuse wrong credentials with 401 rather than 407.
            wrong = curl("-i", "-x", proxy.url(), "-U", "pu:no", self.origin.url("/doc"))
            self.assertRegex(wrong.stdout, rb"^HTTP/1.0 40[17] ")
            self.assertEqual(self.origin.requests, [])
            good = curl("-i", "-x", proxy.url(), "-U", "pu:pp", self.origin.url("/doc"))
            self.assertTrue(good.stdout.endswith(b"\r\n\r\nthrough"), good.stdout)
            [r] = self.origin.wait_for_requests(1)
            self.assertNotIn("proxy-authorization", r.headers)

    def test_urllib_through_the_proxy(self):
        with TinyProxy() as proxy:
            opener = urllib.request.build_opener(urllib.request.ProxyHandler(
                {"http": proxy.url()}))
            self.origin.route("/gone", Reply(404, "Not Found", body=b"no"))
            with self.assertRaises(urllib.error.HTTPError) as caught:
                opener.open(self.origin.url("/gone"), timeout=10)
            self.assertEqual(caught.exception.code, 404)
            caught.exception.close()


if __name__ == "__main__":
    unittest.main()
