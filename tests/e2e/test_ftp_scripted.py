"""FTP answers no well-behaved server gives: faulty replies, broken transfers, hostile listings."""

import os
import random
import shutil
import socket
import stat
import time
import unittest

from harness import VolnTestCase, masked_log
from servers.scripted_ftp import DEFAULT, Endless, Pasv, ScriptedFtpServer, Transfer
from servers.scripted_http import Reply as HttpReply
from servers.scripted_http import ScriptedHttpServer

RUN = 60                                     # bound on every run of the program
DATA = bytes(range(256)) * 19 + b"tail"      # 4868 bytes, every byte value
FILES = {"/a.txt": DATA, "/dir/a.txt": DATA}
LISTED = "-rw-r--r--    1 ftp      ftp      %8d Jan 01  2020 %s\r\n"


def listing(*lines):
    return "".join(line + "\r\n" for line in lines)


class ScriptedCase(VolnTestCase):
    def serve(self, files=FILES, **kwargs):
        """A fresh scripted server, stopped after the test, its faults checked."""
        srv = ScriptedFtpServer(files=files, **kwargs)
        srv.start()
        self.addCleanup(srv.stop)
        self.addCleanup(lambda: self.assertEqual(srv.errors, []))
        return srv

    def fetch(self, *args, expect=None):
        """Runs the program (bounded); returns (masked log, seconds taken)."""
        start = time.monotonic()
        r = self.voln(*args, timeout=RUN)
        log = masked_log(r.stdout)
        if expect is not None:
            self.assertEqual(r.returncode, expect, log + r.stderr.decode("latin-1"))
        self.assertGreaterEqual(r.returncode, 0, log)     # not ended by a signal
        return log, time.monotonic() - start

    def clear_work(self):
        shutil.rmtree(self.work)
        os.mkdir(self.work)

    def snapshot(self, top):
        """Every path under `top` outside the work directory, with the bytes of files."""
        seen = {}
        for here, dirs, files in os.walk(top):
            dirs[:] = [d for d in dirs if os.path.join(here, d) != self.work]
            for name in dirs + files:
                path = os.path.join(here, name)
                if os.path.islink(path):
                    seen[path] = os.readlink(path)
                elif os.path.isfile(path):
                    with open(path, "rb") as f:
                        seen[path] = f.read()
                else:
                    seen[path] = None
        return seen


class Logins(ScriptedCase):
    def test_logins_that_work(self):
        greeting = "220-Welcome\r\n220-Second line\r\n220 Ready"
        cases = [({"GREETING": greeting}, "220-Welcome\n220-Second line\n220 Ready\n--> USER anonymous\r\n\n", True),
                 ({"USER": "230 No password needed."}, "--> USER anonymous\r\n\n230 No password needed.\n"
                                                       "--> TYPE I\r\n\n", False)]
        for script, echoed, sends_pass in cases:
            with self.subTest(script=script):
                srv = self.serve(script=script)
                log, _ = self.fetch("-S", srv.url("/a.txt"), expect=0)
                self.assertIn(echoed, log)
                self.assertEqual(srv.commands_of("PASS") != [], sends_pass)
                self.assertEqual(self.read("a.txt"), DATA)
                self.clear_work()

    def test_failures_and_how_often_they_are_tried(self):
        cases = [({"GREETING": "421 Too many users."}, "/a.txt",
                  "Logging in as anonymous ... \nError in server greeting.\nGiving up.\n\n", 3),
                 ({"USER": "530 Not this one."}, "/a.txt",
                  "Logging in as anonymous ... \nThe server refuses login.\nGiving up.\n\n", 3),
                 ({"PASS": "530 Login incorrect."}, "/a.txt",
                  "Logging in as anonymous ... \nLogin incorrect.\n", 1),
                 ({"TYPE": "504 No such type."}, "/a.txt",
                  "==> TYPE I ... \nUnknown type (?), closing control connection.\nGiving up.\n\n", 3),
                 ({"CWD": "550 Failed to change directory."}, "/dir/a.txt",
                  "==> CWD dir ... \nNo such directory `dir'.\n\n", 1),
                 ({"RETR": "550 Failed to open file."}, "/a.txt",
                  "==> RETR a.txt ... \nNo such file `a.txt'.\n\n", 1)]
        for script, path, message, connections in cases:
            with self.subTest(script=script):
                srv = self.serve(script=script)
                log, _ = self.fetch("--tries=3", srv.url(path), expect=1)
                self.assertIn(message, log)
                self.assertEqual(len(srv.sessions), connections, log)
                self.assertEqual("(try: 3)" in log, connections == 3)
                self.assertEqual(os.listdir(self.work), [])
                if "GREETING" in script:
                    self.assertEqual(srv.commands, [])


