"""A recursive crawl over several connections: the same tree as one
connection gives (converted links included), the pages of a depth limit met
at their shortest depth, the quota stopping new transfers, robots rules
kept per server, and a run ended mid-crawl completed by the next."""

import collections
import os
import random
import shutil
import signal
import subprocess
import tempfile
import unittest

from harness import VOLN, VolnTestCase, files_under
from servers.nginx import NGINX, NginxServer
from test_parallel import text
from test_signals import wait_for

PAGES = 1000
IMAGES = 20


def page_path(i):
    return "s%d/p%04d.html" % (i % 17, i)


def make_site(root, seed):
    """A site of PAGES pages, each linking about ten others in relative,
    absolute-path and full form, two images, and now and then a page that
    does not exist or one that robots.txt forbids, and one link to a folder
    that is redirected to its index. Returns {page: links}."""
    rnd = random.Random(seed)
    graph = {}

    def put(rel, data):
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    for k in range(IMAGES):
        put("site/img/i%02d.png" % k, rnd.randbytes(rnd.randint(200, 2000)))
    for i in range(PAGES):
        targets = [rnd.randrange(PAGES) for _ in range(9)]
        targets.insert(rnd.randrange(10), (i + 1) % PAGES)
        graph[page_path(i)] = [page_path(t) for t in targets]
        links = []
        for n, t in enumerate(targets):
            form = (i + n) % 3
            href = ("../" + page_path(t), "/site/" + page_path(t), "{base}" + page_path(t))[form]
            links.append('<a href="%s">page %d</a>' % (href, t))
        if i % 97 == 5:
            links.append('<a href="../missing%d.html">gone</a>' % i)
        if i == 7:
            # Redirected to the directory's index: only the page that fetched
            # it knows where it went.
            links.append('<a href="/site/s3">folder</a>')
        if i % 89 == 3:
            links.append('<a href="/site/private/x%d.html">private</a>' % i)
        images = ['<img src="/site/img/i%02d.png">' % rnd.randrange(IMAGES) for _ in range(2)]
        words = " ".join(rnd.choice(("alpha", "beta", "gamma", "delta")) for _ in range(rnd.randint(50, 400)))
        page = "<html><head><title>%d</title></head><body><p>%s</p>\n%s\n<ul>%s</ul></body></html>\n" % (
            i, words, "".join(images), "\n".join("<li>%s</li>" % link for link in links))
        put("site/" + page_path(i), page.encode())
    put("site/index.html", b'<html><body><a href="%s">start</a></body></html>\n' % page_path(0).encode())
    put("site/private/x3.html", b"<html>never fetched</html>\n")
    put("site/s3/index.html", b"<html>folder</html>\n")
    put("robots.txt", b"User-agent: *\nDisallow: /site/private/\n")
    return graph


