"""FTP retrievals against real FTP servers on loopback: files, index pages, globs, trees, logins."""

import os
import shutil
import tempfile
import unittest

from harness import VolnTestCase, masked_log, run_voln, clean_env
from servers.ftp_tree import make_ftp_tree
from servers.pyftpd import PyFtpdServer
from servers.real_ftp import RealFtpServer

# Every file and directory of the served tree carries this time, midnight
# UTC, so listings show it as a date without a clock time.
TREE_TIME = 999993600                        # 2001-09-09 00:00:00 UTC
TREE_DATE = "2001 Sep 09        "            # the index page's date column
RUN = 60                                     # bound on every run of the program


def served_tree(testcase_class):
    """Writes the tree into a fresh directory removed after the class."""
    root = tempfile.mkdtemp(prefix="voln-ftproot-")
    testcase_class.addClassCleanup(shutil.rmtree, root, ignore_errors=True)
    tree = make_ftp_tree(os.path.join(root, "tree"))
    for top, dirs, files in os.walk(tree.root):
        for name in dirs + files:
            os.utime(os.path.join(top, name), (TREE_TIME, TREE_TIME), follow_symlinks=False)
    os.utime(tree.root, (TREE_TIME, TREE_TIME))
    return tree


def local_tree(top):
    """({relative file: bytes}, {relative dirs}) of everything under `top`."""
    files, dirs = {}, set()
    for here, subdirs, names in os.walk(top):
        rel = os.path.relpath(here, top)
        for d in subdirs:
            dirs.add(os.path.normpath(os.path.join(rel, d)))
        for n in names:
            with open(os.path.join(here, n), "rb") as f:
                files[os.path.normpath(os.path.join(rel, n))] = f.read()
    return files, dirs


class RealServerCase(VolnTestCase):
    """One server for the whole class; tests read the commands that came during their run."""

    backend = None
    users = ()

    @classmethod
    def setUpClass(cls):
        cls.tree = served_tree(cls)
        if cls.backend == "pyftpdlib":
            cls.srv = PyFtpdServer(cls.tree.root, users=cls.users)
        else:
            cls.srv = RealFtpServer(cls.tree.root).server
        cls.srv.start()
        cls.addClassCleanup(cls.srv.stop)

    def env(self, **extra):
        return super().env(TZ="UTC", **extra)

    def run_and_log(self, *args, expect=0):
        """Runs the program; returns (masked log, commands the server got meanwhile)."""
        before = len(self.srv.commands())
        r = self.voln(*args, timeout=RUN)
        log = masked_log(r.stdout)
        self.assertEqual(r.returncode, expect, log + r.stderr.decode("latin-1"))
        return log, self.srv.commands(before + 1)[before:]

    def url(self, path):
        return self.srv.url(path)

    def retrieved(self, commands):
        return [c[5:] for c in commands if c.startswith("RETR")]


