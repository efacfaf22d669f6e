"""An FTP tree fetched over several connections (--connections): the same
files, times, listings, totals and exit status as one connection, the work
spread over a few logins that never pass the per-server cap, numbered names
for files of one name, and the quota stopping new transfers."""

import os
import random
import re
import shutil
import tempfile
import unittest

from harness import VolnTestCase, masked_log
from servers.pyftpd import PyFtpdServer
from servers.scripted_ftp import DEFAULT, Reply, ScriptedFtpServer
from servers.vsftpd import VsftpdServer

RUN = 60                                     # bound on every run of the program
DAY = 86400
TREE_TIME = 999993600                        # 2001-09-09 00:00:00 UTC
SAVED = re.compile(r"`([^']*)' saved \[")


def make_tree(root):
    """Writes 121 files in directories three levels deep, with empty
    ones among them; returns ({file: (bytes, mtime)}, {dir}).

    Every directory holds a readme.txt; the other names occur once. Each
    file's bytes start with its path, so no two are alike (but for the one
    empty file, d3/zero.bin), and its time is a midnight of its own (a
    listing shows such a time exactly).
    """
    rnd = random.Random(24)
    dirs = ["empty", "d1/void", "d2/s1/void"]
    for d in range(4):
        dirs.append("d%d" % d)
        dirs += ["d%d/s%d" % (d, s) for s in range(3)]
        dirs.append("d%d/s%d/t0" % (d, d % 3))
    counts = {"": 8}
    counts.update({d: {1: 6, 2: 6, 3: 4}[d.count("/") + 1] for d in dirs if not d.endswith(("empty", "void"))})
    files = {}
    for d, count in sorted(counts.items()):
        for k in range(count):
            name = "readme.txt" if k == 0 else "f%03d.bin" % len(files)
            path = d + "/" + name if d else name
            size = rnd.choice((0, 1, 4096, 65536)) if k % 5 == 1 else rnd.randint(0, 60000)
            files[path] = (path.encode() + b"\n" + rnd.randbytes(size), TREE_TIME + len(files) * DAY)
    files["d3/zero.bin"] = (b"", TREE_TIME + len(files) * DAY)
    os.chmod(root, 0o755)
    for d in dirs:
        os.makedirs(os.path.join(root, d), exist_ok=True)
        os.chmod(os.path.join(root, d), 0o755)
    for path, (data, mtime) in files.items():
        full = os.path.join(root, path)
        with open(full, "wb") as f:
            f.write(data)
        os.chmod(full, 0o644)
        os.utime(full, (mtime, mtime))
    return files, set(dirs)


def local_tree(top):
    """({file: (bytes, mtime)}, {dir}) of everything under `top`."""
    files, dirs = {}, set()
    for here, subdirs, names in os.walk(top):
        rel = os.path.relpath(here, top)
        dirs.update(os.path.normpath(os.path.join(rel, d)) for d in subdirs)
        for n in names:
            full = os.path.join(here, n)
            with open(full, "rb") as f:
                files[os.path.normpath(os.path.join(rel, n))] = (f.read(), int(os.stat(full).st_mtime))
    return files, dirs


def summary(log):
    """The closing lines, from FINISHED on ([] when there are none)."""
    lines = masked_log(log).rstrip("\n").split("\n")
    return lines[next((i for i, line in enumerate(lines) if line.startswith("FINISHED")), len(lines)):]


def check_blocks(case, log):
    """Each transfer's messages stand together: between one start line and
    the next there is one result, and it names that start's file."""
    for block in re.split(r"^--HH:MM:SS--  ", masked_log(log), flags=re.M)[1:]:
        target = re.search(r"=> `([^']*)'", block)
        case.assertIsNotNone(target, block)
        case.assertEqual(SAVED.findall(block.split("\nFINISHED")[0]), [target.group(1)], block)


class TreeCase(VolnTestCase):
    """One served tree for the class; each run saves into a folder of its own."""

    server_class = VsftpdServer
    server_args = {}

    @classmethod
    def setUpClass(cls):
        base = tempfile.mkdtemp(prefix="voln-ftptree-")
        cls.addClassCleanup(shutil.rmtree, base, ignore_errors=True)
        cls.root = os.path.join(base, "tree")
        os.mkdir(cls.root)
        cls.files, cls.dirs = make_tree(cls.root)
        cls.srv = cls.server_class(cls.root, **cls.server_args)
        cls.srv.start()
        cls.addClassCleanup(cls.srv.stop)

    def env(self, **extra):
        return super().env(TZ="UTC", **extra)

    def fetch(self, connections, *options, path=None):
        """Runs `-r -nH` over the whole tree, or fetches `path` alone, into a
        fresh folder; returns (exit status, log, local_tree of the folder)."""
        out = os.path.join(self.work, "c%d" % connections)
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        how = ["-r", "-nH"] if path is None else []
        r = self.voln(*how, "--connections=%d" % connections, *options, self.srv.url(path or "/"),
                      cwd=out, timeout=RUN)
        log = (r.stdout + r.stderr).decode("latin-1")
        return r.returncode, log, local_tree(out)


