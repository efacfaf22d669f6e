"""What a hostile server may not get out of the program: memory without
bound, files outside the download directory, credentials where they were
not sent.

Redirect cycles and self-redirects are checked in test_http_scripted.py
(Redirections); hostile FTP listings in test_ftp_scripted.py (Listings).

Each case notes its figure (harness.note_figure) for
tests/reliability/report.sh.
"""

import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from harness import VOLN, VolnTestCase, masked_log, note_figure
from servers.scripted_ftp import Endless, ScriptedFtpServer
from servers.scripted_http import MAX_WAIT, EndlessHeaders, Reply, ScriptedHttpServer
from test_hostile_peers import basic

TEXT = [("Content-Type", "text/plain")]
HTML = [("Content-Type", "text/html")]
CSS = [("Content-Type", "text/css")]
MEMORY_BOUND_KB = 64 * 1024


def _sanitized():
    # AddressSanitizer holds freed memory back and shadows the rest: its
    # peak says nothing of the program's own, so bounds apply to plain builds.
    try:
        with open(VOLN, "rb") as f:
            return b"__asan_init" in f.read()
    except OSError:
        return False


SANITIZED = _sanitized()


def run_measured(args, cwd, env, timeout=120):
    """Runs voln; returns (exit status, stdout, peak RSS of that process in KiB)."""
    proc = subprocess.Popen([VOLN] + list(args), cwd=cwd, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    out = []
    # Read on, so that the child never blocks on a full pipe.
    reader = threading.Thread(target=lambda: out.append(proc.stdout.read()))
    reader.start()
    deadline = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            proc.kill()
            pid, status, usage = os.wait4(proc.pid, 0)
            break
        time.sleep(0.02)
    proc.returncode = os.waitstatus_to_exitcode(status)
    reader.join()
    proc.stdout.close()
    return proc.returncode, out[0] if out else b"", usage.ru_maxrss


class Streamed:
    """A reply head, then a body made on the fly from `pieces` (an iterable
    of bytes), without a length; stops when the client goes away or after
    MAX_WAIT seconds."""

    def __init__(self, head, pieces):
        self.head = head
        self.pieces = pieces
        self.sent = 0

    def serve(self, conn, request, server):
        deadline = time.monotonic() + MAX_WAIT
        conn.sendall(self.head)
        for piece in self.pieces():
            if time.monotonic() > deadline or server.stopping.is_set():
                break
            conn.sendall(piece)
            self.sent += len(piece)


def million_links():
    # Links above the start directory: found and weighed, never fetched
    # under -np. (Links to other hosts would make each one a name lookup.)
    for block in range(1000):
        yield b"".join(b'<a href="/p/%d.html">%d</a>\n' % (block * 1000 + i, i) for i in range(1000))


def one_long_link():
    yield b'<a href="'
    for _ in range(30 * 16):
        yield b"l" * 65536
    yield b'">x</a>\n'


def huge_robots(single_line):
    def pieces():
        if single_line:
            yield b"Disallow: /"
            for _ in range(100 * 256):
                yield b"a" * 4096
        else:
            yield b"User-agent: *\n"
            n = 0
            while n < 100 * 1024 * 1024:
                chunk = b"".join(b"Disallow: /no/%09d\n" % (n + i) for i in range(4096))
                n += len(chunk)
                yield chunk
    return pieces


def endless_body():
    chunk = b"x" * 65536
    for _ in range(1024):           # 64 MiB at most
        yield chunk


class Memory(VolnTestCase):
    """Peak memory against peers that send without end. The bound is
    generous: it tells bounded from unbounded, it measures nothing finer."""

    def setUp(self):
        super().setUp()
        self.server = ScriptedHttpServer()
        self.port = self.server.start()
        self.addCleanup(self.server.stop)

    def check_bounded(self, case, args, expect_in_log, bound_kb=MEMORY_BOUND_KB):
        status, out, peak = run_measured(args, self.work, self.env())
        log = masked_log(out)
        note_figure("memory: " + case, "%d KiB peak RSS, exit %d" % (peak, status))
        self.assertGreaterEqual(status, 0, log[-2000:])
        for text in expect_in_log:
            self.assertIn(text, log, log[-2000:])
        if not SANITIZED:
            self.assertLess(peak, bound_kb, case)
        return log

    def test_http_peers(self):
        page = "http://127.0.0.1:%d/" % self.port
        cases = [
            # (case, path, reply, options, log holds, bound in KiB)
            ("endless header line", "/x", EndlessHeaders(unterminated=True, max_bytes=256 << 20),
             ["-t", "1"], ["Read error (Message too long) in headers."], MEMORY_BOUND_KB),
            ("endless header block", "/x", EndlessHeaders(unterminated=False, max_bytes=256 << 20),
             ["-t", "1"], ["Read error (Message too long) in headers."], MEMORY_BOUND_KB),
            # Every distinct URL of a page is kept while the page is walked
            # (its link list and the visited list): linear in the page, so
            # this bound is the page's, 14 MB of links, times 40.
            ("a page with a million links", "/d/index.html",
             Streamed(b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n", million_links),
             ["-r", "-np", "-l", "1", "-nv"], ["index.html"], 560 * 1024),
            # A link is copied and resolved several times over: one of
            # 30 MB must be refused, not held twenty times.
            ("a page holding one 30 MB link", "/d/index.html",
             Streamed(b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n", one_long_link),
             ["-r", "-l", "1", "-nv"], ["index.html"], MEMORY_BOUND_KB),
            ("endless body under -Q 1m", "/x",
             Streamed(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n", endless_body),
             ["-Q", "1m", "-nv", page + "second"], ["EXCEEDED!"], MEMORY_BOUND_KB),
        ]
        for case, path, reply, options, expected, bound in cases:
            with self.subTest(case):
                self.server.route(path, reply)
                self.server.route("*", Reply(404, "Not Found", TEXT, b""))
                self.check_bounded(case, options + [page.rstrip("/") + path], expected, bound)
                self.assertEqual(self.server.errors, [])
                shutil.rmtree(self.work)
                os.mkdir(self.work)

    def test_a_100_mb_robots_file(self):
        for single_line in (False, True):
            case = "a 100 MB robots.txt (%s)" % ("one line" if single_line else "8M rules")
            with self.subTest(case):
                robots = Streamed(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n",
                                  huge_robots(single_line))
                self.server.route("/robots.txt", robots)
                self.server.route("/index.html", Reply(200, "OK", HTML, b'<a href="/no/000000001">x</a>'))
                self.server.route("*", Reply(200, "OK", TEXT, b"leaf"))
                self.check_bounded(case, ["-r", "-l", "1", "-nv", self.url("/index.html")], [])
                self.assertGreaterEqual(robots.sent, 100 * 1024 * 1024)
                shutil.rmtree(self.work)
                os.mkdir(self.work)

    def url(self, path):
        return self.server.url(path)

    def test_endless_imports_and_a_100_mb_stylesheet(self):
        def css_chain(request):
            m = re.match(r"^/c(\d+)\.css$", request.path)
            if not m:
                return Reply(404, "Not Found", TEXT, b"")
            n = int(m.group(1))
            # Each one imports a new one and itself; escapes spell javascript:.
            body = '@import "c%d.css"; @import "c%d.css"; .x{background:url(javascript\\3a alert(1))}' % (
                n + 1, n)
            return Reply(200, "OK", CSS, body)

        def big_css():
            for _ in range(100 * 16):
                yield b"a{b:url(x.png)}" * 4369  # 64 KiB of links

        case = "endless @imports / a 100 MB stylesheet (--assets -k)"
        big = Streamed(b"HTTP/1.0 200 OK\r\nContent-Type: text/css\r\n\r\n", big_css)
        self.server.route("/p.html", Reply(200, "OK", HTML, b'<a href="c1.css">c</a> <a href="big.css">b</a>'))
        self.server.route("/big.css", big)
        self.server.route("*", css_chain)
        log = self.check_bounded(case, ["-r", "-l", "1", "-nd", "--assets", "-k", "-e", "robots=off",
                                        self.url("/p.html")],
                                 ["stylesheets nested more than 32 deep are not scanned",
                                  "big.css: a stylesheet of 104856000 bytes is not scanned for links."])
        self.assertGreaterEqual(big.sent, 100 * 1000 * 1000)
        names = set(os.listdir(self.work))
        chain = {n for n in names if re.match(r"^c\d+\.css$", n)}
        # The chain ends at the nesting bound, not at the end of the server;
        # nothing else is fetched or written.
        self.assertEqual(len(chain), 33, sorted(names))
        self.assertEqual(names - chain, {"p.html", "big.css"})
        with open(os.path.join(self.work, "c1.css")) as f:
            self.assertIn("url(javascript\\3a alert(1))", f.read())
        self.assertIn("Converting c32.css", log)

    def test_endless_ftp_replies(self):
        for case, endless in (("endless FTP reply lines", Endless(max_bytes=256 << 20)),
                              ("endless FTP reply line", Endless(unterminated=True, max_bytes=256 << 20))):
            with self.subTest(case):
                srv = ScriptedFtpServer(files={"/a.txt": b"a\n"}, script={"GREETING": endless})
                srv.start()
                try:
                    self.check_bounded(case, ["-t", "1", srv.url("/a.txt")],
                                       ["Error in server response, closing control connection."])
                finally:
                    srv.stop()
                self.assertEqual(srv.errors, [])

    def test_huge_ftp_listings(self):
        # A directory URL: the listing is parsed and its index page written.
        cases = [
            # (case, listing, log holds, an index page is written)
            ("a 200 MB FTP listing", many_entries,
             ["Listing `.listing' has over 100000 entries; using the first 100000."], True),
            ("an FTP listing of one 60 MB line", one_long_entry,
             ["Listing `.listing' is over 16777216 bytes; using the 0 entries before that."], False),
        ]
        for case, pieces, expected, index in cases:
            with self.subTest(case):
                listing = StreamedListing(pieces)
                srv = ScriptedFtpServer(listings={"/dir": b""})
                srv.on("LIST", listing)
                srv.start()
                try:
                    self.check_bounded(case, ["-nv", srv.url("/dir/")], expected)
                finally:
                    srv.stop()
                self.assertEqual(srv.errors, [])
                # The rest past the bound (16 MiB) is left unread: what the
                # server got out is that and what the socket buffers took.
                self.assertLess(listing.sent, 32 * 1024 * 1024)
                self.assertEqual(os.path.exists(os.path.join(self.work, "index.html")), index)
                self.assertFalse(os.path.exists(os.path.join(self.work, ".listing")))
                shutil.rmtree(self.work)
                os.mkdir(self.work)


class StreamedListing:
    """Answers LIST with a listing made on the fly from `pieces`, so that
    the test's own memory stays small (a child started from a large process
    inherits its peak)."""

    def __init__(self, pieces):
        self.pieces = pieces
        self.sent = 0

    def run(self, session, arg):
        if not session.data_ready():
            session.send("425 Use PORT or PASV first.")
            return
        session.send("150 Here comes the directory listing.")
        conn = session.open_data()
        if conn is None:
            session.send("425 Failed to establish connection.")
            return
        for piece in self.pieces():
            sent = session.send_data(conn, piece)
            self.sent += sent
            if sent < len(piece):
                break
        session.close_data(conn)
        session.send("226 Directory send OK.")


def many_entries():
    block = b"".join(b"-rw-r--r--   1 ftp  ftp   3 Jan  5 12:30 file-%06d.txt\r\n" % i for i in range(4096))
    for _ in range(200 * 1024 * 1024 // len(block)):
        yield block


def one_long_entry():
    yield b"-rw-r--r--   1 ftp  ftp   3 Jan  5 12:30 "
    for _ in range(60 * 16):
        yield b"n" * 65536


def listing_of(top):
    """Every path under `top` with its kind and, for files, its bytes."""
    seen = {}
    for here, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(here, name)
            if os.path.islink(path):
                seen[path] = ("link", os.readlink(path))
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    seen[path] = ("file", f.read())
            else:
                seen[path] = ("dir", None)
    return seen


class Confinement(VolnTestCase):
    """Each case runs in a fresh download directory inside a fresh parent
    holding a file of its own; the parent, outside the download directory,
    must read the same afterwards."""

    def setUp(self):
        super().setUp()
        self.server = ScriptedHttpServer()
        self.port = self.server.start()
        self.addCleanup(self.server.stop)

    def confined(self, case, args, env=None):
        parent = tempfile.mkdtemp(dir=self.tmp)
        download = os.path.join(parent, "dl", "deep")
        os.makedirs(download)
        with open(os.path.join(parent, "precious.txt"), "wb") as f:
            f.write(b"precious\n")
        before = {p: v for p, v in listing_of(parent).items()
                  if not p.startswith(os.path.join(parent, "dl", "deep"))}
        r = self.voln(*args, cwd=download, env=env, timeout=120)
        after = {p: v for p, v in listing_of(parent).items()
                 if not p.startswith(os.path.join(parent, "dl", "deep"))}
        self.assertEqual(after, before, case)
        saved = [p for p, v in listing_of(download).items() if v[0] == "file"]
        note_figure("confinement: " + case, "%d files saved, none outside" % len(saved))
        return r, saved

    def test_names_from_links_and_redirects_stay_inside(self):
        links = ["../../../escape1", "%2e%2e/%2e%2e/%2E%2E/escape2", "/../../escape3",
                 "/..%2f..%2f..%2fescape4", "..%5c..%5cescape5", "/a/./../../../escape6",
                 "/redirect-up", "/redirect-abs"]
        page = "".join('<a href="%s">x</a> <img src="%s">\n' % (link, link) for link in links)
        self.server.route("/index.html", Reply(200, "OK", HTML, page.encode()))
        self.server.route("/redirect-up", Reply(302, "Found", [("Location", self.server.url("/../../../escape7"))]))
        self.server.route("/redirect-abs", Reply(302, "Found",
                                                 [("Location", self.server.url("/%2e%2e/%2e%2e/escape8"))]))
        self.server.route("*", Reply(200, "OK", TEXT, b"payload"))
        for options in ([], ["-x"], ["-nH"], ["-nd"], ["-nH", "--cut-dirs=5"]):
            with self.subTest(options=options):
                r, saved = self.confined("HTML links and redirects %s" % " ".join(options) if options
                                         else "HTML links and redirects",
                                         ["-r", "-l", "2", "-q"] + options + [self.server.url("/index.html")])
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertTrue(saved)

    def test_hosts_that_decode_to_odd_names_stay_inside(self):
        # Through a proxy any host name is fetched, so the host part of a
        # link becomes a local directory name as it is.
        hosts = ["..", "%2e%2e", ".", "%2E", "a%2f..%2f..", "%2f", "..%5c.."]
        page = "".join('<a href="http://%s/escape%d">x</a>\n' % (h, n) for n, h in enumerate(hosts))
        self.server.route("/index.html", Reply(200, "OK", HTML, page.encode()))
        self.server.route("*", Reply(200, "OK", TEXT, b"payload"))
        env = self.env(http_proxy="http://127.0.0.1:%d/" % self.port)
        for options in ([], ["-nd"]):
            with self.subTest(options=options):
                r, _ = self.confined("odd host names through a proxy %s" % " ".join(options),
                                     ["-r", "-H", "-l", "1", "-q"] + options
                                     + ["http://127.0.0.1/index.html"], env=env)
                self.assertIn(r.returncode, (0, 1), r.stdout)


class Credentials(VolnTestCase):
    def setUp(self):
        super().setUp()
        self.server = ScriptedHttpServer()
        self.port = self.server.start()
        self.addCleanup(self.server.stop)

    def test_no_referer_carries_a_user_part(self):
        self.server.route("/index.html", Reply(200, "OK", HTML, b'<a href="b.html">b</a>'))
        self.server.route("/b.html", Reply(302, "Found", [("Location", self.server.url("/c.html"))]))
        self.server.route("*", Reply(200, "OK", HTML, b"leaf"))
        r = self.voln("-r", "-q", "http://joe:refpw@127.0.0.1:%d/index.html" % self.port)
        self.assertEqual(r.returncode, 0, r.stdout)
        referers = [q.headers.get("referer") for q in self.server.requests]
        self.assertIn("http://127.0.0.1:%d/index.html" % self.port, referers)
        for referer in referers:
            self.assertNotIn("@", referer or "")
            self.assertNotIn("refpw", referer or "")

    def test_no_password_in_clear_in_debug_and_server_output(self):
        # HTTP with a password from the URL is checked in test_http_scripted.py
        # (Credentials); here the same for FTP and over a proxy.
        ftp = ScriptedFtpServer(files={"/a.txt": b"a\n"}, users={"joe": "ftppw"}, anonymous=False)
        ftp.start()
        self.addCleanup(ftp.stop)
        self.server.route("*", Reply(200, "OK", TEXT, b"body"))
        netrc = os.path.join(self.home, ".netrc")
        with open(netrc, "w") as f:
            f.write("machine 127.0.0.1 login joe password ftppw\n")
        os.chmod(netrc, 0o600)
        proxied = self.env(http_proxy="http://puser:proxypw@127.0.0.1:%d/" % self.port)
        cases = [
            ("FTP password in the URL", [ftp.url("/a.txt", user="joe", password="ftppw")], None, "ftppw"),
            ("FTP password from .netrc", [ftp.url("/a.txt", user="joe")], None, "ftppw"),
            ("proxy password", ["http://target.example/x"], proxied, "proxypw"),
            ("origin password through a proxy", ["http://joe:originpw@target.example/x"], proxied,
             "originpw"),
        ]
        for case, args, env, password in cases:
            for flags in (["-d"], ["-S"], ["-d", "-S"]):
                with self.subTest(case=case, flags=flags):
                    r = self.voln(*flags, "-O", "out", *args, env=env)
                    out = r.stdout + r.stderr
                    self.assertEqual(r.returncode, 0, out[-2000:])
                    self.assertNotIn(password.encode(), out)
                    self.assertNotIn(basic("joe", password)[6:].encode(), out)
                    self.assertNotIn(basic("puser", password)[6:].encode(), out)
        note_figure("credentials: -d/-S output", "no password in clear (HTTP, FTP, proxy)")


if __name__ == "__main__":
    unittest.main()
