#!/usr/bin/python3
"""Side-by-side benchmarks of voln against curl and a floor reader, over loopback.

Starts its own nginx and vsftpd on 127.0.0.1, generates the files they serve,
runs every case with the programs taking turns (A B C, B C A, ...), several
runs each after a warm-up, and writes a Markdown table of medians and spreads
(wall time, user+system CPU, peak RSS of the child from wait4) with the ratios
voln/reference, plus a gnuplot plot when gnuplot is installed.

--smoke runs each case once on tiny files and fails when a case did not run or
did not store the right bytes; no time is ever judged. bench/run.sh builds the
programs and runs the full suite; see bench/README.md.
"""

import argparse
import hashlib
import json
import os
import platform
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

from servers.nginx import NginxServer  # noqa: E402
from servers.vsftpd import VsftpdServer  # noqa: E402

MIB = 1 << 20
GIB = 1 << 30
TIME = "/usr/bin/time"


class BenchFailure(Exception):
    pass


# ---------------------------------------------------------------- data

def make_file(path, size, seed):
    """Writes `size` pseudo-random bytes, every MiB stamped with its index so
    that a misplaced block shows; returns the SHA-1 of the content."""
    block = random.Random(seed).randbytes(MIB)
    digest = hashlib.sha1()
    with open(path, "wb") as f:
        written = 0
        index = 0
        while written < size:
            piece = index.to_bytes(8, "big") + block[8:]
            piece = piece[:size - written]
            f.write(piece)
            digest.update(piece)
            written += len(piece)
            index += 1
    os.chmod(path, 0o644)
    return digest.hexdigest()


def file_digest(path):
    digest = hashlib.sha1()
    with open(path, "rb") as f:
        while True:
            piece = f.read(4 * MIB)
            if not piece:
                return digest.hexdigest()
            digest.update(piece)


# ---------------------------------------------------------------- one run

class Run:
    def __init__(self, wall, user, sys_, rss_kib, status, terminal_text=b""):
        self.wall = wall
        self.cpu = user + sys_
        self.rss_kib = rss_kib
        self.status = status
        self.terminal_text = terminal_text


def measure(argv, env, stderr_path, limit, terminal=False):
    """Runs argv once with stdin on /dev/null. Its output goes to /dev/null and
    its messages to `stderr_path`, or with `terminal` both to a
    pseudo-terminal whose other end is read here (kept: the first 64 KiB).
    Killed after `limit` seconds.

    The peak RSS comes from /usr/bin/time, which forks the program from its
    own small image: spawned from this interpreter directly, the program's
    figure would start from the interpreter's memory. Wall and CPU time come
    from wait4 here, which counts the program with the tiny time process."""
    rss_path = stderr_path + ".rss"
    argv = [TIME, "-f", "%M", "-o", rss_path] + argv
    actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0)]
    master = slave = None
    seen = bytearray()
    reader = None
    if terminal:
        master, slave = os.openpty()
        actions += [(os.POSIX_SPAWN_DUP2, slave, 1), (os.POSIX_SPAWN_DUP2, slave, 2)]
    else:
        actions += [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                    (os.POSIX_SPAWN_OPEN, 2, stderr_path,
                     os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)]
    start = time.monotonic()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    if terminal:
        os.close(slave)

        def drain():
            while True:
                try:
                    piece = os.read(master, 65536)
                except OSError:  # EIO: the child's side is closed
                    return
                if not piece:
                    return
                if len(seen) < 65536:
                    seen.extend(piece[:65536 - len(seen)])
        reader = threading.Thread(target=drain, daemon=True)
        reader.start()

    reaped = threading.Event()

    def kill():
        if not reaped.is_set():
            os.kill(pid, signal.SIGKILL)
    timer = threading.Timer(limit, kill)
    timer.start()
    try:
        _, status, usage = os.wait4(pid, 0)
    finally:
        reaped.set()
        timer.cancel()
    wall = time.monotonic() - start
    if reader is not None:
        reader.join(10)
        os.close(master)
    code = os.waitstatus_to_exitcode(status)
    rss = 0
    try:
        with open(rss_path) as f:
            # "Command exited with non-zero status N" may come first.
            rss = int(f.read().split()[-1])
    except (OSError, ValueError, IndexError):
        if code == 0:
            raise BenchFailure("no peak RSS from %s" % TIME)
    return Run(wall, usage.ru_utime, usage.ru_stime, rss, code, bytes(seen))