class DataConnections(ScriptedCase):
    def test_passive_refused_falls_back_to_port(self):
        cases = [("500 Unknown command.", "Cannot initiate PASV transfer.\n"),
                 ("227 Entering Passive Mode.", "Cannot parse PASV response.\n"),
                 ("227 Entering Passive Mode (127,0,0,1,4).", "Cannot parse PASV response.\n")]
        for reply, message in cases:
            with self.subTest(reply=reply):
                srv = self.serve(script={"PASV": reply})
                log, _ = self.fetch("--passive-ftp", srv.url("/a.txt"), expect=0)
                self.assertIn("==> PASV ... \n%s==> PORT ... done.    ==> RETR a.txt ... done.\n" % message, log)
                self.assertEqual(len(srv.sessions), 1)
                self.assertEqual([c.mode for c in srv.data_connections], ["active"])
                self.assertEqual(self.read("a.txt"), DATA)
                self.clear_work()

    def test_passive_address_is_not_followed(self):
        srv = self.serve(script={"PASV": Pasv("127.0.0.2")})
        self.fetch("--passive-ftp", srv.url("/a.txt"), expect=0)
        self.assertEqual(self.read("a.txt"), DATA)
        self.assertEqual(srv.stray_connections, [])
        self.assertEqual([(c.mode, c.local[0]) for c in srv.data_connections], [("passive", "127.0.0.1")])

    def test_active_data_connection_from_another_host_is_refused(self):
        # Someone on 127.0.0.2 reaches the listening port before the server:
        # that connection is closed, and the server's own one carries the file.
        intruders = []

        def intrude(session, arg):
            host, port = session._active
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.bind(("127.0.0.2", 0))
            sock.settimeout(5)
            sock.connect((host, port))
            intruders.append(sock)
            time.sleep(0.3)  # let the client meet it first
            return DEFAULT

        srv = self.serve(script={"RETR": intrude})
        log, _ = self.fetch("-d", srv.url("/a.txt"), expect=0)
        self.assertEqual(self.read("a.txt"), DATA)
        self.assertIn("Data connection from 127.0.0.2 is not the server's; closing it.\n", log)
        intruders[0].settimeout(5)
        self.assertEqual(intruders[0].recv(1), b"")  # closed without a byte
        intruders[0].close()

    def test_restart_offset_accepted_or_refused(self):
        cases = [(DEFAULT, "==> REST 1000 ... done.    \n==> RETR a.txt ... done.\n"
                           "Length: 4,868 [3,868 to go] (unauthoritative)\n", 1000),
                 ("502 Not implemented.", "==> REST 1000 ... \nREST failed, starting from scratch.\n"
                                          "==> RETR a.txt ... done.\nLength: 4,868 (unauthoritative)\n", 0)]
        for rest, expected, offset in cases:
            with self.subTest(rest=rest):
                srv = self.serve(script={"REST": rest})
                self.write("a.txt", DATA[:1000] if offset else b"x" * 1000)
                log, _ = self.fetch("-c", srv.url("/a.txt"), expect=0)
                self.assertIn(expected, log)
                self.assertEqual(self.read("a.txt"), DATA)
                self.assertEqual([t.offset for t in srv.transfers], [offset])

    def test_transfer_cut_short_is_resumed(self):
        cut = "426 Connection closed; transfer aborted."
        cases = [(Transfer(cut_after=1000, closing=cut), "HH:MM:SS (RATE) - Data transfer aborted.\nRetrying.\n\n", 1),
                 (Transfer(cut_after=1000, closing=None, close_control=True),
                  "HH:MM:SS (RATE) - Control connection closed.\nRetrying.\n\n", 2)]
        for first, message, connections in cases:
            with self.subTest(message=message):
                srv = self.serve(script={"RETR": [first, DEFAULT]})
                log, _ = self.fetch("--tries=3", srv.url("/a.txt"), expect=0)
                self.assertIn(message, log)
                self.assertIn("(try: 2)", log)
                self.assertEqual(srv.commands_of("REST"), ["REST 1000"])
                self.assertEqual(len(srv.sessions), connections)
                self.assertEqual(self.read("a.txt"), DATA)
                self.clear_work()

    def test_aborted_closing_reply_after_every_listed_byte(self):
        aborted = {"RETR": Transfer(closing="426 Failure writing network stream.")}
        cases = [("/a*.txt", 0, 1), ("/a.txt", 1, 2)]     # only a listing gives the size to check
        for path, status, retrievals in cases:
            with self.subTest(path=path):
                srv = self.serve(script=aborted)
                log, _ = self.fetch("--tries=2", srv.url(path), expect=status)
                self.assertIn("HH:MM:SS (RATE) - Data transfer aborted.\n", log)
                self.assertEqual(len(srv.commands_of("RETR")), retrievals)
                self.assertEqual("`a.txt' saved [4868]" in log, status == 0)
                self.assertEqual(self.read("a.txt"), DATA)
                self.clear_work()

    def test_cut_files_of_a_listing_walk_are_resumed_or_fail_the_run(self):
        # Each mode that fetches what a listing names: a file cut at byte 7
        # (with 226) goes on with REST, and one that stays cut after the last
        # try fails the run instead of being left as a part.
        files = {"/d/f1": b"0123456789abcdefghij", "/d/f2": b"ABCDEFGHIJKLMNOPQRST"}
        modes = [["URL/d/f*"], ["-r", "-nH", "URL/d/"], ["-N", "URL/d/f1"],
                 ["--connections=4", "URL/d/f*"], ["-r", "-nH", "--connections=4", "URL/d/"]]
        cases = [([Transfer(cut_after=7), DEFAULT], 0, "REST 7"),
                 ([Transfer(cut_after=1)], 1, "REST 1")]
        for script, status, rest in cases:
            for mode in modes:
                with self.subTest(mode=mode, status=status):
                    self.clear_work()
                    srv = self.serve(files=files, script={"RETR": script})
                    args = [a.replace("URL", srv.url("")) for a in mode]
                    log, _ = self.fetch("--tries=2", *args, expect=status)
                    wanted = ["f1"] if "-N" in mode else ["f1", "f2"]
                    # The first try of each file is cut, then each try when it stays so.
                    tries = 2 * len(wanted) if status else len(wanted) + 1
                    self.assertEqual(len(srv.commands_of("RETR")), tries, log)
                    self.assertIn(rest, srv.commands_of("REST"))
                    for name in wanted:
                        got = self.read(os.path.join("d", name) if "-r" in mode else name)
                        whole = files["/d/" + name]
                        self.assertEqual(got, whole if status == 0 else whole[:2])

    def test_length_line(self):
        big = "150 Opening BINARY mode data connection for a.txt (%s bytes)."
        cases = [("/a.txt", big % 1234, "Length: 1,234 (unauthoritative)\n"),
                 ("/a*.txt", big % 1234, "Length: 4,868\n"),
                 ("/a.txt", big % ("9" * 25), None),
                 ("/a.txt", "150 Here it comes.", None)]
        for path, announce, line in cases:
            with self.subTest(path=path, announce=announce):
                srv = self.serve(script={"RETR": Transfer(announce=announce)})
                log, _ = self.fetch(srv.url(path), expect=0)
                if line:
                    self.assertIn("==> RETR a.txt ... done.\n" + line, log)
                else:
                    self.assertNotIn("Length:", log)
                self.assertEqual(self.read("a.txt"), DATA)
                self.clear_work()

    def test_silent_data_connections_end_by_the_timeout(self):
        # The server would only answer after 12 seconds; two time-outs of 2 end it first.
        cases = [(["--passive-ftp"], Transfer(connect=False, hold=12), "Control connection closed.\n"),
                 ([], Transfer(connect=False, hold=12), "accept: "),
                 (["--passive-ftp"], Transfer(hold=12), "Data connection: "),
                 ([], Transfer(hold=12), "Data connection: ")]
        for options, transfer, message in cases:
            with self.subTest(options=options, connect=transfer.connect):
                srv = self.serve(script={"RETR": transfer})
                log, seconds = self.fetch("-T", "2", "--tries=1", *options, srv.url("/a.txt"), expect=1)
                self.assertIn(message, log)
                self.assertIn("Giving up.\n\n", log)
                self.assertLess(seconds, 10)
                self.clear_work()

    def test_no_time_out_waits_for_a_late_data_connection(self):
        # -T 0 is no limit: the server may connect back, or be connected to, late.
        for options in ([], ["--passive-ftp"]):
            with self.subTest(options=options):
                srv = self.serve(script={"RETR": Transfer(late=1.5)})
                log, _ = self.fetch("-T", "0", "--tries=1", *options, srv.url("/a.txt"), expect=0)
                self.assertEqual(self.read("a.txt"), DATA)
                self.assertEqual(len(srv.data_connections), 1)
                self.clear_work()

    def test_accept_time_out_names_its_cause(self):
        srv = self.serve(script={"RETR": Transfer(connect=False, hold=4)})
        log, _ = self.fetch("-T", "1", "--tries=1", srv.url("/a.txt"), expect=1)
        self.assertIn("==> RETR a.txt ... done.\naccept: Connection timed out\n", log)


