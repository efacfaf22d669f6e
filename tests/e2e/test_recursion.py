"""Recursive retrieval against real servers: generated sites, robots, hosts, conversion."""

import itertools
import os
import re
import shutil
import tempfile
import unittest
import urllib.parse

from harness import VolnTestCase
from servers.nginx import NGINX, NginxServer
from servers.scripted_http import Reply, ScriptedHttpServer

HOST2 = "127.0.0.2"
LINK = re.compile(rb'(?:href|src|content)="(?:\d+; URL=)?([^"]*)"')


class TwoHostNginx(NginxServer):
    """nginx serving `root` on 127.0.0.1 and `root2` on 127.0.0.2, same port."""

    def __init__(self, root, root2, **kw):
        super().__init__(root, **kw)
        self.root2 = os.path.abspath(root2)

    def _prepare(self):
        argv = super()._prepare()
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf) as f:
            text = f.read()
        block = '    server {\n        listen %s:%d;\n        root "%s";\n    }\n' % (
            HOST2, self.port, self.root2)
        end = text.rstrip().rfind("}")
        with open(conf, "w") as f:
            f.write(text[:end] + block + text[end:])
        return argv


def write(root, path, data):
    full = os.path.join(root, path.lstrip("/"))
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def page_path(i):
    return "/d%d/s%d/p%d.html" % (i % 10, (i // 10) % 10, i)


def make_site(root, port, pages):
    """A site of `pages` pages; returns the set of paths a full walk reaches.

    Pages link to the next page from the root, to another page by absolute
    URL, to a sibling by a relative link and to an image; some carry a base
    tag, a meta refresh, a link to a missing page or a page on the second host.
    """
    server = "http://127.0.0.1:%d" % port
    reachable = {"/index.html"}
    write(root, "/index.html", '<html><a href="%s">first</a></html>\n' % page_path(0))
    for n in range(50):
        write(root, "/img/i%d.gif" % n, b"GIF89a" + bytes([n]))
    for i in range(pages):
        path = page_path(i)
        links = []
        if i + 1 < pages:
            links.append('<a href="%s">next</a>' % page_path(i + 1))
        links.append('<a href="%s%s#top">jump</a>' % (server, page_path((i * 7) % pages)))
        sibling = i + 100
        if sibling < pages:
            links.append('<a href="%s">sibling</a>' % os.path.basename(page_path(sibling)))
        links.append('<img src="/img/i%d.gif">' % (i % 50))
        head = ""
        if i % 97 == 0:
            head += '<base href="%s%s/">' % (server, os.path.dirname(path))
        if i % 89 == 0 and i + 2 < pages:
            head += '<meta http-equiv="refresh" content="5; URL=%s">' % page_path(i + 2)
        if i % 100 == 0:
            links.append('<a href="/missing/m%d.html">gone</a>' % i)
            links.append('<a href="http://%s:%d/elsewhere.html">away</a>' % (HOST2, port))
        write(root, path, "<html><head>%s</head><body>\n%s\n</body></html>\n" % (head, "\n".join(links)))
        reachable.add(path)
    reachable |= {"/img/i%d.gif" % n for n in range(min(50, pages))}
    return reachable


@unittest.skipUnless(os.path.exists(NGINX), "nginx is not installed")
class NginxSites(VolnTestCase):
    def start_server(self, root2_files=()):
        self.root = tempfile.mkdtemp(prefix="voln-site-")
        self.root2 = tempfile.mkdtemp(prefix="voln-site2-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.addCleanup(shutil.rmtree, self.root2, ignore_errors=True)
        for path, data in root2_files:
            write(self.root2, path, data)
        self.server = TwoHostNginx(self.root, self.root2,
                                   extra_config="        location = /old.html { return 301 /new.html; }\n")
        self.port = self.server.start()
        self.addCleanup(self.server.stop)
        return "http://127.0.0.1:%d" % self.port

    def local(self, path, host="127.0.0.1"):
        return os.path.join(self.work, host, path.lstrip("/"))

    def requested(self):
        return [e.request.split(" ")[1] for e in self.server.access_log()]

    def test_mirror_converts_every_saved_link(self):
        base = self.start_server()
        reachable = make_site(self.root, self.port, 1000)
        r = self.voln("-r", "-l", "0", "-k", "-nv", base + "/index.html", timeout=500)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        for path in reachable:
            self.assertTrue(os.path.isfile(self.local(path)), path)
        self.assertFalse(os.path.exists(self.local("/elsewhere.html", HOST2)))

        unconverted = set()
        for dirpath, _, files in os.walk(os.path.join(self.work, "127.0.0.1")):
            for name in files:
                if not name.endswith(".html"):
                    continue
                page = os.path.join(dirpath, name)
                with open(page, "rb") as f:
                    text = f.read()
                if b"<base " in text:
                    continue  # links of a page with a base resolve against it
                for link in LINK.findall(text):
                    target = link.decode().split("#")[0]
                    if "://" in target or target.startswith("/"):
                        unconverted.add(target)
                        continue
                    resolved = os.path.normpath(os.path.join(dirpath, urllib.parse.unquote(target)))
                    self.assertTrue(os.path.isfile(resolved), "%s: %s" % (page, link))
        # Only links to what was not downloaded keep their server form.
        self.assertEqual({u for u in unconverted if "missing" not in u and HOST2 not in u}, set())
        self.assertIn("/missing/m100.html", unconverted)
        self.assertIn("http://%s:%d/elsewhere.html" % (HOST2, self.port), unconverted)
        # Every page and image was asked for once.
        paths = self.requested()
        self.assertEqual(len(paths), len(set(paths)))

    def test_one_connection_traces_each_link_when_it_comes_to_it(self):
        base = self.start_server()
        write(self.root, "index.html", b'<a href="a.html">a</a> <a href="b.html">b</a> <a href="a.html">a</a>')
        write(self.root, "a.html", b'<a href="b.html">b</a>')
        write(self.root, "b.html", b"b")
        r = self.voln("-r", "-nH", "-d", base + "/index.html")
        log = r.stdout.decode("latin-1")
        self.assertEqual(r.returncode, 0, log[-2000:])
        lines = log.splitlines()
        decided = [n for n, line in enumerate(lines) if line.startswith("I've decided to load it -> ")]
        self.assertEqual(len(decided), 2, log)
        # The fetch goes on with its own trace on the same line.
        for n in decided:
            self.assertTrue(lines[n].startswith("I've decided to load it -> parseurl (\""), lines[n])
        # The index's first link is parsed and decided before its others.
        scanned = max(n for n in range(decided[0]) if lines[n].startswith("HTML parser ends here"))
        checked = next(n for n in range(scanned, decided[0]) if lines[n].startswith("Checking for"))
        parsed = [line for line in lines[scanned:checked] if line.startswith("parseurl (")]
        self.assertEqual(len(parsed), 1, "\n".join(lines[scanned:checked]))
        # The repeated link is met after the pages the first one led to.
        repeated = [n for n, line in enumerate(lines) if line.endswith("a.html already in list, so we don't load.")]
        self.assertTrue(repeated and repeated[-1] > decided[1], log)

    def test_hosts_robots_and_redirects(self):
        other = "http://%s:PORT/other.html" % HOST2
        cases = [
            # (options, paths that must be fetched, paths that must not)
            ([], ["/a/in.html", "/new.html"], ["/private/x.html", "other.html"]),
            (["-H"], ["other.html"], []),
            (["-H", "-D", "127.0.0.1"], [], ["other.html"]),
            (["-H", "--exclude-domains", HOST2], [], ["other.html"]),
            (["-e", "robots=off"], ["/private/x.html"], []),
            (["-np"], ["/a/in.html"], ["/up.html"]),
            (["-X", "/a"], [], ["/a/in.html"]),
            (["-R", "gif"], ["/a/in.html"], ["/pic.gif"]),
        ]
        base = self.start_server(root2_files=[("/other.html", "<p>other</p>")])
        other = other.replace("PORT", str(self.port))
        write(self.root, "/robots.txt", "User-agent: *\nDisallow: /private/\n")
        write(self.root, "/a/start.html",
              '<a href="in.html">in</a> <a href="/private/x.html">p</a> <a href="/old.html">old</a>'
              '<a href="%s">o</a> <a href="../up.html">up</a> <img src="/pic.gif">' % other)
        for path in ("/a/in.html", "/private/x.html", "/new.html", "/up.html"):
            write(self.root, path, "<p>%s</p>" % path)
        write(self.root, "/pic.gif", b"GIF89a")
        for opts, fetched, skipped in cases:
            with self.subTest(opts=opts):
                before = len(self.server.access_log())
                work = tempfile.mkdtemp(dir=self.work)
                r = self.voln("-r", "-nv", *opts, base + "/a/start.html", cwd=work)
                self.assertEqual(r.returncode, 0, r.stdout)
                asked = [e.request.split(" ")[1] for e in self.server.access_log()[before:]]
                for path in fetched:
                    self.assertTrue(any(a.endswith(path) for a in asked), (path, asked))
                for path in skipped:
                    self.assertFalse(any(a.endswith(path) for a in asked), (path, asked))
                if "robots=off" not in opts:
                    self.assertEqual(asked[1], "/robots.txt")

    def test_credentials_stay_with_their_host(self):
        base = self.start_server(root2_files=[("/other.html", "<p>other</p>")])
        write(self.root, "/start.html", '<a href="http://%s:%d/other.html">o</a> <a href="same.html">s</a>'
              % (HOST2, self.port))
        write(self.root, "/same.html", "<p>same</p>")
        cases = [
            # Credentials in the URL, and from the settings: neither leaves the crawl's host.
            (base.replace("http://", "http://user:secret@") + "/start.html", []),
            (base + "/start.html", ["--http-user=user", "--http-passwd=secret"]),
        ]
        for url, opts in cases:
            with self.subTest(opts=opts):
                before = len(self.server.access_log())
                work = tempfile.mkdtemp(dir=self.work)
                r = self.voln("-r", "-H", "-nv", *opts, url, cwd=work)
                self.assertEqual(r.returncode, 0, r.stdout)
                sent = {e.request.split(" ")[1]: e.authorization for e in self.server.access_log()[before:]}
                self.assertIsNotNone(sent["/same.html"])
                self.assertIsNone(sent["/other.html"])
                self.assertNotIn(b"secret", r.stdout)

    def test_input_file_read_as_html(self):
        base = self.start_server()
        write(self.root, "/x.html", "<p>x</p>")
        write(self.root, "/d/y.html", "<p>y</p>")
        self.write("list.html", ('<a href="x.html">x</a> <a href="%s/d/y.html">y</a>' % base).encode())
        r = self.voln("-nv", "-i", "list.html", "-F", "-B", base + "/")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.read("x.html"), b"<p>x</p>")
        self.assertEqual(self.read("y.html"), b"<p>y</p>")


class ChainSite(VolnTestCase):
    def test_chain_of_100000_pages(self):
        pages = 100000

        def page(request):
            m = re.match(r"^/p(\d+)\.html$", request.path)
            if not m:
                return None
            n = int(m.group(1))
            body = '<a href="p%d.html">next</a>' % (n + 1) if n < pages else "end"
            return Reply(body=body)

        with ScriptedHttpServer() as server:
            server.route("*", page)
            r = self.voln("-r", "-l", "0", "-nv", "-nd", "-e", "robots=off", server.url("/p1.html"),
                          timeout=580)
            self.assertEqual(r.returncode, 0, r.stdout[-2000:])
            self.assertEqual(server.errors, [])
        self.assertEqual(self.read("p%d.html" % pages), b"end")
        self.assertEqual(len(os.listdir(self.work)), pages)



class RobotsPerServer(VolnTestCase):
    def test_each_port_of_a_host_has_its_own_robots_file(self):
        # Two servers on one address: the rules of the first must not stand
        # for the second, whose own file is asked for.
        with ScriptedHttpServer() as first, ScriptedHttpServer() as second:
            first.route("/robots.txt", Reply(body="User-agent: *\nDisallow: /open.html\n",
                                             headers=[("Content-Type", "text/plain")]))
            first.route("/index.html", Reply(body='<a href="a.html">a</a> <a href="%s">o</a> <a href="%s">s</a>'
                                             % (second.url("/open.html"), second.url("/secret.html"))))
            first.route("*", Reply(body="<p>leaf</p>"))
            second.route("/robots.txt", Reply(body="User-agent: *\nDisallow: /secret.html\n",
                                              headers=[("Content-Type", "text/plain")]))
            second.route("*", Reply(body="<p>leaf</p>"))
            r = self.voln("-r", "-l", "1", "-nv", first.url("/index.html"))
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertEqual([q.path for q in first.requests], ["/index.html", "/robots.txt", "/a.html"])
            self.assertEqual([q.path for q in second.requests], ["/robots.txt", "/open.html"])
            self.assertEqual(first.errors + second.errors, [])

    def test_a_crawl_going_back_and_forth_asks_each_server_once(self):
        # The links alternate between the two servers; the rules of each
        # are kept for the whole crawl, at one connection as at several.
        for connections in ("1", "4"):
            with self.subTest(connections=connections), ScriptedHttpServer() as first, \
                    ScriptedHttpServer() as second:
                links = [first.url("/a.html"), second.url("/b.html"), first.url("/c.html"), second.url("/d.html")]
                first.route("/index.html", Reply(body="".join('<a href="%s">x</a>' % u for u in links)))
                for server in (first, second):
                    server.route("/robots.txt", Reply(body="User-agent: *\nDisallow: /d.html\n",
                                                      headers=[("Content-Type", "text/plain")]))
                    server.route("*", Reply(body="<p>leaf</p>"))
                r = self.voln("-r", "-l", "1", "-nv", "-P", self.work + "/" + connections,
                              "--connections=" + connections, first.url("/index.html"))
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertEqual(sorted(q.path for q in first.requests),
                                 ["/a.html", "/c.html", "/index.html", "/robots.txt"])
                self.assertEqual(sorted(q.path for q in second.requests), ["/b.html", "/robots.txt"])
                self.assertEqual(first.errors + second.errors, [])


class ConversionLeftovers(VolnTestCase):
    """What -k does with pages that never reached the disk or left it."""

    def test_unsaved_and_removed_pages_keep_their_links_quietly(self):
        long_name = "n" * 300 + ".html"
        start = ('<a href="/%s">long</a> <a href="/rm.html">rm</a> <a href="/ok.html">ok</a>'
                 % long_name).encode()
        cases = [
            # (options, converted start page, files left beside it)
            (["-R", "rm.html"],
             '<a href="/%s">long</a> <a href="/rm.html">rm</a> <a href="ok.html">ok</a>' % long_name,
             ["ok.html"]),
            (["--delete-after"],
             '<a href="/%s">long</a> <a href="/rm.html">rm</a> <a href="/ok.html">ok</a>' % long_name,
             []),
        ]
        with ScriptedHttpServer() as server:
            server.route("/index.html", Reply(body=start))
            server.route("*", Reply(body=b'<a href="/index.html">back</a>'))
            # One connection walks the pages in turn; more crawl side by side.
            for (opts, converted, left), connections in itertools.product(cases, ["1", "4"]):
                with self.subTest(opts=opts, connections=connections):
                    work = tempfile.mkdtemp(dir=self.work)
                    r = self.voln("-r", "-l", "2", "-k", "-nv", "-e", "robots=off", *opts,
                                  "--connections=" + connections, server.url("/index.html"), cwd=work)
                    log = r.stdout.decode("latin-1")
                    # The client says that it could not write the page;
                    # nothing after that tries to read, remove or convert it.
                    self.assertEqual(log.count("Cannot write to"), 1, log)
                    self.assertRegex(log, r"\nFINISHED --[0-9:]+--\nDownloaded: [0-9,]+ bytes in 3 files\n$")
                    self.assertNotIn("unlink:", log)
                    self.assertEqual(self.read(os.path.join(work, "127.0.0.1", "index.html")), converted.encode())
                    self.assertEqual(sorted(os.listdir(os.path.join(work, "127.0.0.1"))), sorted(["index.html"] + left))
            self.assertEqual(server.errors, [])


class ConvertedRedirections(VolnTestCase):
    def test_a_link_to_a_redirection_names_the_copy_of_its_target(self):
        # /a redirects to /b.html, saved as b.html: every link to /a, and every
        # link to /b.html itself, names that copy, also on the pages that did
        # not fetch it themselves.
        with ScriptedHttpServer() as server:
            server.route("/index.html", Reply(body=b'<a href="/a">a</a> <a href="/p2.html">p2</a>'))
            server.route("/p2.html", Reply(body=b'<a href="/a">a</a> <a href="/b.html">b</a>'))
            server.route("/a", Reply(302, "Found", [("Location", server.url("/b.html"))]))
            server.route("/b.html", Reply(body=b'<a href="/p2.html">p2</a> <a href="/a">self</a>'))
            cases = [
                ([], {
                    "index.html": b'<a href="b.html">a</a> <a href="p2.html">p2</a>',
                    "p2.html": b'<a href="b.html">a</a> <a href="b.html">b</a>',
                    "b.html": b'<a href="p2.html">p2</a> <a href="b.html">self</a>',
                }),
                # Removed after its scan, the copy is no target under either URL.
                (["-R", "b.html"], {
                    "index.html": b'<a href="/a">a</a> <a href="p2.html">p2</a>',
                    "p2.html": b'<a href="/a">a</a> <a href="/b.html">b</a>',
                }),
            ]
            for (opts, expected), connections in itertools.product(cases, ["1", "4"]):
                with self.subTest(opts=opts, connections=connections):
                    work = tempfile.mkdtemp(dir=self.work)
                    r = self.voln("-r", "-k", "-nv", "-e", "robots=off", "--connections=" + connections, *opts,
                                  server.url("/index.html"), cwd=work)
                    self.assertEqual(r.returncode, 0, r.stdout)
                    site = os.path.join(work, "127.0.0.1")
                    self.assertEqual(sorted(os.listdir(site)), sorted(expected))
                    for name, text in expected.items():
                        self.assertEqual(self.read(os.path.join(site, name)), text, name)
            self.assertEqual(server.errors, [])


if __name__ == "__main__":
    unittest.main()
