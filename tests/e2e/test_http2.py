"""HTTP/2 over TLS with --http-version=2: nginx with http2 on, and nginx
without it for the fall back to HTTP/1.1."""

import base64
import gzip
import os
import shutil
import tempfile
import unittest

from harness import VolnTestCase
from servers.nginx import NGINX, NginxServer
from servers.tinyproxy import TINYPROXY, TinyProxy
from servers.tls_certs import CertificateAuthority, OPENSSL

TWO = "--http-version=2"
BODY = bytes(range(256)) * 4000 + b"end"       # 1,024,003 bytes: many DATA frames
TEXT = b"words and more words\n" * 500
MTIME = 1000000000
PAGES = {
    "f.bin": BODY,
    "t.txt": TEXT,
    "a.txt": b"a\n",
    "long.txt": b"long\n",
    "site/index.html": b"".join(b'<a href="p%d.html">p</a>\n' % i for i in range(12)),
}
for i in range(12):
    PAGES["site/p%d.html" % i] = b'<a href="index.html">up</a> <a href="leaf%d.txt">l</a>\n' % i
    PAGES["site/leaf%d.txt" % i] = b"leaf %d\n" % i * (i * 100 + 1)

LONG = "v" * 3000  # twice: a head longer than the read buffer
EXTRA = ("        location = /moved { return 302 /a.txt; }\n"
         "        location = /long.txt { add_header x-long %s; add_header x-more %s; }\n" % (LONG, LONG) +
         "        gzip on; gzip_types text/plain; gzip_min_length 1;\n")


