"""What a hostile server or a crafted URL must not get out of the program."""

import base64
import os
import resource
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import zlib

from harness import VOLN, VolnTestCase, masked_log, note_figure
from servers.persistent_http import PersistentHttpServer
from servers.ports import free_port
from servers.scripted_ftp import ScriptedFtpServer
from servers.scripted_http import RangeAware, Reply, ScriptedHttpServer

TEXT = [("Content-Type", "text/plain")]
EVIL = "\x1b]0;owned\x07\x1b[31m"          # retitles, then recolours, a terminal
EVIL_SHOWN = "\\033]0;owned\\007\\033[31m"


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


class HostileTestCase(VolnTestCase):
    def setUp(self):
        super().setUp()
        self.server = ScriptedHttpServer()
        self.port = self.server.start()
        self.addCleanup(self.server.stop)

    def tearDown(self):
        self.assertEqual(self.server.errors, [])

    def url(self, path):
        return self.server.url(path)

    def clear_work(self):
        for name in os.listdir(self.work):
            os.unlink(os.path.join(self.work, name))


class TerminalControls(HostileTestCase):
    def test_peer_text_is_shown_escaped_and_stored_as_sent(self):
        body = b"keep \x1b[31m as is"
        cases = [
            # (what carries the bytes, replies for /x, options, text the log must hold)
            ("reason phrase", [Reply(404, "Not" + EVIL, TEXT, b"")], [],
             "ERROR 404: Not%s.\n" % EVIL_SHOWN),
            ("spider line", [Reply(200, "OK" + EVIL, TEXT, b"")], ["--spider"],
             "200 OK%s\n" % EVIL_SHOWN),
            ("-S header line", [Reply(200, "OK", TEXT + [("X-Evil", EVIL)], body)], ["-S"],
             "X-Evil: %s\n" % EVIL_SHOWN),
            ("-d header echo", [Reply(200, "OK", TEXT + [("X-Evil", EVIL)], body)], ["-d"],
             "X-Evil: %s\n" % EVIL_SHOWN),
            ("content type", [Reply(200, "OK", [("Content-Type", "text/\x1b[31m")], body)], [],
             "[text/\\033[31m]\n"),
            ("location", [Reply(302, "Found", [("Location", "/y" + EVIL)])], ["-t", "1"],
             "/y%s [following]\n" % EVIL_SHOWN),
        ]
        for name, replies, options, shown in cases:
            with self.subTest(name):
                self.server.route("/x", *replies)
                self.server.route("*", Reply(200, "OK", TEXT, body))
                r = self.voln(*options, self.url("/x"))
                out = r.stdout + r.stderr
                self.assertNotIn(b"\x1b", out)
                self.assertNotIn(b"\x07", out)
                self.assertIn(shown, masked_log(out))
                for stored in os.listdir(self.work):
                    self.assertEqual(self.read(stored), body)
                self.clear_work()


    def test_c1_and_bidirectional_controls_are_shown_escaped(self):
        # A raw CSI byte, CSI in UTF-8, a right-to-left override and a
        # first-strong isolate (UTF-8), beside an "é" that stays as it is.
        # Texts are the bytes as latin-1, as the scripted servers send them.
        raw = b"n\x9b" + b"2J" + b"\xc2\x9b" + "\u202etxt.exe\u2068é".encode()
        name = raw.decode("latin-1")
        shown = "n\\2332J\\302\\233\\342\\200\\256txt.exe\\342\\201\\250\xc3\xa9"
        controls = [b"\x9b2J", b"\xc2\x9b", "\u202e".encode(), "\u2068".encode()]

        def check(out, lines):
            for control in controls:
                self.assertNotIn(control, out)
            self.assertIn("é".encode(), out)
            log = masked_log(out)
            for line in lines:
                self.assertIn(line, log)

        # An HTTP redirection to that name: its URL line and its "=>" line.
        self.server.route("/x", Reply(302, "Found", [("Location", self.url("/" + name))]))
        self.server.route("*", Reply(200, "OK", TEXT, b"body"))
        r = self.voln("-t", "1", self.url("/x"))
        self.assertEqual(r.returncode, 0, r.stdout)
        check(r.stdout + r.stderr, ["--HH:MM:SS--  %s\n" % self.url("/" + shown),
                                    "=> `%s'\n" % shown])
        self.clear_work()

        # A name from an FTP listing, fetched by a glob, with -nv too.
        with ScriptedFtpServer(files={"/" + name: b"data", "/plain.txt": b"p"}) as ftp:
            for options in ([], ["-nv"]):
                with self.subTest(options=options):
                    r = self.voln("-t", "1", *options, ftp.url("/*"), cwd=tempfile.mkdtemp(dir=self.work))
                    self.assertEqual(r.returncode, 0, r.stdout)
                    check(r.stdout + r.stderr,
                          ["%s\n" % ftp.url("/" + shown), "=> `%s'\n" % shown] if not options
                          else ["URL: %s [4] -> \"%s\"" % (ftp.url("/" + shown), shown)])


