"""Downloads cut at varied points end byte-identical, whether the program
retries on its own (-t 0) or a second run continues the file (-c); a
document that changes between the cut and the retry is never spliced onto
the bytes of its earlier version.

The cut points come from a seeded generator, so a failure names a
repeatable case. With VOLN_RELIABILITY_FIGURES set, the totals are noted.
"""

import os
import random
import time
import unittest

from harness import VolnTestCase, masked_log, note_figure
from servers.scripted_ftp import DEFAULT, ScriptedFtpServer, Transfer
from servers.scripted_http import RangeAware, Reply, Request, ScriptedHttpServer

SIZE = 64 * 1024
REPETITIONS = 100


class CutEach(RangeAware):
    """RangeAware whose first answers are cut after the given numbers of
    body bytes, one number per answer; later answers are whole."""

    def __init__(self, body, cuts):
        super().__init__(body)
        self.cuts = list(cuts)

    def reply_for(self, request):
        reply = super().reply_for(request)
        if request.method != "HEAD" and self.cuts:
            reply.truncate_after = self.cuts.pop(0)
        return reply


OLD = bytes(range(256)) * 16                  # 4096 bytes
NEW = bytes(reversed(range(256))) * 20        # 5120 bytes, other at every offset
DATE_OLD = "Sun, 06 Nov 1994 08:49:37 GMT"
DATE_NEW = "Mon, 07 Nov 1994 10:00:00 GMT"
CHANGED = "The document changed on the server; starting over.\n"


class ChangesAfterCut:
    """The first answer is `old`, cut after `cut` body bytes; every later
    one comes from `new`, with Range honoured. With `if_range` the server
    honours If-Range too: a validator that is not the new version's gets
    the whole new document."""

    def __init__(self, old, new, cut, old_headers, new_headers, if_range):
        self.first = RangeAware(old, headers=old_headers, truncate_first=cut)
        self.later = RangeAware(new, headers=new_headers)
        self.current = [v for _, v in new_headers]
        self.if_range = if_range
        self.answers = 0

    def __call__(self, request):
        self.answers += 1
        if self.answers == 1:
            return self.first.reply_for(request)
        asked = request.headers.get("if-range")
        if self.if_range and asked is not None and asked not in self.current:
            # The same request without its range: the whole document.
            raw = b"".join(line + b"\r\n" for line in request.raw.split(b"\r\n")
                           if not line.lower().startswith(b"range:"))
            request = Request(raw, True)
        return self.later.reply_for(request)


class ScriptedCase(VolnTestCase):
    """A scripted HTTP server for each test, which must see no errors."""

    def setUp(self):
        super().setUp()
        self.server = ScriptedHttpServer()
        self.server.start()
        self.addCleanup(self.server.stop)
        self.addCleanup(lambda: self.assertEqual(self.server.errors, []))


