"""HTTP answers no well-behaved server gives: redirections, cut bodies, bad headers."""

import base64
import os
import re
import time
import unittest

from harness import VolnTestCase, masked_log
from servers.ports import free_port
from servers.scripted_http import (EndlessHeaders, RangeAware, Reply, ScriptedHttpServer,
                                   Silent)

BODY = bytes(range(256)) * 12 + b"end"          # 3075 bytes
LAST_MODIFIED = "Sun, 09 Sep 2001 01:46:40 GMT"
LAST_MODIFIED_TIME = 1000000000
TEXT = [("Content-Type", "text/plain")]


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


class ScriptedTestCase(VolnTestCase):
    def setUp(self):
        super().setUp()
        self.server = ScriptedHttpServer()
        self.port = self.server.start()
        self.addCleanup(self.server.stop)

    def url(self, path):
        return self.server.url(path)

    def paths(self):
        return [r.path for r in self.server.requests]

    def tearDown(self):
        self.assertEqual(self.server.errors, [])

    def clear_work(self):
        for name in os.listdir(self.work):
            os.unlink(os.path.join(self.work, name))


class Redirections(ScriptedTestCase):
    def test_followed_redirections(self):
        for status in (301, 302, 300):
            with self.subTest(status=status):
                self.server.requests.clear()
                self.server.route("/a", Reply(status, "Moved", [("Location", self.url("/b"))]))
                self.server.route("/b", Reply(body=b"<p>b</p>"))
                r = self.voln(self.url("/a"))
                self.assertEqual(r.returncode, 0, r.stdout)
                log = masked_log(r.stdout)
                self.assertIn("done.\nLocation: %s [following]\n--HH:MM:SS--  %s\n"
                              "           => `b'\n" % (self.url("/b"), self.url("/b")), log)
                self.assertEqual(self.paths(), ["/a", "/b"])
                self.assertEqual(self.read("b"), b"<p>b</p>")
                self.assertFalse(os.path.exists(os.path.join(self.work, "a")))
                os.unlink(os.path.join(self.work, "b"))

    def test_redirection_failures(self):
        url_a = self.url("/a")
        cases = [
            ("without location", [Reply(301, "Moved", [])],
             "Location: unspecified\nERROR: Redirection (301) without location.\n", 1),
            ("relative location", [Reply(302, "Found", [("Location", "b")])],
             "Location: b [following]\nb: Unknown/unsupported protocol.\n", 1),
            ("to itself", [Reply(302, "Found", [("Location", url_a)])],
             "Location: %s [following]\n%s: Redirection to itself.\n" % (url_a, url_a), 1),
            ("to itself, spelled otherwise",
             [Reply(302, "Found", [("Location", "http://127.0.0.1:%d//a" % self.port)])],
             "%s: Redirection to itself.\n" % ("http://127.0.0.1:%d//a" % self.port), 1),
        ]
        for name, replies, message, requests in cases:
            with self.subTest(name):
                self.server.requests.clear()
                self.server.route("/a", *replies)
                r = self.voln("-nv", url_a, timeout=30)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(masked_log(r.stdout).endswith(message), r.stdout)
                self.assertEqual(len(self.server.requests), requests)
                self.assertEqual(os.listdir(self.work), [])

    def test_cycle_is_bounded(self):
        self.server.route("/a", Reply(302, "Found", [("Location", self.url("/b"))]))
        self.server.route("/b", Reply(301, "Moved", [("Location", self.url("/a"))]))
        r = self.voln("-nv", self.url("/a"), timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(masked_log(r.stdout).endswith(
            "Location: %s [following]\n%s: Too many redirections.\n"
            % (self.url("/a"), self.url("/a"))), r.stdout)
        self.assertEqual(self.paths(), ["/a", "/b"] * 10)

    def test_redirection_cannot_place_files_outside_the_download_directory(self):
        deep = os.path.join(self.work, "a", "b")
        os.makedirs(deep)
        locations = ["/../../../escape1", "/%2E%2E/%2E%2E/%2E%2E/escape2",
                     "/x%2F..%2F..%2F..%2F..%2Fescape3", "/..%5C..%5Cescape4"]
        for options in ([], ["-x"], ["-P", "../.."]):
            for location in locations:
                with self.subTest(options=options, location=location):
                    self.server.route("/a", Reply(302, "Found",
                                                  [("Location", self.url("/") + location[1:])]))
                    self.server.route("*", Reply(200, "OK", TEXT, b"payload"))
                    r = self.voln("-q", *options, self.url("/a"), cwd=deep)
                    self.assertEqual(r.returncode, 0)
                    self.assertEqual(sorted(os.listdir(self.tmp)), ["home", "work"])
                    self.assertEqual(os.listdir(self.home), [])
                    written = [os.path.join(d, f) for d, _, files in os.walk(self.work) for f in files]
                    self.assertEqual(len(written), 1, written)
                    self.assertTrue(written[0].startswith(self.work + os.sep), written)
                    os.unlink(written[0])

    def test_location_line_and_attempt_header_hide_password(self):
        target = "http://joe:s3cretpw@127.0.0.1:%d/b" % self.port
        self.server.route("/a", Reply(302, "Found", [("Location", target)]))
        self.server.route("/b", Reply(body=b"b"))
        r = self.voln(self.url("/a"))
        self.assertEqual(r.returncode, 0)
        self.assertNotIn(b"s3cretpw", r.stdout)
        self.assertIn(b"Location: http://joe:xxxxxxxx@127.0.0.1:%d/b [following]" % self.port,
                      r.stdout)
        self.assertIn(b"--  http://joe:xxxxxxxx@127.0.0.1:%d/b\n" % self.port, r.stdout)
        self.assertEqual(self.server.requests[1].headers.get("authorization"),
                         basic("joe", "s3cretpw"))


class ServerErrors(ScriptedTestCase):
    def test_error_status_is_not_retried(self):
        for status, reason in ((404, "Not Found"), (500, "Internal Server Error"),
                               (416, "Requested Range Not Satisfiable")):
            with self.subTest(status=status):
                self.server.requests.clear()
                self.server.route("/x", Reply(status, reason, TEXT, b"error page"))
                r = self.voln(self.url("/x"))
                self.assertEqual(r.returncode, 1)
                self.assertTrue(masked_log(r.stdout).endswith(
                    "done.\nHH:MM:SS ERROR %d: %s.\n\n" % (status, reason)), r.stdout)
                self.assertEqual(len(self.server.requests), 1)
                self.assertEqual(os.listdir(self.work), [])

    def test_malformed_responses(self):
        # (raw answer, non-verbose log ending, requests with -t 2)
        cases = [
            (b"HTTP/1.0 2000 OK\r\n\r\nbody", "ERROR -1: UNKNOWN.\n", 1),
            (b"garbage\r\n\r\nbody", "ERROR -1: UNKNOWN.\n", 1),
            (b"http/1.0 200 OK\r\n\r\nbody", "ERROR -1: UNKNOWN.\n", 1),
            (b"HTTP/0.9 200 OK\r\n\r\nbody", "ERROR -1: UNKNOWN.\n", 1),
            (b"\r\nbody", "ERROR -1: No data received.\n", 1),
            (b"", "ERROR -1: No data received.\n", 1),
            (b"HTTP/1.0 200 OK\r\nContent-Length: 4\r\n",
             "End of file while parsing headers.\nEnd of file while parsing headers.\n", 2),
            (b"HTTP/1.0 200 OK\r\nX-A: 1", "End of file while parsing headers.\n" * 2, 2),
        ]
        for raw, ending, requests in cases:
            with self.subTest(raw=raw):
                self.server.requests.clear()
                self.server.route("/x", Reply(raw=raw))
                r = self.voln("-nv", "-t", "2", self.url("/x"))
                self.assertEqual(r.returncode, 1)
                self.assertTrue(masked_log(r.stdout).endswith(ending), r.stdout)
                self.assertEqual(len(self.server.requests), requests)
                self.assertEqual(os.listdir(self.work), [])

    def test_local_file_that_cannot_be_written_stops_at_once(self):
        self.write("blocker", b"a plain file")
        self.server.route("/f.bin", Reply(200, "OK", TEXT, BODY))
        cases = [(["-P", "blocker/sub"], "blocker/sub/f.bin"), (["-O", "blocker/out"], None)]
        for options, name in cases:
            with self.subTest(options=options):
                self.server.requests.clear()
                r = self.voln("-t", "5", *options, self.url("/f.bin"))
                if name is None:        # the output document is opened before any retrieval
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(self.server.requests, [])
                    continue
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stdout.endswith(
                    b"%s: Not a directory\n\nCannot write to `%s' (Not a directory).\n"
                    % (name.encode(), name.encode())), r.stdout)
                self.assertEqual(len(self.server.requests), 1)

    @unittest.skipUnless(os.path.exists("/dev/full"), "no /dev/full")
    def test_failed_writes_are_not_reported_as_success(self):
        # A small body sits in the stdio buffer until the final flush fails.
        for size in (4, 100000):
            with self.subTest(size=size):
                self.server.requests.clear()
                self.server.route("/f", Reply(200, "OK", TEXT, b"x" * size))
                r = self.voln("-O", "/dev/full", "-t", "3", self.url("/f"))
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stdout.endswith(
                    b"\nCannot write to `/dev/full' (No space left on device).\n"), r.stdout)
                self.assertNotIn(b"saved", r.stdout)
                self.assertEqual(len(self.server.requests), 1)

    def test_status_line_without_reason(self):
        self.server.route("/x", Reply(raw=b"HTTP/1.0 200\r\n\r\nbody"))
        r = self.voln("--spider", self.url("/x"))
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.endswith(b"Length: unspecified\n200 (no description)\n\n"), r.stdout)

    def test_endless_header_block_fails_as_read_error(self):
        # Interim answers without end count as one header block.
        for unterminated, interim in ((False, False), (True, False), (False, True)):
            with self.subTest(unterminated=unterminated, interim=interim):
                self.server.requests.clear()
                self.server.route("/x", EndlessHeaders(unterminated=unterminated, interim=interim))
                start = time.monotonic()
                r = self.voln("-t", "2", self.url("/x"), timeout=60)
                self.assertLess(time.monotonic() - start, 30)
                self.assertEqual(r.returncode, 1)
                log = masked_log(r.stdout)
                self.assertEqual(log.count("fetching headers... \n"
                                           "Read error (Message too long) in headers.\n"), 2, log)
                self.assertIn("(try: 2)", log)
                self.assertTrue(log.endswith("Giving up.\n\n"))
                self.assertEqual(len(self.server.requests), 2)

    def test_silent_server_times_out_and_retries(self):
        self.server.route("/x", Silent(10))
        r = self.voln("-nv", "-T", "1", "-t", "2", self.url("/x"), timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(masked_log(r.stdout),
                         "Read error (Connection timed out) in headers.\n" * 2)
        self.assertEqual(len(self.server.requests), 2)


class CutBodiesAndRanges(ScriptedTestCase):
    def test_cut_body_is_resumed(self):
        # Accept-Ranges value, Range header of the second request, bytes sent twice
        for accept, second_range in (("bytes", "bytes=1000-"), ("none", None)):
            with self.subTest(accept=accept):
                self.server.requests.clear()
                self.server.route("/f.bin", RangeAware(BODY, last_modified=LAST_MODIFIED,
                                                       truncate_first=1000, accept_ranges=accept))
                r = self.voln(self.url("/f.bin"))
                self.assertEqual(r.returncode, 0, r.stdout)
                log = masked_log(r.stdout)
                self.assertIn("HH:MM:SS (RATE) - Connection closed at byte 1000. Retrying.\n\n"
                              "--HH:MM:SS--  %s\n  (try: 2) => `f.bin'\n" % self.url("/f.bin"), log)
                self.assertIn("`f.bin' saved [3075/3075]\n\n", log)
                self.assertEqual(self.read("f.bin"), BODY)
                self.assertEqual(os.stat(os.path.join(self.work, "f.bin")).st_mtime,
                                 LAST_MODIFIED_TIME)
                ranges = [r.headers.get("range") for r in self.server.requests]
                self.assertEqual(ranges, [None, second_range])
                os.unlink(os.path.join(self.work, "f.bin"))

    def test_unlimited_tries_continue_piece_by_piece(self):
        ranged = RangeAware(BODY)

        def piece(request):
            reply = ranged.reply_for(request)
            reply.truncate_after = 1000
            return reply

        self.server.route("/f.bin", piece)
        r = self.voln("-t", "0", self.url("/f.bin"), timeout=30)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(self.read("f.bin"), BODY)
        ranges = [q.headers.get("range") for q in self.server.requests]
        self.assertEqual(ranges, [None, "bytes=1000-", "bytes=2000-", "bytes=3000-"])
        self.assertEqual(masked_log(r.stdout).count("Retrying.\n\n"), 3)

    def test_single_try_gives_up_on_cut_body(self):
        self.server.route("/f.bin", Reply(200, "OK", TEXT, BODY, truncate_after=100))
        r = self.voln("-t", "1", self.url("/f.bin"))
        self.assertEqual(r.returncode, 1)
        self.assertTrue(masked_log(r.stdout).endswith(
            "HH:MM:SS (RATE) - Connection closed at byte 100. Giving up.\n\n"), r.stdout)
        self.assertEqual(self.read("f.bin"), BODY[:100])

    def test_read_error_in_the_body(self):
        cases = [(True, "Read error at byte 100/3075 (Connection reset by peer). Giving up.\n\n"),
                 (False, "Read error at byte 100 (Connection reset by peer).Giving up.\n\n")]
        for known_length, message in cases:
            with self.subTest(known_length=known_length):
                self.server.route("/f.bin", Reply(200, "OK", TEXT, BODY, truncate_after=100,
                                                  reset=True, content_length=known_length, stall=0.3))
                r = self.voln("-t", "1", self.url("/f.bin"))
                self.assertEqual(r.returncode, 1)
                self.assertTrue(masked_log(r.stdout).endswith("HH:MM:SS (RATE) - " + message), r.stdout)
                self.assertEqual(self.read("f.bin"), BODY[:100])
                self.clear_work()

    def test_continued_download_with_matching_and_wrong_range(self):
        cases = [(None, 0, BODY), (500, 1, BODY[:1000])]
        for mismatch, status, final in cases:
            with self.subTest(mismatch=mismatch):
                self.server.requests.clear()
                self.server.route("/f.bin", RangeAware(BODY, mismatch_start=mismatch))
                self.write("f.bin", BODY[:1000])
                r = self.voln("-c", "-t", "2", self.url("/f.bin"))
                self.assertEqual(r.returncode, status)
                self.assertEqual(self.read("f.bin"), final)
                log = masked_log(r.stdout)
                if mismatch is None:
                    self.assertIn("Length: 3,075 (2,075 to go) [application/octet-stream]\n", log)
                    self.assertEqual(len(self.server.requests), 1)
                else:
                    mismatch = ("fetching headers... \nRange mismatch: the answer does not continue"
                                " at byte 1,000; local copy kept.\n")
                    self.assertIn(mismatch + "Retrying.\n\n", log)
                    self.assertTrue(log.endswith(mismatch + "Giving up.\n\n"), log)
                    self.assertEqual(len(self.server.requests), 2)
                self.assertTrue(all(r.headers.get("range") == "bytes=1000-"
                                    for r in self.server.requests))

    def test_continued_file_is_not_moved_away_as_a_backup(self):
        # A retry and -c both append to the partial file; rotating it away
        # first would leave only the tail under the name.
        cases = [([], None, None, b"old whole file"),
                 (["-c"], BODY[:1000], None, None),
                 ([], None, 1000, None)]
        for options, partial, truncate, old in cases:
            with self.subTest(options=options, truncate=truncate, old=old):
                self.server.requests.clear()
                self.server.route("/f.bin", RangeAware(BODY, truncate_first=truncate))
                if partial is not None:
                    self.write("f.bin", partial)
                if old is not None:
                    self.write("f.bin", old)
                r = self.voln("--backups=1", "-N", *options, self.url("/f.bin"))
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertEqual(self.read("f.bin"), BODY)
                self.assertIn(b"saved [3075/3075]", r.stdout)
                backup = os.path.join(self.work, "f.bin.1")
                if old is not None:
                    self.assertEqual(self.read("f.bin.1"), old)
                else:
                    self.assertFalse(os.path.exists(backup))
                self.clear_work()

    def test_cut_body_into_output_stream_continues_there(self):
        self.server.route("/f.bin", RangeAware(BODY, truncate_first=1000))
        r = self.voln("-O", "-", "-t", "3", self.url("/f.bin"))
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, BODY)
        ranges = [r.headers.get("range") for r in self.server.requests]
        self.assertEqual(ranges, [None, "bytes=1000-"])

    def test_output_stream_is_not_rewritten_from_the_start(self):
        # The server cannot continue, so the bytes already written cannot be either.
        for accept in (None, "none"):
            with self.subTest(accept=accept):
                self.server.requests.clear()
                self.server.route("/f.bin", RangeAware(BODY, truncate_first=1000, accept_ranges=accept),
                                  Reply(200, "OK", TEXT, BODY))
                r = self.voln("-O", "out", "-t", "3", self.url("/f.bin"))
                self.assertEqual(r.returncode, 1)
                self.assertEqual(self.read("out"), BODY[:1000])
                ranges = [r.headers.get("range") for r in self.server.requests]
                self.assertEqual(ranges, [None, "bytes=1000-", "bytes=1000-"])


