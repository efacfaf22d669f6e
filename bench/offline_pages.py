#!/usr/bin/python3
"""How much of a site's look a copy keeps offline, and how long the copy takes.

Serves each site with nginx on 127.0.0.1 (HTTP/1.1, gzip, keep-alive),
copies it with `voln -r -l 0 -np -nH --connections=8 --assets -k` and with
`httrack -c8`, then opens up to --pages pages of the site in headless
Chromium online and the same pages of each copy offline (file:, every other
request aborted) and counts the online resources that load offline too.
Resources that only scripts request are named, not counted. The copies take
turns, --runs times each; wall times are medians with (min-max).

Sites: python3.11-doc (Debian's package, /usr/share/doc/python3.11/html)
and the tests' page set (tests/e2e/fixtures/pageset). --shot writes one
python3.11-doc page online beside voln's offline copy as one PNG.
See bench/README.md.
"""

import argparse
import collections
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

import browser_check  # noqa: E402
import harness  # noqa: E402
import pageset  # noqa: E402
from servers.nginx import NginxServer  # noqa: E402

PYDOC = "/usr/share/doc/python3.11/html"
HTTRACK = "/usr/bin/httrack"
SHOT_PAGE = "tutorial/controlflow.html"

SITE_CONFIG = """\
        gzip on;
        gzip_types text/css text/javascript application/javascript text/vtt image/svg+xml;
        gzip_min_length 256;
        location / {
            types {
                text/html html htm; text/css css; text/javascript js; image/png png;
                image/svg+xml svg; image/webp webp; image/x-icon ico; font/woff2 woff2;
                font/woff woff; font/ttf ttf; video/webm webm; text/vtt vtt; audio/wav wav;
                text/plain txt; application/json json;
            }
        }
"""


def html_pages(root, start):
    """The HTML files of the site under the start directory, sorted."""
    top = os.path.join(root, start.strip("/"))
    found = []
    for directory, _, names in os.walk(top, followlinks=True):
        found += [os.path.relpath(os.path.join(directory, n), root)
                  for n in names if n.endswith(".html")]
    return sorted(found)


def pick(pages, count):
    """`count` pages spread evenly over the sorted list (all when fewer)."""
    if len(pages) <= count:
        return pages
    step = len(pages) / count
    return [pages[int(i * step)] for i in range(count)]


def timed(argv, cwd):
    # A home of its own: no startup file of the user's changes what runs.
    env = harness.clean_env(cwd)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    done = subprocess.run(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, timeout=3600, env=env)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return done, wall, cpu


def spread(values, digits=2):
    form = "%%.%df" % digits
    return (form + " (" + form + "–" + form + ")") % (
        statistics.median(values), min(values), max(values))


class Copier:
    def __init__(self, name, argv, subdir):
        self.name, self.argv, self.subdir = name, argv, subdir
        self.walls, self.cpus = [], []
        self.root = None


def copiers(args, server, start):
    url = server.url(start)
    # -nh: the pages link to many other hosts, and comparing hosts by their
    # addresses would send lookups off this machine (whose resolver drops
    # some, 5 s each); the copy stays on one host either way.
    voln = Copier("voln -nh --connections=8 --assets -k", lambda out: [
        args.voln, "-q", "-r", "-l", "0", "-np", "-nH", "-nh", "--connections=8", "--assets", "-k",
        "-P", out, url], "")
    # -%N0: by default it waits to learn each link's type before it asks for
    # the next, and eight connections then take as long as one.
    httrack = Copier("httrack -c8", lambda out: [
        args.httrack, url, "-O", out, "-c8", "-%N0", "-q", "-I0"],
        "127.0.0.1_%d" % server.port)
    return [voln, httrack]


def measure(args, name, root, start, shot_page=None):
    server = NginxServer(root, keep_alive=True, extra_config=SITE_CONFIG)
    server.start()
    work = tempfile.mkdtemp(prefix="voln-offline-", dir=args.workdir)
    try:
        contenders = copiers(args, server, start)
        for run in range(args.runs):
            order = contenders[run % len(contenders):] + contenders[:run % len(contenders)]
            for c in order:
                # Named relative to the working directory: -k then writes
                # relative links throughout, and the copy can move.
                label = "%s-%d" % (c.name.split()[0], run)
                out = os.path.join(work, label)
                done, wall, cpu = timed(c.argv(label), work)
                if done.returncode != 0:
                    print("%s exited %d: %s" % (c.name, done.returncode,
                                                done.stderr.decode("latin-1")[-800:]),
                          file=sys.stderr)
                c.walls.append(wall)
                c.cpus.append(cpu)
                if c.root is None:
                    c.root = os.path.join(out, c.subdir)
                else:
                    shutil.rmtree(out, ignore_errors=True)
        pages = pick(html_pages(root, start), args.pages)
        online = browser_check.open_pages([server.url("/" + p) for p in pages], offline=False)
        base = server.url("/")
        rows = []
        for c in contenders:
            offline = browser_check.open_pages(
                [browser_check.offline_url(c.root, p) for p in pages], offline=True)
            rows.append((c, browser_check.compare(online, offline, base, c.root)))
        shot = None
        if shot_page and args.shot:
            shot = screenshot(args, server.url("/" + shot_page),
                              browser_check.offline_url(contenders[0].root, shot_page))
        return {"site": name, "pages": len(pages), "online": online, "rows": rows,
                "types": types_of(online, base), "shot": shot}
    finally:
        server.stop()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


def types_of(online, base):
    types = {}
    for page in online:
        for r in page["requests"]:
            key = browser_check.online_key(r["url"], base)
            if key is not None:
                types[key] = r["type"]
    return types


