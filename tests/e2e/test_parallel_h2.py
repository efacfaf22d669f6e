"""A deep and wide site crawled over HTTP/2 with 8 and 32 connections,
several runs each, every run saving the tree one connection saves."""

import os
import shutil
import tempfile
import unittest

from servers.nginx import NGINX, NginxServer
from servers.tls_certs import CertificateAuthority, OPENSSL
from test_parallel_stress import StressCase, make_deep_site


@unittest.skipUnless(os.path.exists(NGINX) and os.path.exists(OPENSSL), "nginx or openssl is missing")
class Http2Crawl(StressCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = CertificateAuthority()
        cls.root = tempfile.mkdtemp(prefix="voln-h2-stress-")
        cls.paths = make_deep_site(cls.root, "site/", fanout=4, per_level=(20, 6, 2))
        cls.server = NginxServer(cls.root, tls=cls.ca.issue(), keep_alive=True, http2=True)
        cls.server.start()
        cls.kept = ("--ca-file=" + cls.ca.cert, "--http-version=2")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)
        cls.ca.remove()

    def test_a_deep_wide_crawl_saves_what_one_connection_saves(self):
        before = len(self.server.access_log())
        self.assert_same_as_one_connection("-r", "-l", "0", "-nH", self.server.https_url("/site/index.html"),
                                           expected_files=len(self.paths))
        entries = self.server.access_log(min_lines=before + 1)[before:]
        self.assertEqual({e.request.rsplit(" ", 1)[1] for e in entries}, {"HTTP/2.0"})


if __name__ == "__main__":
    unittest.main()
