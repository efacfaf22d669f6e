"""Several transfers at once (--connections): the same files, totals and exit
status as one at a time, names never shared, the quota and the per-server
cap kept, each transfer's messages in one block, and a log move with
transfers in flight that loses nothing."""

import os
import pty
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from harness import VOLN, VolnTestCase, files_under, masked_log
from servers.nginx import NGINX, NginxServer
from servers.persistent_http import PersistentHttpServer
from servers.scripted_http import Held, RangeAware, Reply, ScriptedHttpServer
from servers.tls_certs import OPENSSL, CertificateAuthority
from test_signals import PtyReader, wait_for

START = re.compile(r"^--HH:MM:SS--  (\S+)$")


def text(r):
    return (r.stdout + r.stderr).decode("latin-1")


def body(n):
    """Contents of the n-th file: sizes from a few bytes to about 200 KB."""
    return (b"%d:" % n + bytes(range(256)) * (n * n * 3 % 800 + 1))[: 17 + n * 4099 % 200000]


def blocks(log):
    """The log's transfer blocks: (URL, lines), each from its start line to
    the line before the next start or the summary."""
    found = []
    for line in masked_log(log).split("\n"):
        # What a status line left on a terminal ends at its last carriage return.
        line = line.rsplit("\r", 1)[-1]
        m = START.match(line)
        if m:
            found.append((m.group(1), []))
        elif line.startswith("FINISHED"):
            break
        elif found:
            found[-1][1].append(line)
    return found


class Lists(VolnTestCase):
    COUNT = 50

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="voln-parallel-root-")
        for n in range(cls.COUNT):
            path = os.path.join(cls.root, "d%d" % (n % 5), "f%02d.bin" % n)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(body(n))
        cls.server = NginxServer(cls.root)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def urls(self, missing_last):
        urls = [self.server.url("/d%d/f%02d.bin" % (n % 5, n)) for n in range(self.COUNT)]
        # A missing file in the middle; the last one decides the exit status.
        urls.insert(17, self.server.url("/missing-middle.bin"))
        if missing_last:
            urls.append(self.server.url("/missing-last.bin"))
        return urls

    def run_list(self, connections, urls, *extra):
        out = os.path.join(self.work, "c%d" % connections)
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        listing = self.write("list-%d" % connections, "".join(u + "\n" for u in urls).encode())
        log = os.path.join(self.work, "log-%d" % connections)
        r = self.voln("--connections=%d" % connections, "-o", log, "-i", listing, *extra, cwd=out)
        return r, files_under(out), self.read(log).decode("latin-1")

    def test_a_list_saves_what_one_connection_saves(self):
        for missing_last in (False, True):
            with self.subTest(missing_last=missing_last):
                urls = self.urls(missing_last)
                r1, files1, log1 = self.run_list(1, urls)
                r8, files8, log8 = self.run_list(8, urls)
                self.assertEqual(r1.returncode, 1 if missing_last else 0, text(r1))
                self.assertEqual(r8.returncode, r1.returncode, log8)
                self.assertEqual((r8.stdout, r8.stderr), (b"", b""))
                self.assertEqual(len(files1), self.COUNT)
                self.assertEqual(files8, files1)
                summary = [line for line in log1.split("\n") if line.startswith("Downloaded:")]
                self.assertEqual(len(summary), 1, log1)
                self.assertIn(summary[0], log8.split("\n"))
                # Each URL's messages stand together: one block, which names
                # that URL's file and nothing of another's.
                found = blocks(log8)
                self.assertEqual(sorted(u for u, _ in found), sorted(urls))
                for url, lines in found:
                    name = url.rsplit("/", 1)[1]
                    block = "\n".join(lines)
                    if "missing" in url:
                        self.assertIn("ERROR 404: Not Found.", block)
                        self.assertEqual(re.findall(r"f\d\d\.bin", block), [], block)
                        continue
                    size = len(files1[name])
                    self.assertIn("`%s' saved [%d/%d]" % (name, size, size), block)
                    self.assertEqual(set(re.findall(r"f\d\d\.bin", block)), {name}, block)

    def test_the_quota_stops_new_transfers(self):
        # Eleven files of 10,000 bytes or more: one at a time, the quota is
        # passed by the third. With four at once, up to three more that were
        # running when it was passed finish, and nothing starts after.
        urls = [self.server.url("/d%d/f%02d.bin" % (n % 5, n)) for n in range(3, 14)]
        for connections, least, most in ((1, 3, 3), (4, 3, 6)):
            with self.subTest(connections=connections):
                r, files, log = self.run_list(connections, urls, "-Q", "25k")
                self.assertEqual(r.returncode, 1, log)
                self.assertIn("Download quota (25,600 bytes) EXCEEDED!", log)
                self.assertTrue(least <= len(files) <= most, sorted(files))
                self.assertEqual(len(blocks(log)), len(files), log)


