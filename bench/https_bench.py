#!/usr/bin/env python3
"""Fetches one file over https from nginx on loopback with voln and with curl,
to /dev/null and to a file, and prints medians of wall time, CPU time (user
+ system) and peak RSS, with voln's ratio to curl. The programs alternate run
by run, so a drift of the machine touches both alike.

With --delayed (as root) it fetches instead a list of small files over a
delayed link (netlink.py), one fresh connection per file: voln without
keep-alive against curl sending `Connection: close`, from nginx speaking
only TLS 1.2 and from one speaking only TLS 1.3, at each round trip of
--rtt. There every handshake after the first resumes a session, and what a
file costs is counted in round trips."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TIME = "/usr/bin/time"
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from servers.bigfile import make_sparse  # noqa: E402
from servers.nginx import NginxServer  # noqa: E402
from servers.tls_certs import CertificateAuthority  # noqa: E402


def measure(argv, env):
    """(wall seconds, CPU seconds, peak RSS in KiB) of one run of argv.

    GNU time forks the program from its own small process: a child of this
    interpreter would inherit the interpreter's peak as its own.
    """
    report = tempfile.NamedTemporaryFile(prefix="voln-time-", delete=False)
    report.close()
    try:
        started = time.monotonic()
        done = subprocess.run([TIME, "-f", "%U %S %M", "-o", report.name] + argv, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall = time.monotonic() - started
        if done.returncode != 0:
            raise RuntimeError("%s failed with status %d" % (argv[0], done.returncode))
        with open(report.name) as f:
            user, system, rss = f.read().split()[-3:]
    finally:
        os.unlink(report.name)
    return wall, float(user) + float(system), int(rss)


class LinkNginx(NginxServer):
    """nginx over TLS on every address of its namespace, speaking only
    `protocols`, keeping connections open as real sites do. nginx keeps no
    sessions by default, so only a client that takes session tickets
    resumes; `session_cache` keeps them for session IDs too."""

    def __init__(self, root, tls, protocols, session_cache=False):
        super().__init__(root, tls=tls, keep_alive=True)
        self.protocols = protocols
        self.session_cache = session_cache

    def _prepare(self):
        import delayed

        argv = super()._prepare()
        delayed.rewrite_file(os.path.join(self.dir, "nginx.conf"), [
                         ("listen 127.0.0.1:%d;" % self.port, "listen %d;" % self.port),
                         ("listen 127.0.0.1:%d ssl;" % self.tls_port, "listen %d ssl;" % self.tls_port),
                         ("ssl_protocols TLSv1.2 TLSv1.3;", "ssl_protocols %s;%s" % (
                             self.protocols, "\n        ssl_session_cache shared:voln:1m;"
                             if self.session_cache else "")),
                         ("keepalive_timeout 10s;", "keepalive_timeout 60s;"),
                         ("worker_connections 64;", "worker_connections 512;")])
        return argv


def _wall(argv, env, limit):
    started = time.monotonic()
    done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, timeout=limit)
    wall = time.monotonic() - started
    if done.returncode != 0:
        raise RuntimeError("%s failed with status %d: %s"
                           % (argv[0], done.returncode, done.stderr[-1000:].decode("utf-8", "replace")))
    return wall


def _connections_since(server, before, files):
    """Requests and distinct connections in nginx's log past line `before`."""
    lines = server.access_log_lines(min_lines=before + files)[before:]
    return len(lines), len({line.rsplit("'", 2)[-2] for line in lines}), before + len(lines)


