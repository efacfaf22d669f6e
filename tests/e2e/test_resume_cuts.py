"""Downloads cut at varied points end byte-identical, whether the program
retries on its own (-t 0) or a second run continues the file (-c).

The cut points come from a seeded generator, so a failure names a
repeatable case. With VOLN_RELIABILITY_FIGURES set, the totals are noted.
"""

import os
import random
import unittest

from harness import VolnTestCase, note_figure
from servers.scripted_ftp import DEFAULT, ScriptedFtpServer, Transfer
from servers.scripted_http import RangeAware, ScriptedHttpServer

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