@unittest.skipUnless(os.path.exists(NGINX) and os.path.exists(OPENSSL), "nginx or openssl is missing")
class Http2(VolnTestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = CertificateAuthority()
        cls.root = tempfile.mkdtemp(prefix="voln-h2-root-")
        for name, data in PAGES.items():
            path = os.path.join(cls.root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, (MTIME, MTIME))
        cert = cls.ca.issue()
        cls.h2 = NginxServer(cls.root, tls=cert, extra_config=EXTRA, keep_alive=True, http2=True)
        cls.h1 = NginxServer(cls.root, tls=cert, keep_alive=True)
        cls.h2.start()
        cls.h1.start()

    @classmethod
    def tearDownClass(cls):
        cls.h2.stop()
        cls.h1.stop()
        shutil.rmtree(cls.root, ignore_errors=True)
        cls.ca.remove()

    def fetch(self, *args):
        return self.voln("--ca-file=" + self.ca.cert, TWO, *args)

    def read(self, name):
        with open(os.path.join(self.work, name), "rb") as f:
            return f.read()

    def entries(self, server, before):
        return server.access_log(min_lines=before + 1)[before:]

    def test_file_over_http2_byte_for_byte(self):
        before = len(self.h2.access_log())
        r = self.fetch("-S", "-s", "-O", "saved", self.h2.https_url("/f.bin"), self.h2.https_url("/a.txt"))
        self.assertEqual(r.returncode, 0, r.stdout)
        log = r.stdout.decode()
        # The pseudo-status as a status line, the fields as they came.
        self.assertIn("\n1 HTTP/2.0 200\n2 server: nginx", log)
        self.assertRegex(log, r"\n\d content-length: 1024003\n")
        saved = self.read("saved")
        head, _, rest = saved.partition(b"\n\n")
        self.assertTrue(head.startswith(b"HTTP/2.0 200\nserver: nginx"), head)
        self.assertIn(b"\ncontent-length: 1024003\n", head + b"\n")
        self.assertTrue(rest[:len(BODY)] == BODY, "the body differs")
        second = rest[len(BODY):]
        self.assertTrue(second.startswith(b"HTTP/2.0 200\n") and second.endswith(b"\n\na\n"), second[:300])
        entries = self.entries(self.h2, before)
        self.assertEqual([e.request for e in entries], ["GET /f.bin HTTP/2.0", "GET /a.txt HTTP/2.0"])
        # Both went over the one kept connection.
        self.assertEqual(len({e.connection for e in entries}), 1)

        r = self.fetch("-S", "-s", self.h2.https_url("/long.txt"))
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        self.assertRegex(r.stdout.decode(), r"\n\d+ x-long: %s\n\d+ x-more: %s\n" % (LONG, LONG))
        saved = self.read("long.txt")
        self.assertIn(b"\nx-more: %s\n" % LONG.encode(), saved)
        self.assertTrue(saved.endswith(b"\n\nlong\n"), saved[-100:])

    def test_debug_shows_the_header_list_without_credentials(self):
        before = len(self.h2.access_log())
        r = self.fetch("-d", "-O", "out", "--http-user=alice", "--http-passwd=secret", self.h2.https_url("/a.txt"))
        log = r.stdout.decode()
        self.assertEqual(r.returncode, 0, log[-2000:])
        self.assertIn("---request begin---\n:method: GET\n:scheme: https\n:authority: 127.0.0.1:%d\n"
                      ":path: /a.txt\n" % self.h2.tls_port, log.replace("\r\n", "\n"))
        self.assertIn("authorization: Basic xxxx", log)
        self.assertNotIn("secret", log)
        self.assertNotIn(base64.b64encode(b"alice:secret").decode(), log)
        [entry] = self.entries(self.h2, before)
        self.assertEqual(entry.authorization, "Basic " + base64.b64encode(b"alice:secret").decode())

    def test_falls_back_to_http11(self):
        # A server that does not pick h2, and plain http://, speak HTTP/1.1.
        for server, url in ((self.h1, self.h1.https_url("/f.bin")), (self.h2, self.h2.url("/f.bin"))):
            with self.subTest(url=url):
                before = len(server.access_log())
                r = self.fetch("-O", "out", url)
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertEqual(self.read("out"), BODY)
                self.assertEqual([e.request for e in self.entries(server, before)], ["GET /f.bin HTTP/1.1"])

    def test_headers_work_as_over_http11(self):
        # Continuing, time-stamping, a redirection and a compressed body.
        self.write("f.bin", BODY[:300000])
        before = len(self.h2.access_log())
        r = self.fetch("-c", self.h2.https_url("/f.bin"))
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.read("f.bin"), BODY)
        self.assertIn("Length: 1,024,003 (724,003 to go)", r.stdout.decode())
        self.assertEqual([(e.range, e.status) for e in self.entries(self.h2, before)], [("bytes=300000-", 206)])

        url = self.h2.https_url("/a.txt")
        self.assertEqual(self.fetch("-N", url).returncode, 0)
        before = len(self.h2.access_log())
        r = self.fetch("-N", url)
        self.assertIn("is more recent, not retrieving", r.stdout.decode())
        self.assertEqual([e.request for e in self.entries(self.h2, before)], ["HEAD /a.txt HTTP/2.0"])

        before = len(self.h2.access_log())
        r = self.fetch("-O", "moved", self.h2.https_url("/moved"))
        self.assertEqual((r.returncode, self.read("moved")), (0, b"a\n"), r.stdout)
        self.assertIn("Location: %s [following]" % url, r.stdout.decode())
        entries = self.entries(self.h2, before)
        self.assertEqual([(e.request, e.status) for e in entries],
                         [("GET /moved HTTP/2.0", 302), ("GET /a.txt HTTP/2.0", 200)])
        self.assertEqual(len({e.connection for e in entries}), 1)

        before = len(self.h2.access_log())
        r = self.fetch("--compressed", "-O", "t.txt", self.h2.https_url("/t.txt"))
        self.assertEqual((r.returncode, self.read("t.txt")), (0, TEXT), r.stdout)
        [entry] = self.entries(self.h2, before)
        self.assertIn("gzip", entry.accept_encoding)
        self.assertLess(entry.body_bytes_sent, len(gzip.compress(TEXT)) + 100)

    @unittest.skipUnless(os.path.exists(TINYPROXY), "tinyproxy is missing")
    def test_through_a_proxy_tunnel(self):
        proxy = TinyProxy()
        proxy.start()
        self.addCleanup(proxy.stop)
        before = len(self.h2.access_log())
        r = self.voln("--ca-file=" + self.ca.cert, TWO, "-O", "-", self.h2.https_url("/a.txt"),
                      env=self.env(https_proxy=proxy.url()))
        self.assertEqual((r.returncode, r.stdout), (0, b"a\n"), r.stderr)
        self.assertTrue(proxy.log_lines(contains="CONNECT 127.0.0.1:%d" % self.h2.tls_port))
        self.assertEqual([e.request for e in self.entries(self.h2, before)], ["GET /a.txt HTTP/2.0"])

    def test_error_pages_and_limits(self):
        # A refusal reads as over HTTP/1.1 (no reason phrase comes in
        # HTTP/2), and the body it had is cancelled without losing the
        # connection; the rate limit takes the stream's bytes as it takes a socket's.
        before = len(self.h2.access_log())
        r = self.fetch("--limit-rate=2m", self.h2.https_url("/missing"), self.h2.https_url("/f.bin"))
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        self.assertIn("ERROR 404: (no description).", r.stdout.decode())
        self.assertEqual(self.read("f.bin"), BODY)
        entries = self.entries(self.h2, before)
        self.assertEqual([e.status for e in entries], [404, 200])
        self.assertEqual(len({e.connection for e in entries}), 1)

    def test_crawl_with_eight_connections(self):
        before = len(self.h2.access_log())
        r = self.fetch("-r", "-nH", "--connections=8", self.h2.https_url("/site/index.html"))
        self.assertEqual(r.returncode, 0, r.stdout)
        for name, data in PAGES.items():
            if name.startswith("site/"):
                self.assertEqual(self.read(name), data, name)
        entries = self.entries(self.h2, before)
        self.assertEqual(len(entries), 1 + 1 + 12 + 12)  # robots.txt too
        self.assertEqual({e.request.rsplit(" ", 1)[1] for e in entries}, {"HTTP/2.0"})
        # One connection a worker at most, each kept for the next file.
        self.assertLessEqual(len({e.connection for e in entries}), 8)


if __name__ == "__main__":
    unittest.main()