class HeaderValues(ScriptedTestCase):
    def test_garbage_lengths(self):
        body = b"12345"
        url = self.url("/x")
        # (Content-Length value, Content-Range value, -nv log ending, exit status)
        cases = [
            ("abc", None, 'URL:%s [5] -> "x" [1]\n' % url, 0),
            ("-5", None, 'URL:%s [5] -> "x" [1]\n' % url, 0),
            ("99999999999999999999999", None, 'URL:%s [5] -> "x" [1]\n' % url, 0),
            ("3", None, 'URL:%s [5/3] -> "x" [1]\n' % url, 0),
            ("5", "bytes */200", 'URL:%s [5/5] -> "x" [1]\n' % url, 0),
            ("9223372036854775807", None, "", 1),
            ("5", "bytes 9223372036854775807-9223372036854775808/9223372036854775809", "", 1),
            ("5", "bytes -3", 'URL:%s [5/5] -> "x" [1]\n' % url, 0),
        ]
        for length, content_range, ending, status in cases:
            with self.subTest(length=length, content_range=content_range):
                headers = TEXT + [("Content-Length", length)]
                if content_range:
                    headers.append(("Content-Range", content_range))
                self.server.route("/x", Reply(200, "OK", headers, body, content_length=False))
                r = self.voln("-nv", "-t", "1", url)
                self.assertEqual(r.returncode, status, r.stdout)
                self.assertTrue(masked_log(r.stdout).endswith(ending), r.stdout)
                self.assertNotRegex(r.stdout, rb"[\[/]-")
                if status == 0:
                    self.assertEqual(self.read("x"), body)
                self.clear_work()

    def test_interim_and_empty_answers(self):
        # Interim answers before the real one are passed over; a 204 has
        # no body, whatever follows it, and saves an empty document.
        url = self.url("/x")
        final = b"HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nbody"
        cases = [
            ("100 Continue", b"HTTP/1.1 100 Continue\r\n\r\n" + final, b"body", "[4/4]"),
            ("two interim answers", b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
             b"Link: </s.css>; rel=preload\r\n\r\n" + final, b"body", "[4/4]"),
            ("204 announcing a body", b"HTTP/1.0 204 No Content\r\nContent-Length: 5\r\n\r\nhello", b"",
             "[0/0]"),
            ("204 without a length", b"HTTP/1.0 204 No Content\r\n\r\nhello", b"", "[0/0]"),
        ]
        for name, raw, stored, sizes in cases:
            with self.subTest(name):
                self.server.route("/x", Reply(raw=raw))
                r = self.voln("-nv", "-t", "1", url)
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertTrue(masked_log(r.stdout).endswith('URL:%s %s -> "x" [1]\n' % (url, sizes)), r.stdout)
                self.assertEqual(self.read("x"), stored)
                self.clear_work()

    def test_bad_last_modified_leaves_time_alone(self):
        for value in ("yesterday", "Sun, 06 Nov 1994 08:49:37 EST", "Sun, 99 Nov 1994 08:49:37 GMT"):
            with self.subTest(value=value):
                self.server.route("/x", Reply(200, "OK", TEXT + [("Last-Modified", value)], b"x"))
                before = time.time()
                r = self.voln(self.url("/x"))
                self.assertEqual(r.returncode, 0)
                self.assertIn(b"Last-modified header invalid -- time-stamp ignored.\n", r.stdout)
                self.assertGreaterEqual(os.stat(os.path.join(self.work, "x")).st_mtime, before - 5)
                os.unlink(os.path.join(self.work, "x"))

    def test_timestamping_without_last_modified(self):
        self.write("x", b"old")
        self.server.route("/x", Reply(200, "OK", TEXT, b"new body"))
        r = self.voln("-N", self.url("/x"))
        self.assertEqual(r.returncode, 0)
        log = masked_log(r.stdout)
        self.assertEqual(log.count("Last-modified header missing -- time-stamps turned off.\n"), 1)
        self.assertEqual([q.method for q in self.server.requests], ["HEAD", "GET"])
        self.assertEqual(self.read("x"), b"new body")


