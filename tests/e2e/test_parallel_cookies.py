"""One jar shared by transfers that run side by side: a crawl behind a log-in
whose pages all change the same cookies gets, over 8 and 32 connections,
the tree one connection gets, and every request carries the session."""

import os
import re
import shutil
import tempfile
import unittest

from harness import VolnTestCase, files_under
from servers.nginx import NGINX, NginxServer

PAGES = 1000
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


def page(i):
    return "area/s%d/p%04d.html" % (i % DIRS, i)


def make_site(root):
    for i in range(PAGES):
        links = "".join('<a href="/%s">%d</a>\n' % (page(t), t) for t in ((i * 7 + 1) % PAGES, (i + 1) % PAGES))
        path = os.path.join(root, page(i))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("<html><body><p>%d</p>\n%s</body></html>\n" % (i, links))
    with open(os.path.join(root, "area", "index.html"), "w") as f:
        f.write("".join('<a href="/%s">%d</a>\n' % (page(i), i) for i in range(0, PAGES, 37)))


@unittest.skipUnless(os.path.exists(NGINX), "nginx is missing")
class SharedJar(VolnTestCase):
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
        self.assertEqual(len(expected), PAGES + 1)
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