@unittest.skipUnless(VsftpdServer.available(), "vsftpd is not installed")
class SameTree(TreeCase):
    """Eight connections against vsftpd give what one gives."""

    def test_a_tree_is_what_one_connection_gives(self):
        listed = {""} | self.dirs
        top = {d for d in self.dirs if "/" not in d}
        matching = {os.path.basename(p): f for p, f in self.files.items() if re.fullmatch(r"d1/f\d+\.bin", p)}
        cases = [((), None, self.files, listed, set()),
                 (("--keep-alive",), None, self.files, listed, set()),
                 (("-l", "2"), None, {p: f for p, f in self.files.items() if p.count("/") <= 1}, top | {""}, set()),
                 (("--dont-remove-listing",), None, self.files, listed, listed),
                 ((), "/d1/f*.bin", matching, {""}, set())]
        for options, path, wanted, wanted_dirs, listings in cases:
            with self.subTest(options=options, path=path):
                status1, log1, (files1, dirs1) = self.fetch(1, *options, path=path)
                status8, log8, (files8, dirs8) = self.fetch(8, *options, path=path)
                self.assertEqual(status1, 0, log1)
                self.assertEqual(status8, status1, log8)
                # The listings' times are those of the run, not the server's.
                names = {os.path.normpath(os.path.join(d, ".listing")) for d in listings}
                kept = {p: data for p, (data, _) in files1.items() if p in names}
                self.assertEqual(set(kept), names)
                self.assertEqual({p: f for p, f in files1.items() if p not in names}, wanted)
                self.assertEqual(dirs1, wanted_dirs - {""})
                self.assertEqual({p: f for p, f in files8.items() if p not in names},
                                 {p: f for p, f in files1.items() if p not in names})
                self.assertEqual({p: data for p, (data, _) in files8.items() if p in names}, kept)
                self.assertEqual(dirs8, dirs1)
                self.assertEqual(summary(log8), summary(log1))
                check_blocks(self, log8)

    def test_files_of_one_name_get_numbered_names(self):
        # Every directory's readme.txt lands in one folder: readme.txt,
        # readme.txt.1, ... as one connection names them, whichever file
        # gets which name; each keeps the time of the file it holds.
        origin = {data: (os.path.basename(p), mtime) for p, (data, mtime) in self.files.items()}
        status1, log1, (files1, _) = self.fetch(1, "-nd")
        status8, log8, (files8, dirs8) = self.fetch(8, "-nd")
        self.assertEqual(status8, status1, log8)
        self.assertEqual(dirs8, set())
        self.assertEqual(set(files8), set(files1))
        readmes = sum(os.path.basename(p) == "readme.txt" for p in self.files)
        self.assertEqual({n for n in files8 if n.startswith("readme")},
                         {"readme.txt"} | {"readme.txt.%d" % i for i in range(1, readmes)})
        self.assertEqual(sorted(data for data, _ in files8.values()),
                         sorted(data for data, _ in self.files.values()))
        for name, (data, mtime) in files8.items():
            self.assertEqual((re.sub(r"\.\d+$", "", name), mtime), origin[data], name)
        self.assertEqual(summary(log8), summary(log1))

    def test_the_quota_stops_new_transfers(self):
        # Once the quota is passed no file starts; the ones running finish
        # whole, and the run ends as one connection's does.
        quota = 300 * 1024
        biggest = max(len(data) for data, _ in self.files.values())
        status1, log1, (files1, _) = self.fetch(1, "-Q", "300k")
        status8, log8, (files8, _) = self.fetch(8, "-Q", "300k")
        self.assertEqual(status8, status1, log8)
        for files, log in ((files1, log1), (files8, log8)):
            got = sum(len(data) for data, _ in files.values())
            self.assertTrue(quota < got <= quota + 8 * biggest, (got, sorted(files)))
            self.assertLess(len(files), len(self.files))
            for path, f in files.items():
                self.assertEqual(f, self.files[path], path)
            self.assertEqual(summary(log)[1], "Downloaded: %s bytes in %d files" % ("{:,}".format(got), len(files)))
        shape = lambda lines: [re.sub(r"[\d,]+ bytes in \d+", "N bytes in N", line) for line in lines]
        self.assertEqual(shape(summary(log8)), shape(summary(log1)))
        self.assertEqual(summary(log8)[-1], "Download quota (307,200 bytes) EXCEEDED!")


