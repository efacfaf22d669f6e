"""The run's cookie jar against a scripted server: set, sent back, kept in the cookie file."""

import os
import stat
import unittest

from harness import VolnTestCase
from servers.scripted_http import Reply, ScriptedHttpServer

TEXT = [("Content-Type", "text/plain")]


class CookieJar(VolnTestCase):
    def setUp(self):
        super().setUp()
        self.server = ScriptedHttpServer()
        self.server.start()
        self.addCleanup(self.server.stop)
        self.server.route("/login", Reply(302, "Found", [
            ("Location", self.server.url("/area/page")),
            ("Set-Cookie", "sid=s3cret-value; Path=/area; HttpOnly"),
            ("Set-Cookie", "keep=1; Max-Age=86400"),
        ]))
        self.server.route("/area/page", Reply(body=b"page", headers=TEXT))
        self.server.route("/area/next", Reply(body=b"next", headers=TEXT))

    def tearDown(self):
        self.assertEqual(self.server.errors, [])

    def cookies_sent(self):
        return [(r.path, r.headers.get("cookie")) for r in self.server.requests]

    def test_default_sends_no_cookie(self):
        r = self.voln(self.server.url("/login"))
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.cookies_sent(), [("/login", None), ("/area/page", None)])

    def test_redirection_cookie_reaches_its_target_and_the_file(self):
        jar = os.path.join(self.work, "jar.txt")
        r = self.voln("-d", "--cookie-jar=" + jar, self.server.url("/login"))
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.cookies_sent(),
                         [("/login", None), ("/area/page", "sid=s3cret-value; keep=1")])
        # The debug copy of the request hides the values.
        self.assertIn(b"Cookie: sid=xxxxxxxxxxxx; keep=x\r\n", r.stdout)
        self.assertNotIn(b"\nCookie: sid=s3cret", r.stdout)
        self.assertEqual(stat.S_IMODE(os.stat(jar).st_mode), 0o600)
        lines = [l for l in self.read(jar).decode().splitlines() if l and not l.startswith("# ")]
        self.assertEqual(lines[0], "#HttpOnly_127.0.0.1\tFALSE\t/area\tFALSE\t0\tsid\ts3cret-value")
        self.assertRegex(lines[1], r"^127\.0\.0\.1\tFALSE\t/\tFALSE\t[0-9]{10}\tkeep\t1$")
        self.assertEqual(len(lines), 2)

        # The next run starts from the file, session cookie and all.
        self.server.requests.clear()
        r = self.voln("--cookie-jar=" + jar, self.server.url("/area/next"))
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.cookies_sent(), [("/area/next", "sid=s3cret-value; keep=1")])

    def test_link_at_the_file_name_is_refused(self):
        target = os.path.join(self.work, "elsewhere.txt")
        with open(target, "w") as f:
            f.write("127.0.0.1\tFALSE\t/\tFALSE\t0\tplanted\t1\n")
        jar = os.path.join(self.work, "jar.txt")
        os.symlink(target, jar)
        r = self.voln("--cookie-jar=" + jar, self.server.url("/login"))
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn(b"Cannot read the cookie file `%s' (it is a symbolic link); it will not be written.\n"
                      % jar.encode(), r.stdout)
        # The run went on, without the planted cookie; the link and its file stay.
        self.assertEqual(self.cookies_sent(),
                         [("/login", None), ("/area/page", "sid=s3cret-value; keep=1")])
        self.assertTrue(os.path.islink(jar))
        with open(target) as f:
            self.assertEqual(f.read(), "127.0.0.1\tFALSE\t/\tFALSE\t0\tplanted\t1\n")


if __name__ == "__main__":
    unittest.main()