class Replies(ScriptedCase):
    def test_endless_replies_end_with_an_error(self):
        cases = [("GREETING", lambda: Endless()), ("GREETING", lambda: Endless(unterminated=True)),
                 ("PASS", lambda: Endless(code="230")), ("CWD", lambda: Endless(code="250"))]
        for command, make in cases:
            with self.subTest(command=command):
                endless = make()
                endless.max_bytes = 64 * 1024 * 1024
                srv = self.serve(script={command: endless})
                log, seconds = self.fetch("--tries=1", "-T", "5", srv.url("/dir/a.txt"), expect=1)
                self.assertIn("Error in server response, closing control connection.\n", log)
                self.assertLess(endless.sent, 16 * 1024 * 1024)
                self.assertLess(seconds, 8)

    def test_line_breaks_in_names_are_refused_before_connecting(self):
        srv = self.serve()
        base = "ftp://%s127.0.0.1:%d/%s"
        cases = [("", "a%0D%0ADELE%20a.txt"), ("", "d%0Aone/a.txt"), ("", "dir/a%0Db"),
                 ("u%0D%0AXX@", "a.txt"), ("u:p%0Aw@", "a.txt")]
        for auth, path in cases:
            with self.subTest(auth=auth, path=path):
                log, _ = self.fetch(base % (auth, srv.port, path), expect=1)
                self.assertIn("Line break in a name; not sent to the server.\n", log)
                self.assertNotIn("p%0Aw", log)
                self.assertEqual(srv.sessions, [])
                self.assertEqual(os.listdir(self.work), [])


