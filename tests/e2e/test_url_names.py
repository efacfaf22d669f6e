"""What a user sees of URLs: the canonical text, parse errors, local names."""

import os
import shutil
import tempfile
import unittest

from harness import VolnTestCase
from servers.nginx import NGINX, NginxServer

PAGE = b"<p>page</p>\n"
UP = b"top level\n"


@unittest.skipUnless(os.path.exists(NGINX), "nginx is not installed")
class UrlNames(VolnTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="voln-url-root-")
        for name, data in (("dir/page.html", PAGE), ("dir/index.html", PAGE),
                           ("up.txt", UP), ("my dir/a b.txt", UP)):
            path = os.path.join(cls.root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        cls.server = NginxServer(cls.root)
        cls.port = cls.server.start()
        cls.base = "127.0.0.1:%d" % cls.port

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def attempt_header(self, output):
        """The URL and the local name of the first attempt's header."""
        lines = output.decode("latin-1").splitlines()
        url = lines[0].split("--  ", 1)[1]
        local = lines[1].split("=> `", 1)[1].rstrip("'")
        return url, local

    def files_under(self, top):
        found = []
        for dirpath, _, names in os.walk(top):
            found += [os.path.relpath(os.path.join(dirpath, n), top) for n in names]
        return sorted(found)

    def test_canonical_text_and_local_name(self):
        cases = [
            # (arguments, URL shown, local name, file written)
            (["HTTP://%s/d%%69r/../dir/page.html" % self.base],
             "http://%s/dir/page.html" % self.base, "page.html", "page.html"),
            (["%s/dir/page.html" % self.base],
             "http://%s/dir/page.html" % self.base, "page.html", "page.html"),
            (["http://user:secret@%s/dir/page.html" % self.base],
             "http://user:xxxxxx@%s/dir/page.html" % self.base, "page.html", "page.html"),
            (["-x", "http://%s/dir/" % self.base],
             "http://%s/dir/" % self.base, "127.0.0.1/dir/index.html", "127.0.0.1/dir/index.html"),
            (["-x", "-nH", "http://%s/dir/page.html" % self.base],
             "http://%s/dir/page.html" % self.base, "dir/page.html", "dir/page.html"),
            (["-x", "--cut-dirs=1", "http://%s/dir/page.html" % self.base],
             "http://%s/dir/page.html" % self.base, "127.0.0.1/page.html", "127.0.0.1/page.html"),
            (["-x", "-P", "pre", "http://%s/my%%20dir/a%%20b.txt" % self.base],
             "http://%s/my%%20dir/a%%20b.txt" % self.base, "pre/127.0.0.1/my%20dir/a b.txt",
             "pre/127.0.0.1/my%20dir/a b.txt"),
        ]
        for args, shown_url, local, written in cases:
            with self.subTest(args=args):
                work = tempfile.mkdtemp(dir=self.tmp)
                r = self.voln(*args, cwd=work)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertNotIn(b"secret", r.stdout + r.stderr)
                self.assertEqual(self.attempt_header(r.stdout), (shown_url, local))
                self.assertEqual(self.files_under(work), [written])

    def test_hostile_paths_stay_in_the_download_directory(self):
        hostile = ["/a/%2e%2e/%2e%2e/up.txt", "/../../up.txt", "//..//up.txt",
                   "/%2E%2E/%2e%2E/up.txt", "/dir/../../../up.txt"]
        for layout in (["-x"], ["-x", "-P", "sub"], ["-x", "-nH"], []):
            for path in hostile:
                with self.subTest(layout=layout, path=path):
                    box = tempfile.mkdtemp(dir=self.tmp)
                    work = os.path.join(box, "work")
                    os.mkdir(work)
                    r = self.voln(*(layout + ["http://%s%s" % (self.base, path)]), cwd=work)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertEqual(self.files_under(box),
                                     [os.path.join("work", self.attempt_header(r.stdout)[1])])

    def test_parse_errors_name_the_url(self):
        cases = [
            ("http://127.0.0.1:0/", "Invalid port specification"),
            ("http://127.0.0.1:65536/", "Invalid port specification"),
            ("gopher://127.0.0.1/x", "Unknown/unsupported protocol"),
            ("http://", "Invalid host name"),
            ("http://u:pw@127.0.0.1:x/", "Invalid port specification"),
        ]
        for url, text in cases:
            with self.subTest(url=url):
                r = self.voln(url)
                self.assertEqual(r.returncode, 1)
                shown = url.replace(":pw@", ":xx@")
                self.assertEqual(r.stdout, ("%s: %s.\n" % (shown, text)).encode())


if __name__ == "__main__":
    unittest.main()
