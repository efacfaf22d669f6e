"""https:// end to end: nginx serving the fixtures over TLS with certificates
made at the start by a throwaway CA, tinyproxy for CONNECT, and a scripted
TLS peer for stalls, garbage, hang-ups and resumed sessions."""

import base64
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import VOLN, VolnTestCase, masked_log
from servers.nginx import NGINX, NginxServer
from servers.scripted_http import Reply, ScriptedHttpServer
from servers.scripted_tls import ScriptedTlsServer
from servers.tinyproxy import TINYPROXY, TinyProxy
from servers.tls_certs import CertificateAuthority, IssuedCertificate, OPENSSL

BODY = bytes(range(256)) * 40 + b"end"          # 10243 bytes
MTIME = 1000000000
PAGES = {
    "a.txt": b"over tls\n",
    "f.bin": BODY,
    # A small site: two levels, a link back to the top and one to plain http.
    "site/index.html": b'<a href="b.html">b</a> <a href="c.txt">c</a>'
                       b' <a href="http://127.0.0.1:{port}/plain.txt">plain</a>'
                       b' <a href="http://127.0.0.1:{port}/to-https">back to tls</a>\n',
    "site/b.html": b'<a href="index.html">up</a> <a href="deeper/d.txt">d</a>\n',
    "site/c.txt": b"c\n",
    "site/deeper/d.txt": b"d\n",
    "plain.txt": b"plain\n",
}


def redirects(server):
    # Both listeners serve both; each test asks on the scheme it means.
    return ("        location = /to-https { return 302 %s; }\n"
            "        location = /to-http { return 302 %s; }\n"
            % (server.https_url("/a.txt"), server.url("/a.txt")))


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


@unittest.skipUnless(os.path.exists(NGINX) and os.path.exists(OPENSSL), "nginx or openssl is missing")
class HttpsTestCase(VolnTestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = CertificateAuthority()
        cls.other_ca = CertificateAuthority("another CA")
        cls.root = tempfile.mkdtemp(prefix="voln-https-root-")
        cls.servers = []
        cls.good = cls.serve(cls.ca.issue(), extra=redirects)
        port = b"%d" % cls.good.port
        cls.pages = {name: data.replace(b"{port}", port) for name, data in PAGES.items()}
        for name, data in cls.pages.items():
            path = os.path.join(cls.root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, (MTIME, MTIME))

    @classmethod
    def serve(cls, cert, extra=""):
        server = NginxServer(cls.root, tls=cert, extra_config=extra)
        server.start()
        cls.servers.append(server)
        return server

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers:
            server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)
        cls.ca.remove()
        cls.other_ca.remove()

    def trusted(self, *args, **kw):
        return self.voln("--ca-file=" + self.ca.cert, *args, **kw)

    def read(self, name):
        with open(os.path.join(self.work, name), "rb") as f:
            return f.read()

    def new_entries(self, server, before):
        return server.access_log(min_lines=before + 1)[before:]