class Messages(ScriptedTestCase):
    def test_server_response_lines(self):
        target = "http://joe:pw@127.0.0.1:%d/b" % self.port
        self.server.route("/a", Reply(302, "Found", [("location", target)]))
        self.server.route("/b", Reply(200, "OK", TEXT, b"body"))
        r = self.voln("-S", self.url("/a"))
        self.assertEqual(r.returncode, 0)
        log = masked_log(r.stdout)
        self.assertIn("fetching headers... \n1 HTTP/1.0 302 Found\n"
                      "2 location: http://joe:xx@127.0.0.1:%d/b\n3 Content-Length: 0\n"
                      "Location: http://joe:xx@127.0.0.1:%d/b [following]\n"
                      % (self.port, self.port), log)
        self.assertIn("fetching headers... \n1 HTTP/1.0 200 OK\n2 Content-Type: text/plain\n"
                      "3 Content-Length: 4\n\n", log)
        self.assertNotIn("\nLength: ", log)
        self.assertNotIn(":pw@", log)

    def test_wildcard_warning_and_spider_failure(self):
        self.server.route("*", Reply(404, "Not Found", TEXT, b"no"))
        r = self.voln("--spider", self.url("/a*b"))
        self.assertEqual(r.returncode, 1)
        log = masked_log(r.stdout)
        self.assertTrue(log.startswith("Warning: wildcards not supported in HTTP.\n--HH:MM:SS--  "), log)
        self.assertTrue(log.endswith("done.\nHH:MM:SS ERROR 404: Not Found.\n\n"), log)
        self.assertEqual([q.method for q in self.server.requests], ["HEAD"])