class Listings(ScriptedCase):
    def test_hostile_listing_writes_nothing_outside(self):
        hostile = listing(
            LISTED % (5, "../evil"), LISTED % (5, "a/b"), LISTED % (5, "/abs"),
            "drwxr-xr-x    2 ftp      ftp          512 Jan 01  2020 .",
            "drwxr-xr-x    2 ftp      ftp          512 Jan 01  2020 ..",
            "drwxr-xr-x    2 ftp      ftp          512 Jan 01  2020 ../../up",
            "drwxr-xr-x    2 ftp      ftp          512 Jan 01  2020 /",
            LISTED.rstrip() % (5, "cr\rname"), LISTED.rstrip() % (5, "lf\r\nRETR stolen"),
            "lrwxrwxrwx    1 ftp      ftp            5 Jan 01  2020 updir -> ../../..",
            "drwxr-xr-x    2 ftp      ftp          512 Jan 01  2020 updir",
            LISTED.rstrip() % (len(DATA), "good.txt"))
        files = {"/evil": b"evil", "/a/b": b"evil", "/abs": b"evil", "/stolen": b"evil",
                 "/good.txt": DATA, "/updir/in.txt": b"inside\n"}
        outside = os.path.join(self.tmp, "outside.txt")
        for options in ([], ["--retr-symlinks"]):
            with self.subTest(options=options):
                self.clear_work()
                with open(outside, "wb") as f:
                    f.write(b"precious\n")
                # Links planted where the files will land must not be written through.
                os.makedirs(os.path.join(self.work, "127.0.0.1"))
                for name in ("good.txt", ".listing"):
                    os.symlink(outside, os.path.join(self.work, "127.0.0.1", name))
                before = self.snapshot(self.tmp)
                srv = self.serve(files=files, listings={"/": hostile})
                log, _ = self.fetch("-r", *options, srv.url("/"))
                self.assertEqual(self.snapshot(self.tmp), before)
                self.assertEqual(self.read("127.0.0.1/good.txt"), DATA)
                self.assertEqual(self.read("127.0.0.1/updir/in.txt"), b"inside\n")
                retrieved = {c[5:] for c in srv.commands_of("RETR")}
                self.assertLessEqual(retrieved, {"good.txt", "in.txt", "updir", "lf"})
                self.assertEqual(srv.commands_of("CWD"), ["CWD /updir"])
                self.assertEqual([c for c in srv.raw_commands if b"\r" in c[:-2]], [])
                self.clear_work()

    def test_an_entry_named_twice_writes_nothing_outside(self):
        # The same name first as a link out of the tree, then as a directory
        # or file, and the other way round: the link leads nowhere local.
        outside = os.path.join(self.tmp, "outside")
        link_to_dir = "lrwxrwxrwx    1 ftp      ftp           12 Jan 01  2020 evil -> " + outside
        link_to_file = "lrwxrwxrwx    1 ftp      ftp           12 Jan 01  2020 evil.txt -> %s/x.txt" % outside
        directory = "drwxr-xr-x    2 ftp      ftp          512 Jan 01  2020 evil"
        plain = LISTED.rstrip() % (7, "evil.txt")
        files = {"/evil/x.txt": b"inside\n", "/evil.txt": b"inside\n"}
        cases = [("link, then directory", [link_to_dir, directory], "127.0.0.1/evil/x.txt"),
                 ("directory, then link", [directory, link_to_dir], "127.0.0.1/evil/x.txt"),
                 ("link, then file", [link_to_file, plain], "127.0.0.1/evil.txt"),
                 ("file, then link", [plain, link_to_file], "127.0.0.1/evil.txt")]
        for label, lines, landed in cases:
            for options in ([], ["--retr-symlinks"], ["-N"]):
                with self.subTest(listing=label, options=options):
                    self.clear_work()
                    shutil.rmtree(outside, ignore_errors=True)
                    os.mkdir(outside)
                    with open(os.path.join(outside, "x.txt"), "wb") as f:
                        f.write(b"precious\n")
                    os.utime(os.path.join(outside, "x.txt"), (700000000, 700000000))
                    os.utime(outside, (700000000, 700000000))
                    before = self.snapshot(self.tmp)
                    times = {p: os.lstat(p).st_mtime for p in before}
                    srv = self.serve(files=files, listings={"/": listing(*lines)})
                    # The second run meets the tree the first one left. A link
                    # to a directory, fetched as a file, is refused by the server.
                    refused = "--retr-symlinks" in options and "directory" in label
                    for _ in range(2):
                        log, _ = self.fetch("-r", *options, srv.url("/"), expect=1 if refused else 0)
                    self.assertEqual(self.snapshot(self.tmp), before, log)
                    self.assertEqual({p: os.lstat(p).st_mtime for p in before}, times)
                    self.assertFalse(os.path.islink(os.path.join(self.work, landed)))
                    self.assertEqual(self.read(landed), b"inside\n")

    def test_what_is_not_a_regular_file_is_refused_without_waiting(self):
        # Opening a FIFO for writing waits for a reader: the time-out does
        # not bound that, so nothing may open one.
        files = {"/ok.txt": DATA, "/b.txt": DATA}
        cases = [  # (options, URL path, FIFO, message, file still fetched, status)
            (["-c"], "/ok.txt", "ok.txt", "Cannot continue `ok.txt': not a regular file.\n", None, 1),
            (["-x"], "/ok.txt", "127.0.0.1/ok.txt", "127.0.0.1/ok.txt: not a regular file\n", None, 1),
            # The walk goes on past what it could not write, and says so at the end.
            (["-r"], "/", "127.0.0.1/ok.txt", "127.0.0.1/ok.txt: not a regular file\n",
             "127.0.0.1/b.txt", 1),
            (["-r", "-nr"], "/", "127.0.0.1/.listing", "127.0.0.1/.listing: not a regular file\n", None, 1),
            (["-r"], "/", "127.0.0.1/.listing", "127.0.0.1/.listing: not a regular file\n", None, 1),
        ]
        for options, path, fifo, message, fetched, status in cases:
            with self.subTest(options=options, fifo=fifo):
                self.clear_work()
                os.makedirs(os.path.dirname(os.path.join(self.work, fifo)), exist_ok=True)
                os.mkfifo(os.path.join(self.work, fifo))
                srv = self.serve(files=files)
                log, seconds = self.fetch("-T", "2", "--tries=2", *options, srv.url(path), expect=status)
                self.assertIn(message, log)
                self.assertLess(seconds, 20)
                self.assertNotIn("Retrying", log)
                if fetched:
                    self.assertEqual(self.read(fetched), DATA)
                if "-c" in options:
                    self.assertEqual(srv.sessions, [])
                if "-nr" in options:
                    self.assertTrue(stat.S_ISFIFO(os.lstat(os.path.join(self.work, fifo)).st_mode))

    def test_bad_listings_do_no_harm(self):
        noise = random.Random(3).randbytes(20000)
        long_name = "n" * 5000
        # A listing without a usable entry fetches nothing, not a file without a name.
        cases = [("random bytes", noise, set()),
                 ("long lines", listing("x" * 5000, "-rw-r--r-- " + "9" * 5000 + " Jan 01  2020 z",
                                        LISTED.rstrip() % (3, long_name), LISTED.rstrip() % (3, "ok.txt")),
                  {long_name, "z", "ok.txt"}),
                 ("huge sizes", listing("-rw-r--r-- 1 ftp ftp 99999999999999999999 Jan 01  2020 huge.txt",
                                        "-rw-r--r-- 1 ftp ftp 9223372036854775808 Jan 01  2020 edge.txt"),
                  {"huge.txt", "edge.txt"}),
                 ("odd dates", listing("-rw-r--r-- 1 ftp ftp 3 Feb 31  2020 feb.txt",
                                       "-rw-r--r-- 1 ftp ftp 3 Jan 99 99999999999 year.txt",
                                       "-rw-r--r-- 1 ftp ftp 3 Dec 1x 99:99 clock.txt"),
                  {"feb.txt", "year.txt", "clock.txt"})]
        for label, text, fetched in cases:
            with self.subTest(listing=label):
                files = {"/" + n: b"ok\n" for n in fetched if n and len(n) < 200}
                files["/" + long_name] = b"ok\n"
                srv = self.serve(files=files, listings={"/": text})
                log, seconds = self.fetch("-r", "-T", "5", srv.url("/"))
                self.assertEqual({c[5:] for c in srv.commands_of("RETR")}, fetched)
                for name in fetched - {long_name, ""}:
                    self.assertEqual(self.read("127.0.0.1/" + name), b"ok\n")
                self.assertLess(seconds, 20)
                self.clear_work()


    def test_an_endless_listing_is_read_only_to_its_bound(self):
        # A server that never ends a listing: the client stops reading at the
        # bound (16 MiB), keeps no more than that on disk, and fetches what
        # the entries before it name.
        bound = 16 * 1024 * 1024
        line = (LISTED % (len(DATA), "a.txt")).encode()
        for options in (["-nr", "ftp://HOST/a*"], ["-r", "-nH", "-nr", "ftp://HOST/"]):
            with self.subTest(options=options):
                self.clear_work()
                srv = self.serve(script={"LIST": Transfer(data=line, endless=8 * bound)})
                args = [o.replace("ftp://HOST", srv.url("")) for o in options]
                log, _ = self.fetch("--tries=2", *args, expect=0)
                self.assertEqual(len(srv.commands_of("LIST")), 1)
                self.assertLess(srv.transfers[0].sent, 2 * bound)
                self.assertLessEqual(os.path.getsize(os.path.join(self.work, ".listing")), bound + 1)
                self.assertIn("Listing over %d bytes; the rest is left unread.\n" % bound, log)
                self.assertEqual(self.read("a.txt"), DATA)

    def test_each_directory_of_a_pattern_walk_keeps_its_own_file(self):
        # The pattern names directories; below them, without a usable
        # listing, the pattern's own name is asked for in each one, and each
        # answer lands in that directory's file, not in the first one's.
        dirs = listing("drwxr-xr-x    2 ftp      ftp          512 Jan 01  2020 d1",
                       "drwxr-xr-x    2 ftp      ftp          512 Jan 01  2020 d2")
        srv = self.serve(files={"/d1/d*": b"one\n", "/d2/d*": b"two\n"},
                         listings={"/": dirs, "/d1": "", "/d2": ""})
        log, _ = self.fetch("-r", srv.url("/d*"))
        self.assertEqual(srv.commands_of("RETR"), ["RETR d*", "RETR d*"], log)
        self.assertEqual(self.read("127.0.0.1/d1/d*"), b"one\n", log)
        self.assertEqual(self.read("127.0.0.1/d2/d*"), b"two\n", log)


