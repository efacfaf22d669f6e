"""Many transfers making the same new directories at once: a deep and wide
site crawled, a list of URLs in many new directories and an FTP tree, each
with 8 and 32 connections over several runs, every run saving exactly the
tree one connection saves and exiting 0."""

import os
import random
import shutil
import tempfile
import unittest

from harness import VolnTestCase, files_under
from servers.nginx import NGINX, NginxServer
from servers.vsftpd import VsftpdServer

RUNS = 3                 # runs of each connection count
CONNECTIONS = (8, 32)
RUN = 180                # bound on every run of the program


def deep_layout(fanout, per_level):
    """[(directory, pages in it)] of a tree `len(per_level)` levels deep,
    `fanout` directories a level, `per_level[k]` pages in each directory of
    level k + 1: many in the upper ones, a few in the deepest."""
    layout = []
    level = [""]
    for pages in per_level:
        level = [parent + "d%02d/" % k for parent in level for k in range(fanout)]
        layout += [(d, pages) for d in level]
    return layout


def make_deep_site(root, top, fanout=5, per_level=(40, 12, 4), seed=28):
    """Writes a site under root/top: pages in directories several levels
    deep (1,000 with the defaults), each linking the next page and a few
    others anywhere in the tree, and an index.html at the top linking every
    page of the deepest level, so that a crawl soon has pages of many new
    directories at once, a few of each. Returns the URL paths of the pages,
    index first."""
    rnd = random.Random(seed)
    paths = []
    for directory, count in deep_layout(fanout, per_level):
        paths += ["%s%sp%04d.html" % (top, directory, len(paths) + k) for k in range(count)]
    deepest = [p for p in paths if p.count("/") == len(per_level) + top.count("/")]
    pages = {}
    for i, path in enumerate(paths):
        links = [paths[(i + 1) % len(paths)]] + [rnd.choice(paths) for _ in range(4)]
        text = " ".join(rnd.choice(("alpha", "beta", "gamma", "delta")) for _ in range(rnd.randint(20, 300)))
        pages[path] = "<html><body><p>%d %s</p>\n%s\n</body></html>\n" % (
            i, text, "\n".join('<a href="/%s">%d</a>' % (link, n) for n, link in enumerate(links)))
    pages[top + "index.html"] = "<html><body>\n%s\n</body></html>\n" % "\n".join(
        '<a href="/%s">deep</a>' % p for p in deepest)
    for path, text in pages.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    return [top + "index.html"] + paths


