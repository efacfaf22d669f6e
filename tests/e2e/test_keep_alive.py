"""HTTP connections kept open for the next request with --keep-alive."""

import os
import shutil
import tempfile
import threading
import unittest

from harness import VolnTestCase, files_under
from servers.nginx import NGINX, NginxServer
from servers.openssl_server import OpensslTlsServer
from servers.persistent_http import PersistentHttpServer
from servers.tinyproxy import TINYPROXY, TinyProxy
from servers.tls_certs import CertificateAuthority, IssuedCertificate, OPENSSL

FIRST = bytes(range(256)) * 40 + b"first"
SECOND = b"<p>second</p>" * 300


def text(r):
    return (r.stdout + r.stderr).decode("latin-1")


class KeepAlive(VolnTestCase):
    def setUp(self):
        super().setUp()
        self.server = PersistentHttpServer()
        self.server.start()
        self.addCleanup(self.server.stop)

    def headers_sent(self):
        return [r.headers for _, r in self.server.requests]

    def test_two_documents_over_one_connection(self):
        # Directly, and through a forwarding proxy (the same server answers
        # both ways), which is asked to keep its connection too.
        for proxied in (False, True):
            with self.subTest(proxied=proxied):
                self.server.connections = 0
                self.server.requests.clear()
                self.server.keep_alive("/a", FIRST)
                self.server.keep_alive("/b", SECOND)
                env = self.env(http_proxy=self.server.url("/")) if proxied else self.env()
                urls = (["http://far.example/a", "http://far.example/b"] if proxied
                        else [self.server.url("/a"), self.server.url("/b")])
                r = self.voln("--keep-alive", "-O", "out", *urls, env=env)
                self.assertEqual(r.returncode, 0, text(r))
                self.assertEqual(self.server.connections, 1)
                self.assertIn("Reusing connection to 127.0.0.1:%d.\n" % self.server.port, text(r))
                for headers in self.headers_sent():
                    self.assertEqual(headers.get("connection"), "keep-alive")
                    self.assertEqual(headers.get("proxy-connection"), "keep-alive" if proxied else None)
                self.assertEqual(self.read("out"), FIRST + SECOND)

    def test_connections_that_are_not_kept(self):
        # The server must offer to keep the connection and give the length;
        # otherwise the next request goes over a fresh one.
        cases = [
            ("no length", [("Connection", "keep-alive")], "close"),
            ("close", [("Connection", "close"), ("Content-Length", str(len(FIRST)))], "close"),
            ("no offer", [("Content-Length", str(len(FIRST)))], "close"),
        ]
        for name, headers, after in cases:
            with self.subTest(name):
                self.server.connections = 0
                self.server.requests.clear()
                self.server.route("/a", FIRST, headers, after)
                self.server.keep_alive("/b", SECOND)
                r = self.voln("-d", "--keep-alive", self.server.url("/a"), self.server.url("/b"))
                log = text(r)
                self.assertEqual(r.returncode, 0, log)
                self.assertEqual(self.server.connections, 2)
                self.assertNotIn("Reusing connection", log)
                self.assertIn("Not keeping the connection to 127.0.0.1:%d" % self.server.port, log)
                self.assertEqual(self.read("a"), FIRST)
                self.assertEqual(self.read("b"), SECOND)
                for name in ("a", "b"):
                    os.unlink(os.path.join(self.work, name))

    def test_replies_that_store_nothing(self):
        # A redirection or an error with a short body is read past, so that
        # the next request takes the same connection; a long body is not
        # worth reading and closes it. Nothing of them is stored.
        long_body = b"x" * (64 * 1024 + 1)
        cases = [
            ("redirection", "/old", "301 Moved Permanently", b"<p>moved</p>", 1, ["b", "c"]),
            ("error", "/gone", "404 Not Found", b"<p>not here</p>" * 100, 1, ["b"]),
            ("empty error", "/gone", "500 Internal Server Error", b"", 1, ["b"]),
            ("long error", "/gone", "404 Not Found", long_body, 2, ["b"]),
        ]
        for name, path, status, body, connections, files in cases:
            with self.subTest(name):
                self.server.connections = 0
                self.server.requests.clear()
                self.server.keep_alive(path, body, status=status, headers=[("Location", self.server.url("/c"))])
                self.server.keep_alive("/b", SECOND)
                self.server.keep_alive("/c", FIRST)
                r = self.voln("-d", "--keep-alive", self.server.url(path), self.server.url("/b"))
                log = text(r)
                self.assertEqual(r.returncode, 0, log)
                self.assertEqual(self.server.connections, connections, log)
                self.assertEqual(sorted(os.listdir(self.work)), files)
                self.assertEqual(self.read("b"), SECOND)
                for name in files:
                    os.unlink(os.path.join(self.work, name))

    def test_idle_connection_closed_by_the_server(self):
        # Closed after the first answer, or when the next request comes
        # (closed or reset, before any answer): the second request gets a
        # fresh connection, and with a single try allowed it still succeeds.
        cases = [("while idle", "drop", ["/a", "/b"]),
                 ("on the next request", "hangup", ["/a", "/b", "/b"]),
                 ("reset on the next request", "hangup-reset", ["/a", "/b", "/b"])]
        for name, after, paths in cases:
            with self.subTest(name):
                self.server.connections = 0
                self.server.requests.clear()
                self.server.keep_alive("/a", FIRST, after=after)
                self.server.keep_alive("/b", SECOND)
                r = self.voln("--keep-alive", "-t", "1", self.server.url("/a"), self.server.url("/b"))
                log = text(r)
                self.assertEqual(r.returncode, 0, log)
                self.assertEqual(self.server.connections, 2)
                self.assertNotIn("Retrying", log)
                self.assertEqual([r.path for _, r in self.server.requests], paths)
                self.assertEqual(self.read("a"), FIRST)
                self.assertEqual(self.read("b"), SECOND)
                for name in ("a", "b"):
                    os.unlink(os.path.join(self.work, name))

    def test_ignored_lengths_keep_no_connection(self):
        # Nothing would tell where a body ends: keep-alive is not asked for,
        # and each answer ends with its connection, not with a time-out.
        self.server.keep_alive("/a", FIRST)
        self.server.keep_alive("/b", SECOND)
        r = self.voln("--keep-alive", "--ignore-length", "-t", "1", "--timeout=2", self.server.url("/a"),
                      self.server.url("/b"))
        log = text(r)
        self.assertEqual(r.returncode, 0, log)
        self.assertNotIn("Read error", log)
        self.assertEqual(self.server.connections, 2)
        for headers in self.headers_sent():
            self.assertNotIn("connection", headers)
        self.assertEqual(self.read("a"), FIRST)
        self.assertEqual(self.read("b"), SECOND)

    def test_an_invalid_length_on_a_kept_connection(self):
        # The server keeps the connection but its length cannot be read:
        # the answer is dropped at once and the document asked for again on
        # a fresh connection without keep-alive (no try counted); the next
        # document goes as usual.
        n = len(FIRST)
        cases = [("sign", ["+%d" % n]), ("trailing text", ["%d bytes" % n]),
                 ("two that differ", [str(n + 5), str(n)])]
        for name, lengths in cases:
            with self.subTest(name):
                self.server.connections = 0
                self.server.requests.clear()
                self.server.route("/a", FIRST, [("Connection", "keep-alive")] +
                                  [("Content-Length", v) for v in lengths])
                self.server.keep_alive("/b", SECOND)
                r = self.voln("-d", "--keep-alive", "-t", "1", "--timeout=2", self.server.url("/a"),
                              self.server.url("/b"))
                log = text(r)
                self.assertEqual(r.returncode, 0, log)
                self.assertNotIn("Read error", log)
                self.assertEqual(self.read("a"), FIRST)
                self.assertEqual(self.read("b"), SECOND)
                sent = [(q.path, q.headers.get("connection")) for _, q in self.server.requests]
                self.assertEqual(sent, [("/a", "keep-alive"), ("/a", None), ("/b", "keep-alive")])
                self.assertEqual(self.server.connections, 3)
                self.assertNotIn("Retrying", log)
                for name in ("a", "b"):
                    os.unlink(os.path.join(self.work, name))

    def test_answers_that_have_no_body(self):
        # A 204 or a 304 has no body whatever its length says: none is
        # waited for, and the connection serves the next request unless a
        # 204 announced bytes it may well send. A 204 saves an empty file.
        keep = [("Connection", "keep-alive")]
        cases = [
            ("304 without a length", "304 Not Modified", keep, b"", 1, []),
            ("304 with its document's length", "304 Not Modified", keep + [("Content-Length", "5000")], b"", 1,
             []),
            ("204 without a length", "204 No Content", keep, b"", 1, ["a"]),
            ("204 with a length of 0", "204 No Content", keep + [("Content-Length", "0")], b"", 1, ["a"]),
            ("204 announcing a body", "204 No Content", keep + [("Content-Length", "5")], b"hello", 2, ["a"]),
        ]
        for name, status, headers, body, connections, empty in cases:
            with self.subTest(name):
                for left in os.listdir(self.work):
                    os.unlink(os.path.join(self.work, left))
                self.server.connections = 0
                self.server.requests.clear()
                self.server.route("/a", body, headers, status=status)
                self.server.keep_alive("/b", SECOND)
                r = self.voln("--keep-alive", "-t", "1", "--timeout=2", self.server.url("/a"), self.server.url("/b"))
                log = text(r)
                self.assertEqual(r.returncode, 0, log)
                self.assertEqual(log.count("ERROR 304: Not Modified."), 1 if not empty else 0, log)
                self.assertNotIn("Read error", log)
                self.assertEqual(self.server.connections, connections, log)
                self.assertEqual(sorted(os.listdir(self.work)), sorted(empty + ["b"]))
                for name in empty:
                    self.assertEqual(self.read(name), b"")
                self.assertEqual(self.read("b"), SECOND)

    def test_a_body_ends_at_its_length(self):
        # Bytes after the announced length, sent with the answer, are no
        # part of the document, nor an answer to the next request.
        short = b"<p>short</p>"
        self.server.route("/a", short + b"STRAY BYTES", [("Connection", "keep-alive"),
                                                       ("Content-Length", str(len(short)))])
        self.server.keep_alive("/b", SECOND)
        r = self.voln("--keep-alive", "-t", "1", self.server.url("/a"), self.server.url("/b"))
        self.assertEqual(r.returncode, 0, text(r))
        self.assertEqual(self.read("a"), short)
        self.assertEqual(self.read("b"), SECOND)
        self.assertEqual(self.server.connections, 2)

    def test_a_continuation_over_a_kept_connection(self):
        # The body of a part ends at its own length after the offset, and
        # the connection serves the next document.
        for offset in (1000, len(FIRST) - 10):
            with self.subTest(offset=offset):
                self.server.connections = 0
                self.server.requests.clear()
                rest = FIRST[offset:]
                self.server.route("/a", rest, [("Connection", "keep-alive"), ("Content-Length", str(len(rest))),
                                               ("Content-Range", "bytes %d-%d/%d" % (offset, len(FIRST) - 1,
                                                                                    len(FIRST)))],
                                  status="206 Partial Content")
                self.server.keep_alive("/b", SECOND)
                self.write("a", FIRST[:offset])
                r = self.voln("--keep-alive", "-c", "-t", "1", self.server.url("/a"), self.server.url("/b"))
                self.assertEqual(r.returncode, 0, text(r))
                self.assertEqual(self.server.requests[0][1].headers.get("range"), "bytes=%d-" % offset)
                self.assertEqual(self.read("a"), FIRST)
                self.assertEqual(self.read("b"), SECOND)
                self.assertEqual(self.server.connections, 1)
                for name in ("a", "b"):
                    os.unlink(os.path.join(self.work, name))

    def test_server_closes_after_the_head(self):
        # The head of the second reply comes over the kept connection, then
        # the connection ends short of the body: a failed try, retried as
        # without keep-alive, never taken for a connection closed while idle.
        for cut_at in (0, 1000):
            for keep in (True, False):
                with self.subTest(cut_at=cut_at, keep=keep):
                    self.server.connections = 0
                    self.server.requests.clear()
                    self.server.keep_alive("/a", FIRST)
                    self.server.keep_alive("/b", SECOND, cut_at=cut_at)
                    r = self.voln(*(["--keep-alive"] if keep else []), "-t", "2", self.server.url("/a"),
                                  self.server.url("/b"))
                    log = text(r)
                    self.assertEqual(r.returncode, 0, log)
                    self.assertEqual(log.count("Retrying."), 1, log)
                    self.assertEqual([q.path for _, q in self.server.requests], ["/a", "/b", "/b"])
                    self.assertEqual(self.server.connections, 2 if keep else 3)
                    self.assertEqual(self.read("b"), SECOND)
                    for name in ("a", "b"):
                        os.unlink(os.path.join(self.work, name))

    def test_head_requests(self):
        # Answers without a body share a connection; a HEAD answered with a
        # body leaves bytes that are no answer to the next request.
        for body_on_head, connections in ((False, 1), (True, 2)):
            with self.subTest(body_on_head=body_on_head):
                self.server.connections = 0
                # Short enough to come in with the head, into the read buffer.
                self.server.keep_alive("/a", b"<p>stray</p>", body_on_head=body_on_head)
                self.server.keep_alive("/b", SECOND)
                r = self.voln("--spider", "--keep-alive", self.server.url("/a"), self.server.url("/b"))
                self.assertEqual(r.returncode, 0, text(r))
                self.assertEqual(self.server.connections, connections)
                self.assertEqual([q.method for _, q in self.server.requests[-2:]], ["HEAD", "HEAD"])

    def test_off_by_default(self):
        self.server.keep_alive("/a", FIRST)
        self.server.keep_alive("/b", SECOND)
        r = self.voln(self.server.url("/a"), self.server.url("/b"))
        self.assertEqual(r.returncode, 0, text(r))
        self.assertEqual(self.server.connections, 2)
        for headers in self.headers_sent():
            self.assertNotIn("connection", headers)
        # The startup command turns it on as the option does.
        self.write(self.home + "/.volnrc", b"keepalive = on\n")
        self.server.connections = 0
        r = self.voln("-O", "out", self.server.url("/a"), self.server.url("/b"))
        self.assertEqual(r.returncode, 0, text(r))
        self.assertEqual(self.server.connections, 1)
        self.assertEqual(self.read("out"), FIRST + SECOND)


