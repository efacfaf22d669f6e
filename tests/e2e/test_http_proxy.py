"""Requests sent through an HTTP proxy: selection, request form, credentials."""

import base64
import itertools
import os
import shutil
import tempfile
import unittest

from harness import VolnTestCase, masked_log
from servers.nginx import NGINX, NginxServer
from servers.ports import free_port
from servers.scripted_http import RangeAware, Reply, ScriptedHttpServer
from servers.tinyproxy import TINYPROXY, TinyProxy

BODY = b"through the proxy\n" * 100
TEXT = [("Content-Type", "text/plain")]


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


@unittest.skipUnless(os.path.exists(NGINX) and os.path.exists(TINYPROXY),
                     "nginx or tinyproxy is not installed")
class RealProxy(VolnTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="voln-proxy-root-")
        with open(os.path.join(cls.root, "f.txt"), "wb") as f:
            f.write(BODY)
        cls.origin = NginxServer(cls.root)
        cls.origin.start()
        cls.proxy = TinyProxy()
        cls.proxy.start()
        cls.auth_proxy = TinyProxy(auth=("puser", "ppass"))
        cls.auth_proxy.start()

    @classmethod
    def tearDownClass(cls):
        cls.auth_proxy.stop()
        cls.proxy.stop()
        cls.origin.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def proxied_lines(self, proxy):
        return [line for line in proxy.log_lines() if self.origin.url("/f.txt") in line]

    def test_environment_proxy_is_used(self):
        before = len(self.proxied_lines(self.proxy))
        r = self.voln(self.origin.url("/f.txt"), env=self.env(http_proxy=self.proxy.url()))
        self.assertEqual(r.returncode, 0, r.stdout)
        log = masked_log(r.stdout)
        self.assertIn("Connecting to 127.0.0.1:%d... connected!\n"
                      "HTTP proxy request sent, fetching headers... done.\n" % self.proxy.port, log)
        self.assertIn("`f.txt' saved [1800/1800]", log)
        self.assertEqual(self.read("f.txt"), BODY)
        self.proxy.log_lines(contains="GET %s HTTP/1.0" % self.origin.url("/f.txt"))
        self.assertGreater(len(self.proxied_lines(self.proxy)), before)

    def test_http11_through_the_proxy(self):
        urls = [self.origin.url("/f.txt"), self.origin.url("/f.txt")]
        r = self.voln("--http-version=1.1", "-O", "out", *urls, env=self.env(http_proxy=self.proxy.url()))
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.read("out"), BODY + BODY)
        self.assertTrue(self.proxy.log_lines(contains="GET %s HTTP/1.1" % self.origin.url("/f.txt")))

    def test_proxy_switched_off_or_exempt(self):
        cases = [(["-Y", "off"], {}), ([], {"no_proxy": "0.0.1"}), ([], {"no_proxy": "x.org,127.0.0.1"})]
        for options, extra in cases:
            with self.subTest(options=options, extra=extra):
                before = len(self.proxied_lines(self.proxy))
                r = self.voln("-O", "-", *options, self.origin.url("/f.txt"),
                              env=self.env(http_proxy=self.proxy.url(), **extra))
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout, BODY)
                self.assertEqual(len(self.proxied_lines(self.proxy)), before)

    def test_proxy_credentials(self):
        env = self.env(http_proxy=self.auth_proxy.url())
        r = self.voln(self.origin.url("/f.txt"), env=env)
        self.assertEqual(r.returncode, 1)
        self.assertRegex(masked_log(r.stdout), r"HH:MM:SS ERROR 407: [^\n]*\.\n\n$")
        self.assertFalse(os.path.exists(os.path.join(self.work, "f.txt")))

        r = self.voln("-d", "--proxy-user=puser", "--proxy-passwd=ppass", self.origin.url("/f.txt"),
                      env=env)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.read("f.txt"), BODY)
        encoded = basic("puser", "ppass")
        self.assertNotIn(b"ppass", r.stdout)
        self.assertNotIn(encoded.encode(), r.stdout)
        self.assertIn(b"\r\nProxy-Authorization: Basic " + b"x" * (len(encoded) - 6) + b"\r\n",
                      r.stdout)