class HostNames(HostileTestCase):
    def test_a_host_with_white_space_is_refused_before_any_connection(self):
        with_space = "http://127.0.0.1%%20evil:%d/f" % self.port
        raw_space = "http://127.0.0.1 evil:%d/f" % self.port
        for args, shown in (([with_space], with_space), ([raw_space], raw_space)):
            with self.subTest(args=args):
                r = self.voln("-nv", *args)
                self.assertEqual(r.returncode, 1)
                self.assertIn("%s: Invalid host name.\n" % shown, r.stdout.decode())
                self.assertEqual(self.server.requests, [])

    def test_an_at_sign_in_the_password_stays_in_it(self):
        self.server.route("/f", Reply(200, "OK", TEXT, b"body"))
        r = self.voln("http://user:pa@ss@127.0.0.1:%d/f" % self.port)
        self.assertEqual(r.returncode, 0, r.stdout)
        [request] = self.server.requests
        self.assertEqual(request.headers.get("authorization"), basic("user", "pa@ss"))
        self.assertEqual(request.headers.get("host"), "127.0.0.1:%d" % self.port)
        out = r.stdout + r.stderr
        self.assertNotIn(b"pa@ss", out)
        self.assertNotIn(b"ss@", out)
        self.assertIn(b"Connecting to 127.0.0.1:%d... connected!" % self.port, out)
        self.assertEqual(self.read("f"), b"body")


class ContinuedFiles(HostileTestCase):
    def test_unusable_ranges_leave_the_partial_file_alone(self):
        partial = b"0123456789"
        tail = b"abcdefghij"
        for content_range in ("bytes */20", "bytes", "*", "bytes 10-19",
                              "bytes 18446744073709551626-18446744073709551635/20",
                              "bytes 10-9/20", "bytes 10-20/20", "bytes 10-14/20"):
            with self.subTest(content_range=content_range):
                headers = TEXT + [("Content-Range", content_range)]
                self.server.route("/f", Reply(206, "Partial", headers, tail))
                self.write("f", partial)
                r = self.voln("-c", "-t", "1", self.url("/f"))
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertEqual(self.read("f"), partial)
                self.assertIn("Range mismatch: the answer does not continue at byte 10; "
                              "local copy kept.\nGiving up.\n\n", masked_log(r.stdout))
                self.assertEqual(self.server.requests[-1].headers.get("range"), "bytes=10-")

    def test_a_part_that_names_no_bytes_starts_over(self):
        # A 206 without Content-Range to every range asked for: the whole
        # document is asked for instead, and it replaces the partial file.
        whole = b"0123456789abcdefghij"

        def answer(request):
            if "range" in request.headers:
                return Reply(206, "Partial", TEXT, whole[10:])
            return Reply(200, "OK", TEXT, whole)

        self.server.route("/f", answer)
        self.write("f", b"0123456789")
        r = self.voln("-c", "-t", "2", self.url("/f"))
        log = masked_log(r.stdout)
        self.assertEqual(r.returncode, 0, log)
        self.assertEqual(self.read("f"), whole)
        self.assertIn("The partial answer does not say which bytes it holds; starting over.\nRetrying.\n\n", log)
        self.assertEqual([q.headers.get("range") for q in self.server.requests], ["bytes=10-", None])

    def test_a_range_that_stops_short_is_not_a_whole_file(self):
        # bytes 10-14 of 20: appended, but the document is not complete.
        headers = TEXT + [("Content-Range", "bytes 10-14/20")]
        self.server.route("/f", Reply(206, "Partial", headers, b"abcde"))
        self.write("f", b"0123456789")
        r = self.voln("-c", "-t", "1", self.url("/f"))
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertEqual(self.read("f"), b"0123456789abcde")
        log = masked_log(r.stdout)
        self.assertIn("Connection closed at byte 15. Giving up.\n\n", log)
        self.assertNotIn("saved", log)

    def test_continuing_what_is_not_a_regular_file_is_refused(self):
        def fifo(path):
            os.mkfifo(path)

        def unix_socket(path):
            s = socket.socket(socket.AF_UNIX)
            s.bind(path)
            self.addCleanup(s.close)

        for make in (fifo, unix_socket):
            with self.subTest(make.__name__):
                make(os.path.join(self.work, "f"))
                r = self.voln("-c", self.url("/f"), timeout=20)
                self.assertEqual(r.returncode, 1)
                self.assertIn(b"Cannot continue `f': not a regular file.\n", r.stdout)
                self.assertEqual(self.server.requests, [])
                self.clear_work()