class ChangedDocuments(ScriptedCase):
    def test_a_changed_document_is_fetched_whole(self):
        etag_old, etag_new = [("ETag", '"v1"')], [("ETag", '"v2"')]
        date_old, date_new = [("Last-Modified", DATE_OLD)], [("Last-Modified", DATE_NEW)]
        weak_old = [("ETag", 'W/"v1"')] + date_old
        weak_new = [("ETag", 'W/"v2"')] + date_new
        # (name, cut, the new version's bytes, the headers of the old and the
        # new version, If-Range honoured, If-Range sent on the retry,
        # requests made); the file must end as the new version, whole.
        cases = [
            ("strong tag, honoured", 1000, NEW, etag_old, etag_new, True, '"v1"', 2),
            ("strong tag, ignored", 1000, NEW, etag_old, etag_new, False, '"v1"', 3),
            ("date, honoured", 1000, NEW, date_old, date_new, True, DATE_OLD, 2),
            ("date, ignored", 1000, NEW, date_old, date_new, False, DATE_OLD, 3),
            ("weak tag: the date is asked", 1000, NEW, weak_old, weak_new, False, DATE_OLD, 3),
            ("shorter than the cut, honoured", 4000, NEW[:3000], etag_old, etag_new, True, '"v1"', 2),
            ("shorter than the cut, ignored (416)", 4000, NEW[:3000], etag_old, etag_new, False, '"v1"', 3),
            ("unchanged", 1000, OLD, etag_old + date_old, etag_old + date_old, False, '"v1"', 2),
            ("unchanged, weak tag", 1000, OLD, weak_old, weak_old, True, DATE_OLD, 2),
            # The same tag on another whole length is still another document.
            ("same tag, another length", 1000, NEW, etag_old, etag_old, True, '"v1"', 3),
        ]
        for name, cut, new, old_headers, new_headers, honoured, if_range, requests in cases:
            with self.subTest(name):
                for left in os.listdir(self.work):
                    os.unlink(os.path.join(self.work, left))
                self.server.requests.clear()
                self.server.route("/f", ChangesAfterCut(OLD, new, cut, old_headers, new_headers, honoured))
                r = self.voln("-t", "3", self.server.url("/f"))
                log = masked_log(r.stdout)
                self.assertEqual(r.returncode, 0, log)
                self.assertTrue(self.read("f") == new, name)
                sent = self.server.requests
                self.assertEqual(len(sent), requests, log)
                self.assertNotIn("if-range", sent[0].headers)
                self.assertEqual(sent[1].headers.get("if-range"), if_range)
                self.assertEqual(sent[1].headers.get("range"), "bytes=%d-" % cut)
                if requests == 3:
                    self.assertIn(CHANGED + "Retrying.\n\n", log)
                    self.assertNotIn("range", sent[2].headers)
                    self.assertNotIn("if-range", sent[2].headers)
                else:
                    self.assertNotIn(CHANGED, log)
                self.assertIn("`f' saved [%d/%d]" % (len(new), len(new)), log)

    def test_requests_without_an_earlier_answer_stay_as_they_were(self):
        # Without validators nothing tells the versions apart; and the first
        # request of -c has no earlier answer of this run to name.
        self.server.route("/f", ChangesAfterCut(OLD, OLD, 1000, [], [], True))
        r = self.voln("-t", "2", self.server.url("/f"))
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertNotIn("if-range", self.server.requests[1].headers)
        self.assertEqual(self.read("f"), OLD)

        self.server.requests.clear()
        self.write("f", OLD[:1000])
        self.server.route("/f", RangeAware(OLD, headers=[("ETag", '"v1"')]))
        r = self.voln("-c", self.server.url("/f"))
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.read("f"), OLD)
        self.assertEqual(self.server.requests[0].headers.get("range"), "bytes=1000-")
        self.assertNotIn("if-range", self.server.requests[0].headers)

    def test_a_tag_that_cannot_be_sent_back(self):
        # A bare CR makes the tag unusable: without a date to name the
        # version instead, nothing would keep a continuation from splicing,
        # so the retry asks for the whole document.
        broken = [("ETag", '"v\r1"')]
        date_old, date_new = [("Last-Modified", DATE_OLD)], [("Last-Modified", DATE_NEW)]
        # (name, headers of the old and the new version, Range and If-Range
        # of the retry)
        cases = [
            ("tag alone", broken, broken, None, None),
            ("tag and date", broken + date_old, broken + date_new, "bytes=1000-", DATE_OLD),
        ]
        for name, old_headers, new_headers, asked, if_range in cases:
            with self.subTest(name):
                for left in os.listdir(self.work):
                    os.unlink(os.path.join(self.work, left))
                self.server.requests.clear()
                self.server.route("/f", ChangesAfterCut(OLD, NEW, 1000, old_headers, new_headers, True))
                r = self.voln("-t", "3", self.server.url("/f"))
                log = masked_log(r.stdout)
                self.assertEqual(r.returncode, 0, log)
                self.assertTrue(self.read("f") == NEW, name)
                self.assertEqual(len(self.server.requests), 2, log)
                retry = self.server.requests[1].headers
                self.assertEqual((retry.get("range"), retry.get("if-range")), (asked, if_range))

    def test_an_output_document_is_not_started_over(self):
        self.server.route("/f", ChangesAfterCut(OLD, NEW, 1000, [("ETag", '"v1"')], [("ETag", '"v2"')], False))
        r = self.voln("-O", "out", "-t", "3", self.server.url("/f"))
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("The document changed on the server; the output document cannot start over.\n",
                      masked_log(r.stdout))
        self.assertEqual(self.read("out"), OLD[:1000])
        self.assertEqual(len(self.server.requests), 2)