@unittest.skipUnless(RealFtpServer.available(), "no FTP server is installed")
class AnonymousRetrievals(RealServerCase):
    def test_single_files_passive_and_active(self):
        cases = [([], "/big.bin", "big.bin", "PORT 127,0,0,1,"),
                 (["--passive-ftp"], "/big.bin", "big.bin", "PASV"),
                 (["--passive-ftp"], "/with%20space.txt", "with space.txt", "PASV"),
                 ([], "/dir/sub/deep.txt", "dir/sub/deep.txt", "CWD dir/sub"),
                 ([], "/a1.txt;type=a", "a1.txt", "TYPE A")]
        for options, path, name, sent in cases:
            with self.subTest(path=path, options=options):
                local = os.path.basename(name)
                log, commands = self.run_and_log(*options, self.url(path))
                self.assertEqual(self.read(local), self.tree.files[name])
                self.assertIn("- `%s' saved [%d]\n" % (local, len(self.tree.files[name])), log)
                self.assertTrue(any(c.startswith(sent) for c in commands), commands)
                self.assertEqual(self.retrieved(commands), [os.path.basename(name)])
                os.unlink(os.path.join(self.work, local))

    def test_directory_url_gives_an_index_page(self):
        port = self.srv.port
        cases = [("/dir/", "dir", [
                     "  %sFile        <a href=\"ftp://127.0.0.1:%d/dir/file.txt\">file.txt</a>  (7 bytes)"
                     % (TREE_DATE, port),
                     "  %sDirectory   <a href=\"ftp://127.0.0.1:%d/dir/sub/\">sub/</a> " % (TREE_DATE, port)]),
                 ("/", "", [
                     "  %sFile        <a href=\"ftp://127.0.0.1:%d/big.bin\">big.bin</a>  (1,234,567 bytes)"
                     % (TREE_DATE, port),
                     "  %sLink        <a href=\"ftp://127.0.0.1:%d/link.txt\">link.txt</a> -> a1.txt"
                     % (TREE_DATE, port),
                     "  %sDirectory   <a href=\"ftp://127.0.0.1:%d/empty/\">empty/</a> " % (TREE_DATE, port)])]
        for path, shown_dir, lines in cases:
            with self.subTest(path=path):
                log, commands = self.run_and_log(self.url(path))
                page = self.read("index.html").decode("latin-1")
                head = ("<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html>\n<head>\n<title>"
                        "Index of /%s on 127.0.0.1:%d</title>\n</head>\n<body>\n<h1>"
                        "Index of /%s on 127.0.0.1:%d</h1>\n<hr>\n<pre>\n" % (shown_dir, port, shown_dir, port))
                self.assertTrue(page.startswith(head), page)
                self.assertTrue(page.endswith("</pre>\n</body>\n</html>\n"), page)
                for line in lines:
                    self.assertIn("\n" + line + "\n", page)
                self.assertIn("Removed `.listing'.\nWrote HTML-ized index to `index.html' [%d].\n"
                              % len(page), log)
                self.assertEqual(sorted(os.listdir(self.work)), ["index.html"])
                self.assertIn("LIST", commands)
                os.unlink(os.path.join(self.work, "index.html"))

    def test_globbing(self):
        cases = [("/a*.txt", ["a1.txt", "a2.txt", "a3.txt"], None),
                 ("/dir/sub/*.txt", ["a9.txt", "deep.txt"], None),
                 ("/z*.txt", [], "No matches on pattern `z*.txt'.\n")]
        for path, names, message in cases:
            with self.subTest(path=path):
                log, commands = self.run_and_log(self.url(path))
                self.assertEqual(sorted(os.listdir(self.work)), names)
                self.assertEqual(self.retrieved(commands), names)
                folder = os.path.dirname(path).lstrip("/")
                for name in names:
                    self.assertEqual(self.read(name), self.tree.files[os.path.join(folder, name)])
                    os.unlink(os.path.join(self.work, name))
                if message:
                    self.assertIn(message, log)

    def test_recursive_mirror(self):
        every_dir = {"dir", "dir/sub", "empty"}
        skipped = "Symlinks not supported, skipping symlink `127.0.0.1/link.txt'.\n"
        cases = [([], every_dir, None),
                 (["--passive-ftp"], every_dir, None),
                 (["--retr-symlinks"], every_dir, None),
                 (["--keep-alive"], every_dir, None),
                 (["-l", "1", "-d"], set(), "Will not retrieve dirs since depth is 1 (max 1).\n"),
                 (["-X", "/dir"], {"empty"}, "Not descending to `/dir' as it is excluded/not-included.\n")]
        for options, dirs_in, message in cases:
            with self.subTest(options=options):
                log, commands = self.run_and_log("-r", *options, self.url("/"))
                files, dirs = local_tree(self.work)
                with_link = "--retr-symlinks" in options
                wanted = {"127.0.0.1/" + name: data for name, data in self.tree.files.items()
                          if os.path.dirname(name) in dirs_in | {""}}
                if with_link:
                    wanted["127.0.0.1/link.txt"] = self.tree.files["a1.txt"]
                self.assertEqual(files, wanted)             # no .listing left behind either
                self.assertEqual(dirs, {"127.0.0.1"} | {"127.0.0.1/" + d for d in dirs_in})
                self.assertEqual(skipped in log, not with_link)
                self.assertEqual("CWD /dir/sub" in commands, "dir/sub" in dirs_in)
                self.assertEqual("PASV" in commands, "--passive-ftp" in options)
                if message:
                    self.assertIn(message, log)
                for name in wanted:
                    self.assertEqual(os.stat(os.path.join(self.work, name)).st_mtime, TREE_TIME)
                shutil.rmtree(os.path.join(self.work, "127.0.0.1"))

    def test_recursion_into_an_empty_directory_succeeds(self):
        log, commands = self.run_and_log("-r", self.url("/empty/"))
        self.assertEqual(self.retrieved(commands), [])
        self.assertNotIn("No such file", log)

    def test_timestamping_second_run_fetches_nothing(self):
        for path, local in [("/a1.txt", "a1.txt"), ("/big.bin", "big.bin")]:
            with self.subTest(path=path):
                _, first = self.run_and_log("-N", self.url(path))
                self.assertEqual(self.retrieved(first), [local])
                self.assertEqual(os.stat(os.path.join(self.work, local)).st_mtime, TREE_TIME)
                log, second = self.run_and_log("-N", self.url(path))
                self.assertIn("LIST", second)
                self.assertEqual(self.retrieved(second), [])
                self.assertIn("Local file `%s' is more recent, not retrieving.\n\n" % local, log)
                self.assertEqual(self.read(local), self.tree.files[local])
                # Another size is fetched again, whatever the dates say.
                with open(os.path.join(self.work, local), "ab") as f:
                    f.write(b"more")
                log, third = self.run_and_log("-N", self.url(path))
                self.assertIn("The sizes do not match (local %d), retrieving.\n" % (len(self.tree.files[local]) + 4),
                              log)
                self.assertEqual(self.retrieved(third), [local])
                self.assertEqual(self.read(local), self.tree.files[local])

    def test_no_clobber_keeps_the_file_and_connects_to_nobody(self):
        self.write("a1.txt", b"mine\n")
        log, commands = self.run_and_log("-nc", self.url("/a1.txt"))
        self.assertIn("File `a1.txt' already there, not retrieving.\n", log)
        self.assertEqual(self.read("a1.txt"), b"mine\n")
        self.assertEqual(commands, [])

    def test_one_login_for_a_list_with_keep_alive(self):
        # Files, another directory, a pattern and the login directory again.
        paths = ["/a1.txt", "/dir/file.txt", "/dir/sub/*.txt", "/big.bin", "/dir/sub/deep.txt"]
        names = ["a1.txt", "file.txt", "a9.txt", "deep.txt", "big.bin"]
        self.write("list", "".join(self.url(p) + "\n" for p in paths).encode())
        log, commands = self.run_and_log("--keep-alive", "-i", "list")
        self.assertEqual([c for c in commands if c.startswith("USER")], ["USER anonymous"])
        self.assertEqual(log.count("Reusing connection to 127.0.0.1:%d.\n" % self.srv.port), len(paths) - 1)
        for name in names:
            folder = "dir/sub/" if name in ("a9.txt", "deep.txt") else "dir/" if name == "file.txt" else ""
            self.assertEqual(self.read(name), self.tree.files[folder + name])
        self.assertEqual(sorted(self.retrieved(commands)), sorted(names + ["deep.txt"]))
        self.assertEqual(commands[-1], "QUIT")
        shutil.rmtree(self.work)
        os.mkdir(self.work)

    def test_output_document(self):
        cases = [("/big.bin", self.tree.files["big.bin"]),
                 ("/a*.txt", b"a1\na2\na3\n")]
        for path, data in cases:
            with self.subTest(path=path):
                log, _ = self.run_and_log("-O", "out", self.url(path))
                self.assertEqual(self.read("out"), data)
                self.assertIn("- `out' saved [", log)
                self.assertEqual(os.listdir(self.work), ["out"])
                os.unlink(os.path.join(self.work, "out"))


