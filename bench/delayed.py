"""Cases of the side-by-side suite over a delayed link, and the cost of link
conversion.

Over loopback a round trip costs microseconds; real sites are 10-100 ms away,
where a program that waits for one reply before it asks for the next pays a
round trip per file. Here the client programs run in a namespace of their own
and the servers (nginx and vsftpd of tests/e2e/servers) in another, the link
between them delaying each direction by half a round trip (netlink.py).
For each round trip every case runs its programs in turns, after a warm-up,
and each run's files are checked (every file there with its size; its bytes
on the first run) before its time counts.

The conversion case runs over plain loopback: one generated site walked with
and without -k in the same rounds.
"""

import os
import random
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

import netlink

NET_KEYS = ("net-site", "net-list", "net-ftp", "net-big", "net-site-keepalive",
            "net-list-keepalive", "net-ftp-list")
CONVERT_KEY = "site-10000-k"

HTTRACK = "/usr/bin/httrack"
ARIA2C = "/usr/bin/aria2c"
LFTP = "/usr/bin/lftp"


def wanted(args, keys):
    return [k for k in keys if not args.only or k in args.only.split(",")]


# ---------------------------------------------------------------- servers

def rewrite_file(path, pairs):
    """Replaces each (old, new) of `pairs` in the file at `path`; an old text
    the file lacks is an error, so a changed test server shows at once."""
    with open(path) as f:
        text = f.read()
    for old, new in pairs:
        if old not in text:
            raise RuntimeError("%s: no %r to replace" % (path, old))
        text = text.replace(old, new)
    with open(path, "w") as f:
        f.write(text)


class _Listening:
    """Mixin: the server listens on every address of its namespace (the
    delayed link's and loopback) and names itself by `address`."""

    address = "127.0.0.1"

    def _rewrite(self, path, old, new):
        rewrite_file(path, [(old, new)])


def servers(bench):
    """The classes of the two servers, made from the harness's."""
    nginx_base, vsftpd_base = bench.NginxServer, bench.VsftpdServer

    class NetNginx(_Listening, nginx_base):
        def _prepare(self):
            argv = super()._prepare()
            conf = os.path.join(self.dir, "nginx.conf")
            if self.address != "127.0.0.1":
                self._rewrite(conf, "listen 127.0.0.1:%d;" % self.port, "listen %d;" % self.port)
            # Real sites keep connections open; the peers use that, and so
            # does voln with --keep-alive (without it, it closes after each
            # document).
            self._rewrite(conf, "keepalive_timeout 0;", "keepalive_timeout 60s;")
            self._rewrite(conf, "worker_connections 64;", "worker_connections 512;")
            return argv

        def url(self, path="/"):
            return "http://%s:%d%s" % (self.address, self.port, path)

    class NetVsftpd(_Listening, vsftpd_base):
        def _prepare(self):
            argv = super()._prepare()
            if self.address != "127.0.0.1":
                self._rewrite(os.path.join(self.dir, "vsftpd.conf"),
                              "listen_address=127.0.0.1\n", "")
            return argv

        def url(self, path="/"):
            return "ftp://%s:%d%s" % (self.address, self.port, path)

    return NetNginx, NetVsftpd


# ---------------------------------------------------------------- data

def make_small_files(top, rels, seed):
    """Files of 100-4000 random bytes at the relative paths `rels`."""
    rnd = random.Random(seed)
    made = {}
    for rel in rels:
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = rnd.randbytes(rnd.randint(100, 4000))
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
        made[rel] = len(data)
    return made


# ---------------------------------------------------------------- cases

class Contender:
    """`argv(outdir)` runs it; what it saved lands in outdir/`subdir`.
    `rewrites` programs change the links of saved pages (their HTML is
    checked for presence only)."""

    def __init__(self, label, argv, subdir, rewrites=False):
        self.label = label
        self.argv = argv
        self.subdir = subdir
        self.rewrites = rewrites


class NetCase:
    """`ratios` are the (numerator, denominator) labels of the reported
    ratios; by default the first contender divided by each other one."""

    def __init__(self, key, title, source, expected, contenders, limit, ratios=None, ftp=None):
        self.key = key
        self.title = title
        self.source = source      # the served folder the files come from
        self.expected = expected  # {relative path: size}
        self.contenders = contenders
        self.limit = limit        # seconds one run may take
        self.runs = {}            # {rtt: {label: [Run]}}
        self.ratios = ratios or [(contenders[0].label, c.label) for c in contenders[1:]]
        self.ftp = ftp            # the FTP server whose logins are counted
        self.logins = {}          # {rtt: {label: [logins of each counted run]}}


