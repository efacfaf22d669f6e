"""Cookies against real host names: a log-in redirect, the Domain, host-only,
public-suffix and Secure rules, jar files shared with curl, what a proxy
and -d get to see.

The names come from a hosts file that voln (and curl, and the proxy) see
in a mount namespace of their own; the namespace's resolver asks nobody,
so no name ever leaves the machine.
"""

import os
import re
import select
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from harness import VOLN, VolnTestCase
from servers.nginx import NGINX, NginxServer
from servers.tinyproxy import TINYPROXY, TinyProxy
from servers.tls_certs import OPENSSL, CertificateAuthority

UNSHARE = shutil.which("unshare")
CURL = shutil.which("curl")

NAMES = ("www.site.test", "a.site.test", "site.test", "other.test",
         "co.uk", "x.co.uk", "y.co.uk", "me.github.io", "you.github.io")
SESSION = "s3cr3t-v4lue"

# Binds the three files over the system's, then runs the rest of the line.
_IN_NAMES = ('mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/resolv.conf'
             ' && mount --bind "$3" /etc/nsswitch.conf && shift 3 && exec "$@"')


class Names:
    """NAMES on 127.0.0.1 through the hosts file alone."""

    def __init__(self, directory):
        self.hosts = os.path.join(directory, "hosts")
        self.resolv = os.path.join(directory, "resolv.conf")
        self.nsswitch = os.path.join(directory, "nsswitch.conf")
        with open(self.hosts, "w") as f:
            f.write("127.0.0.1 localhost\n" + "".join("127.0.0.1 %s\n" % n for n in NAMES))
        # Should anything still ask a server, it asks loopback, where none listens.
        with open(self.resolv, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        with open("/etc/nsswitch.conf") as f:
            lines = [l for l in f.read().splitlines() if not l.startswith("hosts:")]
        with open(self.nsswitch, "w") as f:
            f.write("\n".join(lines + ["hosts: files"]) + "\n")

    def argv(self, argv):
        return [UNSHARE, "-m", "sh", "-c", _IN_NAMES, "sh",
                self.hosts, self.resolv, self.nsswitch] + list(argv)


def names_work():
    if not UNSHARE or os.geteuid() != 0 or not os.path.exists("/etc/nsswitch.conf"):
        return False
    directory = tempfile.mkdtemp(prefix="voln-names-")
    try:
        names = Names(directory)
        probe = subprocess.run(names.argv(["getent", "hosts", "x.co.uk"]), stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, timeout=20)
        return probe.returncode == 0 and probe.stdout.split()[:1] == [b"127.0.0.1"]
    finally:
        shutil.rmtree(directory, ignore_errors=True)


NAMES_WORK = names_work()

# What each /set/NAME location answers with; the host it is asked of decides
# which rules apply.
SETTERS = {
    "wide": ["wide=1; Domain=site.test; Path=/"],
    "dotted": ["dotted=1; Domain=.SITE.test; Path=/"],
    "only": ["only=1; Path=/"],
    "foreign": ["foreign=1; Domain=other.test; Path=/"],
    "upwards": ["up=1; Domain=www.site.test; Path=/"],
    "psl": ["psl=1; Domain=co.uk; Path=/"],
    "bare": ["bare=1; Domain=co.uk; Path=/"],
    "mine": ["mine=1; Path=/"],
    "gh": ["gh=1; Domain=github.io; Path=/"],
    "own": ["own=1; Domain=me.github.io; Path=/"],
    "secure": ["sec=1; Secure; Path=/", "plain=1; Path=/"],
    "oversec": ["sec=evil; Path=/"],
}

_SITE = """
    log_format cookies "'$host' '$request' '$status' '$http_cookie' '$scheme'";
    map $cookie_session $area_closed {{ "{session}" 0; default 1; }}
    server {{
        listen 127.0.0.1:{port};
        listen 127.0.0.1:{tls_port} ssl;
        ssl_certificate "{cert}";
        ssl_certificate_key "{key}";
        server_name {names};
        access_log "{dir}/cookies.log" cookies;
        root "{root}/$host";
        default_type text/plain;
        location = /robots.txt {{ return 404; }}
        location = /login {{
            add_header Set-Cookie "session={session}; Path=/; HttpOnly" always;
            return 302 /area/index.html;
        }}
        location /area/ {{ if ($area_closed) {{ return 403; }} }}
        location = /area/index.html {{
            if ($area_closed) {{ return 403; }}
            add_header Set-Cookie "step=1; Path=/area/";
        }}
        location = /area/sub/b.html {{
            if ($area_closed) {{ return 403; }}
            add_header Set-Cookie "step=2; Path=/area/";
            add_header Set-Cookie "deep=1; Path=/area/sub/";
        }}
{setters}
        location = /hop {{
            add_header Set-Cookie "hop=1; Domain=site.test; Path=/" always;
            return 302 http://a.site.test:$server_port/landed;
        }}
        location / {{ return 200 "ok\\n"; }}
    }}
"""

AREA = {
    "area/index.html": b'<a href="a.html">a</a> <a href="sub/b.html">b</a>',
    "area/a.html": b"<p>a</p>",
    "area/sub/b.html": b'<a href="c.html">c</a> <a href="../index.html">up</a>',
    "area/sub/c.html": b"<p>c</p>",
}


def site_config(root, cert):
    def config(server):
        setters = "".join(
            "        location = /set/%s {\n%s            return 200 \"set\\n\";\n        }\n"
            % (name, "".join('            add_header Set-Cookie "%s" always;\n' % c for c in cookies))
            for name, cookies in SETTERS.items())
        return _SITE.format(session=SESSION, port=server.port, tls_port=server.tls_port,
                            cert=cert[0], key=cert[1], names=" ".join(NAMES), dir=server.dir,
                            root=root, setters=setters)
    return config


class Relay:
    """A TCP relay on loopback in front of `port` that keeps every byte the
    client sent; each connection lasts at most `limit` seconds."""

    def __init__(self, port, limit=30.0):
        self.target = port
        self.limit = limit
        self.sent = []
        self._lock = threading.Lock()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def url(self):
        return "http://127.0.0.1:%d/" % self.port

    def _accept(self):
        while not self._stop.is_set():
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            thread = threading.Thread(target=self._pump, args=(client,), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _pump(self, client):
        record = bytearray()
        with self._lock:
            self.sent.append(record)
        deadline = time.monotonic() + self.limit
        with client, socket.create_connection(("127.0.0.1", self.target), timeout=5) as upstream:
            ends = {client: upstream, upstream: client}
            while ends and time.monotonic() < deadline and not self._stop.is_set():
                ready, _, _ = select.select(list(ends), [], [], 0.2)
                for source in ready:
                    data = source.recv(65536)
                    if not data:
                        try:
                            ends[source].shutdown(socket.SHUT_WR)
                        except OSError:
                            pass
                        del ends[source]
                        continue
                    if source is client:
                        with self._lock:
                            record += data
                    ends[source].sendall(data)

    def stop(self):
        self._stop.set()
        self._listener.close()
        for thread in self._threads:
            thread.join(timeout=5)

    def received(self):
        with self._lock:
            return [bytes(r) for r in self.sent]


class NamedProxy(TinyProxy):
    """tinyproxy that looks names up in the same hosts file as the client."""

    def __init__(self, names):
        super().__init__()
        self.names = names

    def _prepare(self):
        return self.names.argv(super()._prepare())


def cookie_list(header):
    return [] if header in (None, "", "-") else header.split("; ")


@unittest.skipUnless(NAMES_WORK, "needs root, unshare -m and bind mounts to give the runs their own host names")
@unittest.skipUnless(os.path.exists(NGINX) and os.path.exists(OPENSSL), "nginx or openssl is missing")
class RealNames(VolnTestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="voln-cookie-site-")
        cls.names = Names(cls.dir)
        cls.ca = CertificateAuthority()
        cert = cls.ca.issue(",".join("DNS:" + n for n in NAMES), common_name=NAMES[0])
        root = os.path.join(cls.dir, "root")
        for host in NAMES:
            os.makedirs(os.path.join(root, host))
        for name, data in AREA.items():
            path = os.path.join(root, "www.site.test", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        # The main server needs a root and a certificate of its own; it is unused.
        cls.server = NginxServer(os.path.join(root, "www.site.test"), tls=cert,
                                 http_config=site_config(root, cert))
        cls.port = cls.server.start()
        cls.tls_port = cls.server.tls_port

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.ca.remove()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def url(self, host, path, tls=False):
        if tls:
            return "https://%s:%d%s" % (host, self.tls_port, path)
        return "http://%s:%d%s" % (host, self.port, path)

    def run_named(self, argv, env=None, timeout=60):
        return subprocess.run(self.names.argv(argv), env=env or self.env(), cwd=self.work,
                              timeout=timeout, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def voln_named(self, *args, env=None):
        return self.run_named([VOLN, "--ca-file=" + self.ca.cert] + list(args), env=env)

    def curl(self, *args):
        return self.run_named([CURL, "-s", "--noproxy", "*"] + list(args))

    def log_entries(self, min_lines=0):
        """(host, request, status, [cookies], scheme) of each request so far."""
        deadline = time.monotonic() + 5
        lines = self.server.read_lines("cookies.log")
        while len(lines) < min_lines and time.monotonic() < deadline:
            time.sleep(0.02)
            lines = self.server.read_lines("cookies.log")
        entries = []
        for line in lines:
            m = re.match(r"^'(.*)' '(.*)' '(\d+)' '(.*)' '(\w+)'$", line)
            if m:
                host, request, status, cookies, scheme = m.groups()
                entries.append((host, request, int(status), cookie_list(cookies), scheme))
        return entries

    def mark(self):
        return len(self.log_entries())

    def since(self, mark, count):
        return self.log_entries(mark + count)[mark:]

    def sent(self, entries, host, path, scheme="http"):
        """The cookies of the one request for `path` on `host`."""
        found = [e[3] for e in entries if e[0] == host and e[1].split(" ")[1] == path and e[4] == scheme]
        self.assertEqual(len(found), 1, (host, path, entries))
        return found[0]

    def saved(self):
        return sorted(os.path.relpath(os.path.join(d, f), self.work)
                      for d, _, names in os.walk(self.work) for f in names)

    def test_a_recursive_copy_through_the_log_in_redirect(self):
        pages = ["area/index.html", "area/a.html", "area/sub/b.html", "area/sub/c.html"]
        cases = [(["--cookies=on"], sorted("www.site.test/" + p for p in pages)),
                 # Without a jar the area stays closed, as it always was.
                 ([], [])]
        for options, expected in cases:
            with self.subTest(options=options):
                shutil.rmtree(self.work)
                os.mkdir(self.work)
                before = self.mark()
                r = self.voln_named(*(options + ["-r", "-nh", "-nv", self.url("www.site.test", "/login")]))
                self.assertEqual(self.saved(), expected, r.stdout + r.stderr)
                entries = self.since(before, 2 + len(expected))
                if not expected:
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(("www.site.test", "GET /area/index.html HTTP/1.0", 403, [], "http"), entries)
                    continue
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                for page in pages:
                    self.assertEqual(self.read("www.site.test/" + page), AREA[page])
                session = "session=" + SESSION
                # Set by the 302, the cookie goes to its target; longer paths
                # come first, and a page's new value replaces the old one.
                for path, cookies in [("/login", []),
                                      ("/area/index.html", [session]),
                                      ("/area/a.html", ["step=1", session]),
                                      ("/area/sub/b.html", ["step=1", session]),
                                      ("/area/sub/c.html", ["deep=1", "step=2", session])]:
                    found = [e for e in entries if e[1].split(" ")[1] == path]
                    self.assertEqual(found[0][3], cookies, (path, entries))
                    self.assertTrue(all(e[2] in (200, 302) for e in found), found)

    def test_domain_host_only_and_public_suffix_rules(self):
        # A redirection to another host of the domain takes its cookie along.
        setting = [("www.site.test", "hop"), ("www.site.test", "wide"), ("www.site.test", "dotted"), ("www.site.test", "only"),
                   ("www.site.test", "foreign"), ("a.site.test", "upwards"),
                   ("x.co.uk", "psl"), ("x.co.uk", "mine"), ("co.uk", "bare"),
                   ("me.github.io", "gh"), ("me.github.io", "own")]
        expected = {
            "www.site.test": ["hop=1", "wide=1", "dotted=1", "only=1"],
            "a.site.test": ["hop=1", "wide=1", "dotted=1"],
            "site.test": ["hop=1", "wide=1", "dotted=1"],
            "other.test": [],
            # Domain=co.uk names a public suffix: refused, except from co.uk
            # itself, which keeps it for itself alone.
            "x.co.uk": ["mine=1"],
            "y.co.uk": [],
            "co.uk": ["bare=1"],
            "me.github.io": ["own=1"],
            "you.github.io": [],
        }
        urls = [self.url(host, "/set/" + name if name != "hop" else "/hop") for host, name in setting]
        urls += [self.url(host, "/check") for host in expected]
        before = self.mark()
        r = self.voln_named("--cookies=on", "-nv", "-nd", "-P", "dl", *urls)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        entries = self.since(before, len(urls) + 1)
        self.assertEqual(self.sent(entries, "a.site.test", "/landed"), ["hop=1"])
        for host, cookies in expected.items():
            with self.subTest(host=host):
                self.assertEqual(self.sent(entries, host, "/check"), cookies)

    def test_secure_cookies_only_over_https(self):
        urls = [self.url("www.site.test", "/set/secure", tls=True),
                # An http answer cannot replace a Secure cookie.
                self.url("www.site.test", "/set/oversec"),
                self.url("www.site.test", "/check"),
                self.url("a.site.test", "/check", tls=True),
                self.url("www.site.test", "/check", tls=True)]
        before = self.mark()
        r = self.voln_named("--cookies=on", "-nv", "-nd", "-P", "dl", *urls)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        entries = self.since(before, len(urls))
        self.assertEqual(self.sent(entries, "www.site.test", "/check"), ["plain=1"])
        self.assertEqual(self.sent(entries, "a.site.test", "/check", "https"), [])
        self.assertEqual(self.sent(entries, "www.site.test", "/check", "https"), ["sec=1", "plain=1"])

    @unittest.skipUnless(CURL, "curl is not installed")
    def test_a_jar_curl_wrote_serves_voln_and_is_written_back(self):
        jar = os.path.join(self.work, "jar.txt")
        for path in ("/login", "/set/wide"):
            r = self.curl("-o", "/dev/null", "-b", jar, "-c", jar, self.url("www.site.test", path))
            self.assertEqual(r.returncode, 0, r.stderr)
        with open(jar) as f:
            written = f.read()
        self.assertIn("#HttpOnly_www.site.test\tFALSE\t/\tFALSE\t0\tsession\t%s\n" % SESSION, written)
        self.assertIn(".site.test\tTRUE\t/\tFALSE\t0\twide\t1\n", written)
        # One that expired long ago, as a browser's export may hold.
        with open(jar, "a") as f:
            f.write("www.site.test\tFALSE\t/\tFALSE\t1\told\t1\n")
        os.chmod(jar, 0o644)

        before = self.mark()
        r = self.voln_named("--cookie-jar=" + jar, "-r", "-nh", "-nv", "-P", "copy",
                            self.url("www.site.test", "/area/index.html"), self.url("a.site.test", "/check"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for page, data in AREA.items():
            self.assertEqual(self.read("copy/www.site.test/" + page), data)
        entries = self.since(before, 6)
        self.assertEqual(sorted(self.sent(entries, "www.site.test", "/area/index.html")),
                         ["session=" + SESSION, "wide=1"])
        self.assertEqual(self.sent(entries, "a.site.test", "/check"), ["wide=1"])
        self.assertFalse(any("old=1" in e[3] for e in entries), entries)

        self.assertEqual(stat.S_IMODE(os.stat(jar).st_mode), 0o600)
        with open(jar) as f:
            lines = [l for l in f.read().splitlines() if l and not l.startswith("# ")]
        fields = sorted(tuple(l.split("\t")) for l in lines if l.strip() and l != "#")
        self.assertIn(("#HttpOnly_www.site.test", "FALSE", "/", "FALSE", "0", "session", SESSION), fields)
        self.assertIn((".site.test", "TRUE", "/", "FALSE", "0", "wide", "1"), fields)
        self.assertIn(("www.site.test", "FALSE", "/area/sub/", "FALSE", "0", "deep", "1"), fields)
        self.assertFalse(any(f[5] == "old" for f in fields), fields)

    @unittest.skipUnless(CURL, "curl is not installed")
    def test_curl_reads_the_jar_voln_wrote(self):
        jar = os.path.join(self.work, "jar.txt")
        old = os.umask(0o022)
        try:
            r = self.voln_named("--cookie-jar=" + jar, "-nv", "-nd", "-P", "dl",
                                self.url("www.site.test", "/login"), self.url("www.site.test", "/set/wide"))
        finally:
            os.umask(old)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(jar).st_mode), 0o600)
        before = self.mark()
        r = self.curl("-f", "-b", jar, self.url("www.site.test", "/area/sub/c.html"))
        self.assertEqual((r.returncode, r.stdout), (0, AREA["area/sub/c.html"]), r.stderr)
        r = self.curl("-f", "-b", jar, "-o", "/dev/null", self.url("a.site.test", "/check"))
        self.assertEqual(r.returncode, 0, r.stderr)
        entries = self.since(before, 2)
        self.assertEqual(sorted(self.sent(entries, "www.site.test", "/area/sub/c.html")),
                         ["session=" + SESSION, "step=1", "wide=1"])
        self.assertEqual(self.sent(entries, "a.site.test", "/check"), ["wide=1"])

    def test_a_link_at_the_jar_name_is_not_followed(self):
        outside = os.path.join(self.tmp, "outside.txt")
        kept = b"www.site.test\tFALSE\t/\tFALSE\t0\tplanted\t1\n"
        with open(outside, "wb") as f:
            f.write(kept)
        jar = os.path.join(self.work, "jar.txt")
        os.symlink(outside, jar)
        before = self.mark()
        r = self.voln_named("--cookie-jar=" + jar, "-nv", "-nd", "-P", "dl", self.url("www.site.test", "/login"))
        log = (r.stdout + r.stderr).decode("latin-1")
        with open(outside, "rb") as f:
            self.assertEqual(f.read(), kept, log)
        self.assertTrue(os.path.islink(jar))
        self.assertIn("Cannot read the cookie file `%s' (it is a symbolic link); it will not be written." % jar, log)
        # Neither read through the link: the planted cookie is never sent;
        # the run goes on with a jar of its own.
        entries = self.since(before, 2)
        self.assertFalse(any("planted=1" in e[3] for e in entries), entries)
        self.assertEqual(self.sent(entries, "www.site.test", "/area/index.html"), ["session=" + SESSION])
        self.assertEqual(self.read("dl/index.html"), AREA["area/index.html"])

    @unittest.skipUnless(os.path.exists(TINYPROXY), "tinyproxy is not installed")
    def test_a_proxy_never_sees_a_tunnelled_hosts_cookie(self):
        proxy = NamedProxy(self.names)
        proxy.start()
        self.addCleanup(proxy.stop)
        relay = Relay(proxy.port)
        self.addCleanup(relay.stop)
        before = self.mark()
        r = self.voln_named("--cookies=on", "-nv", "-nd", "-P", "dl",
                            self.url("www.site.test", "/login", tls=True),
                            self.url("www.site.test", "/area/a.html", tls=True),
                            env=self.env(https_proxy=relay.url()))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.read("dl/a.html"), AREA["area/a.html"])
        entries = self.since(before, 3)
        self.assertEqual(self.sent(entries, "www.site.test", "/area/a.html", "https"),
                         ["step=1", "session=" + SESSION])
        received = relay.received()
        self.assertTrue(received)
        for stream in received:
            self.assertTrue(stream.startswith(b"CONNECT www.site.test:%d " % self.tls_port), stream[:200])
            self.assertNotIn(SESSION.encode(), stream)
            head = stream.split(b"\r\n\r\n")[0]
            self.assertNotIn(b"cookie", head.lower())

    def test_debug_output_masks_the_cookies_sent(self):
        jar = self.write("jar.txt", b"#HttpOnly_www.site.test\tFALSE\t/\tFALSE\t0\tsession\t%s\n"
                         % SESSION.encode())
        r = self.voln_named("-d", "--cookie-jar=" + jar, "-nd", "-P", "dl",
                            self.url("www.site.test", "/area/sub/b.html"), self.url("www.site.test", "/area/sub/c.html"))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        log = (r.stdout + r.stderr).decode("latin-1")
        self.assertNotIn(SESSION, log)
        self.assertIn("\nCookie: session=%s\r\n" % ("x" * len(SESSION)), log)
        self.assertIn("\nCookie: deep=x; step=x; session=%s\r\n" % ("x" * len(SESSION)), log)
        # -S shows the server's answer as it came.
        r = self.voln_named("-S", "--cookies=on", "-nd", "-P", "dl", self.url("www.site.test", "/login"))
        self.assertIn(b"Set-Cookie: session=%s; Path=/; HttpOnly\n" % SESSION.encode(), r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
