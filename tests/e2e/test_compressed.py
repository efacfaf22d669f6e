"""Compressed bodies: asked for, decoded on the way, stored as the document."""

import os
import re
import shutil
import tempfile
import unittest
import zlib

from harness import VolnTestCase, files_under
from servers.nginx import NGINX, NginxServer
from servers.scripted_http import Reply, ScriptedHttpServer

try:
    import brotli
except ImportError:  # the test command installs python3-brotli
    brotli = None
try:
    import zstandard
except ImportError:
    zstandard = None

GZIP_CONFIG = """\
        gzip on;
        gzip_http_version 1.0;
        gzip_min_length 0;
        gzip_types text/plain text/css application/javascript;
"""


def page(n, links):
    rows = "".join('<p>row %d of page %d, with some words to shrink</p>\n' % (i, n) for i in range(300))
    anchors = "".join('<a href="%s">%s</a>\n' % (link, link) for link in links)
    return ('<html><head><link rel="stylesheet" href="/style.css"></head><body>\n%s%s</body></html>\n'
            % (anchors, rows)).encode()


def gzip_bytes(data):
    packer = zlib.compressobj(6, zlib.DEFLATED, 31)
    return packer.compress(data) + packer.flush()


def summary_bytes(output):
    m = re.search(rb"Downloaded: ([\d,]+) bytes in (\d+) files", output)
    return int(m.group(1).replace(b",", b"")), int(m.group(2))


@unittest.skipUnless(os.path.exists(NGINX), "nginx is not installed")
class NginxGzip(VolnTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="voln-gzip-root-")
        site = {
            "index.html": page(0, ["a.html", "sub/b.html", "notes.txt", "logo.bin"]),
            "a.html": page(1, ["index.html", "sub/b.html", "app.js"]),
            "sub/b.html": page(2, ["../a.html", "c.html"]),
            "sub/c.html": page(3, ["/index.html"]),
            "style.css": b"p { margin: 0 }\n" * 400,
            "notes.txt": b"plain notes, compressible\n" * 500,
            "app.js": b"function f() { return 1; }\n" * 300,
            # Not in gzip_types: comes as it is, beside the encoded ones.
            "logo.bin": bytes(range(256)) * 40,
        }
        for name, data in site.items():
            path = os.path.join(cls.root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        cls.site = site
        cls.server = NginxServer(cls.root, extra_config=GZIP_CONFIG, keep_alive=True)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def crawl(self, version, *options):
        before = len(self.server.access_log())
        out = tempfile.mkdtemp(dir=self.work)
        r = self.voln("-r", "-k", "-nH", "--http-version=" + version, *options, self.server.url("/index.html"),
                      cwd=out)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        entries = self.server.access_log(min_lines=before + 1)[before:]
        return files_under(out), entries, r

    def test_a_compressed_crawl_saves_the_identity_tree_over_fewer_bytes(self):
        for version, connections in (("1.0", 1), ("1.1", 1), ("1.1", 8)):
            with self.subTest(version=version, connections=connections):
                width = "--connections=%d" % connections
                plain, plain_log, _ = self.crawl(version, width)
                packed, packed_log, run = self.crawl(version, width, "--compressed")
                self.assertEqual(sorted(plain), sorted(packed))
                for name in plain:
                    self.assertEqual(plain[name], packed[name], name)
                self.assertIn("sub/c.html", packed)
                self.assertTrue(all(e.accept_encoding is None for e in plain_log))
                self.assertTrue(all(e.accept_encoding.startswith("gzip, deflate") for e in packed_log
                                    if e.request.startswith("GET")), packed_log)
                plain_body = sum(e.body_bytes_sent for e in plain_log if e.status == 200)
                packed_body = sum(e.body_bytes_sent for e in packed_log if e.status == 200)
                self.assertLess(packed_body * 3, plain_body)
                # The total counts what came over the wire, file by file.
                self.assertEqual(summary_bytes(run.stderr + run.stdout), (packed_body, len(plain)))

    def test_continuing_a_compressed_document_asks_for_identity(self):
        whole = self.site["a.html"]
        self.write("a.html", whole[:1000])
        before = len(self.server.access_log())
        r = self.voln("-c", "--compressed", self.server.url("/a.html"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.read("a.html"), whole)
        entry = self.server.access_log(min_lines=before + 1)[before]
        self.assertEqual((entry.status, entry.range, entry.accept_encoding), (206, "bytes=1000-", "identity"))

    def test_time_stamping_compares_the_decoded_size(self):
        os.utime(os.path.join(self.root, "notes.txt"), (1000000000, 1000000000))
        url = self.server.url("/notes.txt")
        r = self.voln("-N", "--compressed", url)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(b"encoded as gzip", r.stdout + r.stderr)
        self.assertEqual(self.read("notes.txt"), self.site["notes.txt"])
        before = len(self.server.access_log())
        r = self.voln("-N", "--compressed", url)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        entries = self.server.access_log(min_lines=before + 1)[before:]
        # The HEAD asks for identity, so its length is the file's: no GET.
        self.assertEqual([(e.request.split()[0], e.accept_encoding) for e in entries], [("HEAD", "identity")])
        self.assertIn(b"not retrieving", r.stdout + r.stderr)


class ScriptedCodings(VolnTestCase):
    def setUp(self):
        super().setUp()
        self.server = ScriptedHttpServer()
        self.server.start()
        self.addCleanup(self.server.stop)

    def test_each_coding_and_their_stacks_are_stored_decoded(self):
        text = b"".join(b"line %d of a document\n" % i for i in range(5000))
        raw = zlib.compressobj(6, zlib.DEFLATED, -15)
        cases = [
            ("gzip", gzip_bytes(text)),
            ("x-gzip", gzip_bytes(text)),
            ("deflate", zlib.compress(text)),
            ("deflate", raw.compress(text) + raw.flush()),
            ("identity, gzip", gzip_bytes(text)),
        ]
        if brotli is not None:
            cases.append(("br", brotli.compress(text)))
            cases.append(("gzip, br", brotli.compress(gzip_bytes(text))))
        if zstandard is not None:
            cases.append(("zstd", zstandard.ZstdCompressor().compress(text)))
        for coding, body in cases:
            with self.subTest(coding=coding):
                for length in (True, False):
                    self.server.route("/d", Reply(200, "OK", [("Content-Type", "text/plain"),
                                                              ("Content-Encoding", coding)], body,
                                                  content_length=length))
                    r = self.voln("--compressed", "-O", "d", self.server.url("/d"))
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertEqual(self.read("d"), text)
                    log = r.stdout + r.stderr
                    self.assertIn(b"[%d]" % len(text), log)
                    # The length shown is the encoded one, said so; no wrong total.
                    if length:
                        self.assertIn(b"Length: %s encoded as" % format(len(body), ",").encode(), log)
                    self.assertNotIn(b"/%d]" % len(body), log)

    def test_without_the_setting_nothing_is_asked_and_a_body_is_stored_as_it_came(self):
        body = gzip_bytes(b"x" * 1000)
        self.server.route("/d", Reply(200, "OK", [("Content-Encoding", "gzip")], body))
        r = self.voln(self.server.url("/d"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.read("d"), body)
        self.assertNotIn("accept-encoding", self.server.requests[-1].headers)


if __name__ == "__main__":
    unittest.main()