def _check(bench, case, who, outdir, full):
    top = os.path.join(outdir, who.subdir)
    got = bench.saved_tree(top) if os.path.isdir(top) else {}
    missing = [p for p in case.expected if p not in got]
    if missing:
        raise bench.BenchFailure("%s (%s): %d of %d files not saved, e.g. %s"
                                 % (case.title, who.label, len(missing), len(case.expected),
                                    missing[:3]))
    extra = [p for p in got if p not in case.expected]
    if extra and not who.rewrites:
        raise bench.BenchFailure("%s (%s): %d files beyond the %d expected, e.g. %s"
                                 % (case.title, who.label, len(extra), len(case.expected),
                                    extra[:3]))
    for rel, size in case.expected.items():
        page = who.rewrites and rel.endswith(".html")
        if page:
            if got[rel] == 0:
                raise bench.BenchFailure("%s (%s): %s is empty" % (case.title, who.label, rel))
            continue
        if got[rel] != size:
            raise bench.BenchFailure("%s (%s): %s saved with %d bytes of %d"
                                     % (case.title, who.label, rel, got[rel], size))
        if full and bench.file_digest(os.path.join(top, rel)) != \
                bench.file_digest(os.path.join(case.source, rel)):
            raise bench.BenchFailure("%s (%s): %s differs from the served file"
                                     % (case.title, who.label, rel))


def run_rounds(bench, case, rtt, args, env, workdir, ns, warmup, runs):
    """Runs every contender of `case` warmup+runs times, taking turns, from
    namespace `ns`; keeps the counted runs under case.runs[rtt]."""
    outdir = os.path.join(workdir, "net-out")
    stderr_path = os.path.join(workdir, "net-stderr.txt")
    kept = case.runs.setdefault(rtt, {c.label: [] for c in case.contenders})
    logged = case.logins.setdefault(rtt, {c.label: [] for c in case.contenders})
    n = len(case.contenders)
    for r in range(warmup + runs):
        order = case.contenders[r % n:] + case.contenders[:r % n]
        for who in order:
            shutil.rmtree(outdir, ignore_errors=True)
            os.makedirs(outdir)
            argv = who.argv(outdir)
            before = bench.logins_so_far(case.ftp) if case.ftp else 0
            with netlink.inside(ns):
                run = bench.measure(argv, env, stderr_path, case.limit)
            if run.status != 0:
                with open(stderr_path, "rb") as f:
                    said = f.read()[-2000:].decode("utf-8", "replace")
                raise bench.BenchFailure("%s (%s): exit status %d\n%s\n%s"
                                         % (case.title, who.label, run.status,
                                            " ".join(argv)[:1000], said))
            _check(bench, case, who, outdir, r == 0)
            logins = _logins_since(bench, case.ftp, before) if case.ftp else None
            if r >= warmup:
                kept[who.label].append(run)
                logged[who.label].append(logins)
            print("  %-20s run %d/%d  wall %.3f s  cpu %.3f s  rss %.1f MiB%s"
                  % (who.label, r + 1 - warmup, runs, run.wall, run.cpu, run.rss_kib / 1024,
                     "" if logins is None else "  logins %d" % logins), flush=True)
    shutil.rmtree(outdir, ignore_errors=True)


def _logins_since(bench, ftp, before):
    # The server logs each command as a session reads it; the last sessions
    # may still be writing when the client has gone.
    deadline = time.monotonic() + 5
    seen = bench.logins_so_far(ftp) - before
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = bench.logins_so_far(ftp) - before
        if now == seen and now >= 1:
            break
        seen = now
    return seen


def _peer(path, label, keep):
    if os.access(path, os.X_OK):
        return keep
    print("  %s is not installed: %s does not run" % (path, label), flush=True)
    return []


def _parallel_ratios(contenders, parallel):
    """The first contender to each other one, and the run over several
    connections to each peer."""
    return ([(contenders[0].label, c.label) for c in contenders[1:]]
            + [(parallel, c.label) for c in contenders if not c.label.startswith("voln")])