def kept_reply(body):
    return b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: %d\r\n\r\n" % len(body) + body


@unittest.skipUnless(os.path.exists(OPENSSL), "openssl is missing")
class TlsKeepAlive(IssuedCertificate, VolnTestCase):
    def test_what_an_idle_tls_stream_received(self):
        # What reaches the idle stream while the client waits between the
        # two documents: records without application data leave it usable
        # (one handshake for both); a TLS close or bytes nobody asked for
        # send the next request over a fresh one, with no try counted.
        cases = [
            ("key update", b"k\n", 1, None),
            ("tls close", b"q\n", 2, "closed by the peer"),
            ("stray bytes", b"unasked\n", 2, "the peer sent bytes nobody asked for"),
        ]
        for name, idle, handshakes, why in cases:
            with self.subTest(name):
                server = OpensslTlsServer(*self.cert)
                self.addCleanup(server.stop)

                def serve():
                    try:
                        server.wait_for(b"GET /a ")
                        server.send(kept_reply(FIRST))
                        server.send(idle)
                        server.wait_for(b"GET /b ")
                        server.send(kept_reply(SECOND))
                    except AssertionError:
                        pass        # the client's log and output tell what went wrong

                driver = threading.Thread(target=serve, daemon=True)
                driver.start()
                url = "https://127.0.0.1:%d/" % server.port
                # The wait gives the idle stream time to receive.
                r = self.voln("-d", "--keep-alive", "-w", "1", "-t", "1", "--ca-file=" + self.ca.cert,
                              "-O", "out", url + "a", url + "b", timeout=30)
                driver.join(timeout=15)
                log = text(r)
                self.assertEqual(r.returncode, 0, log)
                self.assertEqual(self.read("out"), FIRST + SECOND)
                self.assertEqual(server.handshakes(), handshakes, log)
                self.assertNotIn("Retrying", log)
                if why is None:
                    self.assertIn("Reusing connection to 127.0.0.1:%d.\n" % server.port, log)
                else:
                    self.assertIn("Not reusing the connection to 127.0.0.1:%d: %s.\n" % (server.port, why), log)
                server.stop()


