"""One FTP login per server and user with --keep-alive: the control connection serves the next URL."""

import os
import unittest

from harness import VolnTestCase, masked_log
from servers.scripted_ftp import DEFAULT, ScriptedFtpServer, Transfer
from servers.scripted_http import Reply as HttpReply
from servers.scripted_http import ScriptedHttpServer

RUN = 60                                     # bound on every run of the program
DATA = bytes(range(256)) * 19 + b"tail"      # every byte value
NAMES = ["f%d.bin" % i for i in range(10)]
FILES = dict({"/dir/" + n: DATA + n.encode() for n in NAMES},
             **{"/a.txt": b"top\r\n", "/other/b.txt": b"other\n", "/abs/c.txt": b"abs\n"})


class KeptLogins(VolnTestCase):
    def serve(self, **kwargs):
        srv = ScriptedFtpServer(files=FILES, **kwargs)
        srv.start()
        self.addCleanup(srv.stop)
        self.addCleanup(lambda: self.assertEqual(srv.errors, []))
        return srv

    def fetch(self, *args, expect=0):
        r = self.voln(*args, timeout=RUN)
        log = masked_log(r.stdout)
        self.assertEqual(r.returncode, expect, log + r.stderr.decode("latin-1"))
        return log

    def fetch_list(self, srv, paths, *options):
        """Runs the program on an input list of `paths` on `srv`; returns the log."""
        self.write("list", "".join(srv.url(p) + "\n" for p in paths).encode())
        return self.fetch(*options, "-i", "list")

    def clear_work(self):
        for name in os.listdir(self.work):
            os.unlink(os.path.join(self.work, name))

    def test_ten_urls_of_one_server_log_in_once(self):
        # Without the setting every URL logs in and closes as it always did.
        for keep in (True, False):
            with self.subTest(keep=keep):
                srv = self.serve()
                log = self.fetch_list(srv, ["/dir/" + n for n in NAMES], *(["--keep-alive"] if keep else []))
                for n in NAMES:
                    self.assertEqual(self.read(n), FILES["/dir/" + n])
                logins = 1 if keep else 10
                self.assertEqual(len(srv.sessions), logins)
                self.assertEqual(len(srv.commands_of("USER")), logins)
                # A kept login goes to its directory by the absolute path.
                self.assertEqual(srv.commands_of("CWD"), ["CWD dir"] * logins + ["CWD /dir"] * (10 - logins))
                self.assertEqual(len(srv.commands_of("TYPE")), logins)
                reusing = "Reusing connection to 127.0.0.1:%d.\n" % srv.port
                self.assertEqual(log.count(reusing), 10 - logins)
                self.assertNotIn("==> CWD not required.\n", log)
                if keep:
                    self.assertIn(reusing + "==> CWD /dir ... done.\n==> PORT ... done.    ==> RETR f1.bin ... done.\n",
                                  log)
                # The kept connection takes its leave at the end of the run.
                self.assertEqual(srv.commands_of("QUIT"), ["QUIT"] if keep else [])
                self.clear_work()

    def test_directories_and_types_of_later_urls(self):
        # A relative directory is relative to the login directory, which PWD
        # names before the login first leaves it or goes to the pool; a kept
        # login goes by the absolute path, so where PWD names none it serves
        # such a URL only by a fresh login.
        vms = '257 "DISK$USERS:[ANON]" is the current directory.'
        cases = [(["/dir/f0.bin", "/dir/f1.bin", "/dir/f2.bin"], {}, ["CWD dir", "CWD /dir", "CWD /dir"], 1, 1),
                 (["/a.txt", "/dir/f0.bin"], {}, ["CWD /dir"], 1, 1),
                 (["/dir/f0.bin", "/%2Fabs/c.txt", "/%2Fabs/c.txt"], {}, ["CWD dir", "CWD /abs", "CWD /abs"], 1, 1),
                 (["/dir/f0.bin", "/other/b.txt"], {}, ["CWD dir", "CWD /other"], 1, 1),
                 (["/dir/f0.bin", "/a.txt", "/dir/f1.bin"], {}, ["CWD dir", "CWD /", "CWD /dir"], 1, 1),
                 (["/dir/f0.bin", "/other/b.txt"], {"PWD": "550 Not telling."}, ["CWD dir", "CWD other"], 2, 2),
                 (["/dir/f0.bin", "/a.txt"], {"PWD": vms}, ["CWD dir"], 2, 2),
                 (["/a.txt", "/a.txt;type=a", "/a.txt;type=a"], {}, ["CWD /", "CWD /"], 1, 1)]
        for paths, script, cwds, logins, pwds in cases:
            with self.subTest(paths=paths, script=script):
                srv = self.serve(script=script)
                log = self.fetch_list(srv, paths, "--keep-alive")
                self.assertEqual(srv.commands_of("CWD"), cwds)
                self.assertEqual(len(srv.commands_of("USER")), logins)
                # Asked once by each login before it leaves its directory or is kept.
                self.assertEqual(len(srv.commands_of("PWD")), pwds)
                for p in paths:
                    name = p.split(";")[0]
                    self.assertEqual(self.read(os.path.basename(name)), FILES[name.replace("%2F", "")])
                if "type=a" in paths[-1]:
                    self.assertEqual(srv.commands_of("TYPE"), ["TYPE I", "TYPE A"])
                    self.assertIn("Reusing connection to 127.0.0.1:%d.\n==> TYPE A ... done.  "
                                  "==> CWD / ... done.\n" % srv.port, log)
                self.clear_work()

    def test_each_user_logs_in_once(self):
        srv = self.serve(users={"ann": "one", "bob": "two"}, anonymous=False)
        paths = [("ann", "one", "/dir/f0.bin"), ("bob", "two", "/dir/f1.bin"),
                 ("ann", "one", "/dir/f2.bin"), ("bob", "two", "/dir/f3.bin")]
        self.write("list", "".join(srv.url(p, u, w) + "\n" for u, w, p in paths).encode())
        self.fetch("--keep-alive", "-i", "list")
        self.assertEqual(srv.commands_of("USER"), ["USER ann", "USER bob"])
        for _, _, p in paths:
            self.assertEqual(self.read(os.path.basename(p)), FILES[p])

    def test_another_password_is_checked_by_a_login_of_its_own(self):
        srv = self.serve(users={"ann": "one"}, anonymous=False)
        self.write("list", (srv.url("/dir/f0.bin", "ann", "one") + "\n" +
                            srv.url("/dir/f1.bin", "ann", "wrong") + "\n").encode())
        log = self.fetch("--keep-alive", "-i", "list", expect=1)
        self.assertEqual(srv.commands_of("USER"), ["USER ann", "USER ann"])
        self.assertIn("Login incorrect.\n", log)
        self.assertFalse(os.path.exists(os.path.join(self.work, "f1.bin")))

    def test_connection_the_server_dropped_is_replaced(self):
        # Dropped while idle (seen before anything is sent), dropped as the
        # next command comes, before any reply, or closed with a 421 reply to
        # it: each way a fresh login takes the file, and a single try is enough.
        def hang_up(session, arg):
            session.close()

        # The wait between the files lets the server's close arrive first.
        cases = [("idle", {"RETR": [Transfer(close_control=True), DEFAULT]}, ["-w", "1"],
                  "Not reusing the connection to 127.0.0.1:%d: closed by the peer.\n"),
                 ("at the next command", {"CWD": [DEFAULT, hang_up, DEFAULT]}, [],
                  "The server closed the kept connection to 127.0.0.1:%d; logging in again.\n"),
                 ("closing with 421", {"PASV": [DEFAULT, "421 Timeout.", DEFAULT]}, [],
                  "The server is closing the kept connection to 127.0.0.1:%d (421 Timeout.); "
                  "logging in again.\n")]
        for name, script, options, why in cases:
            with self.subTest(name):
                srv = self.serve(script=script)
                log = self.fetch_list(srv, ["/dir/f0.bin", "/dir/f1.bin"], "--keep-alive", "--passive-ftp",
                                      "-t", "1", "-d", *options)
                self.assertEqual(len(srv.commands_of("USER")), 2)
                self.assertIn(why % srv.port, log)
                self.assertNotIn("Giving up", log)
                self.assertNotIn("closing control connection", log)
                for n in ("f0.bin", "f1.bin"):
                    self.assertEqual(self.read(n), FILES["/dir/" + n])
                self.clear_work()

    def test_a_login_the_server_moved_while_kept_reaches_its_directory(self):
        # The server puts the kept login back at `/' after each file, without
        # a word; `/' holds a file of the same name.
        def retrieve_then_reset(session, arg):
            Transfer().run(session, arg)
            session.cwd = "/"

        srv = ScriptedFtpServer(files=dict(FILES, **{"/f1.bin": b"not this one\n"}),
                                script={"RETR": retrieve_then_reset})
        srv.start()
        self.addCleanup(srv.stop)
        self.fetch_list(srv, ["/dir/f0.bin", "/dir/f1.bin", "/a.txt", "/dir/f2.bin"], "--keep-alive")
        for n in ("f0.bin", "f1.bin", "f2.bin"):
            self.assertEqual(self.read(n), FILES["/dir/" + n])
        self.assertEqual(self.read("a.txt"), FILES["/a.txt"])
        self.assertEqual(len(srv.commands_of("USER")), 1)
        self.assertEqual(srv.commands_of("CWD"), ["CWD dir", "CWD /dir", "CWD /", "CWD /dir"])
        self.assertEqual(srv.errors, [])

    def test_a_walk_and_the_next_url_share_the_login(self):
        # Within the walk the login stays in its directory; the next URL
        # takes the kept login there by the absolute path.
        srv = self.serve()
        log = self.fetch_list(srv, ["/dir/f[01].bin", "/dir/f2.bin"], "--keep-alive")
        self.assertEqual(len(srv.commands_of("USER")), 1)
        self.assertEqual(srv.commands_of("CWD"), ["CWD dir", "CWD /dir"])
        self.assertEqual(sorted(os.listdir(self.work)), ["f0.bin", "f1.bin", "f2.bin", "list"])
        self.assertIn("==> CWD not required.\n", log)

    def test_ftp_links_of_a_crawl_share_the_login(self):
        srv = self.serve()
        http = ScriptedHttpServer()
        http.start()
        self.addCleanup(http.stop)
        links = [srv.url("/dir/" + n) for n in NAMES[:3]] + [srv.url("/other/b.txt")]
        http.route("/page.html", HttpReply(body="".join('<a href="%s">x</a>' % l for l in links).encode()))
        self.fetch("-r", "--follow-ftp", "--keep-alive", http.url("/page.html"))
        self.assertEqual(len(srv.commands_of("USER")), 1)
        self.assertEqual(srv.commands_of("CWD"), ["CWD dir", "CWD /dir", "CWD /dir", "CWD /other"])
        for n in NAMES[:3]:
            self.assertEqual(self.read("127.0.0.1/dir/" + n), FILES["/dir/" + n])
        self.assertEqual(self.read("127.0.0.1/other/b.txt"), FILES["/other/b.txt"])


if __name__ == "__main__":
    unittest.main()