@unittest.skipUnless(VsftpdServer.available(), "vsftpd is not installed")
class FewConnectionsAllowed(TreeCase):
    """A server that takes two connections from one address: the workers it
    turns away leave their entries to the others, and nothing is lost."""

    server_args = {"max_per_ip": 2}

    def test_the_refused_workers_leave_their_entries_to_the_others(self):
        status1, log1, (files1, _) = self.fetch(1)
        status4, log4, (files4, _) = self.fetch(4)
        self.assertEqual((status1, status4), (0, 0), log4)
        self.assertEqual(files1, self.files)
        self.assertEqual(files4, self.files)
        self.assertEqual(summary(log4), summary(log1))
        self.assertIn("The server takes no more connections; ", log4)
        self.assertNotIn("Giving up.", log4)


class OneLoginPerAddress(VolnTestCase):
    """A list side by side against a server that takes one control
    connection per address and answers 421 at the greeting to the rest: the
    URLs turned away go back to the list until the login is free."""

    def test_a_list_waits_for_a_login_the_server_takes(self):
        files = {"/d%d/f%02d.bin" % (n % 4, n): bytes([n]) * (n * 97) for n in range(40)}
        paths = sorted(files)
        cases = [(1, paths[:8]), (8, paths[:8])] + [(c, paths) for c in (8, 32) for _ in range(3)]
        for connections, wanted in cases:
            with self.subTest(connections=connections, urls=len(wanted)):
                srv = ScriptedFtpServer(files=files)

                def greeting(session, arg):
                    others = [s for s in session.server.sessions if s is not session and s.conn.fileno() != -1]
                    return Reply("421 One connection per address.") if others else DEFAULT

                srv.on("GREETING", greeting)
                srv.start()
                self.addCleanup(srv.stop)
                out = os.path.join(self.work, "out")
                shutil.rmtree(out, ignore_errors=True)
                os.mkdir(out)
                self.write("list", "".join(srv.url(p) + "\n" for p in wanted).encode())
                r = self.voln("--connections=%d" % connections, "-i", os.path.join(self.work, "list"),
                              cwd=out, timeout=RUN)
                log = masked_log(r.stdout + r.stderr)
                self.assertEqual(r.returncode, 0, log[-3000:])
                self.assertEqual({n: data for n, (data, _) in local_tree(out)[0].items()},
                                 {p.rsplit("/", 1)[1]: files[p] for p in wanted})
                self.assertNotIn("Giving up.", log)
                self.assertEqual(len(srv.commands_of("RETR")), len(wanted))
                self.assertEqual(srv.errors, [])
                srv.stop()


@unittest.skipUnless(PyFtpdServer.available(), "pyftpdlib is not installed")
class Logins(TreeCase):
    """Each worker logs in once and keeps its login; the server sees no more
    control connections at once than the per-server cap."""

    server_class = PyFtpdServer
    server_args = {"lifetime": 120, "threaded": True}

    def test_few_logins_kept_across_the_files(self):
        cases = [(4, (), 4),
                 (4, ("--keep-alive",), 4),
                 (8, ("--server-connections=2",), 2)]
        for connections, options, cap in cases:
            with self.subTest(connections=connections, options=options):
                first = len(self.srv.sessions()[0]) + 1
                status, log, (files, _) = self.fetch(connections, *options)
                self.assertEqual(status, 0, log)
                self.assertEqual(files, self.files)
                sessions, most = self.srv.sessions(first)
                self.assertLessEqual(most, cap)
                self.assertTrue(2 <= len(sessions) <= cap, [c[:3] for _, c in sessions])
                fetching = [n for n, c in sessions if any(line.startswith("RETR") for line in c)]
                self.assertGreaterEqual(len(fetching), 2, "the files went over one login")
                for _, commands in sessions:
                    self.assertEqual([c for c in commands if c.startswith("USER")], ["USER anonymous"])
                    # A login stays in its directory until a file elsewhere.
                    cwds = [c for c in commands if c.startswith("CWD")]
                    self.assertTrue(all(a != b for a, b in zip(cwds, cwds[1:])), cwds)


if __name__ == "__main__":
    unittest.main()