class ProxiedCredentials(HostileTestCase):
    def test_netrc_answers_for_the_origin_not_the_proxy(self):
        netrc = os.path.join(self.home, ".netrc")
        with open(netrc, "w") as f:
            f.write("machine target.example login bob password originpw\n"
                    "machine 127.0.0.1 login bob password proxypw\n")
        os.chmod(netrc, 0o600)
        self.server.route("*", Reply(200, "OK", TEXT, b"body"))
        r = self.voln("-O", "-", "http://bob@target.example/x",
                      env=self.env(http_proxy="http://127.0.0.1:%d/" % self.port))
        self.assertEqual(r.returncode, 0, r.stderr)
        [request] = self.server.requests
        # The user part stays out of the request line the proxy logs.
        self.assertEqual(request.request_line, "GET http://target.example:80/x HTTP/1.0")
        self.assertEqual(request.headers.get("authorization"), basic("bob", "originpw"))
        self.assertNotIn("proxy-authorization", request.headers)


class Descriptors(HostileTestCase):
    def test_descriptors_stay_flat_over_a_thousand_retrievals(self):
        # Saved, refused by the server, and no server at all, in turn.
        refused = free_port()
        urls = []
        for n in range(1000):
            if n % 10 == 9:
                urls.append("http://127.0.0.1:%d/gone%d" % (refused, n))
            elif n % 2:
                urls.append(self.url("/missing%d" % n))
            else:
                urls.append(self.url("/f%d" % n))
        self.write("list", ("\n".join(urls) + "\n").encode())
        self.server.route("*", lambda request: Reply(200, "OK", TEXT, b"x") if request.path.startswith("/f")
                          else Reply(404, "Not Found", TEXT, b""))

        # A leak of one descriptor per retrieval would run out of a small
        # limit long before the end; the samples show the count itself.
        def small_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))

        proc = subprocess.Popen([VOLN, "-nv", "-t", "1", "-i", "list"], cwd=self.work, env=self.env(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=small_limit)
        samples = []

        def sample():
            fd_dir = "/proc/%d/fd" % proc.pid
            while proc.poll() is None:
                try:
                    count = len(os.listdir(fd_dir))
                except OSError:
                    break
                # An exiting process has closed everything, standard streams
                # too; that is no sample of its steady state.
                if count:
                    samples.append(count)
                time.sleep(0.01)

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            out, err = proc.communicate(timeout=300)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
            sampler.join()
        log = out.decode("latin-1")
        tail = log[-300:]
        self.assertEqual(proc.returncode, 1, err)
        self.assertEqual((len(self.server.requests), log.count("ERROR 404: Not Found."),
                          log.count("Connection to 127.0.0.1:%d refused." % refused),
                          log.count("Too many open files")), (900, 400, 100, 0), tail)
        self.assertTrue(log.endswith("Downloaded: 500 bytes in 500 files\n"), tail)
        self.assertGreater(len(samples), 10)
        # Standard streams, the log, one socket and one file at most, and slack
        # for the sampler catching the moment between close and open.
        self.assertLessEqual(max(samples), min(samples) + 3, samples)
        note_figure("descriptors: 1,000 retrievals in one run (-i)",
                    "%d to %d open, over %d samples" % (min(samples), max(samples), len(samples)))


class PlantedLocalNames(HostileTestCase):
    """What stands at a local name before the download must not redirect it."""
    PAGE = b"<html>fresh</html>"
    STAMP = "Sat, 01 Jan 2000 00:00:00 GMT"
    OLD = 700000000                         # the outside file's times

    def setUp(self):
        super().setUp()
        self.server.route("/p.html", RangeAware(self.PAGE, last_modified=self.STAMP,
                                                content_type="text/html"))
        self.server.route("*", Reply(404, "Not Found", TEXT, b""))
        self.outside = os.path.join(self.tmp, "outside.txt")

    def reset(self):
        shutil.rmtree(self.work)
        os.mkdir(self.work)
        with open(self.outside, "wb") as f:
            f.write(b"precious\n")
        os.utime(self.outside, (self.OLD, self.OLD))

    def assert_outside_untouched(self):
        info = os.stat(self.outside)       # before reading it moves the access time
        self.assertEqual((info.st_mtime, info.st_atime), (self.OLD, self.OLD))
        self.assertEqual(self.read(self.outside), b"precious\n")

    def test_a_link_at_the_name_is_removed_not_written_through(self):
        host = "127.0.0.1/p.html"
        cases = [  # (options, the name the page lands at, more links planted at names)
            (["-r"], host, []),
            (["-x"], host, []),
            (["-c"], "p.html", []),
            (["-N"], "p.html", []),
            (["-N", "-x"], host, []),
            (["-s", "-x"], host, []),
            (["--backups=2", "-x"], host, [host + ".1", host + ".2"]),
            (["-c", "--backups=1"], "p.html", ["p.html.1"]),
        ]
        for options, name, more in cases:
            with self.subTest(options=options):
                self.reset()
                for link in [name] + more:
                    os.makedirs(os.path.dirname(os.path.join(self.work, link)), exist_ok=True)
                    os.symlink(self.outside, os.path.join(self.work, link))
                r = self.voln("-v", *options, self.url("/p.html"), timeout=30)
                log = masked_log(r.stdout)
                self.assertEqual(r.returncode, 0, log)
                self.assert_outside_untouched()
                self.assertIn("Unlinking %s (symlink).\n" % name, log)
                path = os.path.join(self.work, name)
                self.assertFalse(os.path.islink(path))
                body = self.read(name)
                self.assertTrue(body.endswith(self.PAGE), body)
                self.assertEqual(body.startswith(b"HTTP/1."), "-s" in options)
                self.assertEqual(os.stat(path).st_mtime, 946684800)

    def test_a_linked_directory_on_the_way_is_still_followed(self):
        # A host directory kept on another disk is the user's own doing.
        self.reset()
        disk = os.path.join(self.tmp, "disk")
        os.mkdir(disk)
        os.symlink(disk, os.path.join(self.work, "127.0.0.1"))
        r = self.voln("-x", self.url("/p.html"), timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.read(os.path.join(disk, "p.html")), self.PAGE)
        self.assertTrue(os.path.islink(os.path.join(self.work, "127.0.0.1")))

    def test_what_is_not_a_regular_file_is_refused_without_waiting(self):
        def fifo(path):
            os.mkfifo(path)

        def unix_socket(path):
            s = socket.socket(socket.AF_UNIX)
            s.bind(path)
            self.addCleanup(s.close)

        for options in (["-x"], ["-r"], ["-N", "-x"]):
            for make in (fifo, unix_socket):
                with self.subTest(options=options, kind=make.__name__):
                    self.reset()
                    os.mkdir(os.path.join(self.work, "127.0.0.1"))
                    path = os.path.join(self.work, "127.0.0.1", "p.html")
                    make(path)
                    start = time.monotonic()
                    r = self.voln(*options, self.url("/p.html"), timeout=30)
                    log = masked_log(r.stdout)
                    self.assertEqual(r.returncode, 1, log)
                    self.assertLess(time.monotonic() - start, 20)
                    self.assertIn("Cannot write to `127.0.0.1/p.html' (not a regular file).\n", log)
                    self.assertFalse(os.path.isfile(path))
                    self.assertNotIn("Retrying", log)


class ConvertedLinks(HostileTestCase):
    """Names a server chose, written back into pages by -k."""

    def test_a_converted_link_names_its_file_and_stays_one_attribute(self):
        # Each link decodes to a local name holding bytes that end an
        # attribute, start a fragment or query, or read as an escape.
        links = [
            '<a href="/x%22%20onmouseover=%22alert(1).html">dq</a>',
            "<a href='/y%27%20onclick=%27alert(2).html'>sq</a>",
            "<a href=/z%3E%3Cscript%3E.html>bare</a>",
            '<a href="/a%23b.html">hash</a>',
            '<a href="/c%3Fd.html">query</a>',
            '<a href="/p%2541.html">percent</a>',
            '<a href="/e%26amp%3B.html">entity</a>',
            '<a href="/k%3Aj.html">colon</a>',
            '<a href="/t%1B%5B31m.html">control</a>',
        ]
        page = ("<html>%s</html>" % "\n".join(links)).encode()
        self.server.route("/index.html", Reply(200, "OK", [("Content-Type", "text/html")], page))
        self.server.route("*", Reply(200, "OK", [("Content-Type", "text/html")], b"<p>leaf</p>"))
        r = self.voln("-r", "-l", "1", "-k", "-v", "-e", "robots=off", self.url("/index.html"))
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        out = r.stdout + r.stderr
        self.assertNotIn(b"\x1b", out)
        self.assertIn(b"Converting 127.0.0.1/t\\033[31m.html... done.\n", out)

        import html.parser
        import urllib.parse

        class Anchors(html.parser.HTMLParser):
            def __init__(self):
                super().__init__()
                self.attrs = []

            def handle_starttag(self, tag, attrs):
                self.attrs.append(attrs)

        parser = Anchors()
        parser.feed(self.read("127.0.0.1/index.html").decode("latin-1"))
        anchors = [a for a in parser.attrs if a]
        self.assertEqual(len(anchors), len(links))
        for attrs in anchors:
            # One attribute each, as in the page the server sent.
            self.assertEqual([name for name, _ in attrs], ["href"], attrs)
            target = attrs[0][1]
            self.assertNotIn("/", target, target)
            name = urllib.parse.unquote_to_bytes(target)
            self.assertTrue(os.path.isfile(os.path.join(self.work.encode(), b"127.0.0.1", name)), target)



class Http11Framing(VolnTestCase):
    """Bodies and connections of HTTP/1.1 peers that frame them wrongly."""

    FIRST = bytes(range(256)) * 40 + b"first"
    SECOND = b"<p>second</p>" * 300
    SMUGGLED = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nWRONG"

    def setUp(self):
        super().setUp()
        self.server = PersistentHttpServer()
        self.server.start()
        self.addCleanup(self.server.stop)

    def chunks(self, data):
        return b"%x\r\n" % len(data) + data + b"\r\n0\r\n\r\n"

    def clear_work(self):
        for name in os.listdir(self.work):
            os.unlink(os.path.join(self.work, name))

    def fetch_two(self, *args):
        self.clear_work()
        self.server.connections = 0
        self.server.requests.clear()
        self.server.route("/b", self.SECOND, [("Content-Length", str(len(self.SECOND))), ("Connection", "keep-alive")],
                          version="1.1")
        r = self.voln("-d", *args, self.server.url("/a"), self.server.url("/b"))
        return r, (r.stdout + r.stderr).decode("latin-1")

    def test_broken_chunks_are_a_cut_and_fetched_again(self):
        # The first answer breaks its framing and ends; the second is whole.
        data = self.FIRST
        cases = [
            ("size of 2^64", b"10000000000000000\r\n" + data, "a chunk size is too large"),
            ("size past 2^63 in upper case", b"FFFFFFFFFFFFFFFFF\r\n" + data, "a chunk size is too large"),
            ("cut inside a chunk", b"%x\r\n" % len(data) + data[:3000], "the body ended inside a chunk"),
            ("CRLF missing after a chunk", b"10\r\n" + data[:16] + b"0\r\n\r\n", "a chunk does not end in CRLF"),
            ("no last chunk", b"10\r\n" + data[:16] + b"\r\n", "the body ended inside a chunk"),
        ]
        for name, broken, why in cases:
            with self.subTest(name):
                self.server.route("/a", self.chunks(data), [("Transfer-Encoding", "chunked")], version="1.1",
                                  first=broken)
                r, log = self.fetch_two("--http-version=1.1", "-t", "3")
                self.assertEqual(r.returncode, 0, log)
                self.assertIn("The body is cut: %s." % why, log)
                # No system call failed: the cut is named for what it is.
                self.assertIn("(Protocol error).", log)
                self.assertIn("Retrying.", log)
                self.assertEqual(self.read("a"), data)
                self.assertEqual(self.read("b"), self.SECOND)
                self.assertEqual(len([1 for _, q in self.server.requests if q.path == "/a"]), 2)

    def test_codings_that_cannot_be_read_save_nothing(self):
        for codings in ("gzip", "gzip, chunked", "chunked, gzip", "chunked, chunked", "identity"):
            with self.subTest(codings):
                self.server.route("/a", self.chunks(self.FIRST), [("Transfer-Encoding", codings)],
                                  version="1.1")
                self.clear_work()
                r = self.voln("--http-version=1.1", "-t", "3", self.server.url("/a"))
                log = (r.stdout + r.stderr).decode("latin-1")
                self.assertNotEqual(r.returncode, 0, log)
                self.assertIn("transfer coding `%s' cannot be decoded; nothing is saved." % codings, log)
                self.assertNotIn("Retrying", log)
                self.assertFalse(os.path.exists(os.path.join(self.work, "a")))

    def test_what_follows_an_answer_never_reaches_the_next_request(self):
        # A length beside the chunks (one of them frames the body wrongly
        # for someone), bytes after the last chunk, a body after a 304 or a
        # 204: the next request takes a fresh connection and gets its own
        # answer.
        length = [("Content-Length", "0")]
        cases = [
            ("chunks and a length", [("Content-Length", "10"), ("Transfer-Encoding", "chunked")],
             "200 OK", self.chunks(self.FIRST), "the reply has both a length and chunks", self.FIRST),
            ("bytes after the last chunk", [("Transfer-Encoding", "chunked")], "200 OK",
             self.chunks(self.FIRST) + self.SMUGGLED, "bytes came after the reply", self.FIRST),
            ("a 304 with a body", length, "304 Not Modified", self.SMUGGLED, None, None),
            ("a 204 with a body", length, "204 No Content", self.SMUGGLED, None, b""),
        ]
        for name, headers, status, body, why, saved in cases:
            for args in (["--http-version=1.1"], ["--keep-alive"]):
                with self.subTest(name, args=args):
                    self.server.route("/a", body, headers + [("Connection", "keep-alive")], status=status,
                                      version="1.1")
                    r, log = self.fetch_two(*args)
                    self.assertEqual(self.read("b"), self.SECOND, log)
                    self.assertEqual(self.server.connections, 2, log)
                    if args[0] == "--http-version=1.1" or "chunk" not in name:
                        # Under 1.0 the chunks are no framing: read to the close.
                        # Bytes left after a bodiless reply are seen in the
                        # buffer, or in the socket before the next request.
                        self.assertRegex(log, "Not (keeping|reusing) the connection to 127.0.0.1:%d: (%s)\\." % (
                            self.server.port, why or "unread bytes in the buffer|the peer sent bytes nobody asked for"))
                    if saved is not None and args[0] == "--http-version=1.1":
                        self.assertEqual(self.read("a"), saved)

    def test_a_status_line_not_understood_ends_the_kept_connection(self):
        for args in (["--http-version=1.1"], ["--keep-alive"]):
            with self.subTest(args=args):
                self.server.route("/a", b"", [("Content-Length", "0"), ("Connection", "keep-alive")],
                                  status="2OO OK", version="1.1")
                r, log = self.fetch_two(*args)
                self.assertEqual(self.read("b"), self.SECOND, log)
                self.assertEqual(self.server.connections, 2, log)
                self.assertIn("Not keeping the connection to 127.0.0.1:%d: the reply's status line is not "
                              "understood." % self.server.port, log)


def gzip_bytes(data):
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    return packer.compress(data) + packer.flush()


class CompressedBodies(HostileTestCase):
    def test_bodies_that_cannot_be_stored_decoded_are_refused_and_not_kept(self):
        from test_hostile_bounds import SANITIZED, run_measured

        text = b"".join(b"line %d\n" % i for i in range(20000))
        good = gzip_bytes(text)
        corrupt = bytearray(good)
        corrupt[len(good) // 2] ^= 0xff
        cut = good[:len(good) // 2]
        # 300 MiB of zeros twice over: a few hundred bytes on the wire.
        bomb = gzip_bytes(gzip_bytes(bytes(300 << 20)))
        partial = text[:5000]
        coded = [("Content-Type", "text/plain"), ("Content-Encoding", "gzip")]
        cases = [
            # (case, reply, options, what the message says, local file expected after)
            ("gzip bomb", Reply(200, "OK", [("Content-Encoding", "gzip, gzip")], bomb), [],
             "decompression bomb (--decompression-limit", None),
            ("bomb under a tighter limit", Reply(200, "OK", coded, gzip_bytes(bytes(150 << 20))),
             ["--decompression-limit=1"], "more than 1 times its", None),
            ("corrupt gzip stream", Reply(200, "OK", coded, bytes(corrupt)), [], "the gzip body is corrupt", None),
            ("gzip stream ending early at its length", Reply(200, "OK", coded, cut), [],
             "the gzip body ended early", None),
            ("data after the stream", Reply(200, "OK", coded, good + b"<script>evil()</script>"), [],
             "the gzip body is corrupt", None),
            ("a coding never offered", Reply(200, "OK", [("Content-Encoding", "x-foo")], good), [],
             "encoded as x-foo, which was not asked for", None),
            ("compress, known but never offered", Reply(200, "OK", [("Content-Encoding", "compress")], good), [],
             "encoded as compress, which was not asked for", None),
            ("too many codings", Reply(200, "OK", [("Content-Encoding", "gzip, " * 5 + "gzip")], good), [],
             "encoded too many times over", None),
            # A server that counts its range in the encoded bytes.
            ("an encoded part of a continuation",
             Reply(206, "Partial", coded + [("Content-Range", "bytes 5000-%d/%d" % (len(good) - 1, len(good)))],
                   good[5000:]), ["-c"], "a range of encoded bytes does not continue", partial),
        ]
        for case, reply, options, says, left in cases:
            with self.subTest(case):
                self.clear_work()
                if left is not None:
                    self.write("d", left)
                self.server.requests.clear()
                self.server.route("/d", reply)
                status, out, peak = run_measured(["--compressed", "-t", "3"] + options + [self.url("/d")],
                                                 self.work, self.env())
                log = masked_log(out)
                note_figure("compressed: " + case, "exit %d, %d KiB peak RSS" % (status, peak))
                tail = log[-2000:]
                self.assertEqual(status, 1, tail)
                self.assertIn("The body cannot be decoded: ", tail)
                self.assertIn(says, tail)
                # Refused for good: the same body would come again.
                self.assertEqual(len(self.server.requests), 1, tail)
                if left is None:
                    self.assertEqual(os.listdir(self.work), [], tail)
                else:
                    self.assertEqual(self.read("d"), left)
                if not SANITIZED:
                    self.assertLess(peak, 64 * 1024, case)

    def test_a_stream_cut_by_the_connection_is_continued_in_identity(self):
        text = bytes(range(256)) * 400
        body = gzip_bytes(text)
        rest = RangeAware(text)
        # The first answer stops half way through its stream and closes.
        self.server.route("/d", Reply(200, "OK", [("Content-Encoding", "gzip")], body,
                                      truncate_after=len(body) // 2), rest)
        r = self.voln("--compressed", "-t", "3", self.url("/d"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.read("d"), text)
        first, second = self.server.requests_for("/d")
        self.assertEqual(first.headers["accept-encoding"].split(", ")[0], "gzip")
        self.assertEqual(second.headers["accept-encoding"], "identity")
        self.assertTrue(second.headers["range"].startswith("bytes="))
        self.assertNotEqual(second.headers["range"], "bytes=0-")


class HostileCookies(HostileTestCase):
    """Set-Cookie lines a server may send to break or swell the jar."""

    def set_and_check(self, cookies, *options, setters=1):
        """Sends `cookies` (Set-Cookie values) from /set, then asks /check in the
        same run; returns (run, the Cookie header /check got or None)."""
        self.server.requests.clear()
        self.server.route("/set", Reply(200, "OK", TEXT + [("Set-Cookie", c) for c in cookies], b"set\n"))
        self.server.route("/check", Reply(200, "OK", TEXT, b"ok\n"))
        urls = [self.url("/set")] * setters + [self.url("/check")]
        r = self.voln("--cookies=on", "-nd", "-P", "dl", *(list(options) + urls))
        [check] = self.server.requests_for("/check")
        return r, check.headers.get("cookie")

    def test_malformed_lines_are_dropped_and_the_rest_kept(self):
        cases = [
            # (Set-Cookie value, what /check then carries)
            ("noequals", None),
            ("=novalue", None),
            ("=", None),
            ("", None),
            (";;;", None),
            ("ctl\x01name=1", None),
            ("ctlvalue=a\x01b", None),
            ("del=a\x7fb", None),
            ("esc=\x1b[31mred", None),
            ("ipdomain=1; Domain=0.0.1", None),
            ("good=1; ; =; Path; Domain; Max-Age=soon; Expires=; Unknown=x", "good=1"),
            ("spaced = out ", "spaced=out"),
            ('quoted="q"', 'quoted="q"'),
            ("empty=", "empty="),
        ]
        for cookie, sent in cases:
            with self.subTest(cookie=cookie):
                r, header = self.set_and_check([cookie])
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(header, sent)
        # All in one answer: each line stands alone.
        r, header = self.set_and_check([c for c, _ in cases])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(header, "; ".join(s for _, s in cases if s))

    def test_ten_thousand_cookies_in_one_reply(self):
        from test_hostile_bounds import SANITIZED, run_measured

        count = 10000
        self.server.route("/set", Reply(200, "OK", TEXT + [("Set-Cookie", "c%d=%d" % (i, i)) for i in range(count)],
                                        b"set\n"))
        self.server.route("/check", Reply(200, "OK", TEXT, b"ok\n"))
        status, out, peak = run_measured(["--cookies=on", "-nd", "-P", "dl", self.url("/set"), self.url("/check")],
                                         self.work, self.env())
        self.assertEqual(status, 0, out[-2000:])
        [check] = self.server.requests_for("/check")
        sent = check.headers["cookie"].split("; ")
        # At most 50 for one host, the oldest going first.
        self.assertEqual(sent, ["c%d=%d" % (i, i) for i in range(count - 50, count)])
        note_figure("cookies: 10,000 in one reply", "%d sent back, %d KiB peak RSS" % (len(sent), peak))
        if not SANITIZED:
            self.assertLess(peak, 64 * 1024)

    def test_expiry_dates_of_every_form(self):
        future = 2145916800                        # 2038-01-01 00:00:00 UTC
        cases = [
            # (name, attributes, expiry written to the jar; None: not kept)
            ("rfc1123", "Expires=Fri, 01 Jan 2038 00:00:00 GMT", future),
            ("rfc850", "Expires=Friday, 01-Jan-38 00:00:00 GMT", future),
            ("asctime", "Expires=Fri Jan  1 00:00:00 2038", future),
            ("dashed", "Expires=Fri, 01-Jan-2038 00:00:00 GMT", future),
            ("no_weekday", "expires=01 Jan 2038 00:00:00", future),
            ("far", "Expires=Fri, 31 Dec 9999 23:59:59 GMT", 253402300799),
            ("past", "Expires=Thu, 01 Jan 1970 00:00:00 GMT", None),
            ("two_digit_past", "Expires=Fri, 01-Jan-99 00:00:00 GMT", None),
            ("not_a_date", "Expires=tomorrow", 0),
            ("bad_day", "Expires=Fri, 32 Jan 2038 00:00:00 GMT", 0),
            ("max_age_zero", "Max-Age=0", None),
            ("max_age_negative", "Max-Age=-5", None),
            # Max-Age wins over Expires, whichever comes first.
            ("max_age_wins", "Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=3600", "soon"),
            ("max_age_wins_too", "Max-Age=0; Expires=Fri, 01 Jan 2038 00:00:00 GMT", None),
        ]
        jar = os.path.join(self.tmp, "jar.txt")
        started = int(time.time())
        r, header = self.set_and_check(["%s=1; %s" % (name, attributes) for name, attributes, _ in cases],
                                       "--cookie-jar=" + jar)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        kept = [name for name, _, expiry in cases if expiry is not None]
        self.assertEqual(header, "; ".join("%s=1" % name for name in kept))
        with open(jar) as f:
            written = {line.split("\t")[5]: int(line.split("\t")[4])
                       for line in f.read().splitlines() if line and not line.startswith("#")}
        self.assertEqual(sorted(written), sorted(kept))
        for name, _, expiry in cases:
            with self.subTest(name=name):
                if expiry == "soon":
                    self.assertTrue(started + 3600 <= written[name] <= int(time.time()) + 3600, written[name])
                elif expiry is not None:
                    self.assertEqual(written[name], expiry)

    def test_max_age_zero_deletes_what_was_set(self):
        self.server.route("/set", Reply(200, "OK", TEXT + [("Set-Cookie", "keep=1"), ("Set-Cookie", "gone=1"),
                                                           ("Set-Cookie", "also=1")], b"set\n"),
                          Reply(200, "OK", TEXT + [("Set-Cookie", "gone=; Max-Age=0"),
                                                   ("Set-Cookie", "also=x; Expires=Thu, 01 Jan 1970 00:00:00 GMT")],
                                b"unset\n"))
        self.server.route("/check", Reply(200, "OK", TEXT, b"ok\n"))
        r = self.voln("--cookies=on", "-nd", "-P", "dl", self.url("/set"), self.url("/check"), self.url("/set"),
                      self.url("/check"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        first, second = self.server.requests_for("/check")
        self.assertEqual(first.headers["cookie"], "keep=1; gone=1; also=1")
        self.assertEqual(second.headers["cookie"], "keep=1")

    def test_an_over_long_cookie_is_refused_with_a_debug_line(self):
        big = "x" * 5000
        fits = "y" * 3000
        r, header = self.set_and_check(["big=" + big, "fits=" + fits, "small=1"], "-d")
        self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr[-2000:])
        self.assertEqual(header, "fits=%s; small=1" % fits)
        self.assertIn(b"Refused a cookie from 127.0.0.1: longer than 4096 bytes.\n", r.stdout + r.stderr)


try:
    import h2  # noqa: F401  (python3-h2, for the HTTP/2 peer)
    from servers.scripted_h2 import ScriptedH2Server
except ImportError:
    ScriptedH2Server = None
from servers.tls_certs import IssuedCertificate, OPENSSL


@unittest.skipUnless(ScriptedH2Server is not None and os.path.exists(OPENSSL), "python3-h2 or openssl is missing")
class Http2Faults(IssuedCertificate, VolnTestCase):
    BODY = bytes(range(256)) * 1200

    def fetch(self, script, *args):
        with ScriptedH2Server(self.cert[0], self.cert[1], script, self.BODY) as server:
            r = self.voln("--ca-file=" + self.ca.cert, "--http-version=2", "-T", "2", *args,
                          server.url("/f.bin"))
        return r, server.requests

    def saved(self):
        with open(os.path.join(self.work, "f.bin"), "rb") as f:
            return f.read()

    def test_cut_streams_are_continued(self):
        # A reset stream is a cut; a GOAWAY that leaves the request out is
        # tried again on a fresh connection; a stream that stops is the read
        # time-out's. All end byte-identical.
        half = "bytes=%d-" % (len(self.BODY) // 2)
        cases = (
            (["stall", "serve"], "Read error at byte 153600/307200 (Connection timed out)",
             [(0, "/f.bin", None), (1, "/f.bin", half)]),
            (["reset", "serve"], "the server reset the stream (INTERNAL_ERROR)", [(0, "/f.bin", None), (0, "/f.bin", half)]),
            (["goaway", "serve"], "the server is going away (NO_ERROR)", [(0, "/f.bin", None), (1, "/f.bin", None)]),
            # The late DATA breaks the protocol: the peer's h2 may hang up
            # before the client read the reset, which then reads as a cut.
            (["resetdata", "serve"], None, None),
        )
        for script, message, requests in cases:
            with self.subTest(script=script[0]):
                if os.path.exists(os.path.join(self.work, "f.bin")):
                    os.unlink(os.path.join(self.work, "f.bin"))
                r, seen = self.fetch(script, "-t", "3")
                log = r.stdout.decode()
                self.assertEqual(r.returncode, 0, log)
                if message is not None:
                    self.assertIn(message, log)
                self.assertTrue(self.saved() == self.BODY, "the file differs")
                if requests is not None:
                    self.assertEqual(seen, requests)
                else:  # the second request continues, or asks again after a cut head
                    self.assertEqual(len(seen), 2)

    def test_broken_peers_end_with_a_message(self):
        # Push is off: a PUSH_PROMISE breaks the protocol, as a reply in
        # HTTP/1.1 after h2 was agreed does. Nothing is saved.
        # A header list past the bound resets its stream, each try.
        for mode, message in (("push", "the server broke the protocol (PROTOCOL_ERROR)"),
                              ("garbage", "the server broke the protocol (PROTOCOL_ERROR: Remote peer returned"),
                              ("bighead", "Read error (the answer's header list is too large) in headers."),
                              ("flood", "the server broke the protocol (Flooding was detected")):
            with self.subTest(mode=mode):
                r, seen = self.fetch([mode], "-t", "2")
                log = r.stdout.decode()
                self.assertNotEqual(r.returncode, 0, log)
                self.assertIn(message, log)
                self.assertLessEqual(len(seen), 2)
                self.assertFalse(os.path.exists(os.path.join(self.work, "f.bin")) and self.saved() != b"")


if __name__ == "__main__":
    unittest.main()
