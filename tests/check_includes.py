#!/usr/bin/env python3
"""Checks that includes under src/ point only down the layers of LAYERS below.

Usage: check_includes.py [SRC_DIR]    check a tree (default: the project's src/)
       check_includes.py --self-test  check the checker on two small trees

Exits 1 and prints file:line and the rule broken for each include that runs
against the table. This table is the authority; docs/ARCHITECTURE.md draws it.
"""

import os
import re
import sys
import tempfile

# Vocabulary headers: anyone may include them, and they include nothing of the
# project but each other, so they never pull a layer in with them. A missing
# one is fine.
LEAF_HEADERS = {
    "status/status.h",
    "http/limits.h",
    "util/address_family.h",
    "config/options.h",
}

ALL = "everything"

# A part is a set of files (whole folders, or single files, which take
# precedence over their folder). A file may include files of its own part, of
# the parts in `may`, the single files in `also`, and the leaf headers.
# `why_not` says why a part is kept out, where that is worth saying.
NETRC_ONLY = "options come down as a record; only config/netrc.h is theirs to read"
LAYERS = [
    dict(part="startup", files=["startup/"], may=ALL),
    dict(part="config", files=["config/"], may=["util", "log"],
         why_not={"*": "run-wide state is owned and torn down by startup, not config"}),
    dict(part="dispatch", files=["dispatch/"],
         may=["http", "ftp", "recur", "engine", "url", "net", "log", "util"]),
    dict(part="http", files=["http/"], may=["engine", "url", "net", "log", "util"],
         also=["config/netrc.h"],
         why_not={"ftp": "the protocols are siblings: what they share lives in engine or below",
                  "recur": "recursion calls the protocols, not the other way round",
                  "config": NETRC_ONLY}),
    dict(part="ftp", files=["ftp/"], may=["engine", "url", "net", "log", "util"],
         also=["config/netrc.h"],
         why_not={"http": "the protocols are siblings: what they share lives in engine or below",
                  "recur": "recursion calls the protocols, not the other way round",
                  "config": NETRC_ONLY}),
    dict(part="recur", files=["recur/"], may=["engine", "url", "net", "log", "util"],
         also=["config/netrc.h"],
         why_not={"http": "recursion works on documents, whichever protocol fetched them",
                  "ftp": "recursion works on documents, whichever protocol fetched them",
                  "config": NETRC_ONLY}),
    dict(part="engine", files=["retr/"], may=["url", "net", "log", "util"],
         why_not={p: "the protocols call the transfer engine, not the other way round"
                  for p in ("http", "ftp", "recur")}),
    dict(part="url", files=["url/"], may=["net", "log", "util"]),
    dict(part="net", files=["net/"], may=["log", "util"],
         why_not={"url": "sockets and host lookups know no URLs"}),
    dict(part="log", files=["log/"], may=["util"],
         why_not={"*": "everything logs, so the log sits on util alone"}),
    dict(part="util", files=["util/"], may=[],
         why_not={"*": "util is the floor: it includes nothing of the project"}),
    # The outcomes every layer returns, from sockets to whole retrievals: a
    # room of their own beneath all, so naming a result pulls no layer in.
    dict(part="status", files=["status/"], may=[],
         why_not={"*": "the status codes are a leaf: they include nothing of the project"}),
]

# Why the parts at the top are kept out of every part below them.
WHY_NOT_ABOVE = {
    "startup": "what a part below needs from startup (the title, say) comes as a callback",
    "config": "the values it needs come down from startup as parameters or an options record",
    "dispatch": "the dispatcher calls down; what a part below needs from it comes as a parameter",
}

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


def part_of(rel):
    """The layer entry of src-relative path `rel`, or None."""
    for layer in LAYERS:
        if rel in layer["files"]:
            return layer
    for layer in LAYERS:
        if any(f.endswith("/") and rel.startswith(f) for f in layer["files"]):
            return layer
    return None


def resolve(src, including, name, quoted):
    """The src-relative path an include names, as the compiler finds it, or None."""
    bases = [os.path.dirname(including)] if quoted else []
    bases.append("")
    for base in bases:
        rel = os.path.normpath(os.path.join(base, name))
        if not rel.startswith("..") and os.path.isfile(os.path.join(src, rel)):
            return rel.replace(os.sep, "/")
    return None


