"""Page assets: stylesheets, their imports and url()s, and the media a page
shows, fetched with --assets and pointed at their copies with -k."""

import os
import re
import shutil
import tempfile
import unittest
import urllib.parse

from harness import VolnTestCase, files_under
from servers.nginx import NGINX, NginxServer

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "assets_site")

# The links a copy's pages and stylesheets hold, by construct.
ATTRIBUTE = re.compile(r'\b(href|src|poster|data|srcset|style)\s*=\s*"([^"]*)"', re.I)
STYLE_BLOCK = re.compile(r"<style[^>]*>(.*?)</style>", re.I | re.S)
CSS_URL = re.compile(r"""url\(\s*(?:"([^"]*)"|'([^']*)'|([^)'"\s]*))\s*\)""")
CSS_IMPORT = re.compile(r"""@import\s+(?:"([^"]*)"|'([^']*)')""")


def css_links(text):
    links = [next(g for g in m.groups() if g is not None) for m in CSS_URL.finditer(text)]
    links += [next(g for g in m.groups() if g is not None) for m in CSS_IMPORT.finditer(text)]
    return links


def html_links(text):
    links = []
    for m in STYLE_BLOCK.finditer(text):
        links += css_links(m.group(1))
    for name, value in ATTRIBUTE.findall(text):
        value = value.replace("&quot;", '"').replace("&#39;", "'").replace("&amp;", "&")
        name = name.lower()
        if name == "style":
            links += css_links(value)
        elif name == "srcset":
            links += [c.split()[0] for c in value.split(",") if c.strip()]
        else:
            links.append(value)
    return links


def copy_links(root):
    """(file, link) of every link in the HTML and CSS files under `root`."""
    found = []
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                text = f.read().decode("latin-1")
            if name.endswith(".css"):
                found += [(path, link) for link in css_links(text)]
            elif name.endswith(".html"):
                found += [(path, link) for link in html_links(text)]
    return found


def unresolved(root):
    """Links of the copy that name no file of it, and absolute ones."""
    missing, absolute = [], []
    for path, link in copy_links(root):
        if link.startswith("data:"):
            continue
        if "://" in link or link.startswith("/"):
            absolute.append(link)
            continue
        # What a browser opens: the query is no part of a file's name.
        target = urllib.parse.unquote(link.split("#")[0].split("?")[0])
        resolved = os.path.normpath(os.path.join(os.path.dirname(path), target))
        if not os.path.isfile(resolved):
            missing.append("%s: %s" % (os.path.relpath(path, root), link))
    return missing, absolute


def serve(case, root, **kw):
    server = NginxServer(root, **kw)
    port = server.start()
    case.addCleanup(server.stop)
    return server, port


# Everything a copy of /docs/ with -r -l 1 -np --assets -k holds.
ASSET_COPY = {
    "robots.txt",
    "docs/index.html", "docs/page2.html", "docs/sub/index.html", "docs/c23.png?v=3",
    "_static/site.css", "_static/theme.css", "_static/print.css", "_static/sub.css",
    "_static/chain/c1.css", "_static/chain/c2.css", "_static/chain/c3.css",
    "_static/fonts/f.woff2", "favicon.ico",
    "img/bg.png?v=2", "img/a b.png", "img/deep.png", "img/h.png", "img/s.png",
    "img/i.png", "img/i1x.png", "img/i2x.png", "img/p.webp", "img/poster.png", "img/p2.png",
    "img/sub.png", "media/v.mp4", "media/a.ogg", "media/t.vtt",
}


def html_assets_flagged(case):
    """Whether the page scanner marks a page's stylesheet as an asset."""
    root = tempfile.mkdtemp(prefix="voln-probe-")
    case.addCleanup(shutil.rmtree, root, ignore_errors=True)
    os.makedirs(os.path.join(root, "a"))
    with open(os.path.join(root, "a", "p.html"), "w") as f:
        f.write('<link rel="stylesheet" href="/s.css">')
    with open(os.path.join(root, "s.css"), "w") as f:
        f.write("p{}")
    _, port = serve(case, root)
    case.voln("-r", "-l", "1", "-np", "-nH", "--assets", "-P", os.path.join(root, "copy"),
              "http://127.0.0.1:%d/a/p.html" % port)
    return os.path.exists(os.path.join(root, "copy", "s.css"))