class CountingReply:
    """Answers after `hold` seconds, counting the requests that are being
    answered at once."""

    def __init__(self, hold=0.2):
        self.hold = hold
        self.lock = threading.Lock()
        self.now = 0
        self.most = 0

    def serve(self, conn, request, server):
        with self.lock:
            self.now += 1
            self.most = max(self.most, self.now)
        try:
            server.pause(self.hold)
            data = b"answer for %s\n" % request.path.encode()
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(data) + data)
        finally:
            with self.lock:
                self.now -= 1


class Scripted(VolnTestCase):

    def test_the_per_server_cap_is_never_passed(self):
        # (options, URLs, most at once); parallelism is seen as well: two or
        # more at once unless one is the cap.
        cases = [
            (("--connections=6", "--server-connections=2"), 10, 2),
            (("--connections=4",), 10, 4),
            (("--connections=4", "-e", "serverconnections = 3"), 10, 3),
            # The wait is kept between the requests of one server.
            (("--connections=4", "--wait=1"), 3, 1),
        ]
        for options, count, cap in cases:
            with self.subTest(options=options):
                counter = CountingReply()
                with ScriptedHttpServer() as server:
                    server.route("*", counter)
                    urls = [server.url("/p%d" % i) for i in range(count)]
                    r = self.voln("-nv", *options, *urls)
                self.assertEqual(r.returncode, 0, text(r))
                self.assertLessEqual(counter.most, cap)
                self.assertGreaterEqual(counter.most, min(cap, 2))
                for i in range(count):
                    self.assertEqual(self.read("p%d" % i), b"answer for /p%d\n" % i)
                    os.remove(os.path.join(self.work, "p%d" % i))

    def test_two_urls_with_one_local_name(self):
        # Both are answered together, so that both have taken their name
        # before either file exists.
        bodies = {"/a/index.html": b"first\n", "/b/index.html": b"second\n"}
        cases = [
            ((), {"index.html", "index.html.1"}),
            # Keeping an existing file decides as one at a time would: the
            # second finds the first's file.
            (("-nc",), {"index.html"}),
        ]
        for options, names in cases:
            with self.subTest(options=options):
                with ScriptedHttpServer() as server:
                    for path, data in bodies.items():
                        server.route(path, Reply(body=data, delay=0.3))
                    r = self.voln("--connections=2", *options, *[server.url(p) for p in bodies])
                self.assertEqual(r.returncode, 0, text(r))
                got = {name: self.read(name) for name in os.listdir(self.work)}
                self.assertEqual(set(got), names)
                if len(names) == 2:
                    self.assertEqual(sorted(got.values()), sorted(bodies.values()))
                for name in got:
                    os.remove(os.path.join(self.work, name))


class SharedConnections(VolnTestCase):
    """What the workers share: the pool of kept connections, and the trust
    settings and TLS sessions of https."""

    def test_kept_connections_are_shared_by_the_workers(self):
        # Eight workers, more than the pool keeps by default of one server:
        # each still finds its connection again.
        server = PersistentHttpServer()
        server.start()
        self.addCleanup(server.stop)
        count = 80
        for i in range(count):
            server.keep_alive("/k%d" % i, b"kept %d\n" % i * 300)
        r = self.voln("-nv", "--keep-alive", "--connections=8",
                      *[server.url("/k%d" % i) for i in range(count)])
        self.assertEqual(r.returncode, 0, text(r))
        for i in range(count):
            self.assertEqual(self.read("k%d" % i), b"kept %d\n" % i * 300)
        self.assertLessEqual(server.connections, 8)

    @unittest.skipUnless(os.path.exists(NGINX) and os.path.exists(OPENSSL), "nginx or openssl is missing")
    def test_https_side_by_side(self):
        ca = CertificateAuthority()
        self.addCleanup(ca.remove)
        root = os.path.join(self.tmp, "root")
        data = {"s%d.txt" % i: b"secure %d\n" % i * (i + 1) for i in range(12)}
        for name, content in data.items():
            self.write(os.path.join(root, name), content)
        server = NginxServer(root, tls=ca.issue())
        server.start()
        self.addCleanup(server.stop)
        r = self.voln("-nv", "--ca-file=" + ca.cert, "--connections=4",
                      *[server.https_url("/" + name) for name in data])
        self.assertEqual(r.returncode, 0, text(r))
        for name, content in data.items():
            self.assertEqual(self.read(name), content)


