"""A copy of the page set opened in headless Chromium with the network cut off.

The page set (fixtures/pageset) uses stylesheets in a parent directory,
@import, @font-face, CSS pictures, icons and preloads, srcset, picture,
video, audio, track, input type=image, SVG image, <style> blocks and style
attributes. Each page is opened online from nginx and its copy offline
(file:, every other request aborted); every resource that loaded online must
load offline from the copy, and the copy must look the same to the browser.
"""

import os
import shutil
import tempfile
import unittest

import browser_check
import pageset
from harness import VolnTestCase
from servers.nginx import NGINX, NginxServer

# As a real site serves them: compressed, kept alive, with the media types a
# browser needs to take a font, a clip or a track.
SITE_CONFIG = """\
        gzip on;
        gzip_types text/css text/vtt;
        gzip_min_length 1;
        location / {
            types {
                text/html html; text/css css; image/png png; image/webp webp;
                font/woff2 woff2; font/ttf ttf; video/webm webm; text/vtt vtt;
                audio/wav wav;
            }
        }
"""

WHY_NOT = None if os.access(NGINX, os.X_OK) else "nginx is not installed"
WHY_NOT = WHY_NOT or browser_check.unavailable()


@unittest.skipIf(WHY_NOT, WHY_NOT)
class BrowserOfflineTest(VolnTestCase):

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="voln-pageset-")
        pageset.build(cls.root)
        cls.server = NginxServer(cls.root, keep_alive=True, extra_config=SITE_CONFIG)
        cls.server.start()
        cls.base = cls.server.url("/")
        cls.online = browser_check.open_pages(
            [cls.server.url("/" + p) for p in pageset.PAGES], offline=False)
        for page in cls.online:
            assert page["error"] is None, page

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def copy_and_open(self, *options):
        done = self.voln("-r", "-l", "0", "-np", "-nH", "-k", *options,
                         self.server.url(pageset.START), timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr.decode("latin-1")[-3000:])
        offline = browser_check.open_pages(
            [browser_check.offline_url(self.work, p) for p in pageset.PAGES], offline=True)
        for page in offline:
            # Nothing reached the server: the check would mean nothing else.
            leaked = [r["url"] for r in page["requests"]
                      if r["loaded"] and not r["url"].startswith("file:")]
            self.assertEqual(leaked, [], page["page"])
        return offline, browser_check.compare(self.online, offline, self.base, self.work)

    def test_copy_loads_offline_every_resource_that_loaded_online(self):
        offline, report = self.copy_and_open("--assets")
        self.assertEqual({r["page"]: r["missing"] for r in report},
                         {r["page"]: [] for r in report})
        for on, off, entry in zip(self.online, offline, report):
            with self.subTest(page=entry["page"]):
                self.assertGreater(len(entry["loaded"]), 3)
                self.assertEqual(entry["renamed"], [])  # each under its own name
                # Chromium takes no text track from file:, wherever it is.
                self.assertEqual([k for k in entry["refused"] if not k.endswith(".vtt")], [])
                self.assertEqual(entry["off_site"], [])
                self.assertIsNone(off["error"])
                # The stylesheets applied as online: fonts and computed style.
                self.assertEqual(off["fonts"], on["fonts"])
                self.assertEqual(off["style"], on["style"])
                # A link to a directory must open its index: file: shows a
                # listing for the directory itself.
                for link in off["links"]:
                    self.assertTrue(link.startswith("file:"), link)
                    key = browser_check.offline_key(link.split("#")[0], self.work)
                    self.assertIsNotNone(key, link)
                    self.assertTrue(os.path.isfile(os.path.join(self.work, key)), link)
        for rel in pageset.UNNAMED:
            self.assertFalse(os.path.exists(os.path.join(self.work, rel)), rel)

    def test_check_sees_what_a_copy_without_assets_lacks(self):
        # Without --assets the stylesheet above the start is held back by
        # -np and a picture's other sources are not followed.
        _, report = self.copy_and_open()
        missing = set().union(*(r["missing"] for r in report))
        self.assertIn("_static/site.css", missing)
        self.assertIn("docs/guide/img/photo.webp", missing)
        self.assertNotIn("docs/guide/img/hero.png", missing)


if __name__ == "__main__":
    unittest.main()