class ScriptedProxy(VolnTestCase):
    """A scripted server standing in for the proxy shows the request as sent."""

    def setUp(self):
        super().setUp()
        self.proxy = ScriptedHttpServer()
        self.port = self.proxy.start()
        self.addCleanup(self.proxy.stop)

    def test_request_names_the_whole_target(self):
        self.proxy.route("*", Reply(200, "OK", TEXT, b"body"))
        cases = [
            ("http_proxy", "http://target.example:8080/dir/x", "x",
             "GET http://target.example:8080/dir/x HTTP/1.0", "target.example:8080"),
            ("http_proxy", "http://target.example/", "index.html",
             "GET http://target.example:80/ HTTP/1.0", "target.example:80"),
            ("ftp_proxy", "ftp://target.example/pub/f.txt", "f.txt",
             "GET ftp://target.example:21/pub/f.txt HTTP/1.0", "target.example:21"),
        ]
        for (variable, url, name, request_line, host), version in itertools.product(cases, ("1.0", "1.1")):
            with self.subTest(url=url, version=version):
                self.proxy.requests.clear()
                proxy_text = "127.0.0.1:%d" % self.port
                r = self.voln("--http-version=" + version, url, env=self.env(**{variable: proxy_text}))
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertEqual(self.read(name), b"body")
                [request] = self.proxy.requests
                self.assertEqual(request.request_line, request_line.replace("HTTP/1.0", "HTTP/" + version))
                self.assertEqual(request.headers["host"], host)
                self.assertNotIn("pragma", request.headers)
                self.assertNotIn("proxy-authorization", request.headers)
                # Persistence is implied in 1.1: nothing asks for it, of the proxy least.
                self.assertNotIn("proxy-connection", request.headers)
                self.assertNotIn("connection", request.headers)
                os.unlink(os.path.join(self.work, name))

    def test_no_cache_on_retries_and_when_asked(self):
        self.proxy.route("/f", RangeAware(b"0123456789" * 10, truncate_first=10))
        env = self.env(http_proxy="http://127.0.0.1:%d/" % self.port)
        r = self.voln("-q", "http://target.example/f", env=env)
        self.assertEqual(r.returncode, 0)
        self.assertEqual([q.headers.get("pragma") for q in self.proxy.requests], [None, "no-cache"])
        self.assertEqual(self.proxy.requests[1].headers.get("range"), "bytes=10-")

        self.proxy.requests.clear()
        r = self.voln("-q", "-O", "-", "--cache=off", "http://target.example/f", env=env)
        self.assertEqual(r.returncode, 0)
        self.assertEqual([q.headers.get("pragma") for q in self.proxy.requests], ["no-cache"])

    def test_proxy_credentials_from_its_url_or_options(self):
        self.proxy.route("*", Reply(200, "OK", TEXT, b"body"))
        proxy_url = "http://pu:ppw@127.0.0.1:%d/" % self.port
        cases = [([], basic("pu", "ppw")),
                 (["--proxy-user=ou", "--proxy-passwd=opw"], basic("ou", "opw")),
                 (["--proxy-user=ou"], basic("pu", "ppw"))]
        for options, expected in cases:
            with self.subTest(options=options):
                self.proxy.requests.clear()
                r = self.voln("-O", "-", *options, "http://target.example/x",
                              env=self.env(http_proxy=proxy_url))
                self.assertEqual(r.returncode, 0)
                [request] = self.proxy.requests
                self.assertEqual(request.headers.get("proxy-authorization"), expected)
                self.assertNotIn("authorization", request.headers)

    def test_unusable_proxy_settings(self):
        refused = free_port()
        cases = [
            ("ftp://127.0.0.1:%d/" % self.port, "Proxy ftp://127.0.0.1:%d/: Must be HTTP.\n" % self.port),
            ("127.0.0.1:pub", "Proxy 127.0.0.1:pub: Must be HTTP.\n"),
            ("http://u:secret@127.0.0.1:0/", "Proxy http://u:xxxxxx@127.0.0.1:0/: "
             "Invalid port specification.\n"),
            ("http://127.0.0.1:%d/" % refused, "Connection to 127.0.0.1:%d refused.\n" % refused),
        ]
        for proxy_text, message in cases:
            with self.subTest(proxy=proxy_text):
                r = self.voln("-nv", "http://target.example/x", env=self.env(http_proxy=proxy_text))
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout.decode(), message)
                self.assertEqual(self.proxy.requests, [])
                self.assertEqual(os.listdir(self.work), [])

        r = self.voln("-nv", "-Y", "off", "http://127.0.0.1:%d/x" % refused,
                      env=self.env(http_proxy="ftp://nowhere/"))
        self.assertEqual(r.stdout.decode(), "Connection to 127.0.0.1:%d refused.\n" % refused)


if __name__ == "__main__":
    unittest.main()