class CompleteFiles(ScriptedCase):
    def test_a_refused_continuation_of_a_whole_file(self):
        whole = "The file is already fully retrieved; nothing to do.\n"
        no_range = RangeAware(OLD, content_type="text/plain")
        # (name, local file, the answer to a range (None: RangeAware's 416
        # with "*/4096"), options, exit status, whole or not)
        cases = [
            ("the refusal names the length", OLD, None, ["-c"], 0, True),
            ("the local file is longer", OLD + b"more", None, ["-c"], 1, False),
            ("the local file is shorter, the refusal names another length", OLD[:100],
             Reply(416, "Requested Range Not Satisfiable", [("Content-Range", "bytes */100000")], b""),
             ["-c"], 1, False),
            ("the length came with the HEAD", OLD, Reply(416, "Requested Range Not Satisfiable", [], b""),
             ["-c", "-N"], 0, True),
            ("no length anywhere", OLD, Reply(416, "Requested Range Not Satisfiable", [], b""), ["-c"], 1,
             False),
        ]
        for name, local, refusal, options, status, is_whole in cases:
            with self.subTest(name):
                self.server.requests.clear()

                def answer(request, refusal=refusal):
                    if request.method == "HEAD" or "range" not in request.headers or refusal is None:
                        return no_range.reply_for(request)
                    return refusal

                self.server.route("/f", answer)
                self.write("f", local)
                r = self.voln(*options, "-t", "2", self.server.url("/f"))
                log = masked_log(r.stdout)
                self.assertEqual(r.returncode, status, log)
                self.assertEqual(self.read("f"), local)
                self.assertEqual(whole in log, is_whole, log)
                self.assertEqual("ERROR 416" in log, not is_whole, log)
                self.assertEqual(self.server.requests[-1].headers.get("range"), "bytes=%d-" % len(local))
                self.assertNotIn("Downloaded:", log)

    def test_a_crawl_goes_on_from_a_whole_page(self):
        index = b'<a href="next.html">next</a>\n'
        self.server.route("/index.html", RangeAware(index, content_type="text/html"))
        self.server.route("/next.html", RangeAware(b"<p>next</p>\n", content_type="text/html"))
        self.write("index.html", index)
        r = self.voln("-c", "-r", "-nH", "-t", "1", self.server.url("/index.html"))
        log = masked_log(r.stdout)
        self.assertEqual(r.returncode, 0, log)
        self.assertIn("The file is already fully retrieved; nothing to do.\n", log)
        self.assertEqual(self.read("next.html"), b"<p>next</p>\n")
        self.assertEqual(self.read("index.html"), index)


FTP_DATA = bytes(range(20))                   # the file on the server
LISTED = "-rw-r--r--    1 ftp      ftp      %8d Jan 01  2020 f\r\n"
NO_SIZE = "150 Opening BINARY mode data connection for f."
LINK = "lrwxrwxrwx    1 ftp      ftp            30 Jan 01  2020 f -> a-name-of-thirty-bytes-length\r\n"
YEAR_2021 = 1609459200


