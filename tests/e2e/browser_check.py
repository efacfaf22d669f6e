"""Opening pages in headless Chromium, online and from a copy on disk.

browser/page_loads.js drives the browser through its DevTools protocol
(playwright-core from the npm registry, installed into browser/ when
missing); this module finds the browser, runs the driver and compares what
the pages loaded online with what their copies loaded offline.
"""

import json
import os
import shutil
import subprocess
import tempfile
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER_DIR = os.path.join(HERE, "browser")
DRIVER = os.path.join(DRIVER_DIR, "page_loads.js")


def find_chromium():
    """The browser to drive: $VOLN_TEST_CHROMIUM, else chromium on PATH."""
    named = os.environ.get("VOLN_TEST_CHROMIUM")
    if named:
        return named if os.access(named, os.X_OK) else None
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    return None


def ensure_driver(timeout=300):
    """Installs playwright-core into browser/ when missing; returns a reason
    it cannot run, or None."""
    if shutil.which("node") is None:
        return "node is not installed"
    if os.path.isdir(os.path.join(DRIVER_DIR, "node_modules", "playwright-core")):
        return None
    npm = shutil.which("npm")
    if npm is None:
        return "npm is not installed"
    done = subprocess.run([npm, "ci", "--no-audit", "--no-fund", "--silent"], cwd=DRIVER_DIR,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    if done.returncode != 0:
        return "npm ci failed: %s" % done.stdout.decode("utf-8", "replace")[-500:]
    return None


def unavailable():
    """Why the browser checks cannot run here, or None."""
    if find_chromium() is None:
        return "no chromium on PATH (Debian's package chromium) nor in VOLN_TEST_CHROMIUM"
    return ensure_driver()


def open_pages(urls, offline, shots=None, timeout_ms=15000, width=1200, height=900):
    """Runs the driver over `urls`; returns its list of page records."""
    with tempfile.TemporaryDirectory(prefix="voln-browser-") as tmp:
        job = os.path.join(tmp, "job.json")
        with open(job, "w") as f:
            json.dump({"chromium": find_chromium(), "pages": list(urls), "offline": offline,
                       "timeout_ms": timeout_ms, "shots": shots,
                       "width": width, "height": height}, f)
        bound = (len(urls) + 2) * (timeout_ms / 1000.0 + 10) + 30
        done = subprocess.run(["node", DRIVER, job], cwd=DRIVER_DIR, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=bound, env=dict(os.environ, HOME=tmp))
    if done.returncode != 0:
        raise RuntimeError("page_loads.js failed (%d): %s" % (
            done.returncode, done.stderr.decode("utf-8", "replace")[-2000:]))
    return json.loads(done.stdout)


def online_key(url, base):
    """The path of `url` under the site `base`, with its query; None elsewhere."""
    if not url.startswith(base):
        return None
    parts = urllib.parse.urlsplit(url)
    key = urllib.parse.unquote(parts.path)[len(urllib.parse.urlsplit(base).path):]
    return key + ("?" + parts.query if parts.query else "")


def offline_key(url, root):
    """The path of a file: `url` under the copy `root`; None elsewhere."""
    if not url.startswith("file:"):
        return None
    path = urllib.parse.unquote(urllib.parse.urlsplit(url).path)
    root = os.path.abspath(root).rstrip("/") + "/"
    return path[len(root):] if path.startswith(root) else None


def page_file(root, key):
    """The file of `root` that holds the page at `key` (an index for a directory)."""
    path = os.path.join(root, key)
    if key.endswith("/") or key == "" or os.path.isdir(path):
        path = os.path.join(path, "index.html")
    return path


def own_copy(key, kind, got):
    """The copy of `key` under its own name: as it is, without its query, or
    (a stylesheet, which a browser takes from file: by its name) with
    ".css" added; None when there is none."""
    for name in (key, key.split("?")[0]) + ((key + ".css",) if kind == "Stylesheet" else ()):
        if name in got:
            return name
    return None


def compare(online, offline, base, root):
    """Per page, what loaded online and whether it loaded offline too.

    `online` and `offline` are the driver's records for the same pages, the
    site's pages under `base` and their copies under `root`. A resource
    loads offline when the copy's page loaded a file of the same path (the
    query part of its name kept, as a file name may hold it), or of the same
    path without the query; a copier that renames files (a query turned into
    part of the name) is given a file of the same kind loaded from the same
    directory that no other resource matched.
    A file the browser refuses to load from file: (by its origin rules,
    whatever the copy) counts as loaded when the copy has it at that path.
    Returns [{"page", "loaded", "missing", "renamed", "refused", "scripted",
    "off_site"}]: "loaded" and "missing" the online resources (keys) that
    did and did not load offline, "renamed" those of "loaded" that matched
    only by kind and directory, "refused" the files refused as above;
    "scripted" the online resources only scripts asked for (never counted),
    "off_site" requests online to other hosts (not counted either).
    """
    def folder(key):
        return key.split("?")[0].rpartition("/")[0]

    report = []
    for on, off in zip(online, offline):
        got = {}
        refused = set()
        for r in off["requests"]:
            key = offline_key(r["url"], root)
            if key is None or r["type"] == "Document":
                continue
            if r["loaded"]:
                got[key] = r["type"]
            elif "origin" in (r["error"] or "") and os.path.isfile(os.path.join(root, key)):
                # The browser's own rule (text tracks from file: count as
                # another origin): the copy has the file where the page says.
                got[key] = r["type"]
                refused.add(key)
        entry = {"page": online_key(on["page"], base), "loaded": [], "missing": [],
                 "renamed": [], "refused": sorted(refused), "scripted": [], "off_site": []}
        unmatched = []
        used = set()
        for r in on["requests"]:
            if not r["loaded"] or r["type"] == "Document":
                continue
            key = online_key(r["url"], base)
            if key is None:
                entry["off_site"].append(r["url"])
            elif r["initiator"] == "script":
                entry["scripted"].append(key)
            elif (own := own_copy(key, r["type"], got)) is not None:
                entry["loaded"].append(key)
                used.add(own)
            else:
                unmatched.append((key, r["type"]))
        spare = [(k, t) for k, t in sorted(got.items()) if k not in used]
        for key, kind in sorted(set(unmatched)):
            twin = next((s for s in spare if s[1] == kind and folder(s[0]) == folder(key)), None)
            if twin is None:
                entry["missing"].append(key)
            else:
                spare.remove(twin)
                entry["loaded"].append(key)
                entry["renamed"].append(key)
        for name in ("loaded", "missing", "renamed", "scripted", "off_site"):
            entry[name] = sorted(set(entry[name]))
        report.append(entry)
    return report


def offline_url(root, key):
    return "file://" + urllib.parse.quote(page_file(root, key))