class Redirections(ScriptedCase):
    def test_http_redirection_to_ftp(self):
        # A redirection leads to one FTP retrieval without FTP recursion: a
        # directory gives its index page even under -r, whose links the
        # recursion then follows as pages of an FTP URL.
        cases = [([], "/dir/a.txt", {"a.txt": DATA}, ["CWD dir", "RETR a.txt"]),
                 (["-r"], "/dir/", {"127.0.0.1/dir/index.html": None, "127.0.0.1/dir/a.txt": DATA},
                  ["CWD dir", "LIST", "CWD dir", "RETR a.txt"])]
        for options, path, wanted, sent in cases:
            with self.subTest(options=options):
                ftp = self.serve()
                http = ScriptedHttpServer()
                http.start()
                self.addCleanup(http.stop)
                http.route("/go", HttpReply(302, "Found", [("Location", ftp.url(path))]))
                log, _ = self.fetch(*options, http.url("/go"), expect=0)
                self.assertIn("Location: %s [following]\n--HH:MM:SS--  %s\n" % (ftp.url(path), ftp.url(path)), log)
                self.assertEqual([c for c in ftp.commands if c.split(" ")[0] in ("CWD", "RETR", "LIST")], sent)
                for local, data in wanted.items():
                    if data is None:
                        self.assertIn(">a.txt</a>", self.read(local).decode("latin-1"))
                    else:
                        self.assertEqual(self.read(local), data)
                self.clear_work()

    def test_ftp_links_of_a_recursive_page(self):
        # An FTP link is one retrieval without FTP recursion, and only with --follow-ftp.
        cases = [(["--follow-ftp"], "/dir/a.txt", "127.0.0.1/dir/a.txt", ["CWD dir", "RETR a.txt"]),
                 (["--follow-ftp"], "/dir/", "127.0.0.1/dir/index.html", ["CWD dir", "LIST"]),
                 ([], "/dir/a.txt", None, [])]
        for options, path, local, sent in cases:
            with self.subTest(options=options, path=path):
                ftp = self.serve()
                http = ScriptedHttpServer()
                http.start()
                self.addCleanup(http.stop)
                http.route("/page.html", HttpReply(body=b'<a href="%s">x</a>' % ftp.url(path).encode()))
                self.fetch("-r", *options, http.url("/page.html"), expect=0)
                self.assertEqual([c for c in ftp.commands if c.split(" ")[0] in ("CWD", "RETR", "LIST")], sent)
                if local is None:
                    self.assertEqual(ftp.sessions, [])
                elif local.endswith(".html"):
                    self.assertIn(">a.txt</a>", self.read(local).decode("latin-1"))
                else:
                    self.assertEqual(self.read(local), DATA)
                self.clear_work()


if __name__ == "__main__":
    unittest.main()
