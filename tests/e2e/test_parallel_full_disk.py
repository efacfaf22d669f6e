"""A full disk: a crawl or a list, over one connection or several, stops
handing out work at the first write the local file system refuses, lets
the transfers under way end, leaves no empty or cut file behind, says so
once and exits 1; a continuation keeps what it had."""

import os
import random
import shutil
import subprocess
import tempfile
import unittest

from harness import VolnTestCase, files_under
from servers.nginx import NGINX, NginxServer
from servers.scripted_ftp import ScriptedFtpServer

PAGES = 120
# Side by side the stop meets the transfers at other points each time.
RUNS = 3
DISK = "2m"          # holds some 65 pages of those below
BIG = 3 * 1024 * 1024


def page_name(i):
    return "p%03d.html" % i


def try_mount(directory, options="size=" + DISK):
    """Mounts a small tmpfs at `directory`; False where that is not allowed."""
    try:
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", directory],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return r.returncode == 0


@unittest.skipUnless(os.path.exists(NGINX), "nginx is missing")
class FullDisk(VolnTestCase):

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="voln-full-root-")
        rnd = random.Random(28)
        cls.pages = {}
        site = os.path.join(cls.root, "site")
        os.makedirs(site)
        # Links with a path from the top, so that -k has each page to rewrite.
        links = "".join('<a href="/site/%s">%d</a>\n' % (page_name(i), i) for i in range(PAGES))
        with open(os.path.join(site, "index.html"), "w") as f:
            f.write("<html><body>%s</body></html>\n" % links)
        for i in range(PAGES):
            # Each page also links the next, so that a crawl goes deep too.
            body = ("<html><body><a href=\"/site/%s\">next</a><p>%s</p></body></html>\n" % (
                page_name((i + 1) % PAGES), rnd.randbytes(15000).hex())).encode()
            cls.pages[page_name(i)] = body
            with open(os.path.join(site, page_name(i)), "wb") as f:
                f.write(body)
        cls.big = rnd.randbytes(BIG)
        with open(os.path.join(site, "big.bin"), "wb") as f:
            f.write(cls.big)
        cls.server = NginxServer(cls.root)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.disk = os.path.join(self.tmp, "disk")
        os.mkdir(self.disk)
        if not try_mount(self.disk):
            self.skipTest("no small file system can be mounted here")
        self.addCleanup(subprocess.run, ["umount", self.disk], timeout=30)

    def fresh_disk(self):
        for name in os.listdir(self.disk):
            path = os.path.join(self.disk, name)
            if os.path.isdir(path):
                shutil.rmtree(path)
            else:
                os.remove(path)

    def page_requests(self, before):
        return [e for e in self.server.access_log()[before:] if e.request.split()[1].startswith("/site/p")]

    def run_on_disk(self, *args):
        """Runs voln in the small file system, its log kept outside; returns
        (result, log text, requests of pages it made)."""
        before = len(self.server.access_log())
        log = os.path.join(self.tmp, "log")
        r = self.voln("-o", log, *args, cwd=self.disk, timeout=120)
        with open(log, "rb") as f:
            text = f.read().decode("latin-1")
        return r, text, self.page_requests(before)

    def check_stopped(self, r, log, requests, saved, connections, converted=False):
        self.assertEqual(r.returncode, 1, log)
        self.assertEqual(log.count("No more files are fetched"), 1, log)
        if converted:
            # The conversion may meet the full disk too: at most once.
            self.assertEqual(log.count("Cannot write to"), 1, log)
            self.assertLessEqual(log.count("Cannot convert links"), 1, log)
            for name, data in saved.items():
                self.assertTrue(data.endswith(self.pages[os.path.basename(name)][-1000:]), name)
        else:
            self.assertEqual(log.count("No space left on device"), 1, log)
            # Every page left is whole: the one the disk refused is gone.
            for name, data in saved.items():
                self.assertEqual(data, self.pages[os.path.basename(name)], name)
        self.assertGreater(len(saved), 10)
        self.assertLess(len(saved), PAGES)
        # Nothing was asked for after the stop: each request saved its page,
        # or was under way when the disk filled up.
        self.assertLessEqual(len(requests), len(saved) + connections, log)

    def test_a_crawl_stops_at_a_full_disk(self):
        rows = [(connections, convert, run) for convert in (False, True) for connections in (1, 8, 32)
                for run in range(1 if connections == 1 else RUNS)]
        for connections, convert, run in rows:
            with self.subTest(connections=connections, convert=convert, run=run):
                self.fresh_disk()
                r, log, requests = self.run_on_disk(
                    "-r", "-l", "0", "-nH", "--connections=%d" % connections, *(["-k"] if convert else []),
                    self.server.url("/site/index.html"))
                saved = files_under(self.disk)
                self.assertIn("site/index.html", saved)
                del saved["site/index.html"]
                self.check_stopped(r, log, requests, saved, connections, convert)

    def test_a_list_stops_at_a_full_disk(self):
        urls = "".join(self.server.url("/site/" + page_name(i)) + "\n" for i in range(PAGES))
        listing = self.write(os.path.join(self.tmp, "urls"), urls.encode())
        for connections, run in [(1, 0)] + [(n, run) for n in (8, 32) for run in range(RUNS)]:
            with self.subTest(connections=connections, run=run):
                self.fresh_disk()
                r, log, requests = self.run_on_disk("--connections=%d" % connections, "-i", listing)
                self.check_stopped(r, log, requests, files_under(self.disk), connections)

    def test_a_list_of_ftp_files_stops_at_a_full_disk(self):
        files = {"/" + name: data for name, data in self.pages.items()}
        with ScriptedFtpServer(files=files) as server:
            listing = self.write(os.path.join(self.tmp, "urls"), "".join(
                server.url("/" + page_name(i)) + "\n" for i in range(PAGES)).encode())
            for connections in (1, 8):
                with self.subTest(connections=connections):
                    self.fresh_disk()
                    before = len(server.commands_of("RETR"))
                    r, log, _ = self.run_on_disk("--connections=%d" % connections, "-i", listing)
                    requests = server.commands_of("RETR")[before:]
                    self.check_stopped(r, log, requests, files_under(self.disk), connections)

    def test_a_list_stops_when_no_file_can_be_made(self):
        # Room for bytes, but for a few files only: the opens fail.
        subprocess.run(["umount", self.disk], timeout=30)
        self.assertTrue(try_mount(self.disk, "size=20m,nr_inodes=12"))
        small = 20
        with ScriptedFtpServer(files={"/" + page_name(i): self.pages[page_name(i)] for i in range(small)}) as ftp:
            schemes = {"http": lambda name: self.server.url("/site/" + name), "ftp": lambda name: ftp.url("/" + name)}
            for scheme, url in schemes.items():
                listing = self.write(os.path.join(self.tmp, "urls"), "".join(
                    url(page_name(i)) + "\n" for i in range(small)).encode())
                for connections in (1, 8):
                    with self.subTest(scheme=scheme, connections=connections):
                        self.fresh_disk()
                        before_ftp = len(ftp.commands_of("RETR"))
                        r, log, requests = self.run_on_disk("--connections=%d" % connections, "-i", listing)
                        if scheme == "ftp":
                            requests = ftp.commands_of("RETR")[before_ftp:]
                        saved = files_under(self.disk)
                        self.assertEqual(r.returncode, 1, log)
                        self.assertEqual(log.count("No more files are fetched"), 1, log)
                        self.assertEqual(len(saved), 11, log)
                        self.assertLessEqual(len(requests), len(saved) + connections, log)

    def test_a_continuation_keeps_what_it_had(self):
        part = self.big[:300000]
        with ScriptedFtpServer(files={"/big.bin": self.big, "/p000.html": self.pages["p000.html"]}) as ftp:
            for scheme, url in (("http", self.server.url("/site/")), ("ftp", ftp.url("/"))):
                with self.subTest(scheme=scheme):
                    self.fresh_disk()
                    with open(os.path.join(self.disk, "big.bin"), "wb") as f:
                        f.write(part)
                    listing = self.write(os.path.join(self.tmp, "urls"),
                                         (url + "big.bin\n" + url + "p000.html\n").encode())
                    before_ftp = len(ftp.commands_of("RETR"))
                    r, log, requests = self.run_on_disk("-c", "-i", listing)
                    if scheme == "ftp":
                        requests = ftp.commands_of("RETR")[before_ftp + 1:]
                    self.assertEqual(r.returncode, 1, log)
                    self.assertEqual(log.count("No space left on device"), 1, log)
                    kept = self.read(os.path.join(self.disk, "big.bin"))
                    self.assertGreaterEqual(len(kept), len(part))
                    self.assertLess(len(kept), BIG)
                    self.assertEqual(kept, self.big[:len(kept)])
                    self.assertEqual(requests, [])
                    self.assertFalse(os.path.exists(os.path.join(self.disk, "p000.html")))


if __name__ == "__main__":
    unittest.main()