class ShortFtpTransfers(VolnTestCase):
    def test_fewer_bytes_than_the_file_holds_are_a_cut(self):
        complete = "226 Transfer complete."
        aborted = "426 Connection closed; transfer aborted."
        # (name, options (";..." goes after the URL), the listing (None: no
        # listing), the first RETR's announcement (None: "(20 bytes)"), bytes
        # it sends, its closing reply, RETR commands made, exit status, final
        # bytes); the second RETR sends the rest, or as little again when the
        # final bytes are not the whole file.
        cases = [
            ("RETR size, no listing", [], None, None, 7, complete, 2, 0, FTP_DATA),
            ("listing size, RETR without one", ["-N"], LISTED % 20, NO_SIZE, 7, complete, 2, 0, FTP_DATA),
            ("stale listing, smaller than RETR's", ["-N"], LISTED % 10, None, 10, complete, 2, 0, FTP_DATA),
            ("stale listing, larger than RETR's", ["-N"], LISTED % 30, None, 20, complete, 1, 0, FTP_DATA),
            ("426 after the stale listing's size", ["-N"], LISTED % 10, None, 10, aborted, 2, 0, FTP_DATA),
            ("whole, listing and RETR agree", ["-N"], LISTED % 20, None, 20, complete, 1, 0, FTP_DATA),
            ("a link's listed size is the link's", ["-N", "--retr-symlinks"], LINK, NO_SIZE, 20, complete, 1, 0,
             FTP_DATA),
            # Line ends may change size in ASCII mode: the count is not checked.
            ("ASCII mode", [";type=a"], None, None, 7, complete, 1, 0, FTP_DATA[:7]),
            ("cut on every try", ["-t", "2"], None, None, 7, complete, 2, 1, FTP_DATA[:14]),
            ("cut on every try, listed", ["-N", "-t", "2"], LISTED % 20, None, 7, complete, 2, 1, FTP_DATA[:14]),
        ]
        for name, options, listed, announce, sent, closing, retrs, status, final in cases:
            with self.subTest(name):
                for left in os.listdir(self.work):
                    os.unlink(os.path.join(self.work, left))
                gives_up = retrs == 2 and final != FTP_DATA
                first = Transfer(announce=announce, cut_after=sent, closing=closing)
                srv = ScriptedFtpServer(files={"/f": FTP_DATA},
                                        listings={"/": listed} if listed else None,
                                        script={"RETR": [first, first if gives_up else DEFAULT]})
                srv.start()
                self.addCleanup(srv.stop)
                suffix = "".join(o for o in options if o.startswith(";"))
                args = [o for o in options if not o.startswith(";")]
                r = self.voln(*args, srv.url("/f") + suffix, timeout=60)
                srv.stop()
                self.assertEqual(srv.errors, [])
                log = masked_log(r.stdout)
                self.assertEqual(r.returncode, status, log)
                self.assertTrue(self.read("f") == final, (name, self.read("f")))
                self.assertEqual(len(srv.commands_of("RETR")), retrs, log)
                cut = "HH:MM:SS (RATE) - Data connection closed at byte %d/20. "
                if retrs == 2 and closing == complete:
                    self.assertIn(cut % sent + "Retrying.\n\n", log)
                    self.assertIn("REST %d" % sent, srv.commands)
                else:
                    self.assertNotIn("Data connection closed", log)
                if gives_up:
                    self.assertIn(cut % 14 + "Giving up.\n\n", log)
                    self.assertNotIn("saved [14]", log)
                else:
                    self.assertIn("`f' saved [%d]" % len(final), log)
                mtime = os.stat(os.path.join(self.work, "f")).st_mtime
                if listed and not gives_up:
                    self.assertLess(mtime, YEAR_2021)
                elif listed:
                    # A part never carries the remote date of the whole file.
                    self.assertLess(abs(mtime - time.time()), 600)

    def test_an_output_document_continues_after_what_it_holds(self):
        # (REST answered, exit status, what the output document ends with)
        for rest, status, final in ((DEFAULT, 0, FTP_DATA), ("502 REST not implemented.", 1, FTP_DATA[:7])):
            with self.subTest(rest=rest is DEFAULT):
                srv = ScriptedFtpServer(files={"/f": FTP_DATA},
                                        script={"RETR": [Transfer(cut_after=7, closing="426 Cut."), DEFAULT],
                                                "REST": rest})
                srv.start()
                self.addCleanup(srv.stop)
                r = self.voln("-O", "out", "-t", "3", srv.url("/f"))
                srv.stop()
                self.assertEqual(srv.errors, [])
                log = masked_log(r.stdout)
                self.assertEqual(r.returncode, status, log)
                self.assertEqual(self.read("out"), final)
                self.assertEqual(srv.commands_of("REST"), ["REST 7"])
                if status:
                    self.assertIn("\nREST failed; the output document cannot start over.\n", log)
                    self.assertEqual(len(srv.commands_of("RETR")), 1)
                os.unlink(os.path.join(self.work, "out"))