class LogMove(VolnTestCase):
    HEAD = b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n"

    def test_hangup_with_transfers_in_flight_loses_no_message(self):
        # Eight transfers: two end before the signal, six are held inside
        # their bodies until after it.
        data = {i: (b"%d" % i) * (4000 + i) for i in range(8)}
        held = {i: Held(self.HEAD % len(data[i]) + data[i][:1000], data[i][1000:]) for i in range(2, 8)}
        line = b"SIGHUP received, redirecting output to `voln-log'.\n"
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        with ScriptedHttpServer() as server:
            for i in range(8):
                server.route("/f%d" % i, held.get(i) or Reply(body=data[i]))
            urls = [server.url("/f%d" % i) for i in range(8)]
            try:
                proc = subprocess.Popen([VOLN, "-t", "1", "-T", "30", "--connections=8", *urls],
                                        stdin=subprocess.DEVNULL, stdout=slave,
                                        stderr=subprocess.DEVNULL, cwd=self.work, env=self.env())
            finally:
                os.close(slave)
            self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
            reader = PtyReader(master)
            for h in held.values():
                self.assertTrue(h.reached.wait(20), "not every request arrived")
            # Two blocks out, and the six held ones shown on the status line
            # drawn again below them.
            status = re.compile(rb"\r(?:f[2-7] )?1000B [0-9.]+K?B/s")
            early = lambda: (reader.data.count(b"' saved [") == 2
                             and status.search(reader.data.rsplit(b"' saved [", 1)[1]) is not None)
            self.assertTrue(wait_for(early, limit=20), reader.data)
            proc.send_signal(signal.SIGHUP)
            moved = wait_for(lambda: line in reader.data.replace(b"\r\n", b"\n"), limit=5)
            for h in held.values():
                h.release()
            self.assertTrue(moved, "no redirection within 5 s of the signal: %r" % reader.data)
            proc.wait(30)
            terminal = reader.text()
        self.assertEqual(proc.returncode, 0, terminal)
        self.assertTrue(terminal.endswith(line), terminal)
        saved = self.read("voln-log").decode("latin-1")
        found = blocks(saved)
        self.assertEqual(sorted(u for u, _ in found), sorted(urls))
        for url, lines in found:
            i = int(url.rsplit("f", 1)[1])
            self.assertIn("`f%d' saved [%d/%d]" % (i, len(data[i]), len(data[i])), "\n".join(lines))
            self.assertEqual(self.read("f%d" % i), data[i])
        # The blocks written to the terminal before the move are in the file,
        # in the same order.
        shown = [u for u, _ in blocks(terminal.decode("latin-1"))]
        self.assertEqual(len(shown), 2)
        self.assertEqual([u for u, _ in found][:2], shown)
        self.assertIn("FINISHED", saved)
        # The status line went to the terminal only.
        self.assertNotIn("\r", saved)

    def test_a_terminated_run_is_completed_with_continue(self):
        # Four transfers held inside their bodies when the run is ended; the
        # next run with -c takes up each partial file where it stops.
        data = {i: bytes(range(256)) * (400 + 40 * i) for i in range(4)}
        held = {i: Held(self.HEAD % len(data[i]) + data[i][:50000]) for i in data}
        with ScriptedHttpServer() as server:
            for i in data:
                server.route("/c%d" % i, held[i])
            urls = [server.url("/c%d" % i) for i in data]
            proc = subprocess.Popen([VOLN, "-t", "1", "-T", "30", "--connections=4", *urls],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, cwd=self.work, env=self.env())
            self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
            for h in held.values():
                self.assertTrue(h.reached.wait(20), "not every request arrived")
            partial = lambda: all(os.path.exists(os.path.join(self.work, "c%d" % i))
                                  and os.path.getsize(os.path.join(self.work, "c%d" % i)) == 50000
                                  for i in data)
            self.assertTrue(wait_for(partial, limit=20), os.listdir(self.work))
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(30), 3)
            for h in held.values():
                h.release()
            for i in data:
                server.route("/c%d" % i, RangeAware(data[i]))
            before = len(server.requests)
            r = self.voln("-c", "--connections=4", *urls)
            self.assertEqual(r.returncode, 0, text(r))
            ranges = sorted(q.headers.get("range") for q in server.requests[before:])
        self.assertEqual(ranges, ["bytes=50000-"] * 4)
        for i in data:
            self.assertEqual(self.read("c%d" % i), data[i])


if __name__ == "__main__":
    unittest.main()