# ---------------------------------------------------------------- cases

class Program:
    """One contender of a case: `argv(url, output)` builds its command;
    `shows(run)`, when given, is the text its first run must have shown."""

    def __init__(self, label, argv, terminal=False, shows=None):
        self.label = label
        self.argv = argv
        self.terminal = terminal
        self.shows = shows


def shows_dots(text):
    # The first line of the display and at least one dot of it.
    return b"    0K -> ." in text


class Case:
    def __init__(self, key, title, url, size, digest, to_file, programs, baseline_labels):
        self.key = key
        self.title = title
        self.url = url
        self.size = size
        self.digest = digest
        self.to_file = to_file
        self.programs = programs
        self.baselines = baseline_labels  # labels voln is divided by
        self.runs = {p.label: [] for p in programs}


def size_text(size):
    if size >= GIB and size % GIB == 0:
        return "%d GiB" % (size // GIB)
    if size >= MIB:
        return "%d MB" % round(size / 1e6) if size % MIB else "%d MiB" % (size // MIB)
    return "%d bytes" % size


def transfer_cases(args, http, ftp, files):
    voln, curl, floor = args.voln, args.curl, args.floor
    quiet = [voln, "-q"]

    def voln_http(u, o):
        return quiet + ["-O", o, u]

    def voln_ftp(u, o):
        return quiet + ["--passive-ftp", "-O", o, u]

    def curl_get(u, o):
        return [curl, "-s", "-o", o, u]

    def floor_get(u, o):
        return [floor, u, o]

    cases = []
    big, big_digest = files["big"]
    for proto, server, voln_argv in (("HTTP", http, voln_http), ("FTP", ftp, voln_ftp)):
        url = server.url("/" + os.path.basename(big))
        for to_file in (False, True):
            where = "a file" if to_file else "/dev/null"
            programs = [Program("voln", voln_argv), Program("curl", curl_get),
                        Program("floor", floor_get)]
            cases.append(Case("%s-%s" % (proto.lower(), "file" if to_file else "null"),
                              "%s, %s to %s" % (proto, size_text(args.size), where),
                              url, args.size, big_digest, to_file, programs, ["curl", "floor"]))

    # Peak memory must not grow with the size: the same download, smaller.
    small, small_digest = files["small"]
    cases.append(Case("http-null-small", "HTTP, %s to /dev/null" % size_text(args.small_size),
                      http.url("/" + os.path.basename(small)), args.small_size, small_digest,
                      False, [Program("voln", voln_http), Program("floor", floor_get)],
                      ["floor"]))

    # The default dot display drawn on a terminal, against the same download
    # without it.
    dots = Program("voln", lambda u, o: [voln, "-O", o, u], terminal=True,
                   shows=lambda run: run.terminal_text)
    cases.append(Case("http-dots", "HTTP, %s to /dev/null, dot display on a terminal"
                      % size_text(args.size), http.url("/" + os.path.basename(big)), args.size,
                      big_digest, False, [dots, Program("voln -q", voln_http)], ["voln -q"]))
    # The display's own cost, without the terminal's: into a log file.
    log = os.path.join(args.workdir, "log.txt")

    def log_text(run):
        with open(log, "rb") as f:
            return f.read(65536)
    dots_log = Program("voln -o LOG", lambda u, o: [voln, "-o", log, "-O", o, u],
                       shows=log_text)
    cases.append(Case("http-dots-log", "HTTP, %s to /dev/null, dot display into a log file"
                      % size_text(args.size), http.url("/" + os.path.basename(big)), args.size,
                      big_digest, False, [dots_log, Program("voln -q", voln_http)], ["voln -q"]))
    return cases


# Case 3, recursive retrieval of generated sites (1,000 / 10,000 / 50,000
# pages, -r -l 0 -nH -P DIR): joins when recursion lands. It will report pages
# per second, CPU per page and peak RSS per site size, and feed the plot of
# time per page against site size.
def recursive_cases(args, http):
    return []


# Case 4, an FTP mirror (-r) of 2,000 files in 40 directories over one
# control connection: joins with FTP recursion.
def ftp_mirror_cases(args, ftp):
    return []


def run_case(case, args, env, workdir):
    outdir = os.path.join(workdir, "out")
    os.makedirs(outdir, exist_ok=True)
    labels = [p.label for p in case.programs]
    total = args.warmup + args.runs
    limit = max(60.0, case.size / (20 * MIB))
    for r in range(total):
        # The programs take turns, each starting a round in its turn.
        order = case.programs[r % len(labels):] + case.programs[:r % len(labels)]
        for program in order:
            target = os.path.join(outdir, "doc") if case.to_file else os.devnull
            if case.to_file and os.path.exists(target):
                os.unlink(target)
            stderr_path = os.path.join(workdir, "stderr.txt")
            argv = program.argv(case.url, target)
            run = measure(argv, env, stderr_path, limit, terminal=program.terminal)
            where = "%s (%s)" % (case.title, program.label)
            if run.status != 0:
                with open(stderr_path, "rb") as f:
                    said = f.read()[-2000:].decode("utf-8", "replace")
                raise BenchFailure("%s: exit status %d\n%s\n%s" % (where, run.status,
                                                                     " ".join(argv), said))
            if case.to_file:
                got = os.path.getsize(target)
                if got != case.size:
                    raise BenchFailure("%s: stored %d bytes of %d" % (where, got, case.size))
                # Content once per program: hashing a large file takes seconds.
                if r == 0 and file_digest(target) != case.digest:
                    raise BenchFailure("%s: stored bytes differ from the served file" % where)
                os.unlink(target)
            if program.shows is not None and r == 0:
                shown = program.shows(run)
                if not shows_dots(shown):
                    raise BenchFailure("%s: no dot display:\n%r" % (where, shown[:500]))
            if r >= args.warmup:
                case.runs[program.label].append(run)
            print("  %-8s run %d/%d  wall %.3f s  cpu %.3f s  rss %.1f MiB"
                  % (program.label, r + 1 - args.warmup, args.runs, run.wall, run.cpu,
                     run.rss_kib / 1024), flush=True)


# ---------------------------------------------------------------- micro

MICRO = [("BM_HtmlScanner", "bytes_per_second", "HTML link scanning"),
         ("BM_ParseListingLine", "lines/s", "FTP listing lines parsed"),
         ("BM_ParseUrl", "urls/s", "URLs parsed (parseurl)")]


def run_micro(args):
    if not args.micro:
        return None
    min_time = "0.01" if args.smoke else "0.5"
    help_text = subprocess.run([args.micro, "--help"], capture_output=True, text=True,
                               timeout=60).stdout
    if "<float>s" in help_text:  # newer versions of the library want a unit
        min_time += "s"
    names = "|".join(name for name, _, _ in MICRO)
    out = subprocess.run([args.micro, "--benchmark_filter=^(%s)$" % names,
                          "--benchmark_min_time=" + min_time, "--benchmark_format=json"],
                         capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        raise BenchFailure("micro-benchmarks failed:\n" + out.stderr[-2000:])
    found = {b["name"]: b for b in json.loads(out.stdout)["benchmarks"]}
    rows = []
    for name, counter, what in MICRO:
        bench = found.get(name)
        if bench is None or bench.get("error_occurred") or counter not in bench:
            raise BenchFailure("micro-benchmark %s did not run" % name)
        if counter == "bytes_per_second":
            rows.append((what, name, bench[counter] / 1e6, "MB/s"))
        else:
            rows.append((what, name, bench[counter], counter))
    return rows


# ---------------------------------------------------------------- report

def spread(values, fmt):
    return (fmt + " (" + fmt + "–" + fmt + ")") % (statistics.median(values), min(values),
                                                 max(values))


def pair_ratio(a_runs, b_runs, field):
    # Run i of one program beside run i of the other: a drift of the machine's
    # speed cancels out pair by pair.
    ratios = [getattr(a, field) / max(getattr(b, field), 1e-9) for a, b in zip(a_runs, b_runs)]
    return statistics.median(ratios), min(ratios), max(ratios)


def ratio_text(r):
    return "%.2f (%.2f–%.2f)" % r


def report(cases, micro, args):
    lines = []
    lines.append("# voln side by side")
    lines.append("")
    lines.append("%s, %d processors, Python %s; %d counted runs after %d warm-up; "
                 "medians with (min–max); all traffic over 127.0.0.1."
                 % (platform.platform(), os.cpu_count(), platform.python_version(),
                    args.runs, args.warmup))
    lines.append("")
    lines.append("## Transfers")
    lines.append("")
    lines.append("| case | program | wall s | CPU s (user+sys) | peak RSS MiB | MiB/s |")
    lines.append("|---|---|---|---|---|---|")
    for case in cases:
        for program in case.programs:
            runs = case.runs[program.label]
            walls = [r.wall for r in runs]
            lines.append("| %s | %s | %s | %s | %s | %.0f |" % (
                case.title, program.label, spread(walls, "%.3f"),
                spread([r.cpu for r in runs], "%.3f"),
                spread([r.rss_kib / 1024 for r in runs], "%.1f"),
                case.size / MIB / statistics.median(walls)))
    lines.append("")
    lines.append("## Ratios (median of run-by-run ratios, with min–max)")
    lines.append("")
    lines.append("| case | voln / | wall | CPU | peak RSS |")
    lines.append("|---|---|---|---|---|")
    for case in cases:
        mine = case.runs[case.programs[0].label]
        for base in case.baselines:
            theirs = case.runs[base]
            lines.append("| %s | %s | %s | %s | %s |" % (
                case.title, base, ratio_text(pair_ratio(mine, theirs, "wall")),
                ratio_text(pair_ratio(mine, theirs, "cpu")),
                ratio_text(pair_ratio(mine, theirs, "rss_kib"))))
    lines.append("")
    lines.append("## Not measured yet")
    lines.append("")
    lines.append("- Recursive retrieval of generated sites (1,000 / 10,000 / 50,000 pages).")
    lines.append("- FTP mirror of 2,000 files in 40 directories.")
    lines.append("")
    if micro is not None:
        lines.append("## Micro-benchmarks")
        lines.append("")
        lines.append("| what | benchmark | rate |")
        lines.append("|---|---|---|")
        for what, name, rate, counter in micro:
            lines.append("| %s | %s | %.3g %s |" % (what, name, rate, counter))
        lines.append("")
    return "\n".join(lines)


def plot(cases, out):
    """Throughput and CPU per GiB of each contender, case by case, as a PNG.

    The plot of time per page against site size joins with the recursive
    cases."""
    data = os.path.join(out, "transfers.dat")
    labels = []
    for case in cases:
        for p in case.programs:
            if p.label not in labels:
                labels.append(p.label)
    with open(data, "w") as f:
        f.write("case " + " ".join('"%s"' % l for l in labels) + "\n")
        for case in cases:
            rates = []
            for label in labels:
                runs = case.runs.get(label)
                rates.append("%.1f" % (case.size / MIB / statistics.median([r.wall for r in runs]))
                             if runs else "NaN")
            f.write('"%s" %s\n' % (case.title, " ".join(rates)))
    script = os.path.join(out, "transfers.gp")
    columns = ", ".join("'%s' using %d:xtic(1) title columnheader(%d)" % (data, i + 2, i + 2)
                        for i in range(len(labels)))
    with open(script, "w") as f:
        f.write("set terminal png size 1400,700\n")
        f.write("set output '%s'\n" % os.path.join(out, "transfers.png"))
        f.write("set title 'Throughput over loopback (MiB/s of wall time, higher is better)'\n")
        f.write("set style data histogram\nset style histogram cluster gap 1\n")
        f.write("set style fill solid border -1\nset xtics rotate by -20\n")
        f.write("set key outside\nset yrange [0:*]\n")
        f.write("plot " + columns + "\n")
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        return None
    done = subprocess.run([gnuplot, script], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise BenchFailure("gnuplot failed:\n" + done.stderr[-2000:])
    return os.path.join(out, "transfers.png")


# ---------------------------------------------------------------- main

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--voln", required=True, help="the voln binary")
    parser.add_argument("--floor", required=True, help="the floor reader binary")
    parser.add_argument("--micro", help="the micro-benchmark binary (voln_bench)")
    parser.add_argument("--curl", default=shutil.which("curl"), help="the curl binary")
    parser.add_argument("--out", required=True, help="folder for the report and the plot")
    parser.add_argument("--smoke", action="store_true", help="tiny files, one run, no warm-up")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--size", type=int, default=2 * GIB, help="bytes of the large file")
    parser.add_argument("--small-size", type=int, default=100 * 1000 * 1000,
                        help="bytes of the file that checks peak memory against size")
    parser.add_argument("--only", help="comma-separated case keys to run (default: all)")
    parser.add_argument("--time-limit", type=int, default=3600,
                        help="seconds after which the whole run stops")
    args = parser.parse_args()
    if args.smoke:
        # Sizes that end between buffer boundaries.
        args.size, args.small_size, args.runs, args.warmup = 3 * MIB + 12345, 2 * MIB + 1, 1, 0
    if args.curl is None:
        parser.error("curl is not installed")
    for name in ("voln", "floor", "curl"):
        setattr(args, name, os.path.abspath(getattr(args, name)))

    # Nothing may outlive the bound; the servers stop with the script.
    def out_of_time(*_):
        raise BenchFailure("stopped after %d seconds" % args.time_limit)
    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(args.time_limit)

    os.makedirs(args.out, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="voln-bench-")
    args.workdir = workdir
    home = os.path.join(workdir, "home")
    os.makedirs(home)
    # No proxy, no startup file of the user: only the programs' defaults.
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "LANG": "C", "TERM": "xterm"}
    try:
        root = os.path.join(workdir, "site")
        os.makedirs(root)
        os.chmod(workdir, 0o755)
        print("generating %s and %s ..." % (size_text(args.size), size_text(args.small_size)),
              flush=True)
        files = {}
        for key, size, seed in (("big", args.size, 1), ("small", args.small_size, 2)):
            path = os.path.join(root, key + ".bin")
            files[key] = (path, make_file(path, size, seed))
        with NginxServer(root) as http, VsftpdServer(root) as ftp:
            cases = transfer_cases(args, http, ftp, files)
            cases += recursive_cases(args, http)
            cases += ftp_mirror_cases(args, ftp)
            if args.only:
                wanted = set(args.only.split(","))
                cases = [c for c in cases if c.key in wanted]
            for case in cases:
                print("== " + case.title, flush=True)
                run_case(case, args, env, workdir)
        micro = run_micro(args)
        text = report(cases, micro, args)
        with open(os.path.join(args.out, "results.md"), "w") as f:
            f.write(text + "\n")
        picture = plot(cases, args.out)
        print()
        print(text)
        print("written: %s%s" % (os.path.join(args.out, "results.md"),
                                 ", " + picture if picture else " (no gnuplot: no plot)"))
    except BenchFailure as failure:
        print("bench: %s" % failure, file=sys.stderr)
        return 1
    finally:
        signal.alarm(0)
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
