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
from servers.ports import free_port  # noqa: E402
from servers.vsftpd import VsftpdServer  # noqa: E402

import delayed  # noqa: E402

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


def measure(argv, env, stderr_path, limit, terminal=False, marker=None):
    """Runs argv once with stdin on /dev/null. Its output goes to /dev/null and
    its messages to `stderr_path`, or with `terminal` both to a
    pseudo-terminal whose other end is read here (kept: the first 64 KiB).
    Killed after `limit` seconds. With `marker` (bytes) its output and
    messages pass through a pipe read here into `stderr_path`, and the run's `marked` is the time from the
    start to the first line beginning with it (None: none came).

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
    elif marker is not None:
        master, slave = os.pipe()
        actions += [(os.POSIX_SPAWN_DUP2, slave, 1), (os.POSIX_SPAWN_DUP2, slave, 2),
                    (os.POSIX_SPAWN_CLOSE, master)]
    else:
        actions += [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                    (os.POSIX_SPAWN_OPEN, 2, stderr_path,
                     os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)]
    marked = []
    start = time.monotonic()
    # A session of its own, so that a kill reaches the program under the
    # time process too, not only the time process.
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions, setsid=True)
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
    elif marker is not None:
        os.close(slave)

        def watch():
            tail = b"\n"
            with open(stderr_path, "wb") as out:
                while True:
                    piece = os.read(master, 1 << 20)
                    if not piece:
                        return
                    out.write(piece)
                    if not marked and (tail + piece).find(b"\n" + marker) != -1:
                        marked.append(time.monotonic() - start)
                    tail = piece[-len(marker) - 1:]
        reader = threading.Thread(target=watch, daemon=True)
        reader.start()

    reaped = threading.Event()

    def kill():
        if not reaped.is_set():
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    timer = threading.Timer(limit, kill)
    timer.start()
    try:
        try:
            _, status, usage = os.wait4(pid, 0)
        except BaseException:
            # Stopped by a signal or the time limit: the program goes too.
            timer.cancel()
            kill()
            os.waitpid(pid, 0)
            raise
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
    run = Run(wall, usage.ru_utime, usage.ru_stime, rss, code, bytes(seen))
    run.marked = marked[0] if marked else None
    return run


# ---------------------------------------------------------------- cases

class Program:
    """One contender of a case: `argv(url, output)` builds its command;
    `shows(run)`, when given, is the text its first run must have shown."""

    def __init__(self, label, argv, terminal=False, shows=None, check=None):
        self.label = label
        self.argv = argv
        self.terminal = terminal
        self.shows = shows
        self.check = check or shows_dots  # what the shown text must pass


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


TRANSFER_KEYS = ("http-null", "http-file", "ftp-null", "ftp-file", "http-null-small", "http-dots",
                 "http-dots-log", "http-bar")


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
    # The progress bar on a terminal, against the same download without it.
    bar = Program("voln --progress=bar", lambda u, o: [voln, "--progress=bar", "-O", o, u],
                  terminal=True, shows=lambda run: run.terminal_text,
                  check=lambda text: b"\r  0% [>" in text)
    cases.append(Case("http-bar", "HTTP, %s to /dev/null, progress bar on a terminal"
                      % size_text(args.size), http.url("/" + os.path.basename(big)), args.size,
                      big_digest, False, [bar, Program("voln -q", voln_http)], ["voln -q"]))
    return cases


# ---------------------------------------------------------------- trees

# Figures of the reference programs on this kind of machine: a recursive
# copier with eight connections and keep-alive, per 4 KB page, and an FTP
# mirror client over one connection. Neither may run here, so voln is
# divided by these.
REF_PAGE_WALL_MS = 1.2
REF_PAGE_CPU_MS = 1.2
REF_PAGE_RSS_MB = (28, 46)
REF_FTP_FILES_PER_S = 1500.0

FILLER = ("Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod "
          "tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, "
          "quis nostrud exercitation ullamco laboris nisi ut aliquip ex ea commodo. ").split()


def page_path(i):
    return "d%03d/p%05d.html" % (i // 100, i)


def make_site(root, base, pages, images, seed):
    """A static site of `pages` pages of 2-6 KB under `root`, each with about
    ten links to other pages (one of them to the next page, so every page is
    reached) and two images out of `images`. `base` is the site's URL (ending
    in a slash). The start page is index.html.
    Returns {relative path: size} of everything a walk must save."""
    rnd = random.Random(seed)
    made = {}
    path = "/" + base.split("://", 1)[1].split("/", 1)[1]

    def put(rel, data):
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        made[rel] = len(data)

    for k in range(images):
        put("img/i%02d.png" % k, rnd.randbytes(rnd.randint(300, 3000)))
    for i in range(pages):
        here = page_path(i)
        targets = [rnd.randrange(pages) for _ in range(9)]
        targets.insert(rnd.randrange(10), (i + 1) % pages)
        links = []
        for t in targets:
            # Relative, absolute-path and full links, as real pages mix them.
            form = rnd.randrange(3)
            if form == 0:
                href = "../" + page_path(t)
            elif form == 1:
                href = path + page_path(t)
            else:
                href = base + page_path(t)
            links.append('<li><a href="%s">page %d</a></li>' % (href, t))
        imgs = ['<img src="%simg/i%02d.png" alt="figure %d">' % (path, rnd.randrange(images), n)
                for n in range(2)]
        want = rnd.randint(2048, 6144)
        head = ("<!DOCTYPE html>\n<html><head><title>Page %d</title>"
                '<meta charset="utf-8"></head>\n<body>\n<h1>Page %d</h1>\n' % (i, i))
        body = "%s\n<ul>\n%s\n</ul>\n" % ("\n".join(imgs), "\n".join(links))
        tail = "</body></html>\n"
        words = []
        room = want - len(head) - len(body) - len(tail) - 8
        while room > 0:
            w = rnd.choice(FILLER)
            words.append(w)
            room -= len(w) + 1
        text = head + "<p>" + " ".join(words) + "</p>\n" + body + tail
        put(here, text.encode())
    index = '<html><body><a href="%s">start</a></body></html>\n' % page_path(0)
    put("index.html", index.encode())
    return made


class TreeCase:
    """A recursive retrieval of one generated tree by voln alone: its runs are
    compared with the reference figures, not with another program run here."""

    def __init__(self, key, title, kind, url, expected, units, argv):
        self.key = key
        self.title = title
        self.kind = kind          # "site" or "ftp"
        self.url = url
        self.expected = expected  # {relative path: size} the walk must save
        self.units = units        # pages of a site, files of a mirror
        self.argv = argv          # argv(url, outdir)
        self.runs = []
        self.logins = []          # FTP: logins per run, from the server's log
        self.subdir = ""          # where the tree lands under the output folder


def recursive_cases(args, http, root):
    """Case 3: generated sites, `voln -r -l 0 -nH -P DIR`."""
    cases = []
    for pages in args.site_pages:
        if not selected(args, "site-%d" % pages):
            continue
        name = "site%d" % pages
        top = os.path.join(root, name)
        print("generating a site of %d pages ..." % pages, flush=True)
        expected = make_site(top, http.url("/%s/" % name), pages, min(50, max(4, pages // 20)), pages)
        case = TreeCase("site-%d" % pages, "site of %d pages" % pages, "site",
                        http.url("/%s/index.html" % name), expected, pages,
                        lambda u, o: [args.voln, "-r", "-l", "0", "-nH", "-P", o, u])
        case.subdir = name
        cases.append(case)
    return cases


def ftp_mirror_cases(args, ftp, root):
    """Case 4: a mirror (-r) of small files in directories from vsftpd."""
    if not (selected(args, "ftp-mirror") or selected(args, "ftp-mirror-pasv")):
        return []
    dirs, per_dir = args.ftp_tree
    top = os.path.join(root, "mirror")
    rnd = random.Random(4)
    expected = {}
    for d in range(dirs):
        folder = os.path.join(top, "dir%02d" % d)
        os.makedirs(folder)
        for n in range(per_dir):
            data = rnd.randbytes(rnd.randint(100, 4000))
            rel = "dir%02d/file%03d.dat" % (d, n)
            with open(os.path.join(top, rel), "wb") as f:
                f.write(data)
            os.chmod(os.path.join(top, rel), 0o644)
            expected[rel] = len(data)
    cases = []
    # The default (PORT, the server connects back) and passive mode.
    for key, mode, extra in (("ftp-mirror", "PORT", []), ("ftp-mirror-pasv", "PASV", ["--passive-ftp"])):
        if not selected(args, key):
            continue
        case = TreeCase(key, "FTP mirror of %d files in %d directories, %s" % (dirs * per_dir, dirs, mode),
                        "ftp", ftp.url("/mirror/"), expected, dirs * per_dir,
                        lambda u, o, extra=extra: [args.voln, "-r", "-nH"] + extra + ["-P", o, u])
        case.subdir = "mirror"
        case.server = ftp
        cases.append(case)
    return cases


DEEP_KEY = "deep-site"


def deep_site_cases(args, http, root):
    """Case 5: a site whose pages sit several directory levels deep, crawled
    with one connection and with several side by side; every run must save
    the whole tree."""
    if not selected(args, DEEP_KEY):
        return []
    from test_parallel_stress import make_deep_site
    fanout, *per_level = args.deep_site
    name = "deep"
    top = os.path.join(root, name)
    paths = make_deep_site(root, name + "/", fanout, tuple(per_level))
    for folder, _, names in os.walk(top):
        os.chmod(folder, 0o755)
        for n in names:
            os.chmod(os.path.join(folder, n), 0o644)
    expected = {p[len(name) + 1:]: os.path.getsize(os.path.join(root, p)) for p in paths}
    cases = []
    for connections in args.deep_connections:
        case = TreeCase("%s-%d" % (DEEP_KEY, connections),
                        "deep site of %d pages, %d connection%s" % (len(paths), connections,
                                                                   "s" if connections > 1 else ""),
                        "deep", http.url("/%s/index.html" % name), expected, len(paths),
                        lambda u, o, c=connections: [args.voln, "-r", "-l", "0", "-nH",
                                                     "--connections=%d" % c, "-P", o, u])
        case.subdir = name
        case.connections = connections
        case.shape = (len(per_level), fanout)
        cases.append(case)
    return cases


SCALE_KEY = "scale"
SCALE_MODES = ((1, False), (1, True), (8, False), (8, True))  # connections, -k


def make_scale_site(root, base, pages, images, seed):
    """A site of make_site's kind, made fast enough for hundreds of thousands
    of pages: each page's filler is cut from one long text instead of drawn
    word by word. Returns (files a walk saves, their bytes)."""
    rnd = random.Random(seed)
    filler = " ".join(rnd.choice(FILLER) for _ in range(20000))
    path = "/" + base.split("://", 1)[1].split("/", 1)[1]
    made = [0, 0]
    folders = set()

    def put(rel, data):
        full = os.path.join(root, rel)
        folder = os.path.dirname(full)
        if folder not in folders:
            os.makedirs(folder, exist_ok=True)
            folders.add(folder)
        with open(full, "wb") as f:
            f.write(data)
        made[0] += 1
        made[1] += len(data)

    for k in range(images):
        put("img/i%02d.png" % k, rnd.randbytes(rnd.randint(300, 3000)))
    forms = ("../", path, base)
    for i in range(pages):
        targets = [rnd.randrange(pages) for _ in range(9)]
        targets.insert(rnd.randrange(10), (i + 1) % pages)
        links = "\n".join('<li><a href="%s%s">page %d</a></li>' % (forms[rnd.randrange(3)], page_path(t), t)
                          for t in targets)
        imgs = "\n".join('<img src="%simg/i%02d.png" alt="figure %d">' % (path, rnd.randrange(images), n)
                         for n in range(2))
        head = ("<!DOCTYPE html>\n<html><head><title>Page %d</title>"
                '<meta charset="utf-8"></head>\n<body>\n<h1>Page %d</h1>\n' % (i, i))
        body = "%s\n<ul>\n%s\n</ul>\n" % (imgs, links)
        room = max(rnd.randint(2048, 6144) - len(head) - len(body) - 30, 0)
        at = rnd.randrange(len(filler) - room)
        text = head + "<p>" + filler[at:at + room] + "</p>\n" + body + "</body></html>\n"
        put(page_path(i), text.encode())
    put("index.html", ('<html><body><a href="%s">start</a></body></html>\n' % page_path(0)).encode())
    return made[0], made[1]


class ScaleCase:
    """One generated site crawled in every mode of SCALE_MODES."""

    def __init__(self, pages, url, files, size):
        self.pages = pages
        self.url = url
        self.files = files
        self.size = size
        self.runs = {mode: [] for mode in SCALE_MODES}


def run_scale(args, env, workdir, http, root):
    """Case 6: sites of --scale-pages pages, `voln -r -l 0 -nH -nv
    --connections=N [-k]`: time, memory, and the final conversion's own
    share (from the summary line to the end) against the crawl's."""
    cases = []
    for pages in args.scale_pages:
        name = "scale%d" % pages
        top = os.path.join(root, name)
        print("generating a site of %d pages ..." % pages, flush=True)
        began = time.monotonic()
        files, size = make_scale_site(top, http.url("/%s/" % name), pages, 50, 900 + pages)
        print("  made in %.1f s" % (time.monotonic() - began), flush=True)
        case = ScaleCase(pages, http.url("/%s/index.html" % name), files, size)
        outdir = os.path.join(workdir, "scale")
        for connections, convert in SCALE_MODES:
            print("== site of %d pages, %d connection%s%s" % (pages, connections, "s" if connections > 1 else "",
                                                              ", -k" if convert else ""), flush=True)
            for r in range(args.scale_runs):
                shutil.rmtree(outdir, ignore_errors=True)
                os.makedirs(outdir)
                argv = [args.voln, "-r", "-l", "0", "-nH", "-nv", "--connections=%d" % connections] + \
                    (["-k"] if convert else []) + ["-P", outdir, case.url]
                stderr_path = os.path.join(workdir, "stderr.txt")
                run = measure(argv, env, stderr_path, max(120.0, pages * 0.004), marker=b"FINISHED --")
                if run.status != 0 or run.marked is None:
                    with open(stderr_path, "rb") as f:
                        said = f.read()[-2000:].decode("utf-8", "replace")
                    raise BenchFailure("scale %d: exit status %d\n%s\n%s" % (pages, run.status,
                                                                             " ".join(argv), said))
                got = saved_tree(os.path.join(outdir, name))
                if len(got) != files or (not convert and sum(got.values()) != size):
                    raise BenchFailure("scale %d: saved %d files of %d bytes, not %d of %d"
                                       % (pages, len(got), sum(got.values()), files, size))
                if convert:
                    with open(os.path.join(outdir, name, page_path(pages // 2)), "rb") as f:
                        if b'href="http' in f.read():
                            raise BenchFailure("scale %d: a link left unconverted" % pages)
                case.runs[(connections, convert)].append(run)
                print("  voln     run %d/%d  wall %.2f s  cpu %.2f s  rss %.1f MiB  crawl %.2f s"
                      % (r + 1, args.scale_runs, run.wall, run.cpu, run.rss_kib / 1024, run.marked), flush=True)
        shutil.rmtree(outdir, ignore_errors=True)
        shutil.rmtree(top, ignore_errors=True)
        cases.append(case)
    return cases


def scale_report(cases):
    if not cases:
        return []
    lines = ["## Scale (`voln -r -l 0 -nH -nv --connections=N [-k]`, nginx)", "",
             "Sites of make_site's kind (2–6 KB pages, ten links and two images each). The crawl is "
             "the time to the summary line; the conversion is the rest of the run, the final pass "
             "over every saved page.", "",
             "| pages | connections | -k | wall s | CPU s | peak RSS MiB | RSS MB / 1,000 pages "
             "| crawl s | conversion s | conversion / crawl |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for case in cases:
        for (connections, convert), runs in case.runs.items():
            if not runs:
                continue
            rss = statistics.median(r.rss_kib for r in runs)
            crawl = statistics.median(r.marked for r in runs)
            conversion = statistics.median(r.wall - r.marked for r in runs)
            lines.append("| %d | %d | %s | %s | %s | %s | %.2f | %.2f | %s | %s |" % (
                case.pages, connections, "yes" if convert else "no", spread([r.wall for r in runs], "%.2f"),
                spread([r.cpu for r in runs], "%.2f"), spread([r.rss_kib / 1024 for r in runs], "%.1f"),
                rss * 1024 / 1e6 / (case.pages / 1000), crawl,
                "%.2f" % conversion if convert else "—", "%.2f" % (conversion / crawl) if convert else "—"))
    lines.append("")
    if len(cases) > 1:
        small, big = cases[0], cases[-1]
        for mode in SCALE_MODES:
            if small.runs[mode] and big.runs[mode]:
                lines.append("- %d connection%s%s: wall at %d pages / at %d pages %.2f (linear: %.2f)."
                             % (mode[0], "s" if mode[0] > 1 else "", ", -k" if mode[1] else "", big.pages,
                                small.pages, statistics.median(r.wall for r in big.runs[mode]) /
                                statistics.median(r.wall for r in small.runs[mode]), big.pages / small.pages))
        lines.append("")
    return lines


RATE_KEY = "rate-limit"


def rate_bytes(text):
    """Bytes a second of a limit as the option takes it ("1m", "256k", "5000")."""
    scale = {"k": 1 << 10, "m": 1 << 20}.get(text[-1:].lower(), 1)
    return int(text[:-1] if scale > 1 else text) * scale


class RateCase:
    """Bodies fetched under --limit-rate: one file, two side by side, a crawl
    with several connections; the figure is the achieved rate (bytes / wall)
    against the limit."""

    def __init__(self, title, urls, connections, expected, subdir, source, recursive):
        self.title = title
        self.urls = urls
        self.connections = connections
        self.expected = expected    # {relative path: size} the run must save
        self.subdir = subdir        # where that lands under the output folder
        self.source = source        # where the server has it
        self.recursive = recursive
        self.bytes = sum(expected.values())
        self.runs = []


def rate_cases(args, http, root):
    """Case 6: the rate limit, shared by every transfer of a run."""
    if not selected(args, RATE_KEY):
        return []
    top = os.path.join(root, "rate")
    os.makedirs(top)
    files = {}
    for name, seed in (("a.bin", 11), ("b.bin", 12)):
        make_file(os.path.join(top, name), args.rate_size, seed)
        os.chmod(os.path.join(top, name), 0o644)
        files[name] = args.rate_size
    site = make_site(os.path.join(top, "site"), http.url("/rate/site/"), args.rate_pages,
                     min(50, max(4, args.rate_pages // 20)), 6)
    for folder, _, _ in os.walk(top):
        os.chmod(folder, 0o755)
    one = {"a.bin": files["a.bin"]}
    return [RateCase("one file of %s" % size_text(args.rate_size), [http.url("/rate/a.bin")], 1,
                     one, "", top, False),
            RateCase("two files side by side", [http.url("/rate/a.bin"), http.url("/rate/b.bin")], 2,
                     files, "", top, False),
            RateCase("crawl of %d pages, 8 connections" % args.rate_pages,
                     [http.url("/rate/site/index.html")], 8, site, "rate/site",
                     os.path.join(top, "site"), True)]


def run_rate_case(case, args, env, workdir, root):
    outdir = os.path.join(workdir, "rated")
    limit = rate_bytes(args.rate_limit)
    for r in range(args.warmup + args.runs):
        shutil.rmtree(outdir, ignore_errors=True)
        os.makedirs(outdir)
        stderr_path = os.path.join(workdir, "stderr.txt")
        argv = [args.voln, "--limit-rate=" + args.rate_limit, "--connections=%d" % case.connections,
                "-P", outdir] + (["-r", "-l", "0", "-nH"] if case.recursive else []) + case.urls
        run = measure(argv, env, stderr_path, max(60.0, 4 * case.bytes / limit))
        if run.status != 0:
            with open(stderr_path, "rb") as f:
                said = f.read()[-2000:].decode("utf-8", "replace")
            raise BenchFailure("%s: exit status %d\n%s\n%s" % (case.title, run.status,
                                                                 " ".join(argv), said))
        check_tree(case, outdir, case.source, r == 0)
        if r >= args.warmup:
            case.runs.append(run)
        print("  voln     run %d/%d  wall %.3f s  cpu %.3f s  %.0f KiB/s of %.0f"
              % (r + 1 - args.warmup, args.runs, run.wall, run.cpu, case.bytes / run.wall / 1024,
                 limit / 1024), flush=True)
    shutil.rmtree(outdir, ignore_errors=True)


def rate_report(rates, args):
    if not any(c.runs for c in rates):
        return []
    limit = rate_bytes(args.rate_limit)
    lines = ["", "## Rate limit (`--limit-rate=%s`, nginx)" % args.rate_limit, "",
             "Achieved rate: bytes saved / wall time of the whole run, start-up and "
             "connections included; a full bucket (an eighth of a second's worth) goes "
             "at once, which small bodies show as more than the limit.", "",
             "| case | connections | bytes | wall s | CPU s | achieved KiB/s | achieved / limit |",
             "|---|---|---|---|---|---|---|"]
    for c in rates:
        if not c.runs:
            continue
        wall = statistics.median(r.wall for r in c.runs)
        lines.append("| %s | %d | %d | %s | %s | %.0f | %.3f |" % (
            c.title, c.connections, c.bytes, spread([r.wall for r in c.runs], "%.2f"),
            spread([r.cpu for r in c.runs], "%.3f"), c.bytes / wall / 1024, c.bytes / wall / limit))
    lines.append("")
    return lines


def selected(args, key):
    return not args.only or key in args.only.split(",")


def saved_tree(top):
    found = {}
    for folder, _, names in os.walk(top):
        for n in names:
            path = os.path.join(folder, n)
            found[os.path.relpath(path, top)] = os.path.getsize(path)
    return found


def check_tree(case, outdir, source, full):
    top = os.path.join(outdir, case.subdir)
    got = saved_tree(top)
    missing = [p for p in case.expected if p not in got]
    if missing:
        raise BenchFailure("%s: %d of %d documents not saved, e.g. %s"
                           % (case.title, len(missing), len(case.expected), missing[:3]))
    for rel, size in case.expected.items():
        if got[rel] != size:
            raise BenchFailure("%s: %s saved with %d bytes of %d" % (case.title, rel, got[rel], size))
        if full:
            with open(os.path.join(top, rel), "rb") as a, open(os.path.join(source, rel), "rb") as b:
                if a.read() != b.read():
                    raise BenchFailure("%s: %s differs from the served file" % (case.title, rel))


def logins_so_far(server):
    return sum(1 for c in server.commands() if c.startswith("USER "))


def run_tree_case(case, args, env, workdir, root):
    outdir = os.path.join(workdir, "tree")
    limit = max(120.0, case.units * 0.02)
    for r in range(args.warmup + args.runs):
        shutil.rmtree(outdir, ignore_errors=True)
        os.makedirs(outdir)
        stderr_path = os.path.join(workdir, "stderr.txt")
        before = logins_so_far(case.server) if case.kind == "ftp" else 0
        argv = case.argv(case.url, outdir)
        run = measure(argv, env, stderr_path, limit)
        if run.status != 0:
            with open(stderr_path, "rb") as f:
                said = f.read()[-2000:].decode("utf-8", "replace")
            raise BenchFailure("%s: exit status %d\n%s\n%s" % (case.title, run.status,
                                                                 " ".join(argv), said))
        # Every document, its size each run, its bytes once.
        check_tree(case, outdir, os.path.join(root, case.subdir), r == 0)
        logins = 0
        if case.kind == "ftp":
            # The server logs each command as the session reads it; the last
            # session may still be writing when the client has gone.
            deadline = time.monotonic() + 5
            while True:
                logins = logins_so_far(case.server) - before
                if logins >= 1 or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            if logins != 1:
                raise BenchFailure("%s: %d logins for one tree, not one control connection"
                                   % (case.title, logins))
        if r >= args.warmup:
            case.runs.append(run)
            case.logins.append(logins)
        print("  voln     run %d/%d  wall %.3f s  cpu %.3f s  rss %.1f MiB%s"
              % (r + 1 - args.warmup, args.runs, run.wall, run.cpu, run.rss_kib / 1024,
                 "  logins %d" % logins if case.kind == "ftp" else ""), flush=True)
    shutil.rmtree(outdir, ignore_errors=True)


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
                if not program.check(shown):
                    raise BenchFailure("%s: no progress display:\n%r" % (where, shown[:500]))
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


def per_unit(runs, field, units):
    return [getattr(r, field) / units for r in runs]


def tree_report(trees):
    lines = []
    sites = [t for t in trees if t.kind == "site" and t.runs]
    if sites:
        lines.append("## Recursive retrieval (`voln -r -l 0 -nH -P DIR`, nginx)")
        lines.append("")
        lines.append("Pages of 2–6 KB with about ten links and two images each; the reference "
                     "is the recursive copier's figure on this kind of machine (%.1f ms wall, "
                     "%.1f ms CPU per page, %d–%d MB peak), which cannot run here."
                     % ((REF_PAGE_WALL_MS, REF_PAGE_CPU_MS) + REF_PAGE_RSS_MB))
        lines.append("")
        lines.append("| site | URLs | wall s | CPU s | peak RSS MiB | pages/s | wall ms/page "
                     "| CPU ms/page | wall / ref | CPU / ref |")
        lines.append("|---|---|---|---|---|---|---|---|---|---|")
        for t in sites:
            wall = statistics.median(r.wall for r in t.runs)
            wall_ms = statistics.median(per_unit(t.runs, "wall", t.units / 1000))
            cpu_ms = statistics.median(per_unit(t.runs, "cpu", t.units / 1000))
            lines.append("| %d pages | %d | %s | %s | %s | %.0f | %.3f | %.3f | %.2f | %.2f |" % (
                t.units, len(t.expected), spread([r.wall for r in t.runs], "%.2f"),
                spread([r.cpu for r in t.runs], "%.2f"),
                spread([r.rss_kib / 1024 for r in t.runs], "%.1f"), t.units / wall,
                wall_ms, cpu_ms, wall_ms / REF_PAGE_WALL_MS, cpu_ms / REF_PAGE_CPU_MS))
        lines.append("")
        if len(sites) > 1:
            small, big = sites[0], sites[-1]

            def ms(t):
                return statistics.median(per_unit(t.runs, "wall", t.units / 1000))
            grown = (statistics.median(r.rss_kib for r in big.runs) -
                     statistics.median(r.rss_kib for r in small.runs)) * 1024 / 1000
            urls = len(big.expected) - len(small.expected)
            lines.append("- Wall time per page at %d pages / at %d pages: %.2f (target ≤ 1.5)."
                         % (big.units, small.units, ms(big) / ms(small)))
            lines.append("- Peak RSS growth from %d to %d visited URLs: %.2f KB per URL "
                         "(target ≤ 1)." % (len(small.expected), len(big.expected),
                                             grown / max(urls, 1)))
            lines.append("")
    deep = [t for t in trees if t.kind == "deep" and t.runs]
    if deep:
        one = next((t for t in deep if t.connections == 1), None)
        lines.append("## A deep site side by side (`voln -r -l 0 -nH --connections=N -P DIR`, nginx)")
        lines.append("")
        lines.append("Pages in directories %d levels deep, %d directories a level, which the "
                     "transfers make as they go; every run saved the whole tree. The ratios are "
                     "medians of run-by-run ratios to one connection." % deep[0].shape)
        lines.append("")
        lines.append("| connections | wall s | CPU s | peak RSS MiB | pages/s | wall / one | CPU / one |")
        lines.append("|---|---|---|---|---|---|---|")
        for t in deep:
            wall = statistics.median(r.wall for r in t.runs)
            lines.append("| %d | %s | %s | %s | %.0f | %s | %s |" % (
                t.connections, spread([r.wall for r in t.runs], "%.3f"),
                spread([r.cpu for r in t.runs], "%.3f"),
                spread([r.rss_kib / 1024 for r in t.runs], "%.1f"), t.units / wall,
                ratio_text(pair_ratio(t.runs, one.runs, "wall")) if one else "—",
                ratio_text(pair_ratio(t.runs, one.runs, "cpu")) if one else "—"))
        lines.append("")
    mirrors = [t for t in trees if t.kind == "ftp" and t.runs]
    if mirrors:
        lines.append("## FTP mirror (`voln -r -nH [--passive-ftp] -P DIR`, vsftpd)")
        lines.append("")
        lines.append("The reference is an FTP mirror client's figure on this kind of machine, "
                     "%.0f files/s over one connection. Logins are counted in the server's log."
                     % REF_FTP_FILES_PER_S)
        lines.append("")
        lines.append("| case | wall s | CPU s | peak RSS MiB | files/s | files/s / ref "
                     "| logins per run |")
        lines.append("|---|---|---|---|---|---|---|")
    for t in mirrors:
        rate = t.units / statistics.median(r.wall for r in t.runs)
        lines.append("| %s | %s | %s | %s | %.0f | %.2f | %s |" % (
            t.title, spread([r.wall for r in t.runs], "%.3f"),
            spread([r.cpu for r in t.runs], "%.3f"),
            spread([r.rss_kib / 1024 for r in t.runs], "%.1f"), rate,
            rate / REF_FTP_FILES_PER_S, ", ".join(str(n) for n in t.logins)))
    if mirrors:
        lines.append("")
    return lines


def plot_sites(trees, out):
    """Wall and CPU time per page against the site's size, as a PNG."""
    sites = [t for t in trees if t.kind == "site" and t.runs]
    if not sites:
        return None
    data = os.path.join(out, "sites.dat")
    with open(data, "w") as f:
        f.write("# pages wall_ms_per_page cpu_ms_per_page\n")
        for t in sites:
            f.write("%d %.4f %.4f\n" % (
                t.units, statistics.median(per_unit(t.runs, "wall", t.units / 1000)),
                statistics.median(per_unit(t.runs, "cpu", t.units / 1000))))
    png = os.path.join(out, "sites.png")
    script = os.path.join(out, "sites.gp")
    with open(script, "w") as f:
        f.write("set terminal png size 1000,600\n")
        f.write("set output '%s'\n" % png)
        f.write("set title 'Recursive retrieval: time per page against site size'\n")
        f.write("set logscale x\nset xlabel 'pages in the site'\nset ylabel 'ms per page'\n")
        # Room above the reference line, which would sit on the frame.
        top = max([REF_PAGE_WALL_MS] + [statistics.median(per_unit(t.runs, "wall", t.units / 1000))
                                        for t in sites]) * 1.25
        f.write("set yrange [0:%.3f]\nset key outside\nset grid\n" % top)
        f.write("plot '%s' using 1:2 with linespoints title 'voln wall', "
                "'%s' using 1:3 with linespoints title 'voln CPU', "
                "%.2f with lines dashtype 2 title 'reference (wall and CPU)', "
                "%.2f with lines dashtype 3 title 'target'\n"
                % (data, data, REF_PAGE_WALL_MS, REF_PAGE_WALL_MS / 2))
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        return None
    done = subprocess.run([gnuplot, script], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise BenchFailure("gnuplot failed:\n" + done.stderr[-2000:])
    return png


def report(cases, trees, micro, args):
    lines = []
    lines.append("# voln side by side")
    lines.append("")
    lines.append("%s, %d processors, Python %s; %d counted runs after %d warm-up; "
                 "medians with (min–max); all traffic over 127.0.0.1 but that of the "
                 "delayed link." % (platform.platform(), os.cpu_count(), platform.python_version(),
                    args.runs, args.warmup))
    lines.append("")
    if cases:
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
    lines += tree_report(trees)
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
    parser.add_argument("--site-pages", default="1000,10000,50000",
                        help="comma-separated page counts of the generated sites")
    parser.add_argument("--ftp-tree", default="40,50",
                        help="directories and files per directory of the FTP mirror")
    parser.add_argument("--rtt", default="20,50",
                        help="comma-separated round trips (ms) of the delayed-link cases")
    # Two runs each keep the delayed part near 40 minutes, most of them
    # httrack's with one connection. Nothing there warms up: the data was
    # just written and the programs wait on the link.
    parser.add_argument("--net-runs", type=int, default=2,
                        help="counted runs of each delayed-link case per round trip")
    parser.add_argument("--net-warmup", type=int, default=0)
    parser.add_argument("--net-pages", type=int, default=300,
                        help="pages of the site crawled over the delayed link")
    parser.add_argument("--net-files", type=int, default=300,
                        help="small files of the delayed-link list and FTP tree")
    parser.add_argument("--net-big", type=int, default=200 * 1000 * 1000,
                        help="bytes of the large file sent over the delayed link")
    parser.add_argument("--convert-pages", type=int, default=10000,
                        help="pages of the site walked with and without -k")
    parser.add_argument("--deep-site", default="5,40,12,4",
                        help="directories a level, then pages in each directory of each level, "
                             "of the deep site crawled side by side")
    parser.add_argument("--deep-connections", default="1,8,32",
                        help="comma-separated connection counts of the deep site's crawls")
    parser.add_argument("--rate-limit", default="1m",
                        help="the --limit-rate of the rate-limit cases")
    parser.add_argument("--rate-size", type=int, default=4 * MIB,
                        help="bytes of each file fetched under the rate limit")
    parser.add_argument("--rate-pages", type=int, default=1000,
                        help="pages of the site crawled under the rate limit")
    parser.add_argument("--scale-pages", default="100000,300000",
                        help="comma-separated page counts of the scale case's sites")
    parser.add_argument("--scale-runs", type=int, default=1,
                        help="runs of each mode of the scale case (no warm-up: each site is new)")
    parser.add_argument("--time-limit", type=int, default=7200,
                        help="seconds after which the whole run stops")
    args = parser.parse_args()
    if args.smoke:
        # Sizes that end between buffer boundaries.
        args.size, args.small_size, args.runs, args.warmup = 3 * MIB + 12345, 2 * MIB + 1, 1, 0
        args.site_pages, args.ftp_tree = "30", "2,3"
        args.rtt, args.net_runs, args.net_warmup = "0", 1, 0
        args.net_pages, args.net_files, args.net_big, args.convert_pages = 6, 20, MIB + 7, 30
        args.deep_site = "2,3,2,2"
        args.rate_size, args.rate_pages = 600 * 1000 + 7, 30
        args.scale_pages, args.scale_runs = "200", 1
    args.rtt = [float(n) for n in args.rtt.split(",")]
    # The delayed cases share this script's helpers: run as a program, it is
    # not the module an import would load anew.
    args.bench = sys.modules[__name__]
    args.site_pages = sorted(int(n) for n in args.site_pages.split(","))
    args.scale_pages = sorted(int(n) for n in args.scale_pages.split(","))
    args.ftp_tree = tuple(int(n) for n in args.ftp_tree.split(","))
    args.deep_site = [int(n) for n in args.deep_site.split(",")]
    args.deep_connections = [int(n) for n in args.deep_connections.split(",")]
    if args.curl is None:
        parser.error("curl is not installed")
    for name in ("voln", "floor", "curl"):
        setattr(args, name, os.path.abspath(getattr(args, name)))

    # Nothing may outlive the bound; the servers stop with the script.
    def out_of_time(*_):
        raise BenchFailure("stopped after %d seconds" % args.time_limit)
    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(args.time_limit)

    # Ended from outside, the run still stops its servers and its delayed
    # link on the way out.
    def stopped(number, _):
        raise BenchFailure("stopped by signal %d" % number)
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, stopped)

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
        transfers = [k for k in TRANSFER_KEYS if selected(args, k)]
        if transfers:
            print("generating %s and %s ..." % (size_text(args.size), size_text(args.small_size)),
                  flush=True)
        files = {}
        for key, size, seed in (("big", args.size, 1), ("small", args.small_size, 2)):
            path = os.path.join(root, key + ".bin")
            files[key] = (path, make_file(path, size if transfers else 0, seed))
        # PORT-mode data connections come from one server port, as from a
        # real server's port 20. From a fresh port each, every connection's
        # TIME-WAIT would sit in the port range where the client on this same
        # machine binds its next listener, and bind() would slow to a
        # millisecond after a few thousand files: a cost no client meets when
        # the server is elsewhere.
        with NginxServer(root) as http, VsftpdServer(root, data_port=free_port()) as ftp:
            cases = [c for c in transfer_cases(args, http, ftp, files) if selected(args, c.key)]
            # The mirror first: each page of a site leaves a closed connection
            # waiting out its time in the kernel, which the later runs pay for.
            trees = (ftp_mirror_cases(args, ftp, root) + recursive_cases(args, http, root) +
                     deep_site_cases(args, http, root))
            for case in cases:
                print("== " + case.title, flush=True)
                run_case(case, args, env, workdir)
            for tree in trees:
                print("== " + tree.title, flush=True)
                run_tree_case(tree, args, env, workdir, root)
            rates = rate_cases(args, http, root)
            for case in rates:
                print("== rate limit: " + case.title, flush=True)
                run_rate_case(case, args, env, workdir, root)
            convert = (delayed.run_convert(args, env, workdir, http, root)
                       if selected(args, delayed.CONVERT_KEY) else None)
            scale = run_scale(args, env, workdir, http, root) if selected(args, SCALE_KEY) else []
        net_keys = [k for k in delayed.NET_KEYS if selected(args, k)]
        net, pings, namespaced = (delayed.run_net(args, env, workdir, net_keys) if net_keys
                                  else ([], {}, False))
        micro = run_micro(args)
        text = report(cases, trees, micro, args)
        text += "\n".join(rate_report(rates, args))
        text += "\n" + "\n".join(scale_report(scale))
        text += "\n" + "\n".join(delayed.report(args.bench, net, pings, namespaced, convert, args))
        with open(os.path.join(args.out, "results.md"), "w") as f:
            f.write(text + "\n")
        pictures = [p for p in (plot(cases, args.out) if cases else None,
                                plot_sites(trees, args.out),
                                delayed.plot(args.bench, net, pings, args.out)) if p]
        print()
        print(text)
        print("written: %s%s" % (os.path.join(args.out, "results.md"),
                                 ", " + ", ".join(pictures) if pictures else " (no plot)"))
    except BenchFailure as failure:
        print("bench: %s" % failure, file=sys.stderr)
        return 1
    finally:
        signal.alarm(0)
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
