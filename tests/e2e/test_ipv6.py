"""IPv6: bracketed hosts, names with addresses of both families, https and FTP over ::1."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import VOLN, VolnTestCase, masked_log
from servers.ftp_tree import make_ftp_tree
from servers.nginx import NGINX, NginxServer
from servers.ports import ipv6_loopback_available
from servers.scripted_ftp import ScriptedFtpServer
from servers.scripted_http import Reply, ScriptedHttpServer
from servers.tls_certs import OPENSSL, CertificateAuthority
from servers.vsftpd import VsftpdServer

IPV6 = ipv6_loopback_available()
UNSHARE = shutil.which("unshare")

A_TXT = b"hello over six\n" * 200
SITE = {
    "site/index.html": b'<a href="http://[::1]:{port}/site/sub/b.html">b</a>'
                       b' <a href="c.html">c</a>'
                       b' <a href="http://[0:0::1]:{port}/site/c.html">c again</a>',
    "site/sub/b.html": b'<a href="/site/index.html">back</a>',
    "site/c.html": b"<p>c</p>",
}
REDIRECTS = """
        location = /to6 { return 302 http://[::1]:$server_port/a.txt; }
        location = /to4 { return 302 http://127.0.0.1:$server_port/a.txt; }
"""


@unittest.skipUnless(IPV6, "no IPv6 loopback here")
@unittest.skipUnless(os.path.exists(NGINX), "nginx is not installed")
class BracketedHosts(VolnTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="voln-ipv6-root-")
        cls.server = NginxServer(cls.root, extra_config=REDIRECTS, ipv6=True)
        cls.port = cls.server.start()
        files = dict(SITE, **{"a.txt": A_TXT})
        for name, data in files.items():
            path = os.path.join(cls.root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data.replace(b"{port}", str(cls.port).encode()))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def new_entries(self, before):
        return self.server.access_log(min_lines=before + 1)[before:]

    def test_download_shows_and_sends_the_bracketed_host(self):
        before = len(self.server.access_log())
        r = self.voln(self.server.url6("/a.txt"))
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.read("a.txt"), A_TXT)
        log = masked_log(r.stdout)
        self.assertIn("--HH:MM:SS--  http://[::1]:%d/a.txt\n" % self.port, log)
        self.assertIn("Connecting to [::1]:%d... connected!\n" % self.port, log)
        [entry] = self.new_entries(before)
        self.assertEqual((entry.request, entry.host), ("GET /a.txt HTTP/1.0", "[::1]:%d" % self.port))

    def test_continue_asks_for_the_rest(self):
        self.write("a.txt", A_TXT[:1000])
        before = len(self.server.access_log())
        r = self.voln("-c", self.server.url6("/a.txt"))
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.read("a.txt"), A_TXT)
        self.assertEqual([e.range for e in self.new_entries(before)], ["bytes=1000-"])

    def test_redirects_between_the_families(self):
        cases = [(self.server.url("/to6"), "Connecting to [::1]:%d... connected!\n"),
                 (self.server.url6("/to4"), "Connecting to 127.0.0.1:%d... connected!\n")]
        for start, second in cases:
            with self.subTest(start=start):
                r = self.voln("-O", "out", start)
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertEqual(self.read("out"), A_TXT)
                self.assertIn(second % self.port, r.stdout.decode("latin-1"))

    def test_recursion_follows_bracketed_links_into_one_host_directory(self):
        r = self.voln("-r", "-nv", self.server.url6("/site/index.html"))
        self.assertEqual(r.returncode, 0, r.stdout)
        found = sorted(os.path.relpath(os.path.join(d, f), self.work)
                       for d, _, names in os.walk(self.work) for f in names)
        # [0:0::1] is the same host: its links land in the same directory.
        self.assertEqual(found, ["::1/site/c.html", "::1/site/index.html", "::1/site/sub/b.html"])

    def test_family_settings(self):
        cases = [
            (["-6"], self.server.url6("/a.txt"), 0, None),
            (["-4"], self.server.url("/a.txt"), 0, None),
            (["-e", "addressfamily = ipv4"], self.server.url6("/a.txt"), 1, "[::1]: Host not found.\n"),
            (["-6"], self.server.url("/a.txt"), 1, "127.0.0.1: Host not found.\n"),
            # The later choice wins.
            (["-4", "-6"], self.server.url("/a.txt"), 1, "127.0.0.1: Host not found.\n"),
            (["-6", "-e", "addressfamily=any"], self.server.url("/a.txt"), 0, None),
        ]
        for options, url, status, message in cases:
            with self.subTest(options=options, url=url):
                r = self.voln(*(options + ["-O", "out", "-nv", url]))
                self.assertEqual(r.returncode, status, r.stdout)
                if message:
                    self.assertIn(message, r.stdout.decode("latin-1"))
                else:
                    self.assertEqual(self.read("out"), A_TXT)


@unittest.skipUnless(IPV6, "no IPv6 loopback here")
@unittest.skipUnless(os.path.exists(NGINX) and os.path.exists(OPENSSL), "nginx or openssl is missing")
class HttpsOverSix(VolnTestCase):
    """The certificate is checked against the address without its brackets."""

    @classmethod
    def setUpClass(cls):
        cls.ca = CertificateAuthority()
        cls.root = tempfile.mkdtemp(prefix="voln-ipv6-tls-root-")
        with open(os.path.join(cls.root, "a.txt"), "wb") as f:
            f.write(A_TXT)
        cls.servers = {}
        for names in ("IP:::1", "IP:127.0.0.1"):
            server = NginxServer(cls.root, tls=cls.ca.issue(names), ipv6=True)
            server.start()
            cls.servers[names] = server

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers.values():
            server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)
        cls.ca.remove()

    def test_certificate_for_the_address(self):
        url = self.servers["IP:::1"].https_url("/a.txt", host="[::1]")
        r = self.voln("--ca-file=" + self.ca.cert, url)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.read("a.txt"), A_TXT)
        self.assertIn("Connecting to [::1]:%d... connected!\n" % self.servers["IP:::1"].tls_port,
                      r.stdout.decode("latin-1"))

    def test_certificate_for_another_address(self):
        url = self.servers["IP:127.0.0.1"].https_url("/a.txt", host="[::1]")
        r = self.voln("--ca-file=" + self.ca.cert, "-t", "3", url)
        self.assertEqual(r.returncode, 1, r.stdout)
        log = r.stdout.decode("latin-1")
        self.assertIn("the certificate's subject does not match the host", log)
        self.assertEqual(log.count("Connecting to"), 1, log)
        self.assertFalse(os.path.exists(os.path.join(self.work, "a.txt")))


@unittest.skipUnless(IPV6, "no IPv6 loopback here")
class BracketedProxy(VolnTestCase):
    def test_http_proxy_with_a_bracketed_address(self):
        with ScriptedHttpServer(host="::1") as proxy:
            proxy.route("*", Reply(body=b"via proxy"))
            for how in ("environment", "command"):
                with self.subTest(how=how):
                    before = len(proxy.requests)
                    if how == "environment":
                        r = self.voln("-O", "out", "http://127.0.0.1:9/x.html",
                                      env=self.env(http_proxy=proxy.url("/")))
                    else:
                        r = self.voln("-e", "httpproxy = " + proxy.url("/"), "-O", "out",
                                      "http://127.0.0.1:9/x.html")
                    self.assertEqual(r.returncode, 0, r.stdout)
                    self.assertEqual(self.read("out"), b"via proxy")
                    self.assertIn("Connecting to [::1]:%d... connected!" % proxy.port,
                                  r.stdout.decode("latin-1"))
                    [request] = proxy.wait_for_requests(before + 1)[before:]
                    self.assertEqual(request.target, "http://127.0.0.1:9/x.html")


# Runs voln with /etc/hosts replaced, for it alone, by `hosts` (a file).
def voln_with_hosts(case, hosts, *args):
    script = 'mount --bind "$1" /etc/hosts && shift && exec "$@"'
    return subprocess.run([UNSHARE, "-m", "sh", "-c", script, "sh", hosts, VOLN] + list(args),
                          env=case.env(), cwd=case.work, timeout=60,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def private_mounts_work():
    if not UNSHARE or os.geteuid() != 0:
        return False
    probe = subprocess.run([UNSHARE, "-m", "sh", "-c", "mount --bind /dev/null /etc/hosts"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
    return probe.returncode == 0


@unittest.skipUnless(IPV6, "no IPv6 loopback here")
@unittest.skipUnless(private_mounts_work(), "needs root and unshare -m to give voln its own /etc/hosts")
class NameWithBothFamilies(VolnTestCase):
    def setUp(self):
        super().setUp()
        self.hosts = self.write("hosts", b"::1 dual\n127.0.0.1 dual\n")
        # The resolver's order decides which address comes first.
        order = subprocess.run([UNSHARE, "-m", "sh", "-c",
                                'mount --bind "$1" /etc/hosts && getent ahosts dual', "sh", self.hosts],
                               stdout=subprocess.PIPE, timeout=20).stdout.decode().splitlines()
        addresses = list(dict.fromkeys(line.split()[0] for line in order if line.strip()))
        self.assertEqual(sorted(addresses), ["127.0.0.1", "::1"])
        self.first, self.second = addresses

    def test_the_second_address_is_taken_when_the_first_refuses(self):
        # Only the second address listens; the first one's port is closed.
        with ScriptedHttpServer(host=self.second) as server:
            server.route("/x", Reply(body=b"second"))
            shown = lambda a: "[%s]" % a if ":" in a else a
            r = voln_with_hosts(self, self.hosts, "-O", "out", "http://dual:%d/x" % server.port)
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertEqual(self.read("out"), b"second")
            self.assertIn("Connecting to dual:%d... \n"
                          "Connection to %s:%d refused.\n"
                          "Connecting to %s:%d... connected!\n"
                          % (server.port, shown(self.first), server.port, shown(self.second), server.port),
                          r.stdout.decode("latin-1"))
            self.assertEqual(server.requests[0].headers["host"], "dual:%d" % server.port)

            # Held to the first address's family, nothing answers.
            family = "-6" if ":" in self.first else "-4"
            r = voln_with_hosts(self, self.hosts, family, "-t", "1", "-O", "out",
                                "http://dual:%d/x" % server.port)
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertIn("Connection to dual:%d refused.\n" % server.port, r.stdout.decode("latin-1"))
            self.assertNotIn("connected!", r.stdout.decode("latin-1"))


@unittest.skipUnless(IPV6, "no IPv6 loopback here")
@unittest.skipUnless(VsftpdServer.available(), "vsftpd is not installed")
class FtpOverIPv6(VolnTestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="voln-ipv6-ftp-")
        cls.tree = make_ftp_tree(os.path.join(cls.root, "tree"))
        cls.server = VsftpdServer(cls.tree.root, ipv6=True)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_passive_and_active_use_the_extended_commands(self):
        cases = [(["--passive-ftp"], "==> EPSV ... done.", "EPSV"),
                 ([], "==> EPRT ... done.", "EPRT |2|::1|")]
        for options, progress, command in cases:
            with self.subTest(command=command):
                before = len(self.server.commands())
                r = self.voln(*(options + [self.server.url6("/dir/sub/deep.txt")]))
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertEqual(self.read("deep.txt"), self.tree.files["dir/sub/deep.txt"])
                os.remove(os.path.join(self.work, "deep.txt"))
                self.assertIn("Connecting to [::1]:%d... connected!" % self.server.port,
                              r.stdout.decode("latin-1"))
                self.assertIn(progress, r.stdout.decode("latin-1"))
                sent = self.server.commands(before + 1)[before:]
                self.assertTrue(any(c.startswith(command) for c in sent), sent)
                self.assertFalse(any(c.startswith(("PASV", "PORT")) for c in sent), sent)

    def test_recursive_listing_lands_under_the_address(self):
        r = self.voln("-r", "-nv", self.server.url6("/dir/"))
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(self.read("::1/dir/sub/deep.txt"), self.tree.files["dir/sub/deep.txt"])


@unittest.skipUnless(IPV6, "no IPv6 loopback here")
class ExtendedPassiveRefused(VolnTestCase):
    """A server on ::1 without EPSV: passive mode falls back to EPRT."""

    def test_falls_back_to_an_active_transfer(self):
        data = b"over EPRT\n" * 300
        with ScriptedFtpServer(files={"a.txt": data}, host="::1") as server:
            r = self.voln("--passive-ftp", server.url("/a.txt"))
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertEqual(self.read("a.txt"), data)
            log = r.stdout.decode("latin-1")
            self.assertIn("==> EPSV ... \nCannot initiate EPSV transfer.\n==> EPRT ... done.", log)
            sent = [c for c in server.commands if c.startswith(("EPSV", "EPRT", "PASV", "PORT", "RETR"))]
            self.assertEqual([c.split(" ")[0] for c in sent], ["EPSV", "EPRT", "RETR"], sent)
            self.assertTrue(sent[1].startswith("EPRT |2|::1|"), sent)
            self.assertEqual([c.mode for c in server.data_connections], ["active"])

    def test_refused_eprt_fails_the_retrieval(self):
        with ScriptedFtpServer(files={"a.txt": b"x"}, host="::1", script={"EPRT": "500 No."}) as server:
            r = self.voln("-t", "2", server.url("/a.txt"))
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertIn("Invalid EPRT.", r.stdout.decode("latin-1"))
            self.assertFalse(os.path.exists(os.path.join(self.work, "a.txt")))


if __name__ == "__main__":
    unittest.main()