def delayed_list(args):
    import delayed
    import netlink

    why_not = netlink.unavailable()
    if why_not is not None:
        raise RuntimeError("no delayed link: %s" % why_not)
    work = tempfile.mkdtemp(prefix="voln-https-list-")
    os.chmod(work, 0o755)
    ca = CertificateAuthority()
    link = netlink.DelayedLink(0)
    servers = {}
    try:
        root = os.path.join(work, "root")
        expected = delayed.make_small_files(root, ["f%04d.dat" % i for i in range(args.files)], 11)
        served = {}
        for rel in expected:
            with open(os.path.join(root, rel), "rb") as f:
                served[rel] = f.read()
        cert = ca.issue("IP:%s" % netlink.SERVER_ADDR, common_name=netlink.SERVER_ADDR)
        link.start()
        with netlink.inside(link.server):
            for version in args.tls.split(","):
                servers[version] = LinkNginx(root, cert, "TLSv" + version, args.session_cache)
                servers[version].start()
        home = os.path.join(work, "home")
        os.makedirs(home)
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "LC_ALL": "C"}
        programs = [("voln", os.path.abspath(args.voln))]
        if args.voln_before:
            programs.append(("voln before", os.path.abspath(args.voln_before)))
        out = os.path.join(work, "out")
        results = {}  # (rtt, version, label) -> [(wall, requests, connections)]
        for rtt in args.rtt:
            link.set_delay(rtt / 2)
            idle = link.ping(10, 0.2)
            print("== round trip %g ms (ping min/avg/max %s ms)"
                  % (rtt, "/".join("%.1f" % x for x in idle)), flush=True)
            for version, server in servers.items():
                urls = ["https://%s:%d/%s" % (netlink.SERVER_ADDR, server.tls_port, rel)
                        for rel in sorted(expected)]
                listing = os.path.join(work, "urls-%s.txt" % version)
                with open(listing, "w") as f:
                    f.write("\n".join(urls) + "\n")
                contenders = [(label, [binary, "-q", "--ca-file=" + ca.cert, "-P", out, "-i", listing])
                              for label, binary in programs]
                contenders.append(("curl", [args.curl, "-s", "-S", "-f", "--cacert", ca.cert,
                                            "-H", "Connection: close", "--output-dir", out,
                                            "--remote-name-all"] + urls))
                logged = len(server.access_log_lines())
                for r in range(args.runs):
                    for label, argv in contenders[r % len(contenders):] + contenders[:r % len(contenders)]:
                        shutil.rmtree(out, ignore_errors=True)
                        os.makedirs(out)
                        with netlink.inside(link.client):
                            wall = _wall(argv, env, 30 * args.files)
                        got = sorted(os.listdir(out))
                        if got != sorted(expected):
                            raise RuntimeError("%s saved %d of %d files" % (label, len(got), len(expected)))
                        for rel in got:
                            with open(os.path.join(out, rel), "rb") as f:
                                if f.read() != served[rel]:
                                    raise RuntimeError("%s: %s differs from the served file" % (label, rel))
                        requests, connections, logged = _connections_since(server, logged, len(expected))
                        results.setdefault((rtt, version, label), []).append((wall, requests, connections))
                        print("  TLS %s  %-12s run %d/%d  wall %.2f s  %d requests on %d connections"
                              % (version, label, r + 1, args.runs, wall, requests, connections), flush=True)
        print()
        print("%d files of 100 B-4 KB over https, one fresh connection each, %d runs each, "
              "medians with (min-max)%s" % (len(expected), args.runs, ", nginx with a session cache"
                                            if args.session_cache else ""))
        print()
        print("| round trip | TLS | program | wall s | round trips per file | connections | / curl |")
        print("|---|---|---|---|---|---|---|")
        for rtt in args.rtt:
            for version in servers:
                curl_walls = [w for w, _, _ in results[(rtt, version, "curl")]]
                for label in [p[0] for p in programs] + ["curl"]:
                    rows = results[(rtt, version, label)]
                    walls = [w for w, _, _ in rows]
                    ratios = [a / b for a, b in zip(walls, curl_walls)]
                    median = statistics.median(walls)
                    print("| %g ms | %s | %s | %.2f (%.2f-%.2f) | %.2f | %d | %s |"
                          % (rtt, version, label, median, min(walls), max(walls),
                             median * 1000 / rtt / len(expected) if rtt > 0 else 0,
                             statistics.median(c for _, _, c in rows),
                             "" if label == "curl" else "%.2f (%.2f-%.2f)"
                             % (statistics.median(ratios), min(ratios), max(ratios))))
    finally:
        for server in servers.values():
            server.stop()
        link.close()
        ca.remove()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--voln", required=True)
    parser.add_argument("--size", type=int, default=2 * 1024 ** 3, help="bytes (default 2 GiB)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--delayed", action="store_true",
                        help="the list of small files over a delayed link instead (root)")
    parser.add_argument("--voln-before", help="another voln binary beside the first (--delayed)")
    parser.add_argument("--rtt", default="20,50", help="round trips in ms (--delayed)")
    parser.add_argument("--files", type=int, default=300, help="files of the list (--delayed)")
    parser.add_argument("--tls", default="1.2,1.3", help="TLS versions, a server each (--delayed)")
    parser.add_argument("--session-cache", action="store_true",
                        help="nginx keeps sessions for session IDs as well as tickets (--delayed)")
    parser.add_argument("--curl", default=shutil.which("curl") or "/usr/bin/curl")
    args = parser.parse_args()
    if args.delayed:
        args.rtt = [float(n) for n in args.rtt.split(",")]
        delayed_list(args)
        return

    work = tempfile.mkdtemp(prefix="voln-https-bench-")
    ca = CertificateAuthority()
    server = None
    try:
        root = os.path.join(work, "root")
        make_sparse(os.path.join(root, "big.bin"), args.size, tail=b"end")
        server = NginxServer(root, tls=ca.issue())
        server.start()
        url = server.https_url("/big.bin")
        out = os.path.join(work, "out.bin")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "LC_ALL": "C"}
        voln = os.path.abspath(args.voln)
        cases = {
            "/dev/null": {
                "voln": [voln, "-q", "--ca-file=" + ca.cert, "-O", "/dev/null", url],
                "curl": ["curl", "-s", "--cacert", ca.cert, "-o", "/dev/null", url],
            },
            "file": {
                "voln": [voln, "-q", "--ca-file=" + ca.cert, "-O", out, url],
                "curl": ["curl", "-s", "--cacert", ca.cert, "-o", out, url],
            },
        }
        print("https, %d bytes from nginx on loopback, %d runs each, medians"
              % (args.size, args.runs))
        print("| target | program | wall s | CPU s | peak RSS KiB |")
        print("|---|---|---|---|---|")
        ratios = []
        for target, programs in cases.items():
            results = {name: [] for name in programs}
            for _ in range(args.runs):
                for name, argv in programs.items():
                    results[name].append(measure(argv, env))
                    if target == "file":
                        if os.path.getsize(out) != args.size:
                            raise RuntimeError("%s stored %d bytes" % (name, os.path.getsize(out)))
                        os.unlink(out)
            medians = {}
            for name, rows in results.items():
                medians[name] = [statistics.median(col) for col in zip(*rows)]
                wall, cpu, rss = medians[name]
                print("| %s | %s | %.2f | %.2f | %d |" % (target, name, wall, cpu, rss))
            ratios.append((target, medians["voln"][0] / medians["curl"][0],
                           medians["voln"][1] / medians["curl"][1]))
        for target, wall, cpu in ratios:
            print("voln/curl to %s: wall %.2f, CPU %.2f" % (target, wall, cpu))
    finally:
        if server is not None:
            server.stop()
        ca.remove()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