class Sockets(ScriptedTestCase):
    def test_every_connection_is_closed_once(self):
        cases = [
            ("saved", [Reply(200, "OK", TEXT, b"x")], [], 1),
            ("not found", [Reply(404, "Not Found", TEXT, b"x")], [], 1),
            ("redirected", [Reply(302, "Found", [("Location", self.url("/y"))])], [], 2),
            ("cut headers", [Reply(raw=b"HTTP/1.0 200 OK\r\nX: 1")], ["-t", "3"], 3),
            ("wrong range", [RangeAware(BODY, mismatch_start=5)], ["-c", "-t", "2"], 2),
            ("endless headers", [EndlessHeaders()], ["-t", "2"], 2),
            ("cut body", [RangeAware(BODY, truncate_first=10)], [], 2),
            ("spider", [Reply(200, "OK", TEXT, b"x")], ["--spider"], 1),
        ]
        for name, replies, options, connections in cases:
            with self.subTest(name):
                self.server.requests.clear()
                self.server.route("/x", *replies)
                self.server.route("/y", Reply(200, "OK", TEXT, b"y"))
                self.write("x", b"12345678")
                r = self.voln("-d", *options, self.url("/x"))
                out = r.stdout.decode("latin-1")
                self.assertEqual(len(self.server.requests), connections)
                created = re.findall(r"Created fd (\d+)\.", out)
                closed = re.findall(r"Closing fd (\d+)\n", out)
                self.assertEqual(len(created), connections, out)
                self.assertEqual(closed, created, out)
                self.clear_work()

        refused = free_port()
        r = self.voln("-d", "http://127.0.0.1:%d/" % refused)
        out = r.stdout.decode("latin-1")
        self.assertEqual(len(re.findall(r"Closing fd \d+\n", out)), 1, out)
        self.assertIn("Connection to 127.0.0.1:%d refused.\n" % refused, out)


