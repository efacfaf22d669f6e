"""Checks the loopback FTP test servers themselves, with curl and raw sockets."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from servers import _process
from servers.ftp_tree import make_ftp_tree
from servers.pyftpd import PyFtpdServer
from servers.real_ftp import RealFtpServer
from servers.scripted_ftp import (DEFAULT, Endless, Pasv, Reply, ScriptedFtpServer, Silent,
                                  Transfer)
from servers.vsftpd import VsftpdServer

CURL = shutil.which("curl")


def curl(*args):
    return subprocess.run([CURL, "-s", "-S", "--max-time", "15"] + list(args),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)


def port_closed(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return False
    except OSError:
        return True


def read_all(sock, timeout=5.0):
    """Everything until the peer closes; (bytes, "eof" or "timeout")."""
    sock.settimeout(timeout)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                sock.close()
                return data, "eof"
            data += chunk
    except socket.timeout:
        return data, "timeout"


_FINAL = re.compile(rb"(?:^|\n)\d{3} [^\n]*\n$")


class Control:
    """A raw control connection that reads whole replies."""

    def __init__(self, port, timeout=5.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""

    def reply(self):
        """The next whole reply, every line of it; b"" at end of stream."""
        while True:
            for m in re.finditer(rb"\n", self.buffer):
                head = self.buffer[:m.end()]
                if _FINAL.search(head):
                    self.buffer = self.buffer[m.end():]
                    return head
            chunk = self.sock.recv(4096)
            if not chunk:
                head, self.buffer = self.buffer, b""
                return head
            self.buffer += chunk

    def ask(self, line):
        self.sock.sendall(line + b"\r\n")
        return self.reply()

    def login(self):
        self.reply()
        self.ask(b"USER anonymous")
        return self.ask(b"PASS me@here")

    def passive(self):
        """Sends PASV and connects to the port it names, on 127.0.0.1 whatever it says."""
        answer = self.ask(b"PASV")
        numbers = [int(n) for n in re.findall(rb"\d+", answer[4:])]
        return socket.create_connection(("127.0.0.1", numbers[4] * 256 + numbers[5]), timeout=5)

    def close(self):
        self.sock.close()


def _tree():
    root = tempfile.mkdtemp(prefix="voln-ftproot-")
    tree = make_ftp_tree(os.path.join(root, "tree"))
    return root, tree


class RealServerChecks:
    """What every real backend must do; mixed into one test class per backend."""

    server_class = None

    def setUp(self):
        root, self.tree = _tree()
        self.addCleanup(shutil.rmtree, root)
        self.srv = self.server_class(self.tree.root)
        self.srv.start()
        self.addCleanup(self.srv.stop)

    def test_passive_active_listing_and_stop(self):
        cases = [("--disable-epsv", "/dir/sub/deep.txt", "PASV"),
                 ("--disable-eprt -P 127.0.0.1", "/with%20space.txt", "PORT 127,0,0,1,"),
                 ("--disable-epsv", "/big.bin", "PASV")]
        for options, path, command in cases:
            with self.subTest(path=path, options=options):
                before = len(self.srv.commands())
                got = curl(*(options.split() + [self.srv.url(path)]))
                name = path.replace("%20", " ").lstrip("/")
                self.assertEqual(got.stdout, self.tree.files[name], got.stderr)
                sent = self.srv.commands(before + 1)[before:]
                self.assertTrue(any(c.startswith(command) for c in sent), sent)
        listing = curl("--disable-epsv", self.srv.url("/")).stdout.decode()
        self.assertRegex(listing, r"\nl\S+ .* link\.txt -> a1\.txt\r?\n")
        self.assertRegex(listing, r"\nd\S+ .* empty\r?\n")
        self.assertIn(" with space.txt", listing)
        self.assertEqual(curl("--disable-epsv", self.srv.url("/empty/")).stdout, b"")
        port = self.srv.port
        control = Control(port)
        self.addCleanup(control.close)
        self.assertTrue(control.login().startswith(b"230 "))
        helpers = _process.descendants(self.srv._proc.pid)
        self.srv.stop()
        self.assertTrue(port_closed(port))
        # Nothing the server started for that client is left running.
        deadline = time.monotonic() + 5
        while _process.still_running(helpers) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(_process.still_running(helpers), [])
        self.assertEqual(read_all(control.sock)[1], "eof")

    def test_restart_offset(self):
        got = curl("--disable-epsv", "-C", "1000000", self.srv.url("/big.bin"))
        self.assertEqual(got.stdout, self.tree.files["big.bin"][1000000:], got.stderr)
        self.assertIn("REST 1000000", self.srv.commands())


@unittest.skipUnless(VsftpdServer.available() and CURL, "vsftpd or curl is not installed")
class VsftpdServerTest(RealServerChecks, unittest.TestCase):
    server_class = VsftpdServer


@unittest.skipUnless(PyFtpdServer.available() and CURL, "pyftpdlib or curl is not installed")
class PyFtpdServerTest(RealServerChecks, unittest.TestCase):
    server_class = PyFtpdServer

    def test_named_user(self):
        root, tree = _tree()
        self.addCleanup(shutil.rmtree, root)
        with RealFtpServer(tree.root, user="alice", password="s3 cret", anonymous=False) as srv:
            self.assertEqual(srv.backend, "pyftpdlib")
            good = curl("-u", "alice:s3 cret", srv.url("/a2.txt"))
            self.assertEqual(good.stdout, b"a2\n", good.stderr)
            self.assertEqual(curl("-u", "alice:wrong", srv.url("/a2.txt")).returncode, 67)
            self.assertEqual(curl(srv.url("/a2.txt")).returncode, 67)
            self.assertEqual(srv.commands(2)[:2], ["USER alice", "PASS s3 cret"])


TREE = {"a.txt": b"0123456789", "pub/b.txt": b"bee", "pub/empty": None}


@unittest.skipUnless(CURL, "curl is not installed")
class ScriptedFtpWithCurlTest(unittest.TestCase):

    def setUp(self):
        self.srv = ScriptedFtpServer(TREE, listings={"/raw": "hostile\r\n"})
        self.srv.start()
        self.addCleanup(self.srv.stop)

    def test_default_session(self):
        got = curl("--disable-epsv", self.srv.url("/pub/b.txt"))
        self.assertEqual(got.stdout, b"bee", got.stderr)
        self.assertEqual(self.srv.commands, [
            "USER anonymous", "PASS ftp@example.com", "PWD", "CWD pub", "PASV", "TYPE I",
            "SIZE b.txt", "RETR b.txt", "QUIT"])
        self.assertTrue(all(r.endswith(b"\r\n") for r in self.srv.raw_commands))
        self.assertEqual(curl("--disable-eprt", "-P", "127.0.0.1", self.srv.url("/a.txt")).stdout,
                         b"0123456789")
        self.assertEqual([c.mode for c in self.srv.data_connections], ["passive", "active"])
        # curl turns the CR LF line ends of a listing into its own.
        self.assertEqual(curl("-l", self.srv.url("/pub/")).stdout, b"b.txt\nempty\n")
        listing = curl(self.srv.url("/")).stdout
        self.assertRegex(listing, rb"^-\S+ .* 10 Jan 01  2020 a\.txt\nd\S+ .* pub\nd\S+ .* raw\n$")
        self.assertEqual(curl(self.srv.url("/raw/")).stdout, b"hostile\n")
        self.assertEqual(curl(self.srv.url("/nope.txt")).returncode, 78)


class ScriptedFtpFaultTest(unittest.TestCase):

    def connect(self, port):
        control = Control(port)
        self.addCleanup(control.close)
        return control

    def serve(self, files=TREE, **kwargs):
        srv = ScriptedFtpServer(files, **kwargs)
        srv.start()
        self.addCleanup(srv.stop)
        return srv

    def test_scripted_replies(self):
        cases = [
            # (script, [(line sent or None for the greeting, reply expected)])
            ({"greeting": "220-Welcome\r\n220-Second line\r\n220 Ready"},
             [(None, b"220-Welcome\r\n220-Second line\r\n220 Ready\r\n")]),
            ({"GREETING": "421 Too many users."}, [(None, b"421 Too many users.\r\n"),
                                                   (b"USER x", b"")]),
            ({"USER": "230 No password needed."}, [(None, b"220 voln test server ready.\r\n"),
                                                   (b"USER x", b"230 No password needed.\r\n")]),
            ({"PASS": "530 Login incorrect."}, [(None, b"220 "), (b"USER x", b"331 "),
                                                (b"PASS y", b"530 Login incorrect.\r\n")]),
            ({}, [(None, b"220 "), (b"CWD nope", b"550 "), (b"CWD pub", b"250 "),
                  (b"CWD empty", b"250 "), (b"RETR ../a.txt", b"425 "), (b"LIST", b"425 "),
                  (b"SIZE b.txt", b"500 "), (b"TYPE I", b"200 "), (b"PORT 10,1,2,3,4,1", b"500 ")]),
            ({"REST": ["502 No restarts.", DEFAULT]},
             [(None, b"220 "), (b"REST 5", b"502 No restarts.\r\n"), (b"REST 5", b"350 "),
              (b"REST 5", b"350 ")]),
            ({"CWD": lambda session, arg: session.send("550 %s: no" % arg)},
             [(None, b"220 "), (b"CWD pub", b"550 pub: no\r\n")]),
            ({"CWD": lambda session, arg: DEFAULT if arg == "pub" else "553 odd"},
             [(None, b"220 "), (b"CWD pub", b"250 "), (b"CWD x", b"553 odd\r\n")]),
            ({"NOOP": Reply("200 late", delay=0.3)}, [(None, b"220 "), (b"NOOP", b"200 late\r\n")]),
        ]
        for script, dialogue in cases:
            with self.subTest(script=script):
                srv = self.serve(script=script)
                control = self.connect(srv.port)
                for line, expected in dialogue:
                    answer = control.reply() if line is None else control.ask(line)
                    self.assertTrue(answer.startswith(expected) and (expected or not answer),
                                    (line, answer))
                control.close()
                srv.stop()
                self.assertEqual(srv.commands, [l.decode() for l, e in dialogue if l and e])
                self.assertEqual(srv.errors, [])

    def test_pasv_refused_falls_back_to_port(self):
        srv = self.serve(script={"PASV": "500 No passive mode."})
        control = self.connect(srv.port)
        control.login()
        self.assertEqual(control.ask(b"PASV"), b"500 No passive mode.\r\n")
        with socket.create_server(("127.0.0.1", 0)) as listener:
            port = listener.getsockname()[1]
            self.assertTrue(control.ask(b"PORT 127,0,0,1,%d,%d" % (port // 256, port % 256))
                            .startswith(b"200 "))
            self.assertIn(b"(10 bytes)", control.ask(b"RETR a.txt"))
            listener.settimeout(5)
            data, _ = listener.accept()
            self.assertEqual(read_all(data), (b"0123456789", "eof"))
            data.close()
        self.assertEqual(control.reply(), b"226 Transfer complete.\r\n")
        self.assertEqual([c.mode for c in srv.data_connections], ["active"])

    def test_transfer_faults(self):
        srv = self.serve(script={"RETR": [
            Transfer(cut_after=4, closing=None, close_control=True),
            Transfer(closing="426 Failure writing network stream."),
            Transfer(announce="150 Opening data connection for a.txt (1234 bytes)."),
            Transfer(hold=1),
            DEFAULT]})
        control = self.connect(srv.port)
        control.login()
        data = control.passive()
        control.ask(b"RETR a.txt")
        self.assertEqual(read_all(data), (b"0123", "eof"))
        self.assertEqual(control.reply(), b"")
        control.close()
        # The next try restarts where the first one stopped.
        control = self.connect(srv.port)
        control.login()
        data = control.passive()
        self.assertEqual(control.ask(b"REST 4"), b"350 Restart position accepted (4).\r\n")
        self.assertIn(b"(10 bytes)", control.ask(b"RETR a.txt"))
        self.assertEqual(read_all(data), (b"456789", "eof"))
        self.assertEqual(control.reply(), b"426 Failure writing network stream.\r\n")
        data = control.passive()
        self.assertEqual(control.ask(b"RETR a.txt"),
                         b"150 Opening data connection for a.txt (1234 bytes).\r\n")
        self.assertEqual(read_all(data), (b"0123456789", "eof"))
        self.assertEqual(control.reply(), b"226 Transfer complete.\r\n")
        data = control.passive()
        control.ask(b"RETR a.txt")
        self.assertEqual(read_all(data, timeout=0.5), (b"0123456789", "timeout"))
        self.assertEqual(read_all(data), (b"", "eof"))
        self.assertEqual(control.reply(), b"226 Transfer complete.\r\n")
        self.assertEqual([(t.offset, t.sent) for t in srv.transfers],
                         [(0, 4), (4, 6), (0, 10), (0, 10)])
        control.close()

    def test_data_connection_never_made(self):
        srv = self.serve(script={"RETR": Transfer(connect=False, hold=1)})
        control = self.connect(srv.port)
        control.login()
        with socket.create_server(("127.0.0.1", 0)) as listener:
            port = listener.getsockname()[1]
            control.ask(b"PORT 127,0,0,1,%d,%d" % (port // 256, port % 256))
            start = time.monotonic()
            self.assertTrue(control.ask(b"RETR a.txt").startswith(b"150 "))
            self.assertEqual(control.reply(), b"425 Failed to establish connection.\r\n")
            self.assertGreaterEqual(time.monotonic() - start, 0.9)
            listener.settimeout(0.1)
            with self.assertRaises(socket.timeout):
                listener.accept()
        self.assertEqual(srv.data_connections, [])

    def test_pasv_naming_another_address(self):
        srv = self.serve(script={"PASV": [Pasv("127.0.0.2"), Pasv("10.1.2.3", "227 ={}")]})
        control = self.connect(srv.port)
        control.login()
        answer = control.ask(b"PASV")
        m = re.match(rb"227 Entering Passive Mode \(127,0,0,2,(\d+),(\d+)\)\.\r\n$", answer)
        self.assertTrue(m, answer)
        port = int(m.group(1)) * 256 + int(m.group(2))
        socket.create_connection(("127.0.0.2", port), timeout=5).close()
        deadline = time.monotonic() + 5
        while not srv.stray_connections and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual([c.local for c in srv.stray_connections], [("127.0.0.2", port)])
        self.assertEqual(srv.data_connections, [])
        # The data port itself is on 127.0.0.1.
        data = socket.create_connection(("127.0.0.1", port), timeout=5)
        control.ask(b"RETR a.txt")
        self.assertEqual(read_all(data), (b"0123456789", "eof"))
        self.assertEqual(control.reply(), b"226 Transfer complete.\r\n")
        self.assertRegex(control.ask(b"PASV"), rb"^227 =10,1,2,3,\d+,\d+\r\n$")
        control.close()

    def test_endless_replies_stop_at_the_client_or_the_cap(self):
        for unterminated in (False, True):
            with self.subTest(unterminated=unterminated):
                srv = self.serve(script={"GREETING": Endless(unterminated=unterminated)})
                control = self.connect(srv.port)
                data = b""
                while len(data) < 1024 * 1024:
                    data += control.sock.recv(65536)
                lines = data.split(b"\r\n")
                if unterminated:
                    self.assertEqual((lines[0][:4], len(lines)), (b"220 ", 1))
                else:
                    self.assertTrue(all(l.startswith(b"220-") for l in lines[:-1]), lines[:3])
                control.close()
        srv = self.serve(script={"GREETING": Endless(max_bytes=100000)})
        data, ending = read_all(self.connect(srv.port).sock)
        self.assertEqual(ending, "eof")
        self.assertLess(len(data), 200000)

    def test_hostile_listing_is_sent_byte_for_byte(self):
        hostile = (b"-rw-r--r-- 1 ftp ftp 3 Jan 01  2020 ../../evil\r\n"
                   b"-rw-r--r-- 1 ftp ftp 3 Jan 01  2020 a/b\r\n"
                   b"-rw-r--r-- 1 ftp ftp 3 Jan 01  2020 x\ry\r\n"
                   b"drwxr-xr-x 2 ftp ftp 3 Jan 01  2020 ..\r\n")
        srv = self.serve(listings={"/pub": hostile})
        control = self.connect(srv.port)
        control.login()
        self.assertTrue(control.ask(b"CWD /pub").startswith(b"250 "))
        data = control.passive()
        self.assertEqual(control.ask(b"LIST"), b"150 Here comes the directory listing.\r\n")
        self.assertEqual(read_all(data), (hostile, "eof"))
        self.assertEqual(control.reply(), b"226 Directory send OK.\r\n")
        control.close()

    def test_named_users(self):
        srv = self.serve(users={"alice": "pw"}, anonymous=False)
        for user, password, expected in [(b"alice", b"pw", b"230 "), (b"alice", b"no", b"530 "),
                                         (b"anonymous", b"x", b"530 ")]:
            control = self.connect(srv.port)
            control.reply()
            control.ask(b"USER " + user)
            self.assertTrue(control.ask(b"PASS " + password).startswith(expected), user)
            control.close()

    def test_stop_ends_waits_and_failures_are_kept(self):
        srv = self.serve(script={"GREETING": Silent(30)})
        control = self.connect(srv.port)
        start = time.monotonic()
        srv.stop()
        self.assertEqual(read_all(control.sock), (b"", "eof"))
        self.assertLess(time.monotonic() - start, 5)
        self.assertTrue(port_closed(srv.port))
        srv = self.serve(script={"NOOP": lambda s, a: 1 / 0})
        control = self.connect(srv.port)
        control.reply()
        self.assertEqual(control.ask(b"NOOP"), b"")
        self.assertIn("ZeroDivisionError", srv.errors[0])


if __name__ == "__main__":
    unittest.main()
