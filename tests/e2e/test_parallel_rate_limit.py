"""A rate limit shared by many transfers at once: a deep and wide site and an
FTP tree crawled under --limit-rate with 8 and 32 connections, several runs
each, every run saving exactly what one connection without a limit saves,
exiting 0, and taking no less time than the limit asks (a lower bound only)."""

import os
import shutil
import tempfile
import time
import unittest

from harness import VolnTestCase, files_under
from servers.nginx import NGINX, NginxServer
from servers.vsftpd import VsftpdServer
from test_parallel_stress import deep_layout, differences, make_deep_site

RUNS = 2
CONNECTIONS = (8, 32)
RUN = 180                 # bound on every run of the program
RATE = 2 * 1024 * 1024
BURST = RATE // 8         # what a full bucket lets through at once


class RatedCrawl(VolnTestCase):

    def run_into(self, name, connections, *args):
        out = os.path.join(self.tmp, name)
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        start = time.monotonic()
        r = self.voln("-nv", "--connections=%d" % connections, *args, cwd=out, timeout=RUN)
        return r, files_under(out), time.monotonic() - start

    def assert_limited_and_whole(self, *args):
        r1, tree1, _ = self.run_into("one", 1, *args)
        self.assertEqual(r1.returncode, 0, r1.stderr[-2000:])
        body_bytes = sum(len(data) for data in tree1.values())
        for connections in CONNECTIONS:
            for run in range(RUNS):
                with self.subTest(connections=connections, run=run):
                    r, tree, took = self.run_into("many", connections, "--limit-rate=%d" % RATE, *args)
                    log = (r.stdout + r.stderr).decode("latin-1")
                    self.assertEqual(differences(tree, tree1), "")
                    self.assertEqual(r.returncode, 0, log[-2000:])
                    self.assertGreaterEqual(took, (body_bytes - BURST) / RATE * 0.95)


@unittest.skipUnless(os.path.exists(NGINX), "nginx is missing")
class RatedDeepSite(RatedCrawl):

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="voln-rated-site-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        make_deep_site(cls.root, "site/")
        cls.server = NginxServer(cls.root, keep_alive=True)
        cls.server.start()
        cls.addClassCleanup(cls.server.stop)

    def test_a_deep_wide_crawl_under_a_limit(self):
        self.assert_limited_and_whole("--keep-alive", "-r", "-l", "0", "-nH",
                                      self.server.url("/site/index.html"))


class RatedFtpTree(RatedCrawl):

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="voln-rated-ftp-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        os.chmod(cls.root, 0o755)
        for directory, count in deep_layout(4, (6, 4, 2)):
            os.makedirs(os.path.join(cls.root, directory), exist_ok=True)
            os.chmod(os.path.join(cls.root, directory), 0o755)
            for k in range(count):
                path = os.path.join(cls.root, directory, "f%d.bin" % k)
                with open(path, "wb") as f:
                    f.write(directory.encode() + bytes([k]) * (2000 + 700 * k))
                os.chmod(path, 0o644)
        cls.server = VsftpdServer(cls.root)
        cls.server.start()
        cls.addClassCleanup(cls.server.stop)

    def test_a_deep_ftp_tree_under_a_limit(self):
        self.assert_limited_and_whole("-r", "-nH", self.server.url("/"))


if __name__ == "__main__":
    unittest.main()