def screenshot(args, online_url, offline_url):
    """One page online and its copy offline, side by side in one PNG."""
    shots = tempfile.mkdtemp(prefix="voln-shots-", dir=args.workdir)
    try:
        on = browser_check.open_pages([online_url], offline=False, shots=shots,
                                      width=1200, height=900)[0]["shot"]
        os.rename(on, os.path.join(shots, "online.png"))
        browser_check.open_pages([offline_url], offline=True, shots=shots,
                                 width=1200, height=900)
        os.rename(os.path.join(shots, "page0.png"), os.path.join(shots, "offline.png"))
        board = os.path.join(shots, "board.html")
        with open(board, "w") as f:
            f.write("""<!DOCTYPE html><html><body style="margin:0;background:#888;
font:bold 18px sans-serif;display:flex;gap:12px;padding:12px">
<figure style="margin:0"><figcaption>online: %s</figcaption><img src="online.png"></figure>
<figure style="margin:0"><figcaption>voln --assets -k copy, offline</figcaption>
<img src="offline.png"></figure></body></html>""" % urllib.parse.urlsplit(online_url).path)
        board_shot = browser_check.open_pages(["file://" + board], offline=True, shots=shots,
                                              width=2448, height=960)[0]["shot"]
        os.makedirs(os.path.dirname(os.path.abspath(args.shot)), exist_ok=True)
        shutil.copyfile(board_shot, args.shot)
        return args.shot
    finally:
        shutil.rmtree(shots, ignore_errors=True)


def report(results):
    lines = ["| site | pages | copier | wall s | CPU s | online resources that load offline "
             "| missing, by type |", "|---|---|---|---|---|---|---|"]
    notes = []
    for res in results:
        times = {}
        for c, rep in res["rows"]:
            loaded = sum(len(p["loaded"]) for p in rep)
            missing = sum(len(p["missing"]) for p in rep)
            by_type = collections.Counter(res["types"].get(k, "?") for p in rep
                                          for k in p["missing"])
            renamed = sum(len(p["renamed"]) for p in rep)
            refused = sorted({k for p in rep for k in p["refused"]})
            if refused:
                notes.append("%s, %s: in the copy but refused from file: by the browser: %s" % (
                    res["site"], c.name, ", ".join(refused)))
            total = loaded + missing
            share = "%.1f%% (%d of %d%s)" % (100.0 * loaded / total if total else 100.0,
                                             loaded, total,
                                             ", %d renamed" % renamed if renamed else "")
            lines.append("| %s | %d | %s | %s | %s | %s | %s |" % (
                res["site"], res["pages"], c.name, spread(c.walls), spread(c.cpus), share,
                ", ".join("%s %d" % kv for kv in sorted(by_type.items())) or "none"))
            times[c.name] = c.walls
            gone = sorted({k for p in rep for k in p["missing"]})
            if gone:
                notes.append("%s, %s: missing offline: %s" % (
                    res["site"], c.name, ", ".join(gone[:40]) + (" ..." if len(gone) > 40 else "")))
        scripted = sorted({k for _, rep in res["rows"][:1] for p in rep for k in p["scripted"]})
        off_site = sorted({k for _, rep in res["rows"][:1] for p in rep for k in p["off_site"]})
        notes.append("%s: only scripts request (not counted): %s" % (
            res["site"], ", ".join(scripted) or "nothing"))
        if off_site:
            notes.append("%s: other hosts (not counted): %s" % (res["site"], ", ".join(off_site)))
        names = list(times)
        if len(names) == 2:
            ratios = [a / b for a, b in zip(times[names[0]], times[names[1]])]
            notes.append("%s: wall time %s / %s, run by run: %s" % (
                res["site"], names[0], names[1], spread(ratios, 4)))
        if res["shot"]:
            notes.append("%s: screenshot %s" % (res["site"], res["shot"]))
    return "\n".join(lines) + "\n\n" + "\n".join("- " + n for n in notes) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--voln", default=os.path.join(os.path.dirname(HERE), "build", "voln"))
    parser.add_argument("--httrack", default=HTTRACK)
    parser.add_argument("--sites", default="python3.11-doc,pageset")
    parser.add_argument("--pages", type=int, default=32)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--shot", default=None, help="PNG of one page online and offline")
    parser.add_argument("--out", default=None, help="file for the Markdown report")
    parser.add_argument("--json", default=None, help="file for the raw comparison")
    parser.add_argument("--workdir", default=None)
    parser.add_argument("--keep", action="store_true", help="keep the copies")
    args = parser.parse_args()
    args.voln, args.httrack = os.path.abspath(args.voln), os.path.abspath(args.httrack)
    why = browser_check.unavailable()
    if why:
        sys.exit("cannot open pages: " + why)
    for need in (args.voln, args.httrack):
        if not os.access(need, os.X_OK):
            sys.exit("missing: %s" % need)
    results = []
    tmp = tempfile.mkdtemp(prefix="voln-pageset-", dir=args.workdir)
    try:
        for site in args.sites.split(","):
            if site == "python3.11-doc":
                if not os.path.isdir(PYDOC):
                    sys.exit("missing: %s (apt-get install python3.11-doc)" % PYDOC)
                results.append(measure(args, site, PYDOC, "/", SHOT_PAGE))
            elif site == "pageset":
                pageset.build(tmp)
                results.append(measure(args, site, tmp, pageset.START))
            else:
                sys.exit("unknown site: " + site)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    text = report(results)
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump([{"site": r["site"], "rows": [(c.name, rep) for c, rep in r["rows"]]}
                       for r in results], f, indent=1)


if __name__ == "__main__":
    main()