class Downloads(HttpsTestCase):
    def test_plain_download_over_tls(self):
        r = self.trusted(self.good.https_url("/f.bin"))
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.read("f.bin"), BODY)
        log = masked_log(r.stdout)
        self.assertIn("--HH:MM:SS--  %s\n           => `f.bin'\n"
                      "Connecting to 127.0.0.1:%d... connected!\n"
                      "HTTP request sent, fetching headers... done.\n"
                      "Length: 10,243 [application/octet-stream]\n"
                      % (self.good.https_url("/f.bin"), self.good.tls_port), log)
        self.assertIn("`f.bin' saved [10243/10243]", log)
        # The server name (SNI and the certificate's DNS entry) works as the address does.
        r = self.trusted("-O", "-", self.good.https_url("/a.txt", host="localhost"))
        self.assertEqual((r.returncode, r.stdout), (0, PAGES["a.txt"]))

    def test_ca_file_from_the_startup_file(self):
        rc = self.write(os.path.join(self.home, ".volnrc"), ("cafile = %s\n" % self.ca.cert).encode())
        self.assertTrue(os.path.exists(rc))
        r = self.voln("-q", self.good.https_url("/a.txt"))
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.read("a.txt"), PAGES["a.txt"])

    def test_ca_directory(self):
        hashed = os.path.join(self.tmp, "cadir")
        os.mkdir(hashed)
        shutil.copy(self.ca.cert, hashed)
        import subprocess
        subprocess.run([OPENSSL, "rehash", hashed], check=True)
        r = self.voln("-q", "--ca-directory=" + hashed, self.good.https_url("/a.txt"))
        self.assertEqual(r.returncode, 0, r.stdout)

    def test_continue_a_partial_file(self):
        self.write("f.bin", BODY[:4000])
        before = len(self.good.access_log())
        r = self.trusted("-c", self.good.https_url("/f.bin"))
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.read("f.bin"), BODY)
        self.assertIn("Length: 10,243 (6,243 to go)", r.stdout.decode())
        self.assertEqual([(e.range, e.status, e.scheme) for e in self.new_entries(self.good, before)],
                         [("bytes=4000-", 206, "https")])

    def test_timestamping(self):
        url = self.good.https_url("/a.txt")
        self.assertEqual(self.trusted("-N", url).returncode, 0)
        self.assertEqual(os.stat(os.path.join(self.work, "a.txt")).st_mtime, MTIME)
        before = len(self.good.access_log())
        r = self.trusted("-N", url)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("is more recent, not retrieving", r.stdout.decode())
        self.assertEqual([e.request.split(" ")[0] for e in self.new_entries(self.good, before)], ["HEAD"])

    def test_recursion_over_https(self):
        start = self.good.https_url("/site/index.html")
        before = len(self.good.access_log())
        r = self.trusted("-r", start)
        self.assertEqual(r.returncode, 0, r.stdout)
        top = os.path.join("127.0.0.1", "site")
        for name in ("index.html", "b.html", "c.txt", "deeper/d.txt"):
            self.assertEqual(self.read(os.path.join(top, name)), self.pages["site/" + name], name)
        self.assertEqual(self.read(os.path.join("127.0.0.1", "plain.txt")), PAGES["plain.txt"])
        # Over TLS each link names its page; a plain-text request names none,
        # also one that is redirected back to TLS.
        seen = {(e.scheme, e.request.split(" ")[1]): e.referer
                for e in self.new_entries(self.good, before)}
        self.assertEqual(seen[("https", "/site/b.html")], start)
        self.assertEqual(seen[("https", "/a.txt")], start)
        self.assertIn(("http", "/plain.txt"), seen)
        self.assertIsNone(seen[("http", "/plain.txt")])
        self.assertIsNone(seen[("http", "/to-https")])


class Redirects(HttpsTestCase):
    def test_credentials_stay_with_their_scheme(self):
        creds = ("--http-user=alice", "--http-passwd=secret")
        rows = [
            (self.good.url("/to-https"), ["http", "https"]),
            (self.good.https_url("/to-http"), ["https", "http"]),
        ]
        for url, schemes in rows:
            with self.subTest(url=url):
                before = len(self.good.access_log())
                r = self.trusted("-O", "-", *creds, url)
                self.assertEqual((r.returncode, r.stdout), (0, PAGES["a.txt"]), r.stderr)
                entries = self.new_entries(self.good, before)
                self.assertEqual([(e.scheme, e.authorization) for e in entries],
                                 [(schemes[0], basic("alice", "secret")), (schemes[1], None)])


