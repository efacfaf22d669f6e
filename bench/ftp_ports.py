#!/usr/bin/env python3
"""An FTP mirror of many small files in active and passive mode, with the
server's data connections coming from fresh ports.

Each active-mode file has the server connect to a listener of the client;
the server closes first, so its side waits out TIME-WAIT on a port of the
range the client's next listener is bound in (both run on this host). After
a few thousand files that is where a client loses its time if it leaves the
choice of a port to the kernel. Passive mode is the comparison. Reports files
a second, wall and CPU seconds of each run, and checks every file's size.

    bench/ftp_ports.py --voln build/voln [--files 20000] [--runs 2] [--smoke]
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

from servers.vsftpd import VsftpdServer  # noqa: E402

PER_DIR = 500
MODES = (("active", []), ("passive", ["--passive-ftp"]))


def make_tree(top, files):
    rnd = random.Random(5)
    expected = {}
    for n in range(files):
        rel = "d%03d/f%05d.dat" % (n // PER_DIR, n)
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        size = rnd.randint(10, 2000)
        with open(path, "wb") as f:
            f.write(rnd.randbytes(size))
        os.chmod(path, 0o644)
        os.chmod(os.path.dirname(path), 0o755)
        expected[rel] = size
    return expected


def time_waits():
    """Sockets of this host in TIME-WAIT, or -1 when ss cannot say."""
    try:
        out = subprocess.run(["ss", "-tan", "state", "time-wait"], capture_output=True, text=True,
                             timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        return -1
    return max(0, len(out.splitlines()) - 1)


def run_once(argv, env, out, limit):
    start = time.monotonic()
    with open(os.path.join(out, "..", "stderr.txt"), "wb") as err:
        proc = subprocess.Popen(argv, cwd=out, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err)
        deadline = start + limit
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                proc.kill()
                pid, status, usage = os.wait4(proc.pid, 0)
                raise SystemExit("stopped after %d s: %s" % (limit, " ".join(argv)))
            time.sleep(0.01)
    wall = time.monotonic() - start
    return os.waitstatus_to_exitcode(status), wall, usage.ru_utime + usage.ru_stime


def server_cpu(server):
    """CPU seconds of the server's finished sessions so far (they are its
    children), or -1 when /proc cannot say."""
    try:
        with open("/proc/%d/stat" % server._proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")
    except (OSError, AttributeError, IndexError, ValueError):
        return -1.0


def check(out, expected):
    got = {}
    for here, _, names in os.walk(out):
        for n in names:
            path = os.path.join(here, n)
            got[os.path.relpath(path, out)] = os.path.getsize(path)
    missing = [p for p in expected if got.get(p) != expected[p]]
    return len(expected) - len(missing), missing[:3]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--voln", required=True)
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--smoke", action="store_true", help="six files, one run")
    args = parser.parse_args()
    if args.smoke:
        args.files, args.runs = 6, 1
    voln = os.path.abspath(args.voln)
    work = tempfile.mkdtemp(prefix="voln-ftp-ports-")
    os.chmod(work, 0o755)
    env = {"PATH": "/usr/bin:/bin", "HOME": work, "LANG": "C"}
    failed = False
    try:
        root = os.path.join(work, "root")
        os.makedirs(root)
        expected = make_tree(root, args.files)
        limit = max(120.0, args.files * 0.05)
        print("%-8s %5s %8s %8s %8s %12s %10s %s" % ("mode", "run", "files/s", "wall s", "cpu s",
                                                       "server cpu s", "time-wait", "saved"))
        # Fresh data ports: no data_port, as a server that does not send
        # from port 20 does.
        with VsftpdServer(root) as server:
            for mode, extra in MODES:
                for r in range(args.runs):
                    out = os.path.join(work, "out")
                    shutil.rmtree(out, ignore_errors=True)
                    os.makedirs(out)
                    waiting = time_waits()
                    served = server_cpu(server)
                    status, wall, cpu = run_once([voln, "-q", "-r", "-nH"] + extra + [server.url("/")],
                                                 env, out, limit)
                    # The last session may still be ending.
                    time.sleep(0.5)
                    served = server_cpu(server) - served
                    saved, missing = check(out, expected)
                    print("%-8s %5d %8.0f %8.2f %8.2f %12.2f %10d %d/%d%s" % (
                        mode, r + 1, saved / wall, wall, cpu, served, waiting, saved, len(expected),
                        "" if status == 0 else "  exit %d" % status), flush=True)
                    if saved != len(expected) or status != 0:
                        print("  missing e.g. %s" % missing, flush=True)
                        failed = True
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