def _net_site(args, http, root, name, seed):
    """A generated site of args.net_pages pages under root/name: its folder,
    its expected files and its start page."""
    top = os.path.join(root, name)
    expected = args.bench.make_site(top, http.url("/%s/" % name), args.net_pages,
                                    min(50, max(4, args.net_pages // 20)), seed + args.net_pages)
    return top, expected, http.url("/%s/index.html" % name)


def _site_case(args, http, root):
    voln, name, pages = args.voln, "netsite", args.net_pages
    top, expected, start = _net_site(args, http, root, name, 300)
    into = os.path.join("%s_%d" % (http.address, http.port), name)
    contenders = [Contender("voln", lambda o: [voln, "-r", "-l", "0", "-nH", "-P", o, start],
                            name),
                  Contender("voln --connections=8 --keep-alive", lambda o: [
                      voln, "-r", "-l", "0", "-nH", "--connections=8", "--keep-alive", "-P", o, start],
                      name)]
    for n in (1, 8):
        # -%N0: its default of waiting on the type of each link before the
        # next would be the figure measured with eight connections, not the
        # link's.
        contenders += _peer(HTTRACK, "httrack -c%d" % n, [Contender(
            "httrack -c%d" % n,
            lambda o, n=n: [HTTRACK, start, "-O", o, "-c%d" % n, "-%N0", "-q", "-I0"],
            into, rewrites=True)])
    return NetCase("net-site", "site of %d pages, recursive" % pages, top, expected,
                   contenders, 1800, _parallel_ratios(contenders, "voln --connections=8 --keep-alive"))


def _list_case(args, http, root):
    voln, curl, name = args.voln, args.curl, "netlist"
    top = os.path.join(root, name)
    expected = make_small_files(top, ["f%04d.dat" % i for i in range(args.net_files)], 7)
    urls = [http.url("/%s/%s" % (name, rel)) for rel in sorted(expected)]
    listing = os.path.join(args.workdir, "urls.txt")
    with open(listing, "w") as f:
        f.write("\n".join(urls) + "\n")
    contenders = [Contender("voln -i", lambda o: [voln, "-q", "-P", o, "-i", listing], ""),
                  Contender("voln -i --connections=8", lambda o: [
                      voln, "-q", "--connections=8", "-P", o, "-i", listing], ""),
                  Contender("voln -i --connections=8 --keep-alive", lambda o: [
                      voln, "-q", "--connections=8", "--keep-alive", "-P", o, "-i", listing], "")]
    for n in (1, 8):
        contenders += _peer(ARIA2C, "aria2c -j%d" % n, [Contender(
            "aria2c -j%d" % n,
            lambda o, n=n: [ARIA2C, "-q", "-j", str(n), "-d", o, "-i", listing,
                            "--file-allocation=none", "--auto-file-renaming=false"], "")])
    fetch = [curl, "-s", "-S", "-f"]
    contenders.append(Contender("curl", lambda o: fetch + ["--output-dir", o,
                                                           "--remote-name-all"] + urls, ""))
    contenders.append(Contender("curl --parallel", lambda o: fetch + [
        "--parallel", "--parallel-max", "8", "--output-dir", o, "--remote-name-all"] + urls, ""))
    return NetCase("net-list", "list of %d small files" % len(expected), top, expected,
                   contenders, 900, _parallel_ratios(contenders, "voln -i --connections=8 --keep-alive"))


def _ftp_case(args, ftp, root):
    voln, name, dirs = args.voln, "nettree", 10
    top = os.path.join(root, name)
    expected = make_small_files(top, ["dir%02d/file%03d.dat" % (d, i) for d in range(dirs)
                                      for i in range(max(1, args.net_files // dirs))], 8)
    url = ftp.url("/%s/" % name)
    contenders = [Contender("voln -r", lambda o: [voln, "-r", "-nH", "-P", o, url], name),
                  Contender("voln -r --connections=8 --keep-alive", lambda o: [
                      voln, "-r", "-nH", "--connections=8", "--keep-alive", "-P", o, url], name)]
    for n in (1, 8):
        def script(o, n=n):
            return ("set net:max-retries 2; set net:timeout 60; set cmd:interactive false; "
                    "open -p %d %s; mirror -P %d /%s %s"
                    % (ftp.port, ftp.address, n, name, os.path.join(o, name)))
        contenders += _peer(LFTP, "lftp mirror -P %d" % n, [Contender(
            "lftp mirror -P %d" % n, lambda o, script=script: [LFTP, "-c", script(o)], name)])
    return NetCase("net-ftp", "FTP tree of %d files in %d directories" % (len(expected), dirs),
                   top, expected, contenders, 900,
                   _parallel_ratios(contenders, "voln -r --connections=8 --keep-alive"), ftp=ftp)


def _big_case(args, http, root):
    voln, curl, name, size = args.voln, args.curl, "netbig", args.net_big
    top = os.path.join(root, name)
    os.makedirs(top)
    args.bench.make_file(os.path.join(top, "big.bin"), size, 5)
    url = http.url("/%s/big.bin" % name)
    contenders = [Contender("voln", lambda o: [voln, "-q", "-O", os.path.join(o, "big.bin"), url],
                            ""),
                  Contender("curl", lambda o: [curl, "-s", "-S", "-f", "-o",
                                               os.path.join(o, "big.bin"), url], "")]
    return NetCase("net-big", "one file of %s" % args.bench.size_text(size), top,
                   {"big.bin": size}, contenders, 900)


def _site_keepalive_case(args, http, root):
    voln, name, pages = args.voln, "netsiteka", args.net_pages
    top, expected, start = _net_site(args, http, root, name, 400)
    crawl = [voln, "-r", "-l", "0", "-nH"]
    contenders = [Contender("voln", lambda o: crawl + ["-P", o, start], name),
                  Contender("voln --keep-alive",
                            lambda o: crawl + ["--keep-alive", "-P", o, start], name)]
    return NetCase("net-site-keepalive", "site of %d pages, recursive, keep-alive" % pages, top,
                   expected, contenders, 1800)


def _list_keepalive_case(args, http, root):
    voln, name = args.voln, "netlistka"
    top = os.path.join(root, name)
    expected = make_small_files(top, ["f%04d.dat" % i for i in range(args.net_files)], 9)
    listing = os.path.join(args.workdir, "urls-keepalive.txt")
    with open(listing, "w") as f:
        f.write("".join(http.url("/%s/%s" % (name, rel)) + "\n" for rel in sorted(expected)))
    contenders = [Contender("voln -i", lambda o: [voln, "-q", "-P", o, "-i", listing], ""),
                  Contender("voln -i --keep-alive",
                            lambda o: [voln, "-q", "--keep-alive", "-P", o, "-i", listing], "")]
    return NetCase("net-list-keepalive", "list of %d small files, keep-alive" % len(expected),
                   top, expected, contenders, 900)


def _ftp_list_case(args, ftp, root):
    voln, name = args.voln, "netflist"
    top = os.path.join(root, name)
    expected = make_small_files(top, ["f%04d.dat" % i for i in range(args.net_files)], 10)
    paths = ["/%s/%s" % (name, rel) for rel in sorted(expected)]
    listing = os.path.join(args.workdir, "ftp-urls.txt")
    with open(listing, "w") as f:
        f.write("".join(ftp.url(p) + "\n" for p in paths))
    plain, keeping = "voln -i", "voln -i --keep-alive"
    contenders = [Contender(plain, lambda o: [voln, "-q", "-P", o, "-i", listing], ""),
                  Contender(keeping, lambda o: [voln, "-q", "--keep-alive", "-P", o, "-i",
                                                listing], "")]
    ratios = [(plain, keeping)]
    # One session for the whole list: a single get of every path, one after
    # the other over the one control connection.
    def script(o):
        return ("set net:max-retries 2; set net:timeout 60; set cmd:interactive false; "
                "open -p %d %s; get -O %s %s" % (ftp.port, ftp.address, o, " ".join(paths)))
    peer = _peer(LFTP, "lftp get", [Contender("lftp get", lambda o: [LFTP, "-c", script(o)],
                                              "")])
    contenders += peer
    if peer:
        ratios += [(keeping, "lftp get"), (plain, "lftp get")]
    return NetCase("net-ftp-list", "FTP list of %d files on one server" % len(expected), top,
                   expected, contenders, 900, ratios, ftp)


def net_cases(args, http, ftp, root, selected):
    """The delayed-link cases, their data generated under `root` (served by
    both servers)."""
    made = {"net-site": lambda: _site_case(args, http, root),
            "net-list": lambda: _list_case(args, http, root),
            "net-ftp": lambda: _ftp_case(args, ftp, root),
            "net-big": lambda: _big_case(args, http, root),
            "net-site-keepalive": lambda: _site_keepalive_case(args, http, root),
            "net-list-keepalive": lambda: _list_keepalive_case(args, http, root),
            "net-ftp-list": lambda: _ftp_list_case(args, ftp, root)}
    return [made[key]() for key in NET_KEYS if key in selected]


def run_net(args, env, workdir, selected):
    """Runs the delayed-link cases for every round trip of --rtt. Returns
    (cases, {rtt: (idle ping figures, loaded ping figures)}, over_namespaces)."""
    bench = args.bench
    why_not = netlink.unavailable()
    if why_not is not None and not args.smoke:
        raise bench.BenchFailure("no delayed link: %s" % why_not)
    if why_not is not None:
        print("delayed-link cases: no network namespaces (%s); over loopback, no delay"
              % why_not, flush=True)
    root = os.path.join(workdir, "net-site")
    os.makedirs(root)
    os.chmod(root, 0o755)
    nginx_class, vsftpd_class = servers(bench)
    link = netlink.DelayedLink(0) if why_not is None else None
    pings = {}
    http = ftp = None
    try:
        if link is not None:
            link.start()
            nginx_class.address = vsftpd_class.address = netlink.SERVER_ADDR
        server_ns = link.server if link else None
        client_ns = link.client if link else None
        with netlink.inside(server_ns):
            http = nginx_class(root).__enter__()
            ftp = vsftpd_class(root, data_port=bench.free_port()).__enter__()
        cases = net_cases(args, http, ftp, root, selected)
        for rtt in args.rtt:
            if link is not None:
                link.set_delay(rtt / 2)
                idle = link.ping(10, 0.2)
                print("== delayed link, round trip %g ms (idle: ping min/avg/max %s ms)"
                      % (rtt, "/".join("%.1f" % x for x in idle)), flush=True)
                link.start_load_ping(args.time_limit)
            else:
                idle = None
            try:
                for case in cases:
                    print("== %s, round trip %g ms" % (case.title, rtt), flush=True)
                    run_rounds(bench, case, rtt, args, env, workdir, client_ns, args.net_warmup,
                               args.net_runs)
            finally:
                loaded = link.stop_load_ping() if link is not None else None
            if loaded is not None:
                print("  round trip under load: ping min/avg/max %s ms"
                      % "/".join("%.1f" % x for x in loaded), flush=True)
            pings[rtt] = (idle, loaded)
        return cases, pings, link is not None
    except netlink.NetFailure as failure:
        raise bench.BenchFailure("delayed link: %s" % failure)
    finally:
        for server in (ftp, http):
            if server is not None:
                server.stop()
        if link is not None:
            link.close()


# ---------------------------------------------------------------- -k

class ConvertCase:
    def __init__(self, pages, expected, source, contenders):
        self.key = CONVERT_KEY
        self.title = "site of %d pages, with and without -k" % pages
        self.pages = pages
        self.expected = expected
        self.source = source
        self.contenders = contenders
        self.limit = max(300.0, pages * 0.05)
        self.runs = {}
        self.ftp = None
        self.logins = {}


def run_convert(args, env, workdir, http, root):
    """voln -r -l 0 -nH with and without -k on one generated site, over loopback."""
    bench = args.bench
    pages = args.convert_pages
    name = "ksite%d" % pages
    top = os.path.join(root, name)
    print("generating a site of %d pages ..." % pages, flush=True)
    expected = bench.make_site(top, http.url("/%s/" % name), pages,
                               min(50, max(4, pages // 20)), 700 + pages)
    start = http.url("/%s/index.html" % name)
    contenders = [Contender("voln", lambda o: [args.voln, "-r", "-l", "0", "-nH", "-P", o, start],
                            name),
                  Contender("voln -k", lambda o: [args.voln, "-r", "-l", "0", "-nH", "-k", "-P", o,
                                                  start], name, rewrites=True)]
    case = ConvertCase(pages, expected, top, contenders)
    print("== " + case.title, flush=True)
    run_rounds(bench, case, 0, args, env, workdir, None, args.warmup, args.runs)
    shutil.rmtree(top, ignore_errors=True)
    return case


# ---------------------------------------------------------------- report

def _ms(figures):
    return "/".join("%.1f" % x for x in figures) if figures else "—"


def _table(lines, kind, rtts, rows):
    """A table with a column per round trip: rows of (case, `kind` text,
    cells), and a blank line after it."""
    lines.append("| case | %s | %s |" % (kind, " | ".join("%g ms" % rtt for rtt in rtts)))
    lines.append("|---|---|%s" % ("---|" * len(rtts)))
    for title, what, cells in rows:
        lines.append("| %s | %s | %s |" % (title, what, " | ".join(cells)))
    lines.append("")


def report(bench, cases, pings, namespaced, convert, args):
    lines = []
    if cases:
        rtts = sorted(pings)
        lines.append("## Over a delayed link")
        lines.append("")
        if namespaced:
            lines.append("Client and servers in network namespaces of their own, joined by a "
                         "vde hub and wirefilter that delays each direction by half the round "
                         "trip; nginx with keep-alive, vsftpd. %d counted runs after %d warm-up "
                         "per round trip; medians with (min–max)."
                         % (args.net_runs, args.net_warmup))
        else:
            lines.append("Over loopback (no namespaces here), no delay.")
        lines.append("")
        if namespaced:
            lines.append("| round trip | ping idle min/avg/max ms | ping under load min/avg/max ms |")
            lines.append("|---|---|---|")
            for rtt in rtts:
                lines.append("| %g ms | %s | %s |" % (rtt, _ms(pings[rtt][0]), _ms(pings[rtt][1])))
            lines.append("")
        lines.append("Wall time, seconds:")
        lines.append("")
        _table(lines, "program", rtts,
               [(case.title, who.label, [bench.spread([r.wall for r in case.runs[rtt][who.label]], "%.2f")
                                         for rtt in rtts])
                for case in cases for who in case.contenders])
        lines.append("Ratios of wall time (median of run-by-run ratios); voln's to each "
                     "program's, and without `--keep-alive` to with it:")
        lines.append("")
        _table(lines, "ratio", rtts,
               [(case.title, "%s / %s" % (top, bottom),
                 [bench.ratio_text(bench.pair_ratio(case.runs[rtt][top], case.runs[rtt][bottom], "wall"))
                  for rtt in rtts])
                for case in cases for top, bottom in case.ratios])
        counted = [case for case in cases if case.ftp]
        if counted:
            lines.append("FTP logins of each counted run, from the server's log:")
            lines.append("")
            _table(lines, "program", rtts,
                   [(case.title, who.label, [", ".join(str(n) for n in case.logins[rtt][who.label])
                                             for rtt in rtts])
                    for case in counted for who in case.contenders])
    if convert is not None:
        lines.append("## Link conversion (`voln -r -l 0 -nH` with and without `-k`, loopback)")
        lines.append("")
        lines.append("| site | wall s without -k | wall s with -k | CPU s without -k "
                     "| CPU s with -k | -k / without: wall | -k / without: CPU |")
        lines.append("|---|---|---|---|---|---|---|")
        plain, converting = (convert.runs[0][c.label] for c in convert.contenders)
        lines.append("| %d pages | %s | %s | %s | %s | %s | %s |" % (
            convert.pages, bench.spread([r.wall for r in plain], "%.2f"),
            bench.spread([r.wall for r in converting], "%.2f"),
            bench.spread([r.cpu for r in plain], "%.2f"),
            bench.spread([r.cpu for r in converting], "%.2f"),
            bench.ratio_text(bench.pair_ratio(converting, plain, "wall")),
            bench.ratio_text(bench.pair_ratio(converting, plain, "cpu"))))
        lines.append("")
    return lines


def plot(bench, cases, pings, out):
    """Wall time against round trip, a panel per case, a line per program."""
    if not cases or len(pings) < 1:
        return None
    rtts = sorted(pings)
    script = os.path.join(out, "delayed.gp")
    png = os.path.join(out, "delayed.png")
    rows = (len(cases) + 1) // 2
    with open(script, "w") as f:
        f.write("set terminal png size 1400,%d\n" % (500 * rows))
        f.write("set output '%s'\n" % png)
        f.write("set multiplot layout %d,2 title 'Wall time against round trip (lower is better)'\n"
                % rows)
        f.write("set xlabel 'round trip ms'\nset ylabel 'wall s'\nset grid\n"
                "set key top left\nset yrange [0:*]\nset xrange [0:%g]\n"
                % (max(rtts) * 1.1 if max(rtts) > 0 else 1))
        for case in cases:
            data = os.path.join(out, "delayed-%s.dat" % case.key)
            with open(data, "w") as d:
                for who in case.contenders:
                    d.write('"%s"\n' % who.label)
                    for rtt in rtts:
                        d.write("%g %.4f\n" % (rtt, statistics.median(
                            r.wall for r in case.runs[rtt][who.label])))
                    d.write("\n\n")
            f.write("set title '%s'\n" % case.title.replace("'", ""))
            # httrack with one connection would flatten the other lines.
            walls = [statistics.median(r.wall for r in case.runs[rtt][who.label])
                     for who in case.contenders for rtt in rtts]
            if max(walls) > 20 * max(min(walls), 1e-3):
                f.write("set logscale y\nset yrange [*:*]\n")
            else:
                f.write("unset logscale y\nset yrange [0:*]\n")
            f.write("plot for [i=0:%d] '%s' index i using 1:2 with linespoints "
                    "title columnheader(1)\n" % (len(case.contenders) - 1, data))
        f.write("unset multiplot\n")
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        return None
    done = subprocess.run([gnuplot, script], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise bench.BenchFailure("gnuplot failed:\n" + done.stderr[-2000:])
    return png


# ---------------------------------------------------------------- crawls of a real site
#
# Run as a program (as root): `python3 bench/delayed.py --voln build/voln`.
# A copy of the Python documentation (Debian's python3.11-doc) is crawled
# over the delayed link: with and without --compressed, and by httrack, on a
# link of limited bandwidth from nginx with gzip on; and over HTTP/1.1
# against HTTP/1.0 with --keep-alive from nginx with `ssi on`, whose pages
# then have no length (chunked in 1.1; under 1.0 each such page ends its
# connection), counting the connections each crawl opens.

DOC_SITE = "/usr/share/doc/python3.11/html"
CRAWL_KEYS = ("crawl-compressed", "crawl-chunked")

# nginx's test configuration knows few types; the site needs these to be
# compressed and scanned as they would be by a real server.
_DOC_TYPES = """
        types {
            text/html html htm;
            text/css css;
            text/plain txt;
            application/javascript js;
            application/json json;
            image/png png;
            image/svg+xml svg;
            image/x-icon ico;
        }
        keepalive_requests 100000;
"""
_GZIP = """
        gzip on;
        gzip_comp_level 6;
        gzip_types text/css text/plain application/javascript application/json image/svg+xml;
"""
_SSI = """
        ssi on;
"""


def _doc_server(extra):
    from servers.nginx import NginxServer

    class DocNginx(NginxServer):
        def __init__(self):
            super().__init__(DOC_SITE, keep_alive=True, extra_config=_DOC_TYPES + extra)

        def _prepare(self):
            argv = super()._prepare()
            rewrite_file(os.path.join(self.dir, "nginx.conf"),
                         [("listen 127.0.0.1:%d;" % self.port, "listen %d;" % self.port),
                          ("keepalive_timeout 10s;", "keepalive_timeout 60s;"),
                          ("worker_connections 64;", "worker_connections 512;")])
            return argv

        def url(self, path="/"):
            return "http://%s:%d%s" % (netlink.SERVER_ADDR, self.port, path)

    return DocNginx()


def _tree(top):
    found = {}
    for folder, _, names in os.walk(top):
        for n in names:
            path = os.path.join(folder, n)
            found[os.path.relpath(path, top)] = os.path.getsize(path)
    return found


def _log_since(server, before):
    """(requests, distinct connections, body bytes sent) in nginx's log past
    line `before`, and the new line count."""
    lines = server.access_log_lines()[before:]
    sent, connections = 0, set()
    for line in lines:
        fields = line.split("' '")
        sent += int(fields[4])
        connections.add(fields[-1].strip("'"))
    return len(lines), len(connections), sent, before + len(lines)


def _same_as_served(label, tree, top):
    """voln saves the documents as served (decoded when compressed)."""
    for rel, size in tree.items():
        source = os.path.join(DOC_SITE, rel)
        if not os.path.isfile(source):
            raise RuntimeError("%s saved %s, which the site does not have" % (label, rel))
        with open(source, "rb") as a, open(os.path.join(top, rel), "rb") as b:
            if a.read() != b.read():
                raise RuntimeError("%s: %s differs from the served file" % (label, rel))


def _crawl_cases(args, gzip_server, ssi_server):
    voln = os.path.abspath(args.voln)
    # The site links to many other hosts: -nh tells them apart by name, so
    # that no name is looked up outside the test's own hosts.
    crawl = [voln, "-r", "-l", "0", "-np", "-nH", "-nh"]
    cases = []
    if "crawl-compressed" in args.only:
        start = gzip_server.url("/index.html")
        eight = crawl + ["--http-version=1.1", "--connections=8"]
        contenders = [("voln --compressed", lambda o, u=start: eight + ["--compressed", "-P", o, u], True),
                      ("voln", lambda o, u=start: eight + ["-P", o, u], True)]
        if os.access(HTTRACK, os.X_OK):
            contenders.append(("httrack -c8", lambda o, u=start: [HTTRACK, u, "-O", o, "-c8", "-%N0",
                                                                  "-q", "-I0"], False))
        cases.append(("crawl-compressed", "copy of the Python documentation, 8 connections, "
                      "%g Mbit/s" % (args.bandwidth * 8 / 1e6), gzip_server, contenders, args.bandwidth))
    if "crawl-chunked" in args.only:
        start = ssi_server.url("/index.html")
        contenders = [("voln --http-version=1.1",
                       lambda o, u=start: crawl + ["--http-version=1.1", "-P", o, u], True),
                      ("voln --http-version=1.0 --keep-alive",
                       lambda o, u=start: crawl + ["--http-version=1.0", "--keep-alive", "-P", o, u], True)]
        cases.append(("crawl-chunked", "copy of the Python documentation, pages without a length "
                      "(ssi on), one connection", ssi_server, contenders, None))
    return cases


def crawl_main(argv=None):
    import argparse
    import sys

    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
    parser = argparse.ArgumentParser(description="crawls of a real site over a delayed link")
    parser.add_argument("--voln", required=True)
    parser.add_argument("--rtt", default="50", help="comma-separated round trips, ms")
    parser.add_argument("--bandwidth", type=int, default=2500000,
                        help="bytes a second each way on the compressed crawl's link")
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--only", default=",".join(CRAWL_KEYS))
    args = parser.parse_args(argv)
    args.only = args.only.split(",")
    # Ended from outside, the run still stops its servers and the link.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    why_not = netlink.unavailable()
    if why_not is not None:
        raise SystemExit("no delayed link: %s" % why_not)
    if not os.path.isfile(os.path.join(DOC_SITE, "index.html")):
        raise SystemExit("%s is missing: apt-get install python3.11-doc" % DOC_SITE)
    pages = sum(1 for _, _, names in os.walk(DOC_SITE) for n in names if n.endswith(".html"))
    work = tempfile.mkdtemp(prefix="voln-crawl-")
    os.chmod(work, 0o755)
    home = os.path.join(work, "home")
    os.makedirs(home)
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "LANG": "C"}
    link = netlink.DelayedLink(0)
    servers = []
    results = []
    try:
        link.start()
        with netlink.inside(link.server):
            gzip_server, ssi_server = _doc_server(_GZIP), _doc_server(_SSI)
            for server in (gzip_server, ssi_server):
                server.start()
                servers.append(server)
        out = os.path.join(work, "out")
        for rtt in [float(n) for n in args.rtt.split(",")]:
            for key, title, server, contenders, bandwidth in _crawl_cases(args, gzip_server, ssi_server):
                link.set_delay(rtt / 2, bandwidth)
                print("== %s, round trip %g ms (ping %s ms)" % (
                    title, rtt, "/".join("%.1f" % x for x in link.ping(5, 0.2))), flush=True)
                logged = len(server.access_log_lines())
                trees = {}
                for r in range(args.runs):
                    for label, make, is_voln in contenders[r % len(contenders):] + contenders[:r % len(contenders)]:
                        shutil.rmtree(out, ignore_errors=True)
                        os.makedirs(out)
                        started = time.monotonic()
                        with netlink.inside(link.client):
                            done = subprocess.run(make(out), env=env, stdin=subprocess.DEVNULL,
                                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                                  timeout=1800)
                        wall = time.monotonic() - started
                        # A crawl that met a broken link ends with status 8
                        # and still counts: the pages are checked below.
                        tree = _tree(out)
                        if (done.returncode not in (0, 8) if is_voln else not tree):
                            raise RuntimeError("%s: exit status %d: %s" % (
                                label, done.returncode, done.stderr[-1500:].decode("utf-8", "replace")))
                        if is_voln:
                            if r == 0:
                                _same_as_served(label, tree, out)
                            trees.setdefault(label, tree)
                            if tree != trees[label] or tree != next(iter(trees.values())):
                                raise RuntimeError("%s saved other files than the voln crawls before" % label)
                        html = sum(1 for rel in tree if rel.endswith(".html"))
                        requests, connections, sent, logged = _log_since(server, logged)
                        results.append((rtt, title, label, wall, html, len(tree), requests,
                                        connections, sent, done.returncode))
                        print("  %-38s run %d/%d  wall %.2f s  %d pages, %d files  %d requests on "
                              "%d connections, %.1f MB sent  (status %d)" % (
                                  label, r + 1, args.runs, wall, html, len(tree), requests,
                                  connections, sent / 1e6, done.returncode), flush=True)
        print()
        print("The site has %d pages. Medians of %d runs (min-max)." % (pages, args.runs))
        print()
        print("| case | round trip | program | wall s | pages | files | requests | connections | MB sent | / first |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        groups = {}
        for row in results:
            groups.setdefault((row[0], row[1]), {}).setdefault(row[2], []).append(row)
        for (rtt, title), by_label in groups.items():
            first = next(iter(by_label.values()))
            for label, rows in by_label.items():
                walls = [row[3] for row in rows]
                ratios = [a / b[3] for a, b in zip(walls, first)]
                med = lambda i: statistics.median(row[i] for row in rows)
                print("| %s | %g ms | %s | %.2f (%.2f-%.2f) | %d | %d | %d | %d | %.1f | %.2f |" % (
                    title, rtt, label, statistics.median(walls), min(walls), max(walls),
                    med(4), med(5), med(6), med(7), med(8) / 1e6, statistics.median(ratios)))
    finally:
        for server in servers:
            server.stop()
        link.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    crawl_main()