class Verification(HttpsTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.foreign = cls.serve(cls.other_ca.issue())
        cls.misnamed = cls.serve(cls.ca.issue(names="DNS:elsewhere.invalid", common_name="elsewhere.invalid"))
        cls.expired = cls.serve(cls.ca.issue(start="200101000000Z", end="200102000000Z"))

    def test_refused_certificates_end_the_retrieval(self):
        rows = [
            (self.foreign, "127.0.0.1", "the certificate's issuer is unknown"),
            (self.misnamed, "127.0.0.1", "the certificate's subject does not match the host"),
            (self.misnamed, "localhost", "the certificate's subject does not match the host"),
            (self.expired, "127.0.0.1", "the certificate has expired"),
        ]
        for server, host, reason in rows:
            with self.subTest(reason=reason, host=host):
                before = len(server.access_log())
                r = self.trusted("-t", "3", server.https_url("/a.txt", host=host))
                self.assertEqual(r.returncode, 1, r.stdout)
                log = r.stdout.decode()
                self.assertIn("Cannot verify the certificate of %s:%d: %s.\n"
                              % (host, server.tls_port, reason), log)
                self.assertEqual(log.count("Connecting to"), 1, log)
                self.assertNotIn("Retrying", log)
                self.assertFalse(os.path.exists(os.path.join(self.work, "a.txt")))
                self.assertEqual(len(server.access_log()), before)

    def test_system_store_does_not_know_the_throwaway_ca(self):
        r = self.voln(self.good.https_url("/a.txt"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("the certificate's issuer is unknown", r.stdout.decode())

    def test_verification_off_warns_once(self):
        r = self.voln("--tls-verify=off", "-O", "-", self.foreign.https_url("/a.txt"),
                      self.expired.https_url("/a.txt"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, PAGES["a.txt"] * 2)
        self.assertEqual(r.stderr, b"")
        r = self.voln("-e", "tlsverify = off", self.foreign.https_url("/a.txt"),
                      self.misnamed.https_url("/a.txt"))
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(r.stdout.decode().count("WARNING: server certificates are not verified"), 1)

    def test_unreadable_ca_file(self):
        r = self.voln("--ca-file=" + os.path.join(self.tmp, "missing.pem"), self.good.https_url("/a.txt"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("Cannot load the trusted certificates: %s: No such file or directory.\n"
                      % os.path.join(self.tmp, "missing.pem"), r.stdout.decode())


@unittest.skipUnless(os.path.exists(TINYPROXY), "tinyproxy is not installed")
class Tunnel(HttpsTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.proxy = TinyProxy()
        cls.proxy.start()
        cls.auth_proxy = TinyProxy(auth=("puser", "ppass"))
        cls.auth_proxy.start()

    @classmethod
    def tearDownClass(cls):
        cls.proxy.stop()
        cls.auth_proxy.stop()
        super().tearDownClass()

    def test_connect_through_the_proxy(self):
        url = self.good.https_url("/a.txt")
        where = "127.0.0.1:%d" % self.good.tls_port
        r = self.trusted("-O", "-", "--http-user=alice", "--http-passwd=secret", url,
                         env=self.env(https_proxy=self.proxy.url()))
        self.assertEqual((r.returncode, r.stdout), (0, PAGES["a.txt"]), r.stderr)
        self.assertTrue(self.proxy.log_lines(contains="CONNECT " + where))
        # Inside the tunnel the server gets the target's credentials.
        self.assertEqual(self.good.access_log()[-1].authorization, basic("alice", "secret"))

    def test_connect_in_http11(self):
        urls = [self.good.https_url("/a.txt"), self.good.https_url("/a.txt")]
        where = "127.0.0.1:%d" % self.good.tls_port
        before = len(self.good.access_log())
        r = self.trusted("--http-version=1.1", "-O", "-", *urls, env=self.env(https_proxy=self.proxy.url()))
        self.assertEqual((r.returncode, r.stdout), (0, PAGES["a.txt"] * 2), r.stderr)
        self.assertTrue(self.proxy.log_lines(contains="CONNECT %s HTTP/1.1" % where))
        self.assertTrue(all(e.request.endswith(" HTTP/1.1") for e in self.good.access_log()[before:]))

    def test_proxy_credentials_and_refusal(self):
        url = self.good.https_url("/a.txt")
        env = self.env(https_proxy=self.auth_proxy.url())
        r = self.trusted("-O", "-", "--proxy-user=puser", "--proxy-passwd=ppass", url, env=env)
        self.assertEqual((r.returncode, r.stdout), (0, PAGES["a.txt"]), r.stderr)
        r = self.trusted("-t", "3", url, env=env)
        self.assertEqual(r.returncode, 1)
        log = r.stdout.decode()
        self.assertRegex(log, r"Proxy tunnel to 127\.0\.0\.1:%d refused: 40[17] " % self.good.tls_port)
        self.assertNotIn("Retrying", log)

    def test_no_proxy_goes_direct(self):
        marker = "CONNECT 127.0.0.1:%d" % self.good.tls_port
        before = len([l for l in self.proxy.log_lines() if marker in l])
        r = self.trusted("-q", "-O", "-", self.good.https_url("/a.txt"),
                         env=self.env(https_proxy=self.proxy.url(), no_proxy="127.0.0.1"))
        self.assertEqual((r.returncode, r.stdout), (0, PAGES["a.txt"]))
        time.sleep(0.2)
        self.assertEqual(len([l for l in self.proxy.log_lines() if marker in l]), before)


@unittest.skipUnless(os.path.exists(OPENSSL), "openssl is missing")
class MisbehavingPeers(IssuedCertificate, VolnTestCase):
    def test_stalled_handshake_times_out(self):
        with ScriptedTlsServer(*self.cert, mode="stall", stall=8) as srv:
            started = time.monotonic()
            r = self.voln("--ca-file=" + self.ca.cert, "-T", "1", "-t", "1", srv.url("/a"))
            self.assertLess(time.monotonic() - started, 6)
        self.assertEqual(r.returncode, 1)
        self.assertIn("TLS handshake with 127.0.0.1:%d failed: Connection timed out.\n" % srv.port,
                      r.stdout.decode())

    def test_no_time_out_waits_for_a_slow_server(self):
        # -T 0 is no limit: neither the handshake nor the reply may be given up on.
        with ScriptedTlsServer(*self.cert, mode="serve", body=b"slow\n", delay=0.5) as srv:
            r = self.voln("--ca-file=" + self.ca.cert, "-T", "0", "-t", "1", "-q", "-O", "-", srv.url("/a"))
        self.assertEqual((r.returncode, r.stdout), (0, b"slow\n"), r.stderr)
        self.assertEqual(srv.connections, 1)

    def test_server_name_is_sent_for_a_name_and_never_for_an_address(self):
        for host, names in (("localhost", ["localhost"]), ("127.0.0.1", [])):
            with self.subTest(host=host):
                with ScriptedTlsServer(*self.cert, mode="serve", body=b"named\n") as srv:
                    r = self.voln("--ca-file=" + self.ca.cert, "-t", "1", "-q", "-O", "-", srv.url("/a", host=host))
                self.assertEqual((r.returncode, r.stdout), (0, b"named\n"), r.stderr)
                self.assertEqual([n for n in srv.server_names if n is not None], names)
                self.assertEqual(srv.connections, 1)

    def test_garbage_instead_of_a_handshake_is_retried(self):
        with ScriptedTlsServer(*self.cert, mode="garbage") as srv:
            r = self.voln("--ca-file=" + self.ca.cert, "-t", "2", srv.url("/a"))
        self.assertEqual(r.returncode, 1)
        log = r.stdout.decode()
        self.assertIn("TLS handshake with 127.0.0.1:%d failed: " % srv.port, log)
        self.assertIn("Retrying.", log)
        self.assertEqual(srv.connections, 2)

    def test_sessions_are_resumed_with_the_server_that_gave_them(self):
        first = ScriptedTlsServer(*self.cert, mode="serve", body=b"one")
        # The same ticket keys: a session offered to the wrong port would resume.
        second = ScriptedTlsServer(*self.cert, mode="serve", body=b"two", context=first.context)
        with first, second:
            r = self.voln("--ca-file=" + self.ca.cert, "-d", "-O", "out",
                          first.url("/a"), first.url("/b"), second.url("/c"), first.url("/d"))
        self.assertEqual(r.returncode, 0, r.stdout)
        # The second server is never offered the first one's session.
        self.assertEqual((first.resumed, second.resumed), ([False, True, True], [False]))
        self.assertEqual(r.stdout.decode().count("Resumed the TLS session of 127.0.0.1:%d." % first.port), 2)

    def test_hang_up_without_tls_close_is_continued(self):
        with ScriptedTlsServer(*self.cert, mode="cut", body=BODY, cut_at=5000) as srv:
            r = self.voln("--ca-file=" + self.ca.cert, "-t", "3", srv.url("/f.bin"))
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("Read error at byte 5000/10243 (Connection reset by peer).", r.stdout.decode())
        self.assertEqual(srv.ranges, [None, "bytes=5000-"])
        with open(os.path.join(self.work, "f.bin"), "rb") as f:
            self.assertEqual(f.read(), BODY)


UNSHARE = shutil.which("unshare")


def tls_library_file():
    """Where the loader finds libssl.so.3, or None."""
    try:
        cache = subprocess.run(["/sbin/ldconfig", "-p"], stdout=subprocess.PIPE, timeout=20).stdout.decode()
    except (OSError, subprocess.SubprocessError):
        return None
    for line in cache.splitlines():
        name, _, path = line.strip().partition(" => ")
        if name.startswith("libssl.so.3 ("):
            return path
    return None


def hidden_library_works(path):
    if not UNSHARE or os.geteuid() != 0 or not path:
        return False
    probe = subprocess.run([UNSHARE, "-m", "sh", "-c", 'mount --bind /dev/null "$1"', "sh", path],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
    return probe.returncode == 0


@unittest.skipUnless(hidden_library_works(tls_library_file()),
                     "needs root and unshare -m to hide the TLS library from voln")
class MissingTlsLibrary(VolnTestCase):
    """The TLS library is loaded only for https: without it, the rest works."""

    def voln_without_tls(self, *args):
        script = 'mount --bind /dev/null "$1" && shift && exec "$@"'
        return subprocess.run([UNSHARE, "-m", "sh", "-c", script, "sh", tls_library_file(), VOLN] + list(args),
                              env=self.env(), cwd=self.work, timeout=60,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def test_https_fails_and_http_still_works(self):
        with socket.create_server(("127.0.0.1", 0)) as listener:
            r = self.voln_without_tls("-t", "3", "https://127.0.0.1:%d/a" % listener.getsockname()[1])
        self.assertEqual(r.returncode, 1, r.stdout)
        log = r.stdout.decode("latin-1")
        self.assertIn("Cannot load the TLS library: ", log)
        self.assertEqual(log.count("Connecting to"), 1, log)
        with ScriptedHttpServer() as server:
            server.route("/x", Reply(body=b"plain"))
            r = self.voln_without_tls("-O", "out", server.url("/x"))
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.read("out"), b"plain")


if __name__ == "__main__":
    unittest.main()
