#!/usr/bin/env python3
"""Fetches one file over https from nginx on loopback with voln and with curl,
to /dev/null and to a file, and prints medians of wall time, CPU time (user
+ system) and peak RSS, with voln's ratio to curl. The programs alternate run
by run, so a drift of the machine touches both alike."""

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


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--voln", required=True)
    parser.add_argument("--size", type=int, default=2 * 1024 ** 3, help="bytes (default 2 GiB)")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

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