@unittest.skipUnless(os.path.exists(NGINX), "nginx is missing")
class Crawl(VolnTestCase):

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="voln-crawl-root-")
        cls.graph = make_site(cls.root, 7)
        # One page a level below the start is slow: the walk of the pages
        # beside it goes on below them meanwhile.
        sizes = {t: os.path.getsize(os.path.join(cls.root, "site", t)) for t in cls.graph[page_path(0)]}
        cls.slow = max(sizes, key=sizes.get)
        # All pages are slow for one user agent, so that a run can be ended
        # among its pages.
        extra = ("        keepalive_timeout 30;\n"
                 "        if ($http_user_agent = slow-crawl) {\n            set $limit_rate 1k;\n        }\n"
                 "        location = /site/%s {\n            limit_rate 600;\n        }\n" % cls.slow)
        cls.server = NginxServer(cls.root, extra_config=extra)
        cls.server.start()
        cls.base = cls.server.url("/site/")
        # The full links resolved, now that the port is known.
        for rel in cls.graph:
            path = os.path.join(cls.root, "site", rel)
            with open(path, "rb") as f:
                data = f.read()
            with open(path, "wb") as f:
                f.write(data.replace(b"{base}", cls.base.encode()))
        cls.trees = {}

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def crawl(self, name, *options, connections, starts=("index.html",)):
        out = os.path.join(self.tmp, name)
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        r = self.voln("-r", "-nH", "-o", "log", "--connections=%d" % connections, *options,
                      *[self.base + start for start in starts], cwd=out, timeout=300)
        log = self.read(os.path.join(out, "log")).decode("latin-1")
        os.remove(os.path.join(out, "log"))
        return r, files_under(out), log

    def serial(self, *options, starts=("index.html",)):
        """The tree of one connection, made once per set of options."""
        if (options, starts) not in self.trees:
            self.trees[options, starts] = self.crawl("serial", *options, connections=1, starts=starts)
        return self.trees[options, starts]

    def test_the_whole_site_is_the_tree_one_connection_saves(self):
        # (options of both, options of the parallel run only, start pages)
        cases = [
            ((), (), ("index.html",)),
            (("-k",), (), ("index.html",)),
            (("-k",), ("--keep-alive",), ("index.html",)),
            # A second start page, met already by the first crawl: fetched
            # again and rewritten in its place.
            (("-k",), (), ("index.html", page_path(500))),
        ]
        for options, parallel_only, starts in cases:
            with self.subTest(options=options + parallel_only, starts=starts):
                r1, tree1, log1 = self.serial("-l", "0", *options, starts=starts)
                r8, tree8, log8 = self.crawl("parallel", "-l", "0", *options, *parallel_only, connections=8,
                                             starts=starts)
                self.assertEqual(r8.returncode, r1.returncode, log8[-2000:])
                self.assertEqual(sorted(tree8), sorted(tree1))
                self.assertEqual(tree8, tree1)
                # Every page, image, the folder's index and robots.txt; nothing
                # robots.txt forbids.
                self.assertEqual(len(tree1), PAGES + IMAGES + 3, sorted(tree1)[:5])
                self.assertNotIn("site/private/x3.html", tree1)
                totals = [[line for line in log.split("\n") if line.startswith("Downloaded:")]
                          for log in (log1, log8)]
                self.assertEqual(totals[1], totals[0])
                self.assertEqual(len(totals[0]), 1, log1[-2000:])
                if options:
                    # Converted: no link into the site is left as it was.
                    for page in (1, 7, 500):
                        text_of_page = tree8["site/" + page_path(page)].decode()
                        self.assertNotIn(self.base, text_of_page)
                        self.assertNotIn('href="/site/', text_of_page)
                    self.assertIn('href="../s3/index.html"', tree8["site/" + page_path(7)].decode())

    def test_the_quota_stops_new_transfers(self):
        largest = max(len(data) for data in self.serial("-l", "0")[1].values())
        for connections in (1, 8):
            with self.subTest(connections=connections):
                r, tree, log = self.crawl("quota", "-l", "0", "-Q", "100k", connections=connections)
                self.assertEqual(r.returncode, 1, log[-2000:])
                self.assertIn("Download quota (102,400 bytes) EXCEEDED!", log)
                # Passed by the file that ended last; with eight at once, up
                # to seven more that were running then finish, and nothing
                # starts after.
                saved = sum(len(data) for data in tree.values())
                self.assertGreater(saved, 102400)
                self.assertLessEqual(saved, 102400 + connections * largest)

    def test_a_depth_limit_meets_each_page_at_its_shortest_depth(self):
        # The start page is at depth 1; pages up to the limit are walked, and
        # what they link to is fetched.
        depth = {"index.html": 1, page_path(0): 2}
        level = collections.deque([page_path(0)])
        while level:
            page = level.popleft()
            for target in self.graph[page]:
                if target not in depth:
                    depth[target] = depth[page] + 1
                    level.append(target)
        limit = 4
        pages = {"site/" + p for p, d in depth.items() if d <= limit + 1}
        if depth.get(page_path(7), limit + 1) <= limit:
            pages.add("site/s3/index.html")
        r1, tree1, _ = self.serial("-l", str(limit))
        r8, tree8, log8 = self.crawl("parallel", "-l", str(limit), connections=8)
        self.assertEqual(r8.returncode, 0, log8[-2000:])
        got = {name for name in tree8 if name.endswith(".html")}
        self.assertEqual(got, pages)
        self.assertTrue(set(tree1) <= set(tree8), sorted(set(tree1) - set(tree8)))
        self.assertLess(len(tree1), len(tree8))
        for name in tree1:
            self.assertEqual(tree8[name], tree1[name], name)

    def test_a_run_ended_mid_crawl_is_completed_by_the_next(self):
        r1, whole, _ = self.serial("-l", "0")
        argv = [VOLN, "-r", "-l", "0", "-nH", "-nv", "--connections=8", self.base + "index.html"]
        out = os.path.join(self.tmp, "ended")
        os.mkdir(out)
        proc = subprocess.Popen(argv + ["-U", "slow-crawl"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, cwd=out, env=self.env())
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.assertTrue(wait_for(lambda: len(files_under(out)) >= 24, limit=60))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(30), 3)
        self.assertLess(len(files_under(out)), len(whole))
        r = self.voln(*argv[1:], "-N", cwd=out, timeout=300)
        self.assertEqual(r.returncode, r1.returncode, text(r)[-2000:])
        self.assertEqual(files_under(out), whole)

