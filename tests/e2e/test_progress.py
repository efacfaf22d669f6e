"""The progress bar on a pseudo-terminal: its lines, width, redraws and window
changes, and the dot display it falls back to off a terminal."""

import fcntl
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import threading
import time
import tty
import unittest

from harness import VOLN, VolnTestCase, masked_log
from servers.bigfile import make_sparse
from servers.nginx import NginxServer
from servers.scripted_http import Held, Reply, ScriptedHttpServer

BIG = 100 * 1000 * 1000
SMALL = bytes(range(256)) * 1200          # 307,200 bytes: six full dot lines


def set_size(fd, columns, rows=24):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))


class Terminal:
    """A pseudo-terminal of `columns` that passes bytes as written (no CR
    added before LF), read here until the child closes it."""

    def __init__(self, columns):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        set_size(self.slave, columns)
        self.data = b""
        self.thread = None

    def start_reading(self, limit=60):
        os.close(self.slave)

        def read():
            deadline = time.monotonic() + limit
            while time.monotonic() < deadline:
                ready, _, _ = select.select([self.master], [], [], 0.1)
                if not ready:
                    continue
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:  # the child has closed its side
                    return
                if not chunk:
                    return
                self.data += chunk
        self.thread = threading.Thread(target=read, daemon=True)
        self.thread.start()

    def text(self):
        self.thread.join(70)
        os.close(self.master)
        return self.data


def display_of(text):
    """The part of the log the display drew: from the blank line after the
    Length line to the blank line that ends it."""
    start = text.index(b"Length: ")
    start = text.index(b"\n\n", start) + 2
    end = text.index(b"\n\n", start)
    return text[start:end]


class BarTestCase(VolnTestCase):

    def run_on_terminal(self, args, columns=80, during=None):
        """Runs voln with `args` on a terminal; `during(proc, term)` runs
        while it does. Returns (terminal bytes, status, wall seconds)."""
        term = Terminal(columns)
        start = time.monotonic()
        proc = subprocess.Popen([VOLN, "-T", "30", *args], stdin=subprocess.DEVNULL,
                                stdout=term.slave, stderr=subprocess.STDOUT, cwd=self.work,
                                env=self.env())
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        term.start_reading()
        if during is not None:
            during(proc, term)
        proc.wait(60)
        wall = time.monotonic() - start
        return term.text(), proc.returncode, wall

    def check_lines(self, display, columns):
        """The lines the display drew, each as wide as the terminal allows
        and free of control bytes; returns them and the final one."""
        lines = [piece for piece in display.split(b"\r") if piece.strip()]
        self.assertGreaterEqual(len(lines), 2, display)
        for line in lines:
            self.assertLessEqual(len(line), columns - 1, line)
            self.assertFalse(re.search(rb"[\x00-\x1f\x7f]", line), line)
        return lines, lines[-1]


class BarFromNginx(BarTestCase):

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="voln-progress-root-")
        make_sparse(os.path.join(cls.root, "big.bin"), BIG, b"the end\n")
        with open(os.path.join(cls.root, "small.bin"), "wb") as f:
            f.write(SMALL)
        cls.server = NginxServer(cls.root)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_a_fast_transfer_redraws_one_line_at_most_five_times_a_second(self):
        text, status, wall = self.run_on_terminal(
            ["--progress=bar", "-O", "big.bin", self.server.url("/big.bin")])
        self.assertEqual(status, 0, text)
        self.assertEqual(os.path.getsize(os.path.join(self.work, "big.bin")), BIG)
        display = display_of(text)
        lines, final = self.check_lines(display, 80)
        self.assertNotIn(b" -> ", text)
        self.assertTrue(lines[0].startswith(b"  0% [>"), lines[0])
        self.assertRegex(final, rb"^100% \[=+\] 100,000,000 +[\d.]+[KMG]?B/s in \d+s$")
        # Every redraw begins with a carriage return; the end adds two, to
        # clear the line before the final one.
        redraws = display.count(b"\r") - 2
        self.assertGreaterEqual(redraws, 1)
        self.assertLessEqual(redraws, 5 * wall + 2, (redraws, wall))
        # The usual result line follows the final figures.
        self.assertRegex(text[text.index(final):],
                         rb"^[^\n]*\n\n\d\d:\d\d:\d\d \([^)]*\) - `big.bin' saved \[100000000/100000000\]\n")

    def test_a_resumed_transfer_on_a_narrow_terminal(self):
        with open(os.path.join(self.root, "big.bin"), "rb") as f:
            self.write("big.bin", f.read(40 * 1000 * 1000))
        text, status, _ = self.run_on_terminal(
            ["--progress=bar", "-c", self.server.url("/big.bin")], columns=40)
        self.assertEqual(status, 0, text)
        self.assertEqual(os.path.getsize(os.path.join(self.work, "big.bin")), BIG)
        lines, final = self.check_lines(display_of(text), 40)
        # The bar starts at the share that was there already.
        self.assertTrue(lines[0].startswith(b" 40% [+"), lines[0])
        self.assertTrue(final.startswith(b"100% [+"), final)
        self.assertIn(b"=]", final)

    def test_off_a_terminal_the_log_is_the_dot_display(self):
        url = self.server.url("/small.bin")
        for where in ("log file", "pipe"):
            with self.subTest(where=where):
                runs = []
                for extra in ([], ["--progress=bar"]):
                    if where == "log file":
                        r = self.voln(*extra, "-o", "run.log", "-O", "out.bin", url)
                        runs.append(self.read("run.log"))
                    else:
                        r = self.voln(*extra, "-O", "out.bin", url)
                        runs.append(r.stdout)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn(b"  250K -> .......... .......... .......... .......... ..........[100%]",
                              runs[0])
                self.assertEqual(masked_log(runs[1]), masked_log(runs[0]))

    def test_quiet_and_non_verbose_show_no_bar(self):
        for extra, shown in ((["-q"], b""), (["-nv"], None)):
            with self.subTest(extra=extra):
                text, status, _ = self.run_on_terminal(
                    ["--progress=bar", *extra, "-O", "out.bin", self.server.url("/small.bin")])
                self.assertEqual(status, 0, text)
                if shown is not None:
                    self.assertEqual(text, shown)
                self.assertNotIn(b"\r", text)
                self.assertNotIn(b"%", text)


