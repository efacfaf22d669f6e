"""Downloads from a real static HTTP server: names, time-stamps, ranges, totals."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import VolnTestCase, masked_log
from servers.bigfile import make_sparse
from servers.nginx import NGINX, NginxServer

BODY = bytes(range(256)) * 12 + b"end"          # 3075 bytes
SMALL = b"small file\n"
MTIME = 1000000000                              # Sun, 09 Sep 2001 01:46:40 GMT


@unittest.skipUnless(os.path.exists(NGINX), "nginx is not installed")
class NginxTestCase(VolnTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="voln-nginx-root-")
        for name, data in (("f.bin", BODY), ("small.txt", SMALL), ("dir/page.html", b"<p>hi</p>\n")):
            path = os.path.join(cls.root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, (MTIME, MTIME))
        cls.server = NginxServer(cls.root)
        cls.port = cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def url(self, path):
        return self.server.url(path)

    def new_requests(self, before):
        """Access log entries (request, range, status) written since `before`."""
        lines = self.server.access_log(min_lines=before)
        return [(e.request, e.range, e.status) for e in lines[before:]]

    def log_count(self):
        return len(self.server.access_log())


class PlainDownloads(NginxTestCase):
    def test_verbose_download_log_file_and_time(self):
        r = self.voln(self.url("/f.bin"))
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(masked_log(r.stdout),
                         "--HH:MM:SS--  %s\n"
                         "           => `f.bin'\n"
                         "Connecting to 127.0.0.1:%d... connected!\n"
                         "HTTP request sent, fetching headers... done.\n"
                         "Length: 3,075 [application/octet-stream]\n"
                         "\n"
                         "    0K -> ...\n"
                         "\n"
                         "HH:MM:SS (RATE) - `f.bin' saved [3075/3075]\n"
                         "\n" % (self.url("/f.bin"), self.port))
        self.assertEqual(self.read("f.bin"), BODY)
        self.assertEqual(os.stat(os.path.join(self.work, "f.bin")).st_mtime, MTIME)

    def test_non_verbose_summary_line(self):
        r = self.voln("-nv", self.url("/f.bin"))
        self.assertEqual(r.returncode, 0)
        self.assertEqual(masked_log(r.stdout),
                         'HH:MM:SS URL:%s [3075/3075] -> "f.bin" [1]\n' % self.url("/f.bin"))

    def test_second_download_gets_numbered_name(self):
        self.write("f.bin", b"old")
        r = self.voln(self.url("/f.bin"))
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"=> `f.bin.1'", r.stdout)
        self.assertEqual(self.read("f.bin"), b"old")
        self.assertEqual(self.read("f.bin.1"), BODY)

    def test_no_clobber_keeps_file_and_sends_nothing(self):
        self.write("f.bin", b"old")
        before = self.log_count()
        r = self.voln("-nc", self.url("/f.bin"))
        self.assertEqual(r.returncode, 0)
        self.assertEqual(masked_log(r.stdout), "File `f.bin' already there, will not retrieve.\n")
        self.assertEqual(self.read("f.bin"), b"old")
        self.assertEqual(self.new_requests(before), [])

    def test_spider_sends_head_and_writes_nothing(self):
        before = self.log_count()
        r = self.voln("--spider", self.url("/f.bin"))
        self.assertEqual(r.returncode, 0)
        self.assertTrue(masked_log(r.stdout).endswith("Length: 3,075 [application/octet-stream]\n"
                                                      "200 OK\n\n"), r.stdout)
        self.assertEqual(os.listdir(self.work), [])
        self.assertEqual(self.new_requests(before), [("HEAD /f.bin HTTP/1.0", None, 200)])

    def test_output_document_file_and_stdout(self):
        r = self.voln("-O", "out.dat", self.url("/f.bin"))
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"=> `out.dat'", r.stdout)
        self.assertIn(b"`out.dat' saved [3075/3075]", r.stdout)
        self.assertEqual(self.read("out.dat"), BODY)
        self.assertEqual(os.listdir(self.work), ["out.dat"])
        # The output document is never given the server's time.
        self.assertNotEqual(os.stat(os.path.join(self.work, "out.dat")).st_mtime, MTIME)

        r = self.voln("-O", "-", self.url("/f.bin"), self.url("/small.txt"))
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, BODY + SMALL)
        self.assertEqual(os.listdir(self.work), ["out.dat"])

    def test_saved_headers_precede_body(self):
        r = self.voln("-s", self.url("/small.txt"))
        self.assertEqual(r.returncode, 0)
        data = self.read("small.txt")
        head, sep, body = data.partition(b"\n\n")
        self.assertEqual(body, SMALL)
        lines = head.split(b"\n")
        self.assertEqual(lines[0], b"HTTP/1.1 200 OK")
        self.assertIn(b"Content-Length: %d" % len(SMALL), lines)
        self.assertNotIn(b"\r", data)

    def test_prefix_with_directories(self):
        r = self.voln("-P", "pre", "-x", self.url("/dir/page.html"))
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.read("pre/127.0.0.1/dir/page.html"), b"<p>hi</p>\n")
        self.assertIn(b"=> `pre/127.0.0.1/dir/page.html'", r.stdout)


class TimeStamping(NginxTestCase):
    def test_head_first_then_get_only_when_needed(self):
        # (local data, local mtime, expected message, GET expected)
        cases = [
            (BODY, MTIME, "Local file `f.bin' is more recent, not retrieving.\n\n", False),
            (BODY, MTIME + 3600, "Local file `f.bin' is more recent, not retrieving.\n\n", False),
            (BODY, MTIME - 3600, "Remote file is newer, retrieving.\n", True),
            (b"short", MTIME + 3600, "The sizes do not match (local 5), retrieving.\n", True),
        ]
        for data, mtime, message, fetched in cases:
            with self.subTest(size=len(data), mtime=mtime):
                path = self.write("f.bin", data)
                os.utime(path, (mtime, mtime))
                before = self.log_count()
                r = self.voln("-N", self.url("/f.bin"))
                self.assertEqual(r.returncode, 0)
                log = masked_log(r.stdout)
                self.assertIn(message, log)
                expected = [("HEAD /f.bin HTTP/1.0", None, 200)]
                if fetched:
                    expected.append(("GET /f.bin HTTP/1.0", None, 200))
                    self.assertEqual(self.read("f.bin"), BODY)
                    self.assertEqual(os.stat(path).st_mtime, MTIME)
                    self.assertIn("`f.bin' saved [3075/3075]", log)
                else:
                    self.assertEqual(self.read("f.bin"), data)
                    self.assertEqual(os.stat(path).st_mtime, mtime)
                    self.assertNotIn("saved", log)
                self.assertEqual(self.new_requests(before), expected)

    def test_missing_local_file_is_fetched_with_get_only(self):
        before = self.log_count()
        r = self.voln("-N", self.url("/f.bin"))
        self.assertEqual(r.returncode, 0)
        self.assertEqual(self.new_requests(before), [("GET /f.bin HTTP/1.0", None, 200)])
        self.assertEqual(self.read("f.bin"), BODY)


class Continuation(NginxTestCase):
    def test_continue_asks_for_the_rest(self):
        self.write("f.bin", BODY[:1000])
        before = self.log_count()
        r = self.voln("-c", self.url("/f.bin"))
        self.assertEqual(r.returncode, 0, r.stdout)
        log = masked_log(r.stdout)
        self.assertIn("Length: 3,075 (2,075 to go) [application/octet-stream]\n", log)
        self.assertIn("`f.bin' saved [3075/3075]", log)
        self.assertEqual(self.read("f.bin"), BODY)
        self.assertEqual(self.new_requests(before), [("GET /f.bin HTTP/1.0", "bytes=1000-", 206)])

    def test_continue_past_four_gib(self):
        size = 5 * 1024 ** 3 + 4321
        tail = b"the last bytes of a large file"
        remote = os.path.join(self.root, "big.bin")
        make_sparse(remote, size, tail)
        self.addCleanup(os.unlink, remote)
        local = os.path.join(self.work, "big.bin")
        make_sparse(local, size - 1000)
        r = self.voln("-c", self.url("/big.bin"), self.url("/small.txt"))
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        log = masked_log(r.stdout)
        self.assertIn("Length: 5,368,713,441 (1,000 to go) [application/octet-stream]\n", log)
        self.assertIn("`big.bin' saved [5368713441/5368713441]", log)
        self.assertIn("[ skipping 5242850K ]", log)
        self.assertIn("\nFINISHED --HH:MM:SS--\nDownloaded: 5,368,713,452 bytes in 2 files\n", log)
        self.assertEqual(os.path.getsize(local), size)
        with open(local, "rb") as f:
            f.seek(size - len(tail))
            self.assertEqual(f.read(), tail)

    def test_whole_file_past_four_gib_non_verbose(self):
        size = 4 * 1024 ** 3 + 17
        remote = os.path.join(self.root, "huge.bin")
        make_sparse(remote, size, b"!")
        self.addCleanup(os.unlink, remote)
        r = self.voln("-nv", "-O", "/dev/null", self.url("/huge.bin"), self.url("/small.txt"),
                      timeout=300)
        self.assertEqual(r.returncode, 0)
        log = masked_log(r.stdout)
        self.assertIn('URL:%s [4294967313/4294967313] -> "/dev/null" [1]\n' % self.url("/huge.bin"),
                      log)
        self.assertIn("Downloaded: 4,294,967,324 bytes in 2 files\n", log)


class RunsOfSeveralUrls(NginxTestCase):
    def test_two_urls_print_totals(self):
        r = self.voln(self.url("/f.bin"), self.url("/small.txt"))
        self.assertEqual(r.returncode, 0)
        self.assertTrue(masked_log(r.stdout).endswith(
            "\nFINISHED --HH:MM:SS--\nDownloaded: 3,086 bytes in 2 files\n"), r.stdout)

    def test_last_url_decides_exit_status(self):
        cases = [((["/f.bin", "/missing"]), 1), ((["/missing", "/f.bin"]), 0),
                 ((["/missing"]), 1), ((["/small.txt"]), 0)]
        for paths, status in cases:
            with self.subTest(paths=paths):
                r = self.voln("-q", *[self.url(p) for p in paths])
                self.assertEqual(r.returncode, status)
                self.assertEqual(r.stdout, b"")

    def test_missing_document_reports_server_error(self):
        r = self.voln("-nv", self.url("/missing"))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(masked_log(r.stdout), "HH:MM:SS ERROR 404: Not Found.\n")

    def test_input_file_with_quota(self):
        urls = [self.url("/f.bin"), self.url("/small.txt"), self.url("/dir/page.html")]
        self.write("list.txt", ("see %s, then\n<%s>\n%s\n" % tuple(urls)).encode())
        before = self.log_count()
        r = self.voln("-nv", "-Q", "1000", "-i", "list.txt")
        self.assertEqual(r.returncode, 1)
        log = masked_log(r.stdout)
        self.assertIn("\nFINISHED --HH:MM:SS--\nDownloaded: 3,075 bytes in 1 files\n"
                      "Download quota (1,000 bytes) EXCEEDED!\n", log)
        self.assertEqual(self.new_requests(before), [("GET /f.bin HTTP/1.0", None, 200)])

        before = self.log_count()
        r = self.voln("-nv", "-i", "list.txt")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(len(self.new_requests(before)), 3)
        self.assertEqual(self.read("page.html"), b"<p>hi</p>\n")


@unittest.skipUnless(os.path.exists(NGINX), "nginx is not installed")
class BasicAuthentication(VolnTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="voln-nginx-auth-")
        os.mkdir(os.path.join(cls.root, "private"))
        with open(os.path.join(cls.root, "private", "s.txt"), "wb") as f:
            f.write(SMALL)
        cls.server = NginxServer(cls.root, auth=("alice", "wonderland"))
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_credentials_from_options_url_and_netrc(self):
        with open(os.path.join(self.home, ".netrc"), "w") as f:
            f.write("machine 127.0.0.1\n  login alice\n  password wonderland\n")
        url = self.server.url("/private/s.txt")
        with_user = url.replace("//", "//alice@")
        cases = [
            ([url], 1, "ERROR 401: Unauthorized.\n"),
            (["--http-user=alice", "--http-passwd=wonderland", url], 0, "[11/11]"),
            ([url.replace("//", "//alice:wonderland@")], 0, "[11/11]"),
            (["--http-user=alice", "--http-passwd=wrong", url], 1, "ERROR 401: Unauthorized.\n"),
            ([with_user], 0, "[11/11]"),
            (["--http-passwd=wrong", with_user], 0, "[11/11]"),     # the netrc comes first
            (["-e", "netrc=off", with_user], 1, "ERROR 401: Unauthorized.\n"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                r = self.voln("-nv", *args)
                self.assertEqual(r.returncode, status, r.stdout)
                self.assertIn(text, masked_log(r.stdout))
                self.assertNotIn(b"wonder", r.stdout)
                if status == 0:
                    self.assertEqual(self.read("s.txt"), SMALL)
                    os.unlink(os.path.join(self.work, "s.txt"))
                self.assertEqual(os.listdir(self.work), [])


@unittest.skipUnless(os.path.exists(NGINX), "nginx is not installed")
class ChunkedCrawl(VolnTestCase):
    """Pages nginx sends without a length (server-side includes drop it):
    in chunks under HTTP/1.1, to the close under HTTP/1.0."""

    PAGES = 12

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="voln-nginx-chunked-")
        os.makedirs(os.path.join(cls.root, "dyn"))
        for n in range(cls.PAGES):
            links = "".join('<a href="p%d.html">p%d</a>\n' % (m, m) for m in (n + 1, n + 2) if m < cls.PAGES)
            # Long enough for several chunks, with an include nginx expands.
            text = "<html><body>%s<!--# echo var=\"date_gmt\" -->\n%s</body></html>\n" % (
                links, ("page %d " % n) * 4000)
            name = "index.html" if n == 0 else "p%d.html" % n
            with open(os.path.join(cls.root, "dyn", name), "w") as f:
                f.write(text.replace('<a href="index.html">', ""))
        cls.server = NginxServer(cls.root, keep_alive=True,
                                 extra_config="        location /dyn/ { ssi on; ssi_last_modified on; }\n")
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def crawl(self, *args):
        before = len(self.server.access_log())
        r = self.voln("-r", "-l", "inf", "-nH", "-S", *args, self.server.url("/dyn/"))
        self.assertEqual(r.returncode, 0, (r.stdout + r.stderr).decode("latin-1"))
        entries = self.server.access_log(min_lines=before + self.PAGES)[before:]
        return r, entries

    def test_one_connection_carries_the_whole_crawl_in_http11(self):
        r, entries = self.crawl("--http-version=1.1")
        log = (r.stdout + r.stderr).decode("latin-1")
        self.assertIn("Transfer-Encoding: chunked", log)
        pages = [e for e in entries if e.request.startswith("GET /dyn/")]
        self.assertEqual(len(pages), self.PAGES)
        self.assertTrue(all(e.request.endswith("HTTP/1.1") for e in entries))
        self.assertEqual(len({e.connection for e in entries}), 1, entries)
        # What is saved is what another client gets (the date the include
        # writes aside, which the pages do not differ in within a second).
        for e in pages:
            path = e.request.split(" ")[1]
            local = os.path.join(self.work, path.lstrip("/"))
            if path.endswith("/"):
                local = os.path.join(local, "index.html")
            fetched = subprocess.run(["curl", "-s", "--http1.1", self.server.url(path)], capture_output=True,
                                     timeout=30).stdout
            strip = lambda b: re.sub(rb"\w+, \d+-\w+-\d+ [\d:]+ GMT|\w+, \d+ \w+ \d+ [\d:]+ \w+", b"", b)
            self.assertEqual(strip(self.read(local)), strip(fetched), path)

    def test_http10_needs_a_connection_per_page(self):
        _, entries = self.crawl("--keep-alive")
        pages = [e for e in entries if e.request.startswith("GET /dyn/")]
        self.assertEqual(len(pages), self.PAGES)
        self.assertEqual(len({e.connection for e in pages}), self.PAGES)


if __name__ == "__main__":
    unittest.main()