# A small site: pages in two directories, a redirection, a missing page,
# a page that is not HTML and a large file.
SITE = {
    "index.html": b'<a href="one.html">1</a> <a href="sub/two.html">2</a> <a href="old">old</a>'
                  b' <a href="gone.html">gone</a> <img src="pic.gif">\n',
    "one.html": b'<a href="index.html">up</a> <a href="sub/three.txt">3</a> <a href="big.bin">big</a>\n',
    "sub/two.html": b'<a href="../one.html">1</a> <a href="three.txt">3</a>\n',
    "sub/three.txt": b"three\n" * 100,
    "moved.html": b'<a href="index.html">home</a>\n',
    "pic.gif": b"GIF89a" + bytes(range(256)) * 4,
    "big.bin": bytes(range(256)) * 1024,
}


@unittest.skipUnless(os.path.exists(NGINX), "nginx is missing")
class NginxCrawl(VolnTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="voln-keep-root-")
        for name, data in SITE.items():
            os.makedirs(os.path.dirname(os.path.join(cls.root, name)), exist_ok=True)
            with open(os.path.join(cls.root, name), "wb") as f:
                f.write(data)
        cls.server = NginxServer(cls.root, keep_alive=True,
                                 extra_config="        location = /old { return 301 /moved.html; }\n")
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_a_crawl_keeps_its_connection(self):
        # The same files, byte for byte, over one connection instead of one
        # per request: robots.txt and the missing page answered 404, the
        # redirection 301, each with a short body read past.
        runs = {}
        for keep in (False, True):
            before = len(self.server.access_log())
            out = os.path.join(self.work, "keep" if keep else "plain")
            r = self.voln(*(["--keep-alive"] if keep else []), "-r", "-l", "3", "-P", out,
                          self.server.url("/index.html"))
            entries = self.server.access_log(min_lines=before + 1)[before:]
            self.assertEqual(r.returncode, 0, text(r))
            runs[keep] = (files_under(out), entries)
        (plain_files, plain_log), (kept_files, kept_log) = runs[False], runs[True]
        self.assertEqual(kept_files, plain_files)
        self.assertEqual(len(plain_files), len(SITE))
        self.assertEqual([e.request for e in kept_log], [e.request for e in plain_log])
        self.assertEqual({e.status for e in kept_log}, {200, 301, 404})
        self.assertEqual(len({e.connection for e in plain_log}), len(plain_log))
        self.assertEqual(len({e.connection for e in kept_log}), 1)