@unittest.skipUnless(os.path.exists(NGINX), "nginx is missing")
class TwoServers(VolnTestCase):

    def test_robots_rules_are_kept_per_server(self):
        # Pages on two servers linking each other's, and the paths each
        # server's robots.txt forbids on both.
        roots = [os.path.join(self.tmp, "root%d" % n) for n in range(2)]
        servers = [NginxServer(root) for root in roots]
        for server in servers:
            server.start()
            self.addCleanup(server.stop)
        forbidden = ("/private/", "/secret/")
        rnd = random.Random(3)
        # Local names leave the port out: each server's names are its own.
        page = lambda n, i: servers[n].url("/s%d-p%d.html" % (n, i))
        for n, root in enumerate(roots):
            self.write(os.path.join(root, "robots.txt"), b"User-agent: *\nDisallow: %s\n" % forbidden[n].encode())
            for i in range(30):
                links = [page(rnd.randrange(2), rnd.randrange(30)) for _ in range(5)]
                links += [servers[m].url("%ss%d-q%d.html" % (forbidden[i % 2], m, i)) for m in range(2)]
                self.write(os.path.join(root, "s%d-p%d.html" % (n, i)),
                           "".join('<a href="%s">x</a>\n' % link for link in links).encode())
                for path in forbidden:
                    self.write(os.path.join(root, path.strip("/"), "s%d-q%d.html" % (n, i)), b"<p>%d</p>\n" % i)
        trees = []
        for connections in (1, 8):
            out = os.path.join(self.tmp, "out%d" % connections)
            os.mkdir(out)
            before = [len(server.access_log()) for server in servers]
            r = self.voln("-r", "-l", "0", "--connections=%d" % connections, page(0, 0), cwd=out)
            self.assertEqual(r.returncode, 0, text(r)[-2000:])
            tree = files_under(out)
            # Both servers' rules are saved under one name, the last one
            # fetched.
            self.assertIn("127.0.0.1/robots.txt", tree)
            del tree["127.0.0.1/robots.txt"]
            trees.append(tree)
            robots = [[e for e in server.access_log()[b:] if e.request.startswith("GET /robots.txt ")]
                      for server, b in zip(servers, before)]
            if connections > 1:
                self.assertEqual([len(r) for r in robots], [1, 1])
        self.assertEqual(trees[1], trees[0])
        names = sorted(trees[0])
        for n in range(2):
            # What a server forbids is not fetched from it, what the other
            # one forbids is.
            self.assertEqual([name for name in names if "/s%d-q" % n in name],
                             sorted("127.0.0.1%ss%d-q%d.html" % (forbidden[1 - n], n, i) for i in range(30)
                                    if forbidden[i % 2] == forbidden[1 - n]))

if __name__ == "__main__":
    unittest.main()