def rule_broken(rel, target):
    """Why `rel` may not include `target` (both src-relative), or None if it may."""
    if target in LEAF_HEADERS:
        return None
    if rel in LEAF_HEADERS:
        return "leaf header %s includes nothing of the project but leaf headers" % rel
    src_layer, dst_layer = part_of(rel), part_of(target)
    if src_layer is None:
        return "%s is in no part of the layer table" % rel
    if dst_layer is None:
        return "%s is in no part of the layer table" % target
    if src_layer is dst_layer or src_layer["may"] == ALL:
        return None
    if dst_layer["part"] in src_layer["may"] or target in src_layer.get("also", []):
        return None
    why = src_layer.get("why_not", {})
    reason = (why.get(dst_layer["part"]) or WHY_NOT_ABOVE.get(dst_layer["part"])
              or why.get("*"))
    if not reason:
        allowed = src_layer["may"] + src_layer.get("also", [])
        reason = "%s may include only %s and the leaf headers" % (
            src_layer["part"], ", ".join(allowed))
    return "%s may not include %s: %s" % (src_layer["part"], dst_layer["part"], reason)


def check(src):
    """Every broken rule in tree `src`, as 'file:line: include: rule' lines."""
    problems = []
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    quoted = m.group(1) is not None
                    included = m.group(1) or m.group(2)
                    target = resolve(src, rel, included, quoted)
                    if target is None:
                        if quoted:
                            problems.append('src/%s:%d: "%s": names no file under src/'
                                            % (rel, number, included))
                        continue  # a system header
                    broken = rule_broken(rel, target)
                    if broken:
                        problems.append("src/%s:%d: %s: %s" % (rel, number, included, broken))
    return problems


def self_test():
    """Proves on two small trees that a clean tree passes and each kind of
    violation is reported."""
    clean = {
        "util/strings.h": "",
        "log/log.h": '#include "util/strings.h"\n',
        "status/status.h": "#include <string>\n",
        "status/status.cpp": '#include "status/status.h"\n',
        "http/limits.h": '#include "status/status.h"\n',          # leaf on leaf
        "retr/transfer.cpp": '#include "status/status.h"\n#include "log/log.h"\n',
        "http/headers.h": '#include "config/netrc.h"\n#include "retr/transfer.h"\n',
        "retr/transfer.h": "",
        "config/netrc.h": '#include "log/log.h"\n',
        "startup/main.cpp": '#include "http/headers.h"\n#include "dispatch/dispatcher.h"\n',
        "dispatch/dispatcher.h": '#include "http/headers.h"\n',
    }
    broken = dict(clean)
    broken.update({
        "util/files.cpp": '#include "log/log.h"\n',                # util reaches up
        "ftp/ftp.cpp": '\n# include "http/headers.h"\n',           # sibling protocol
        "recur/rec.cpp": '#include <dispatch/dispatcher.h>\n',     # recur calls up
        "http/limits.h": '#include "log/log.h"\n',                # leaf reaches a layer
        "http/x.cpp": '#include "config/settings.h"\n#include "nowhere.h"\n',
        "config/settings.h": "",
        "extra/y.cpp": '#include "util/strings.h"\n',              # unknown folder
        "status/status.cpp": '#include "util/strings.h"\n',       # the leaf room reaches a layer
        "retr/queue.cpp": '#include "http/headers.h"\n',          # the engine reaches a protocol
        "url/parse.cpp": '#include "retr/transfer.h"\n',          # url reaches the engine
    })
    expected = [
        "src/extra/y.cpp:1:", "src/ftp/ftp.cpp:2:", "src/http/limits.h:1:", "src/http/x.cpp:1:",
        "src/http/x.cpp:2:", "src/recur/rec.cpp:1:", "src/retr/queue.cpp:1:",
        "src/status/status.cpp:1:", "src/url/parse.cpp:1:", "src/util/files.cpp:1:",
    ]
    failures = []
    names = {layer["part"] for layer in LAYERS}
    for layer in LAYERS:
        named = set(layer.get("why_not", {})) - {"*"}
        if layer["may"] != ALL:
            named |= set(layer["may"])
        if named - names:
            failures.append("%s names unknown parts: %s" % (layer["part"], sorted(named - names)))
    with tempfile.TemporaryDirectory(prefix="voln-includes-") as tmp:
        for tree_name, tree in (("clean", clean), ("broken", broken)):
            root = os.path.join(tmp, tree_name)
            for rel, text in tree.items():
                os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                with open(os.path.join(root, rel), "w") as f:
                    f.write(text)
        found = check(os.path.join(tmp, "clean"))
        if found:
            failures.append("clean tree reported:\n  " + "\n  ".join(found))
        found = check(os.path.join(tmp, "broken"))
        places = sorted(p.split(" ", 1)[0] for p in found)
        if places != expected:
            failures.append("broken tree reported:\n  " + "\n  ".join(found))
    for failure in failures:
        print(failure)
    print("self-test: %s" % ("failed" if failures else "ok"))
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    src = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    if not os.path.isdir(src):
        print("no such folder: %s" % src)
        return 2
    problems = check(src)
    for problem in problems:
        print(problem)
    if problems:
        print("%d include(s) break the layer table in %s" % (len(problems), __file__))
        return 1
    print("includes follow the layer table")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
