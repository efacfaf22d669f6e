"""One cookie jar shared by transfers side by side: a crawl behind a log-in
cookie, whose pages change shared cookies as they come, saves over 8 and 32
connections what one connection saves, and every page gets the log-in."""

import os
import re
import shutil
import tempfile
import unittest

from harness import VolnTestCase, files_under
from servers.nginx import NGINX, NginxServer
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



SITE_PAGES = 1000
DIRS = 17
SESSION = "run-session-42"

_HTTP = """
    log_format cookies "'$request' '$status' '$http_cookie'";
    map $cookie_session $area_closed {{ "{session}" 0; default 1; }}
"""

# Every page changes `seen` (one cookie for all) and its directory's own.
_SERVER = """
        access_log "{dir}/cookies.log" cookies;
        location = /login {{
            add_header Set-Cookie "session={session}; Path=/" always;
            return 302 /area/index.html;
        }}
        location ~ ^/area/(s\\d+)/p(\\d+)\\.html$ {{
            if ($area_closed) {{ return 403; }}
            add_header Set-Cookie "seen=$2; Path=/area/";
            add_header Set-Cookie "$1=$2; Path=/area/$1/";
        }}
        location /area/ {{ if ($area_closed) {{ return 403; }} }}
"""


def site_page(i):
    return "area/s%d/p%04d.html" % (i % DIRS, i)


def make_site(root):
    """SITE_PAGES pages in DIRS directories, each linking two others."""
    for i in range(SITE_PAGES):
        links = "".join('<a href="/%s">%d</a>\n' % (site_page(t), t)
                        for t in ((i * 7 + 1) % SITE_PAGES, (i + 1) % SITE_PAGES))
        path = os.path.join(root, site_page(i))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("<html><body><p>%d</p>\n%s</body></html>\n" % (i, links))
    with open(os.path.join(root, "area", "index.html"), "w") as f:
        f.write("".join('<a href="/%s">%d</a>\n' % (site_page(i), i) for i in range(0, SITE_PAGES, 37)))


@unittest.skipUnless(os.path.exists(NGINX), "nginx is missing")
class SharedJarOnKeptConnections(VolnTestCase):
    """nginx keeps the connections: many requests share one while the cookies
    they carry change; each count of connections runs five times."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="voln-cookie-crawl-")
        make_site(cls.root)
        cls.server = NginxServer(cls.root, keep_alive=True,
                                 http_config=_HTTP.format(session=SESSION),
                                 extra_config=lambda s: _SERVER.format(session=SESSION, dir=s.dir))
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def crawl(self, connections, into):
        before = len(self.server.read_lines("cookies.log"))
        r = self.voln("--cookies=on", "-r", "-l", "inf", "-nv", "-P", into,
                      "--connections=%d" % connections, self.server.url("/login"), timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:])
        lines = self.server.read_lines("cookies.log")[before:]
        return files_under(os.path.join(self.work, into)), lines

    def test_many_connections_copy_what_one_does(self):
        expected, _ = self.crawl(1, "one")
        self.assertEqual(len(expected), SITE_PAGES + 1)
        for connections in (8, 32):
            for run in range(5):
                with self.subTest(connections=connections, run=run):
                    into = "c%d-%d" % (connections, run)
                    found, lines = self.crawl(connections, into)
                    self.assertEqual(sorted(found), sorted(expected))
                    self.assertEqual(found, expected)
                    for line in lines:
                        request, status, cookies = re.match(r"^'(.*)' '(\d+)' '(.*)'$", line).groups()
                        if request.startswith("GET /area/"):
                            self.assertEqual(status, "200", line)
                            self.assertIn("session=" + SESSION, cookies.split("; "), line)
                            # One value per name: changes replace, never add.
                            names = [c.split("=")[0] for c in cookies.split("; ")]
                            self.assertEqual(len(names), len(set(names)), line)
                    shutil.rmtree(os.path.join(self.work, into))



if __name__ == "__main__":
    unittest.main()