@unittest.skipUnless(os.path.exists(NGINX) and os.path.exists(OPENSSL) and os.path.exists(TINYPROXY),
                     "nginx, openssl or tinyproxy is missing")
class TunnelKeepAlive(VolnTestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = CertificateAuthority()
        cls.root = tempfile.mkdtemp(prefix="voln-keep-root-")
        for name in ("a.txt", "b.txt"):
            with open(os.path.join(cls.root, name), "wb") as f:
                f.write(name.encode() * 100)
        cls.servers = [NginxServer(cls.root, tls=cls.ca.issue(), keep_alive=True) for _ in range(2)]
        cls.proxy = TinyProxy()
        for server in cls.servers + [cls.proxy]:
            server.start()

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers + [cls.proxy]:
            server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)
        cls.ca.remove()

    def test_a_tunnel_serves_its_own_target_only(self):
        # The last URL names the first server by another host name at the
        # same port: another target, so another tunnel.
        one, two = self.servers
        urls = [one.https_url("/a.txt"), one.https_url("/b.txt"), two.https_url("/a.txt"), one.https_url("/a.txt"),
                one.https_url("/b.txt", host="localhost")]
        r = self.voln("--keep-alive", "--ca-file=" + self.ca.cert, "-O", "out", *urls,
                      env=self.env(https_proxy=self.proxy.url()))
        self.assertEqual(r.returncode, 0, text(r))
        self.assertEqual(self.read("out"), b"a.txt" * 100 + b"b.txt" * 100 + b"a.txt" * 200 + b"b.txt" * 100)
        connects = [line for line in self.proxy.log_lines(contains="CONNECT") if "CONNECT " in line]
        for target, count in (("127.0.0.1:%d" % one.tls_port, 1), ("127.0.0.1:%d" % two.tls_port, 1),
                              ("localhost:%d" % one.tls_port, 1)):
            self.assertEqual(len([l for l in connects if "CONNECT %s " % target in l]), count, "\n".join(connects))
        # Inside each tunnel a server sees its requests on one connection.
        self.assertEqual(len({e.connection for e in one.access_log(min_lines=4)}), 2)


if __name__ == "__main__":
    unittest.main()
