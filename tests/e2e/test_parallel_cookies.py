"""One cookie jar shared by transfers side by side: a crawl behind a log-in
cookie, whose pages change shared cookies as they come, saves over 8 and 32
connections what one connection saves, and every page gets the log-in."""

import os
import unittest

from harness import VolnTestCase, files_under
from servers.scripted_http import Reply, ScriptedHttpServer

PAGES = 200


def page(i):
    return "/area/p%03d.html" % i


class AreaPage:
    """A page of the area: 403 without the log-in cookie; with it, links to
    two more pages and sets a cookie every page replaces and one of five."""

    def __init__(self, i):
        self.i = i

    def serve(self, conn, request, server):
        if "sid=letmein" not in request.headers.get("cookie", ""):
            Reply(403, "Forbidden", body=b"log in first").serve(conn, request, server)
            return
        links = "".join('<a href="%s">x</a>\n' % page(t) for t in ((self.i + 1) % PAGES, self.i * 2 % PAGES))
        Reply(headers=[("Content-Type", "text/html"),
                       ("Set-Cookie", "last=%d; Path=/" % self.i),
                       ("Set-Cookie", "seen%d=%d; Path=/area/" % (self.i % 5, self.i))],
              body="<html><body>page %d\n%s</body></html>\n" % (self.i, links)).serve(conn, request, server)


class SharedJar(VolnTestCase):
    def test_crawl_behind_a_log_in_over_many_connections(self):
        server = ScriptedHttpServer()
        server.start()
        self.addCleanup(server.stop)
        server.route("/login", Reply(302, "Found", [("Location", server.url("/area/index.html")),
                                                   ("Set-Cookie", "sid=letmein; Path=/area; HttpOnly")]))
        index = "".join('<a href="%s">p</a>\n' % page(i) for i in range(0, PAGES, 3))
        server.route("/area/index.html", Reply(body="<html><body>%s</body></html>\n" % index))
        for i in range(PAGES):
            server.route(page(i), AreaPage(i))

        trees = {}
        for connections in (1, 8, 32):
            with self.subTest(connections=connections):
                server.requests.clear()
                out = os.path.join(self.work, "c%d" % connections)
                jar = os.path.join(self.work, "jar-%d.txt" % connections)
                r = self.voln("-nv", "-r", "-l", "inf", "--connections=%d" % connections,
                              "--cookie-jar=" + jar, "-P", out, server.url("/login"), timeout=120)
                self.assertEqual(r.returncode, 0, r.stdout[-2000:])
                area = [q for q in server.requests if q.path.startswith("/area/p")]
                self.assertEqual(len(area), PAGES)
                self.assertEqual([q.path for q in area if "sid=letmein" not in q.headers.get("cookie", "")], [])
                trees[connections] = files_under(out)
                with open(jar) as f:
                    names = sorted(line.split("\t")[5] for line in f if line.strip() and not line.startswith("# "))
                self.assertEqual(names, ["last", "seen0", "seen1", "seen2", "seen3", "seen4", "sid"])
        self.assertEqual(len(trees[1]), PAGES + 1)
        self.assertEqual(trees[8], trees[1])
        self.assertEqual(trees[32], trees[1])
        self.assertEqual(server.errors, [])


if __name__ == "__main__":
    unittest.main()