class ResumedDownloads(VolnTestCase):
    def cases(self, seed):
        rng = random.Random(seed)
        for n in range(REPETITIONS):
            body = rng.randbytes(SIZE)
            # One to three cuts, anywhere from the first byte to the last.
            cuts = sorted(rng.randrange(0, SIZE) for _ in range(rng.randint(1, 3)))
            yield n, body, cuts

    def check(self, protocol, n, mode, body):
        got = self.read("f")
        self.assertEqual(len(got), len(body), (protocol, n, mode))
        self.assertTrue(got == body, (protocol, n, mode))
        os.unlink(os.path.join(self.work, "f"))

    def test_http(self):
        server = ScriptedHttpServer()
        server.start()
        self.addCleanup(server.stop)
        for n, body, cuts in self.cases(1):
            # Each cut answer carries less than the rest, so each try moves on.
            pieces = [b - a for a, b in zip([0] + cuts, cuts)]
            server.route("/f", CutEach(body, pieces))
            r = self.voln("-q", "-t", "0", server.url("/f"))
            self.assertEqual(r.returncode, 0, (n, cuts))
            self.check("http", n, "-t 0", body)

            server.route("/f", CutEach(body, cuts[:1]))
            first = self.voln("-q", "-t", "1", server.url("/f"))
            self.assertEqual(first.returncode, 1, (n, cuts))
            r = self.voln("-q", "-c", "-t", "1", server.url("/f"))
            self.assertEqual(r.returncode, 0, (n, cuts))
            self.check("http", n, "-c", body)
        self.assertEqual(server.errors, [])
        note_figure("resume: HTTP", "%d cut downloads with -t 0 and %d continued with -c, all identical"
                    % (REPETITIONS, REPETITIONS))

    def test_ftp(self):
        for n, body, cuts in self.cases(2):
            pieces = [b - a for a, b in zip([0] + cuts, cuts)]
            cut = "426 Connection closed; transfer aborted."
            script = [Transfer(cut_after=p, closing=cut) for p in pieces] + [DEFAULT]
            srv = ScriptedFtpServer(files={"/f": body}, script={"RETR": script})
            srv.start()
            try:
                r = self.voln("-q", "-t", "0", srv.url("/f"))
                self.assertEqual(r.returncode, 0, (n, cuts))
                self.check("ftp", n, "-t 0", body)
            finally:
                srv.stop()
            self.assertEqual(srv.errors, [])

            srv = ScriptedFtpServer(files={"/f": body},
                                    script={"RETR": [Transfer(cut_after=cuts[0], closing=cut), DEFAULT]})
            srv.start()
            try:
                first = self.voln("-q", "-t", "1", srv.url("/f"))
                self.assertEqual(first.returncode, 1, (n, cuts))
                r = self.voln("-q", "-c", "-t", "1", srv.url("/f"))
                self.assertEqual(r.returncode, 0, (n, cuts))
                self.check("ftp", n, "-c", body)
            finally:
                srv.stop()
            self.assertEqual(srv.errors, [])
        note_figure("resume: FTP", "%d cut downloads with -t 0 and %d continued with -c, all identical"
                    % (REPETITIONS, REPETITIONS))


if __name__ == "__main__":
    unittest.main()
