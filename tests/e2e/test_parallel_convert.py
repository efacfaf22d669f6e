"""The final link conversion on several workers: a site of a few hundred
pages with many links of every form, copied with -r -k at 8 and 32
connections over several runs, each leaving the tree one connection leaves
(names, bytes, modes and times) and the same conversion lines, each page's
together. The order of the pages is the order they were saved in, which a
crawl on several connections changes: the unit tests hold it, on one
recursion's records converted by one worker and by many."""

import os
import random
import shutil
import tempfile
import unittest

from harness import VolnTestCase
from servers.nginx import NGINX, NginxServer

RUNS = 3
CONNECTIONS = (8, 32)
RUN = 180  # bound on every run of the program
DIRS = ("a/", "a/b/", "a/b/c/", "d/", "d/e/")
PER_DIR = 60


def make_linked_site(root, top, base, seed=34):
    """Writes under root/top pages in directories several levels deep, each
    with about twenty links to pages anywhere in the site (relative, from
    the server root and absolute, some with a fragment), a few to pages that
    are not there, an image and a stylesheet that is not there either (its
link becomes absolute). `base` is the site's URL
    (ending in a slash). The start page links only the first page, so most
    of a page's targets are saved after it, from elsewhere. Returns the
    number of files a copy saves."""
    rnd = random.Random(seed)
    pages = ["%sp%03d.html" % (d, n * PER_DIR + i) for n, d in enumerate(DIRS) for i in range(PER_DIR)]
    path = "/" + top

    def relative(here, there):
        return os.path.relpath(there, os.path.dirname(here) or ".")

    files = {}
    for i, here in enumerate(pages):
        targets = [pages[(i + 1) % len(pages)]] + [rnd.choice(pages) for _ in range(19)]
        links = []
        for n, there in enumerate(targets):
            form = rnd.randrange(3)
            href = (relative(here, there) if form == 0 else path + there if form == 1 else base + there)
            if n % 7 == 3:
                href += "#s%d" % n
            links.append('<a href="%s">%d</a>' % (href, n))
        links.append('<a href="%smissing/%d.html">gone</a>' % (path, i))
        links.append('<img src="%simg/i%d.png">' % (base, i % 5))
        text = ('<html><head><link rel="stylesheet" href="%sstyle.css"></head><body><p>%d %s</p>\n%s\n'
                "</body></html>\n" % (path, i, "filler " * rnd.randint(5, 200), "\n".join(links)))
        files[here] = text
    for k in range(5):
        files["img/i%d.png" % k] = "png %d" % k
    files["index.html"] = '<html><body><a href="%s">start</a></body></html>\n' % pages[0]
    for rel, text in files.items():
        full = os.path.join(root, top, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    return len(files)


def saved(top):
    """{relative path: (bytes, mode, mtime)} of every file under `top`."""
    found = {}
    for directory, _, names in os.walk(top):
        for name in names:
            full = os.path.join(directory, name)
            st = os.lstat(full)
            with open(full, "rb") as f:
                found[os.path.relpath(full, top)] = (f.read(), st.st_mode, st.st_mtime_ns)
    return found


def conversion_lines(log):
    """The lines the run wrote after its summary: the final pass's."""
    text = log.decode("latin-1")
    at = text.find("\nDownloaded: ")
    return text[text.index("\n", at + 1) + 1:].split("\n") if at != -1 else None


@unittest.skipUnless(os.path.exists(NGINX), "nginx is missing")
class ConversionOnWorkers(VolnTestCase):

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="voln-convert-site-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        cls.server = NginxServer(cls.root, keep_alive=True)
        cls.server.start()
        cls.addClassCleanup(cls.server.stop)
        cls.files = make_linked_site(cls.root, "site/", cls.server.url("/site/"))

    def copy(self, connections, *args):
        out = os.path.join(self.tmp, "out")
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        r = self.voln("-r", "-l", "0", "-nH", "-k", "--keep-alive", "--connections=%d" % connections, *args,
                      self.server.url("/site/index.html"), cwd=out, timeout=RUN)
        self.assertEqual(r.returncode, 0, (r.stdout + r.stderr)[-2000:])
        lines = conversion_lines(r.stdout + r.stderr)
        self.assertIsNotNone(lines)
        return saved(out), lines

    def test_many_workers_convert_as_one_does(self):
        tree1, lines1 = self.copy(1)
        self.assertEqual(len(tree1), self.files)
        order = [line[len("Converting "):-len("... done.")] for line in lines1 if line.startswith("Converting ")]
        self.assertEqual(len(order), len(DIRS) * PER_DIR + 1, lines1[:5])
        # The pass changed the pages: links point at the copies.
        self.assertIn(b'href="p001.html"', tree1["site/a/p000.html"][0])
        for connections in CONNECTIONS:
            for run in range(RUNS):
                with self.subTest(connections=connections, run=run):
                    tree, lines = self.copy(connections)
                    self.assertEqual(sorted(tree), sorted(tree1))
                    self.assertEqual([p for p in tree if tree[p] != tree1[p]], [])
                    self.assertEqual(sorted(lines), sorted(lines1))

    def test_each_pages_debug_lines_stay_together_in_page_order(self):
        # Which of a page's links the walk fetched itself depends on the
        # crawl's order, and so do some debug lines of the pass: what holds
        # is their place, each page's lines together.
        tree1, lines1 = self.copy(1)
        order = [line[len("Converting "):-len("... done.")] for line in lines1 if line.startswith("Converting ")]
        for connections in CONNECTIONS:
            with self.subTest(connections=connections):
                tree, lines = self.copy(connections, "-d")
                self.assertEqual([p for p in tree1 if tree.get(p) != tree1[p]], [])
                pages, page, rewrites = [], None, 0
                for line in lines:
                    if line.startswith("Rescanning "):
                        page = line[len("Rescanning "):]
                        pages.append(page)
                    elif line.startswith("ABS2REL: "):
                        self.assertTrue(line.endswith(" in %s." % page), (page, line))
                        rewrites += 1
                    elif line.startswith("Converting "):
                        # Debug lines go on after it on the same line.
                        self.assertTrue(line.startswith("Converting %s... " % page), (page, line))
                self.assertEqual(sorted(pages), sorted(order))
                self.assertGreater(rewrites, len(order))

if __name__ == "__main__":
    unittest.main()