class Credentials(ScriptedTestCase):
    def setUp(self):
        super().setUp()
        self.other = ScriptedHttpServer()
        self.other_port = self.other.start()
        self.addCleanup(self.other.stop)
        self.other.route("*", Reply(200, "OK", TEXT, b"there"))
        self.server.route("/b", Reply(200, "OK", TEXT, b"here"))

    def write_netrc(self, text):
        path = os.path.join(self.home, ".netrc")
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o600)

    def test_credentials_stay_with_their_host(self):
        self.write_netrc("machine 127.0.0.1 login bob password netrcpw\n")
        here = "http://%s127.0.0.1:%d/a"
        cases = [
            # (options, user part of the first URL, where /a sends us, expected first, second)
            (["--http-user=u", "--http-passwd=optpw"], "", "other", basic("u", "optpw"), None),
            (["--http-user=u", "--http-passwd=optpw"], "", "same", basic("u", "optpw"),
             basic("u", "optpw")),
            ([], "bob@", "other", basic("bob", "netrcpw"), None),
            ([], "joe:urlpw@", "other", basic("joe", "urlpw"), None),
            ([], "joe:urlpw@", "same", basic("joe", "urlpw"), None),
        ]
        for options, userinfo, where, first, second in cases:
            with self.subTest(options=options, userinfo=userinfo, where=where):
                self.server.requests.clear()
                self.other.requests.clear()
                target = (self.other.url("/b") if where == "other" else self.url("/b"))
                self.server.route("/a", Reply(302, "Found", [("Location", target)]))
                r = self.voln("-q", *options, here % (userinfo, self.port))
                self.assertEqual(r.returncode, 0)
                requests = self.server.requests + self.other.requests
                self.assertEqual(len(requests), 2)
                self.assertEqual(requests[0].headers.get("authorization"), first)
                self.assertEqual(requests[1].headers.get("authorization"), second)
                self.clear_work()

    def test_debug_output_masks_passwords(self):
        self.write_netrc("machine 127.0.0.1 login bob password netrcpw\n")
        cases = [
            ([self.url("/b").replace("//", "//joe:urlpw@")], "joe", "urlpw"),
            (["--http-user=u", "--http-passwd=optpw", self.url("/b")], "u", "optpw"),
            ([self.url("/b").replace("//", "//bob@")], "bob", "netrcpw"),
        ]
        for args, user, password in cases:
            with self.subTest(password=password):
                self.server.requests.clear()
                r = self.voln("-d", "-S", *args)
                self.assertEqual(r.returncode, 0)
                out = r.stdout + r.stderr
                encoded = basic(user, password)
                self.assertNotIn(password.encode(), out)
                self.assertNotIn(encoded.encode(), out)
                self.assertIn(b"\r\nAuthorization: Basic " + b"x" * (len(encoded) - 6) + b"\r\n", out)
                self.assertIn(b"---request begin---\nGET /b HTTP/1.0\r\n", out)
                self.assertEqual(self.server.requests[0].headers.get("authorization"), encoded)
                self.clear_work()


if __name__ == "__main__":
    unittest.main()