class BarFromScriptedServer(BarTestCase):

    def test_unknown_length_shows_bytes_rate_and_time_without_a_share(self):
        body = b"x" * 2000000
        with ScriptedHttpServer() as server:
            server.route("/stream", Reply(headers=(("Content-Type", "application/octet-stream"),),
                                          body=body, content_length=False))
            text, status, _ = self.run_on_terminal(
                ["--progress=bar", "-O", "out.bin", server.url("/stream")])
        self.assertEqual(status, 0, text)
        lines, final = self.check_lines(display_of(text), 80)
        self.assertNotIn(b"%", b"".join(lines))
        self.assertIn(b"<=>", lines[0])
        self.assertRegex(final, rb"^\[=+\] 2,000,000 +[\d.]+[KMG]?B/s in \d+s$")

    def held_transfer(self, columns, during):
        """A body the server sends in two parts, with `during(proc, term)`
        running while it holds the second part back."""
        head = (b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
                b"Content-Length: 400000\r\n\r\n")
        body = bytes(range(256)) * 1562 + b"\x00" * 128   # 400,000 bytes
        held = Held(head + body[:5000], body[5000:])

        def hold(proc, term):
            self.assertTrue(held.reached.wait(20), "the server never sent the first part")
            # The first part is in; the bar has drawn it, or will at the next piece.
            time.sleep(0.3)
            during(proc, term)
            held.release()
        with ScriptedHttpServer() as server:
            server.route("/page.bin", held)
            result = self.run_on_terminal(["--progress=bar", server.url("/page.bin")],
                                          columns=columns, during=hold)
        self.assertEqual(self.read("page.bin"), body)
        return result

    def test_a_window_change_is_followed(self):
        def narrow(proc, term):
            set_size(term.master, 50)
            proc.send_signal(signal.SIGWINCH)
        text, status, _ = self.held_transfer(80, narrow)
        self.assertEqual(status, 0, text)
        display = display_of(text)
        lines = [piece for piece in display.split(b"\r") if piece.strip()]
        self.assertEqual(len(lines[0]), 79, lines)
        # The line the end clears is the new width's, and so is the final one.
        self.assertIn(b"\r" + b" " * 49 + b"\r", display)
        self.assertTrue(lines[-1].startswith(b"100% [" + b"=" * 10), lines[-1])
        self.assertLessEqual(len(lines[-1]), 49)

    def test_a_log_move_goes_on_with_dots_in_the_file(self):
        moved = b"SIGHUP received, redirecting output to `voln-log'.\n"

        def hang_up(proc, term):
            proc.send_signal(signal.SIGHUP)
            deadline = time.monotonic() + 20
            while moved not in term.data and time.monotonic() < deadline:
                time.sleep(0.05)
        text, status, _ = self.held_transfer(80, hang_up)
        self.assertEqual(status, 0, text)
        # The bar's line is ended before the notice, which ends the terminal's part.
        self.assertRegex(text, rb"\r  0% \[[^\r\n]*\n" + re.escape(moved) + rb"$")
        log = self.read("voln-log")
        self.assertNotIn(b"\r", log)
        # What came before the move in commas, the rest in dots.
        self.assertRegex(log, rb"\n\n\n    0K -> ,,,,\.+ \.{10} ")
        self.assertIn(b"`page.bin' saved [400000/400000]", log)


if __name__ == "__main__":
    unittest.main()