@unittest.skipUnless(PyFtpdServer.available(), "pyftpdlib is not installed")
class Logins(RealServerCase):
    backend = "pyftpdlib"
    users = [("joe", "s3cret")]

    def test_netrc_logins(self):
        good = "machine 127.0.0.1 login joe password s3cret\n"
        cases = [(good, None, 0),
                 ("machine other.example login x password y\ndefault login joe password s3cret\n", None, 0),
                 (good, "joe", 0),
                 ("machine 127.0.0.1\n  login joe\n  password nope\n", None, 1)]
        for netrc, url_user, status in cases:
            with self.subTest(netrc=netrc, url_user=url_user):
                self.write(os.path.join(self.home, ".netrc"), netrc.encode(), "wb")
                log, commands = self.run_and_log(self.srv.url("/a1.txt", user=url_user), expect=status)
                self.assertIn("USER joe", commands)
                if status == 0:
                    self.assertIn("PASS s3cret", commands)
                    self.assertEqual(self.read("a1.txt"), b"a1\n")
                    os.unlink(os.path.join(self.work, "a1.txt"))
                else:
                    self.assertIn("Logging in as joe ... \nLogin incorrect.\n", log)
                    self.assertEqual(os.listdir(self.work), [])

    def test_default_password_is_the_mail_address_and_never_shown(self):
        email = run_voln(["--email-address"], env=clean_env(self.home), timeout=RUN)
        email = email.stdout.decode().splitlines()[-1]
        cases = [("-S", "--> USER anonymous\r\n\n", "--> PASS Aghgsf Saxgl!\n"),
                 ("-d", "\n--> USER anonymous\r\n\n", "\n--> PASS Aghgsf Saxgl!\n")]
        for option, user_echo, pass_echo in cases:
            with self.subTest(option=option):
                log, commands = self.run_and_log(option, self.url("/a1.txt"))
                self.assertIn("PASS " + email, commands)
                self.assertIn(user_echo, log)
                self.assertIn(pass_echo, log)
                self.assertNotIn(email, log.replace("Logging in as anonymous", ""))
                os.unlink(os.path.join(self.work, "a1.txt"))

    def test_the_password_stays_out_of_pages_and_lines(self):
        port = self.srv.port
        url = self.srv.url("/dir/", user="joe", password="s3cret")
        log, _ = self.run_and_log(url)
        page = self.read("index.html").decode("latin-1")
        self.assertIn("<a href=\"ftp://joe@127.0.0.1:%d/dir/file.txt\">file.txt</a>" % port, page)
        self.assertNotIn("s3cret", page + log)
        log, _ = self.run_and_log("-nv", self.srv.url("/a1.txt", user="joe", password="s3cret"))
        self.assertIn("HH:MM:SS URL: ftp://joe:xxxxxx@127.0.0.1:%d/a1.txt [3] -> \"a1.txt\" [1]\n" % port, log)
        self.assertNotIn("s3cret", log)


if __name__ == "__main__":
    unittest.main()