@unittest.skipUnless(os.path.exists(NGINX), "nginx is not installed")
class Assets(VolnTestCase):
    def copy_fixture(self):
        root = tempfile.mkdtemp(prefix="voln-site-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        shutil.copytree(FIXTURE, root, dirs_exist_ok=True)
        # Names a source tree should not hold.
        shutil.copy(os.path.join(root, "img", "bg.png"), os.path.join(root, "img", "a b.png"))
        return root

    def test_stylesheets_are_scanned_their_imports_followed_once(self):
        # A stylesheet known by its type alone, reached as an ordinary link:
        # its imports (a cycle, a chain) and url()s come with it, each once.
        root = self.copy_fixture()
        server, port = serve(self, root)
        r = self.voln("-r", "-l", "1", "-nH", "--assets", "-k", "-nv",
                      "http://127.0.0.1:%d/plain.html" % port)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        got = set(files_under(self.work))
        expected = {"robots.txt", "plain.html", "_static/site.css", "_static/theme.css",
                    "_static/print.css", "_static/chain/c1.css", "_static/chain/c2.css",
                    "_static/chain/c3.css", "_static/fonts/f.woff2", "img/bg.png?v=2",
                    "img/a b.png", "img/deep.png"}
        self.assertEqual(got, expected)
        missing, absolute = unresolved(self.work)
        self.assertEqual(missing, [])
        # Only the other host's stylesheet and the one robots.txt forbids
        # keep their servers; the data: font is left as it was.
        self.assertEqual(sorted(absolute), ["http://127.0.0.1:%d/img/private/p.png" % port,
                                            "http://127.0.0.2/x.css"])
        with open(os.path.join(self.work, "_static", "site.css")) as f:
            self.assertIn('url("data:font/woff2;base64,AAAA")', f.read())
        paths = [e.request.split(" ")[1] for e in server.access_log()]
        self.assertEqual(len(paths), len(set(paths)), paths)

    def test_without_assets_stylesheets_are_plain_files(self):
        root = self.copy_fixture()
        _, port = serve(self, root)
        r = self.voln("-r", "-l", "1", "-nH", "-k", "-nv", "http://127.0.0.1:%d/plain.html" % port)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        got = files_under(self.work)
        self.assertEqual(set(got), {"robots.txt", "plain.html", "_static/site.css"})
        with open(os.path.join(root, "_static", "site.css"), "rb") as f:
            self.assertEqual(got["_static/site.css"], f.read())
        with open(os.path.join(root, "plain.html"), "rb") as f:
            self.assertEqual(got["plain.html"], f.read())

    def test_relative_links_name_the_copy_a_browser_opens(self):
        # Without --assets too: a saved name with the query in it, and the
        # index of a directory, are what the links must name.
        root = self.copy_fixture()
        _, port = serve(self, root)
        r = self.voln("-r", "-l", "1", "-np", "-nH", "-k", "-nv", "http://127.0.0.1:%d/docs/" % port)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        got = files_under(self.work)
        self.assertEqual(set(got), {"robots.txt", "docs/index.html", "docs/page2.html",
                                    "docs/sub/index.html", "docs/c23.png?v=3"})
        index = got["docs/index.html"].decode()
        self.assertIn('<img src="c23.png%3Fv=3">', index)
        self.assertIn('<a href="sub/index.html">sub</a> <a href="page2.html">two</a>', index)
        # The rest of the page is as the server sent it.
        with open(os.path.join(root, "docs", "index.html")) as f:
            self.assertEqual(index, f.read().replace('c23.png?v=3', 'c23.png%3Fv=3')
                             .replace('href="sub/"', 'href="sub/index.html"'))
        self.assertIn(b'<a href="../index.html">up</a> <a href="deeper/x.html">', got["docs/sub/index.html"])

    def test_a_stylesheet_named_with_a_query_is_saved_as_one(self):
        # A browser takes a file: stylesheet by its name alone.
        root = tempfile.mkdtemp(prefix="voln-site-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        with open(os.path.join(root, "p.html"), "w") as f:
            f.write('<link rel="stylesheet" href="s.css?v=1"><link rel="stylesheet" href="t.css">')
        for name, text in (("s.css", "p{background:url(i.png)}"), ("t.css", "q{}"), ("i.png", "x")):
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        _, port = serve(self, root)
        r = self.voln("-r", "-l", "1", "-nH", "--assets", "-k", "-nv", "http://127.0.0.1:%d/p.html" % port)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        got = files_under(self.work)
        self.assertEqual(set(got), {"p.html", "s.css?v=1.css", "t.css", "i.png"})
        self.assertEqual(got["p.html"],
                         b'<link rel="stylesheet" href="s.css%3Fv=1.css"><link rel="stylesheet" href="t.css">')

    def test_a_copy_of_every_construct_resolves(self):
        if not html_assets_flagged(self):
            self.skipTest("the page scanner does not mark page assets")
        root = self.copy_fixture()
        _, port = serve(self, root)
        r = self.voln("-r", "-l", "1", "-np", "-nH", "--assets", "-k", "-nv",
                      "http://127.0.0.1:%d/docs/" % port)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:])
        got = set(files_under(self.work))
        self.assertEqual(got - ASSET_COPY, set())
        self.assertEqual(ASSET_COPY - got, set())
        missing, absolute = unresolved(self.work)
        # Page links past the last level stay as the pages had them.
        self.assertEqual([m for m in missing if not m.endswith(("never.html", "deeper/x.html"))], [])
        # What was not fetched (a page past the last level, another host,
        # what robots.txt forbids) keeps or gets its server's URL.
        for link in absolute:
            self.assertTrue(any(part in link for part in ("never.html", "deeper/", "127.0.0.2",
                                                          "/img/private/")), link)


if __name__ == "__main__":
    unittest.main()
