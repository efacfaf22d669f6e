"""--limit-rate against real servers on loopback: bodies over HTTP and FTP
come no faster than the limit and arrive whole, transfers side by side share
it, the result line shows the limited rate, and the program's own waiting
does not count against the read time-out.

Times are lower bounds only: the limit may not be exceeded."""

import os
import re
import shutil
import tempfile
import time
import unittest

from harness import VolnTestCase
from servers.nginx import NginxServer
from servers.pyftpd import PyFtpdServer

MIB = 1024 * 1024
BIG = 4 * MIB
RATE_SHOWN = re.compile(rb"\((\d+\.\d\d) (B|KB|MB)/s\) - `([^']*)' saved")
UNIT = {b"B": 1, b"KB": 1024, b"MB": MIB}


def body(seed, size):
    block = bytes((seed * 31 + i) % 256 for i in range(4096))
    return (block * (size // len(block) + 1))[:size]


def shown_rates(log):
    """{saved name: the rate its result line shows, in bytes a second}."""
    return {os.path.basename(m.group(3).decode()): float(m.group(1)) * UNIT[m.group(2)]
            for m in RATE_SHOWN.finditer(log)}


class RateLimit(VolnTestCase):

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="voln-rate-root-")
        os.chmod(cls.root, 0o755)
        cls.bodies = {"a.bin": body(1, BIG), "b.bin": body(2, BIG), "small.bin": body(3, 8000)}
        for name, data in cls.bodies.items():
            with open(os.path.join(cls.root, name), "wb") as f:
                f.write(data)
            os.chmod(os.path.join(cls.root, name), 0o644)
        cls.http = NginxServer(cls.root)
        cls.http.start()
        cls.addClassCleanup(cls.http.stop)
        cls.ftp = None
        if PyFtpdServer.available():
            cls.ftp = PyFtpdServer(cls.root, lifetime=300)
            cls.ftp.start()
            cls.addClassCleanup(cls.ftp.stop)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_one_body_at_the_limit(self):
        servers = [("http", self.http)] + ([("ftp", self.ftp)] if self.ftp else [])
        for scheme, server in servers:
            with self.subTest(scheme=scheme):
                work = os.path.join(self.work, scheme)
                os.mkdir(work)
                start = time.monotonic()
                r = self.voln("--limit-rate=1m", server.url("/a.bin"), cwd=work, timeout=60)
                took = time.monotonic() - start
                self.assertEqual(r.returncode, 0, (r.stdout + r.stderr).decode("latin-1"))
                self.assertEqual(self.read(os.path.join(work, "a.bin")), self.bodies["a.bin"])
                # 4 MiB at 1 MiB a second, less what a full bucket lets through at once.
                self.assertGreaterEqual(took, 3.5)
                rate = shown_rates(r.stdout + r.stderr)["a.bin"]
                self.assertLess(rate, 1.3 * MIB, (r.stdout + r.stderr).decode("latin-1"))

    def test_two_side_by_side_share_the_limit(self):
        start = time.monotonic()
        r = self.voln("--limit-rate=1m", "--connections=2",
                      self.http.url("/a.bin"), self.http.url("/b.bin"), timeout=60)
        took = time.monotonic() - start
        log = (r.stdout + r.stderr).decode("latin-1")
        self.assertEqual(r.returncode, 0, log)
        for name in ("a.bin", "b.bin"):
            self.assertEqual(self.read(name), self.bodies[name])
        self.assertGreaterEqual(took, 7.0)
        # Each gets about half: one that took the whole limit first would
        # show the full rate.
        rates = shown_rates(r.stdout + r.stderr)
        self.assertEqual(sorted(rates), ["a.bin", "b.bin"], log)
        for name, rate in rates.items():
            self.assertLess(rate, 0.75 * MIB, (name, log))

    def test_waiting_for_the_limit_is_no_time_out(self):
        # 8000 bytes at 2000 a second take about four seconds, longer than
        # the time-out allows one read; the server never makes a read wait.
        start = time.monotonic()
        r = self.voln("--limit-rate=2000", "--timeout=1", "--tries=1",
                      self.http.url("/small.bin"), timeout=60)
        took = time.monotonic() - start
        self.assertEqual(r.returncode, 0, (r.stdout + r.stderr).decode("latin-1"))
        self.assertEqual(self.read("small.bin"), self.bodies["small.bin"])
        self.assertNotIn(b"timed out", r.stdout + r.stderr)
        self.assertGreaterEqual(took, 3.0)


if __name__ == "__main__":
    unittest.main()