def make_asset_site(root, top, dirs=10, per_dir=30):
    """Writes under root/top a docs/ index linking every page of docs/dNN/,
    each page naming stylesheets above it (shared ones importing each other
    in a cycle, one per directory), images by src, srcset and style, and the
    next page. Returns the number of files a copy of the index with -l 1 and
    --assets saves: the pages are its last level, their assets come along."""
    files = {}
    pages = ["d%02d/p%03d.html" % (d, d * per_dir + k) for d in range(dirs) for k in range(per_dir)]
    files["docs/index.html"] = "<html><body>\n%s\n</body></html>\n" % "\n".join(
        '<a href="%s">%d</a>' % (p, n) for n, p in enumerate(pages))
    for n, page in enumerate(pages):
        d, name = page.split("/")
        stem = name[:-5]
        files["docs/" + page] = (
            '<html><head><link rel="stylesheet" href="../../_static/base.css">'
            '<link rel="stylesheet" href="../../_static/%s.css"></head><body>\n'
            '<img src="../../img/%s.png" srcset="../../img/%s-2x.png 2x">\n'
            '<p style="background:url(/%simg/s%d.png)">%d</p>\n'
            '<a href="%s">next</a></body></html>\n' % (
                d, stem, stem, top, n % 10, n, os.path.basename(pages[(n + 1) % len(pages)])))
        files["img/%s.png" % stem] = "png %s" % stem
        files["img/%s-2x.png" % stem] = "png %s 2x" % stem
    files["_static/base.css"] = '@import "theme.css";\n' + "".join(
        "@font-face{font-family:f%d;src:url(fonts/f%d.woff2)}\n.b%d{background:url('/%simg/bg%d.png')}\n"
        % (k, k, k, top, k) for k in range(10))
    files["_static/theme.css"] = '@import "base.css";\nbody{background:url("../img/theme.png")}\n'
    for d in range(dirs):
        files["_static/d%02d.css" % d] = "@import url(base.css);\n.d{background:url(../img/d%02d.png)}\n" % d
        files["img/d%02d.png" % d] = "png d%02d" % d
    for k in range(10):
        files["_static/fonts/f%d.woff2" % k] = "font %d" % k
        files["img/bg%d.png" % k] = "png bg%d" % k
        files["img/s%d.png" % k] = "png s%d" % k
    files["img/theme.png"] = "png theme"
    for path, text in files.items():
        full = os.path.join(root, top, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    return len(files)


def differences(got, wanted):
    """A short text of what `got` ({path: bytes}) lacks, has more or holds
    otherwise than `wanted`; empty when they are equal."""
    missing = sorted(set(wanted) - set(got))
    extra = sorted(set(got) - set(wanted))
    changed = sorted(p for p in set(got) & set(wanted) if got[p] != wanted[p])
    parts = []
    for what, names in (("missing", missing), ("extra", extra), ("changed", changed)):
        if names:
            parts.append("%d %s, e.g. %s" % (len(names), what, names[:3]))
    return "; ".join(parts)


class StressCase(VolnTestCase):
    """Runs one retrieval with one connection and then with many, several
    times each, comparing every tree with the first."""

    kept = ()

    def run_into(self, name, connections, *args, plant=None):
        """Runs in a fresh folder, after `plant(folder)` when given; returns
        the run and the tree it left."""
        out = os.path.join(self.tmp, name)
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        if plant:
            plant(out)
        r = self.voln("-nv", "--connections=%d" % connections, *self.kept, *args, cwd=out, timeout=RUN)
        return r, files_under(out)

    def assert_same_as_one_connection(self, *args, expected_files):
        r1, tree1 = self.run_into("one", 1, *args)
        self.assertEqual(r1.returncode, 0, r1.stderr[-2000:])
        self.assertEqual(len(tree1), expected_files, sorted(tree1)[:5])
        for connections in CONNECTIONS:
            for run in range(RUNS):
                with self.subTest(connections=connections, run=run):
                    r, tree = self.run_into("many", connections, *args)
                    log = (r.stdout + r.stderr).decode("latin-1")
                    lost = [line for line in log.split("\n") if "Cannot write" in line or ": No such" in line]
                    self.assertEqual(differences(tree, tree1), "", lost[:3])
                    self.assertEqual(r.returncode, 0, log[-2000:])


@unittest.skipUnless(os.path.exists(NGINX), "nginx is missing")
class DeepSite(StressCase):

    # A connection a page would leave thousands waiting out their time in
    # the kernel, taking the ports every other test on the machine needs.
    kept = ("--keep-alive",)

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="voln-stress-site-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        cls.paths = make_deep_site(cls.root, "site1k/")
        # Pages of one file name in directories of their own.
        cls.alike = ["alike/%02d/page.html" % k for k in range(40)]
        for k, path in enumerate(cls.alike):
            os.makedirs(os.path.dirname(os.path.join(cls.root, path)))
            with open(os.path.join(cls.root, path), "w") as f:
                f.write("page %d\n" % k)
        cls.asset_files = make_asset_site(cls.root, "assets/")
        cls.server = NginxServer(cls.root, keep_alive=True)
        cls.server.start()
        cls.addClassCleanup(cls.server.stop)

    def test_a_deep_wide_crawl_saves_what_one_connection_saves(self):
        self.assert_same_as_one_connection("-r", "-l", "0", "-nH", self.server.url("/site1k/index.html"),
                                           expected_files=len(self.paths))

    def test_a_copy_with_page_assets_saves_and_converts_what_one_connection_does(self):
        # The converted bytes too: every page and stylesheet points at the
        # same copies whichever transfer fetched them.
        self.assert_same_as_one_connection("-r", "-l", "1", "-np", "-nH", "--assets", "-k",
                                           self.server.url("/assets/docs/index.html"),
                                           expected_files=self.asset_files)

    def test_a_list_into_many_new_directories_saves_what_one_connection_saves(self):
        # The deepest pages first: each of them makes its directories.
        urls = [self.server.url("/" + p) for p in reversed(self.paths)]
        listed = self.write(os.path.join(self.tmp, "urls.txt"), "\n".join(urls).encode() + b"\n")
        self.assert_same_as_one_connection("-x", "-i", listed, expected_files=len(self.paths))

    def test_links_planted_at_local_names_are_removed_as_with_one_connection(self):
        outside = os.path.join(self.tmp, "outside.txt")
        with open(outside, "wb") as f:
            f.write(b"precious\n")
        # Pages of the deepest level, of the levels above and the start page.
        planted = [p for p in self.paths if p.endswith(("0.html", "7.html"))][::3] + [self.paths[0]]

        def plant(top, prefix):
            for path in planted:
                os.makedirs(os.path.dirname(os.path.join(top, prefix, path)), exist_ok=True)
                os.symlink(outside, os.path.join(top, prefix, path))

        urls = [self.server.url("/" + p) for p in self.paths]
        listed = self.write(os.path.join(self.tmp, "urls.txt"), "\n".join(urls).encode() + b"\n")
        cases = [(("-r", "-l", "0", "-nH", self.server.url("/" + self.paths[0])), ""),
                 (("-x", "-i", listed), "127.0.0.1")]
        for args, prefix in cases:
            _, clean = self.run_into("clean", 1, *args)
            for connections in (1,) + CONNECTIONS:
                with self.subTest(args=args[0], connections=connections):
                    r, tree = self.run_into("planted", connections, *args, plant=lambda top: plant(top, prefix))
                    self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                    with open(outside, "rb") as f:
                        self.assertEqual(f.read(), b"precious\n")
                    self.assertEqual(differences(tree, clean), "")
                    top = os.path.join(self.tmp, "planted", prefix)
                    self.assertEqual([p for p in planted if os.path.islink(os.path.join(top, p))], [])

    def test_a_list_of_one_file_name_keeping_backups_saves_every_page(self):
        # Each takes a numbered name of its own; none has a file to back up,
        # so none moves what the others write under those names.
        urls = [self.server.url("/" + p) for p in self.alike]
        listed = self.write(os.path.join(self.tmp, "alike.txt"), "\n".join(urls).encode() + b"\n")
        r1, tree1 = self.run_into("one", 1, "--backups=%d" % len(urls), "-i", listed)
        self.assertEqual(r1.returncode, 0, r1.stderr[-2000:])
        self.assertEqual(set(tree1), {"page.html"} | {"page.html.%d" % n for n in range(1, len(urls))})
        for connections in CONNECTIONS:
            for run in range(RUNS):
                with self.subTest(connections=connections, run=run):
                    r, tree = self.run_into("many", connections, "--backups=%d" % len(urls), "-i", listed)
                    self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                    # Which page gets which number is the order they came in.
                    self.assertEqual(set(tree), set(tree1))
                    self.assertEqual(sorted(tree.values()), sorted(tree1.values()))


@unittest.skipUnless(os.path.exists(NGINX), "nginx is missing")
class DeepChunkedSite(StressCase):
    """The deep site in HTTP/1.1, every page in chunks (the includes drop
    its length): kept connections each carry many chunked bodies."""

    kept = ("--http-version=1.1",)

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="voln-stress-chunked-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        cls.paths = make_deep_site(cls.root, "site1k/")
        cls.server = NginxServer(cls.root, keep_alive=True, extra_config="        ssi on;\n")
        cls.server.start()
        cls.addClassCleanup(cls.server.stop)

    def test_a_deep_wide_chunked_crawl_saves_what_one_connection_saves(self):
        self.assert_same_as_one_connection("-r", "-l", "0", "-nH", self.server.url("/site1k/index.html"),
                                           expected_files=len(self.paths))
        entries = self.server.access_log()
        self.assertTrue(all(e.request.endswith("HTTP/1.1") for e in entries))
        # Far fewer connections than pages: the chunked bodies kept them.
        self.assertLess(len({e.connection for e in entries}), len(entries) // 10)


@unittest.skipUnless(VsftpdServer.available(), "vsftpd is not installed")
class DeepFtpTree(StressCase):

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="voln-stress-ftp-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        rnd = random.Random(28)
        cls.files = 0
        os.chmod(cls.root, 0o755)
        for directory, count in deep_layout(4, (6, 4, 2)):
            os.makedirs(os.path.join(cls.root, directory), exist_ok=True)
            for k in range(count):
                with open(os.path.join(cls.root, directory, "f%d.bin" % k), "wb") as f:
                    f.write(directory.encode() + rnd.randbytes(rnd.randint(0, 3000)))
                cls.files += 1
        for here, dirs, names in os.walk(cls.root):
            for d in dirs:
                os.chmod(os.path.join(here, d), 0o755)
            for n in names:
                os.chmod(os.path.join(here, n), 0o644)
        cls.server = VsftpdServer(cls.root)
        cls.server.start()
        cls.addClassCleanup(cls.server.stop)

    def test_a_deep_ftp_tree_saves_what_one_connection_saves(self):
        # Under a prefix none of them has made yet, as a new mirror is.
        self.assert_same_as_one_connection("-r", "-nH", "-P", "new/mirror", self.server.url("/"),
                                           expected_files=self.files)


if __name__ == "__main__":
    unittest.main()
