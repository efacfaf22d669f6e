"""Background mode and signals: the parent's lines and the log name, ending
the run on a termination signal, moving a terminal log into a file."""

import os
import pty
import select
import shutil
import signal
import subprocess
import threading
import time
import unittest

from harness import VOLN, VolnTestCase
from servers.scripted_ftp import Reply, ScriptedFtpServer, Transfer
from servers.scripted_http import Held, RangeAware, ScriptedHttpServer
from servers.scripted_http import Reply as HttpReply
from startup_helpers import SilentServer, refused_port

REPLY = b"HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nhello\n"

BODY = bytes(range(256)) * 78 + b"end of body\n"      # 19,980 bytes
HEAD = (b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
        b"Content-Length: %d\r\n\r\n" % len(BODY))
# Where the server stops sending until the test lets it go: inside the body,
# or inside the header, half way through a line.
STALLS = {
    "body": (HEAD + BODY[:5000], BODY[5000:]),
    "header": (HEAD[:50], HEAD[50:] + BODY),
}


def wait_for(predicate, limit=20):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class PtyReader:
    """Collects what the child writes to the terminal until it closes it."""

    def __init__(self, master, limit=40):
        self.master = master
        self.limit = limit
        self.data = b""
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        deadline = time.monotonic() + self.limit
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if not ready:
                continue
            try:
                chunk = os.read(self.master, 4096)
            except OSError:  # every writer has closed the terminal
                return
            if not chunk:
                return
            self.data += chunk

    def text(self):
        self.thread.join(self.limit + 5)
        return self.data.replace(b"\r\n", b"\n")


class Background(VolnTestCase):

    def test_parent_lines_and_log_name(self):
        url = "http://127.0.0.1:%d/" % refused_port()
        chosen = "Continuing in background.\nOutput will be written to `%s'.\n"
        rows = [
            # files already there, extra options, parent's output, log file
            ([], [], chosen % "voln-log", "voln-log"),
            (["voln-log"], [], chosen % "voln-log.1", "voln-log.1"),
            (["voln-log", "voln-log.1"], [], chosen % "voln-log.2", "voln-log.2"),
            ([], ["-o", "mine.log"], "Continuing in background.\n", "mine.log"),
        ]
        for number, (present, extra, out, log) in enumerate(rows):
            with self.subTest(present=present, extra=extra):
                cwd = os.path.join(self.tmp, "bg%d" % number)
                os.mkdir(cwd)
                for name in present:
                    open(os.path.join(cwd, name), "wb").close()
                r = self.voln("-b", "-t", "1", "-T", "10", *extra, url, cwd=cwd, timeout=60)
                self.assertEqual((r.stdout, r.stderr, r.returncode), (out.encode(), b"", 0))
                log_path = os.path.join(cwd, log)

                def logged():
                    try:
                        with open(log_path, "rb") as f:
                            return url.encode() in f.read()
                    except OSError:
                        return False

                self.assertTrue(wait_for(logged), "the child's log never showed the URL")
                for name in present:
                    self.assertEqual(os.path.getsize(os.path.join(cwd, name)), 0)


    def test_background_child_lets_go_of_the_callers_pipe(self):
        first, rest = STALLS["body"]
        held = Held(first, rest)
        with ScriptedHttpServer() as server:
            server.route("/data.bin", held)
            proc = subprocess.Popen([VOLN, "-b", "-t", "1", "-T", "30", server.url("/data.bin")],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, cwd=self.work, env=self.env())
            try:
                # Both pipes end with the parent, while the child still waits.
                out, err = proc.communicate(timeout=15)
            except subprocess.TimeoutExpired:
                held.release()
                proc.kill()
                proc.communicate(timeout=60)
                self.fail("the caller's pipe stayed open after the parent ended")
            self.assertEqual((out, err, proc.returncode),
                             (b"Continuing in background.\n"
                              b"Output will be written to `voln-log'.\n", b"", 0))
            self.assertTrue(held.reached.wait(20), "the child never asked")
            log = os.path.join(self.work, "voln-log")
            saved = b"`data.bin' saved [%d/%d]" % (len(BODY), len(BODY))

            def logged():
                with open(log, "rb") as f:
                    return saved in f.read()

            self.assertFalse(logged())
            held.release()
            self.assertTrue(wait_for(logged), "the child never finished its log")
        self.assertEqual(self.read("data.bin"), BODY)


    def test_background_child_keeps_a_stream_the_run_uses(self):
        lines = b"Continuing in background.\nOutput will be written to `voln-log'.\n"
        rows = [
            # extra arguments, text on standard input, caller's output, file left
            (["-O", "-", "URL"], None, lines + BODY, None),
            (["-i", "-"], "URL\n", lines, BODY),
        ]
        for number, (extra, given, out_expected, file_expected) in enumerate(rows):
            with self.subTest(extra=extra), ScriptedHttpServer() as server:
                cwd = os.path.join(self.tmp, "keep%d" % number)
                os.mkdir(cwd)
                held = Held(*STALLS["header"])
                server.route("/data.bin", held)
                url = server.url("/data.bin")
                stdin = subprocess.DEVNULL
                if given is not None:
                    stdin, writer = os.pipe()
                    os.write(writer, given.replace("URL", url).encode())
                    os.close(writer)
                args = [url if a == "URL" else a for a in extra]
                proc = subprocess.Popen([VOLN, "-b", "-t", "1", "-T", "30", *args],
                                        stdin=stdin, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, cwd=cwd, env=self.env())
                if given is not None:
                    os.close(stdin)
                self.addCleanup(Signals.stop, proc)
                self.assertTrue(held.reached.wait(20), "the child never asked")
                # No byte of the body comes before the parent has ended.
                proc.wait(20)
                held.release()
                out, err = proc.communicate(timeout=30)
                self.assertEqual((out, err, proc.returncode), (out_expected, b"", 0))
                path = os.path.join(cwd, "data.bin")
                if file_expected is None:
                    self.assertFalse(os.path.exists(path))
                else:
                    self.assertTrue(wait_for(lambda: os.path.exists(path)
                                             and os.path.getsize(path) == len(BODY)))
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), file_expected)


class Signals(VolnTestCase):

    def start(self, url, stdout, *extra):
        proc = subprocess.Popen([VOLN, "-t", "1", "-T", "30", *extra, url],
                                stdin=subprocess.DEVNULL, stdout=stdout,
                                stderr=subprocess.PIPE, cwd=self.work, env=self.env())
        self.addCleanup(self.stop, proc)
        return proc

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait(10)
        if proc.stderr:
            proc.stderr.close()

    def test_termination_signals_end_the_run_with_status_3(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name), SilentServer() as server:
                proc = self.start(server.url("/never"), subprocess.PIPE)
                self.assertTrue(server.request_seen.wait(20), "no request arrived")
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=20)
                self.assertEqual(proc.returncode, 3)
                self.assertTrue(out.endswith(b"\nTerminated by signal.\n"), out)
                self.assertFalse(os.path.exists(os.path.join(self.work, "never")))

    def run_on_terminal(self, sig, extra=(), present=(), ignore_hangup=False):
        """Runs one slow retrieval with standard output on a terminal and
        sends `sig` while it waits; returns (terminal text, status)."""
        for name in present:
            self.write(name, b"")
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        with SilentServer(reply=REPLY) as server:
            old = signal.signal(signal.SIGHUP, signal.SIG_IGN) if ignore_hangup else None
            try:
                proc = self.start(server.url("/page.txt"), slave, *extra)
            finally:
                if ignore_hangup:
                    signal.signal(signal.SIGHUP, old)
                os.close(slave)
            reader = PtyReader(master)
            self.assertTrue(server.request_seen.wait(20), "no request arrived")
            proc.send_signal(sig)
            # The handler runs before the reply can be read: it is pending now.
            server.respond()
            proc.wait(30)
            text = reader.text()
        self.assertEqual(self.read("page.txt"), b"hello\n")
        return text, proc.returncode

    def test_redirect_signal_moves_the_log_into_a_file(self):
        rows = [
            (signal.SIGHUP, (), "voln-log"),
            (signal.SIGUSR1, (), "voln-log"),
            (signal.SIGHUP, ("voln-log",), "voln-log.1"),
        ]
        for sig, present, log in rows:
            with self.subTest(signal=sig.name, present=present):
                self.tearDown_files(present + (log, "page.txt"))
                text, status = self.run_on_terminal(sig, present=present)
                self.assertEqual(status, 0)
                line = ("%s received, redirecting output to `%s'.\n" % (sig.name, log)).encode()
                self.assertTrue(text.endswith(line), text)
                before = text[:-len(line)]
                self.assertIn(b"/page.txt", before)
                saved = self.read(log)
                # The file holds everything shown so far, then the rest of the run.
                self.assertTrue(saved.startswith(before), (saved, before))
                self.assertIn(b"page.txt", saved[len(before):])

    def tearDown_files(self, names):
        for name in names:
            try:
                os.remove(os.path.join(self.work, name))
            except FileNotFoundError:
                pass

    def test_second_hangup_after_a_redirection_changes_nothing(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        head = b"HTTP/1.0 200 OK\r\nContent-Length: 12\r\n\r\nhello\n"
        with SilentServer(reply=head, rest=b"world\n") as server:
            try:
                proc = self.start(server.url("/page.txt"), slave)
            finally:
                os.close(slave)
            reader = PtyReader(master)
            self.assertTrue(server.request_seen.wait(20), "no request arrived")
            proc.send_signal(signal.SIGHUP)
            server.respond()
            # The log moves at the message that follows the first reply lines.
            self.assertTrue(wait_for(lambda: b"redirecting output" in reader.data),
                            reader.data)
            proc.send_signal(signal.SIGHUP)
            server.respond_rest()
            proc.wait(30)
            text = reader.text()
        self.assertEqual(proc.returncode, 0, text)
        self.assertEqual(text.count(b"redirecting output"), 1, text)
        self.assertTrue(text.endswith(b"SIGHUP received, redirecting output to `voln-log'.\n"),
                        text)
        self.assertFalse(os.path.exists(os.path.join(self.work, "voln-log.1")))
        self.assertIn(b"`page.txt' saved [12/12]\n", self.read("voln-log"))
        self.assertEqual(self.read("page.txt"), b"hello\nworld\n")

    def test_no_redirection_without_a_saved_terminal_log(self):
        # A log file was named, or the hang-up signal was ignored from the start.
        for extra, ignore in ((("-o", "run.log"), False), ((), True)):
            with self.subTest(extra=extra, ignore=ignore):
                self.tearDown_files(("run.log", "page.txt"))
                text, status = self.run_on_terminal(signal.SIGHUP, extra, ignore_hangup=ignore)
                self.assertEqual(status, 0)
                self.assertNotIn(b"redirecting output", text)
                self.assertFalse(os.path.exists(os.path.join(self.work, "voln-log")))

    def test_hangup_with_output_to_a_pipe_changes_nothing(self):
        with SilentServer(reply=REPLY) as server:
            proc = self.start(server.url("/page.txt"), subprocess.PIPE)
            self.assertTrue(server.request_seen.wait(20), "no request arrived")
            proc.send_signal(signal.SIGHUP)
            server.respond()
            out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, out + err)
        self.assertNotIn(b"redirecting output", out)
        self.assertIn(b"page.txt", out)
        self.assertFalse(os.path.exists(os.path.join(self.work, "voln-log")))


def voln_processes_in(directory):
    """The pids of the voln processes whose working directory is `directory`."""
    found = []
    binary = os.path.realpath(VOLN)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if (os.path.realpath("/proc/%s/exe" % entry) == binary
                    and os.path.realpath("/proc/%s/cwd" % entry) == os.path.realpath(directory)):
                found.append(int(entry))
        except OSError:
            continue
    return found


class EndedRunLog(VolnTestCase):
    """A run ended by a signal says so in its log file too, after the line
    it was writing; a conversion under way loses its temporary file and
    tells how far it got."""

    def test_a_log_file_shows_the_run_was_ended(self):
        # The line open while the headers are awaited is ended first.
        tail = b"HTTP request sent, fetching headers... \nTerminated by signal.\n"
        for background in (False, True):
            with self.subTest(background=background):
                log = os.path.join(self.work, "run.log")
                if os.path.exists(log):
                    os.remove(log)
                with SilentServer() as server:
                    proc = subprocess.Popen([VOLN, *(["-b"] if background else []), "-o", log, "-t", "1",
                                             "-T", "30", server.url("/never")],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, cwd=self.work, env=self.env())
                    self.addCleanup(Signals.stop, proc)
                    self.assertTrue(server.request_seen.wait(20), "no request arrived")
                    if background:
                        proc.communicate(timeout=20)
                        pids = voln_processes_in(self.work)
                        self.assertEqual(len(pids), 1, pids)
                        os.kill(pids[0], signal.SIGTERM)
                        self.assertTrue(wait_for(lambda: not voln_processes_in(self.work)))
                    else:
                        proc.send_signal(signal.SIGTERM)
                        out, _ = proc.communicate(timeout=20)
                        self.assertEqual(proc.returncode, 3)
                        self.assertEqual(out, b"\nTerminated by signal.\n")
                self.assertTrue(self.read(log).endswith(tail), self.read(log))

    @unittest.skipUnless(shutil.which("strace"), "strace is missing")
    def test_a_signal_during_the_conversion(self):
        pages = ["index.html"] + ["p%d.html" % i for i in range(1, 6)]
        with ScriptedHttpServer() as server:
            for i, name in enumerate(pages):
                following = pages[(i + 1) % len(pages)]
                server.route("/" + name, HttpReply(body=(
                    '<html><body><a href="/%s">next</a> <a href="/index.html">home</a> %s</body></html>\n'
                    % (following, name)).encode()))
            # The third page's swap is held back while the signal comes: its
            # temporary file is there, the pages before it are done.
            proc = subprocess.Popen(
                ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat2",
                 "-e", "inject=renameat2:delay_enter=3000000:when=3",
                 VOLN, "-r", "-k", "-nH", "-o", "run.log", server.url("/index.html")],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                cwd=self.work, env=self.env())
            self.addCleanup(Signals.stop, proc)
            temps = lambda: [n for n in os.listdir(self.work) if n.startswith(pages[2] + ".")]
            self.assertTrue(wait_for(temps), os.listdir(self.work))
            pids = voln_processes_in(self.work)
            self.assertEqual(len(pids), 1, pids)
            os.kill(pids[0], signal.SIGTERM)
            out, err = proc.communicate(timeout=30)
        self.assertEqual(sorted(os.listdir(self.work)), sorted(pages + ["run.log"]))
        ended = b"Links converted in 2 of 6 pages.\nTerminated by signal.\n"
        self.assertEqual((proc.returncode, out), (3, b"\n" + ended), err)
        log = self.read("run.log")
        self.assertTrue(log.endswith(b"Converting %s... " % pages[2].encode() + b"\n" + ended), log)
        for i, name in enumerate(pages):
            text = self.read(name)
            self.assertTrue(text.endswith(b" %s</body></html>\n" % name.encode()), text)
            if i < 2:
                self.assertNotIn(b'href="/', text)
            elif i > 2:
                self.assertIn(b'href="/index.html"', text)


class StalledTransfer(VolnTestCase):
    """A redirect signal while the server holds back the rest of its answer
    moves the log at once, not when more data comes."""

    def test_redirect_signal_during_a_stall(self):
        for sig in (signal.SIGHUP, signal.SIGUSR1):
            for where, (first, rest) in STALLS.items():
                with self.subTest(signal=sig.name, stall=where):
                    self.redirect_while_stalled(sig, first, rest)

    def test_redirect_signal_during_the_wait_between_attempts(self):
        line = b"SIGHUP received, redirecting output to `voln-log'.\n"
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        with ScriptedHttpServer() as server:
            server.route("/data.bin", RangeAware(BODY, truncate_first=5000))
            try:
                proc = subprocess.Popen([VOLN, "-w", "3", "-t", "2", "-T", "30",
                                         server.url("/data.bin")],
                                        stdin=subprocess.DEVNULL, stdout=slave,
                                        stderr=subprocess.PIPE, cwd=self.work, env=self.env())
            finally:
                os.close(slave)
            self.addCleanup(Signals.stop, proc)
            reader = PtyReader(master)
            self.assertTrue(wait_for(lambda: b"Retrying." in reader.data), reader.data)
            proc.send_signal(signal.SIGHUP)
            moved = wait_for(lambda: line in reader.data.replace(b"\r\n", b"\n"), limit=2)
            # The sleep goes on after the move: the second attempt is still to come.
            attempts = len(server.requests)
            proc.wait(30)
            text = reader.text()
        self.assertTrue(moved, text)
        self.assertEqual((attempts, proc.returncode), (1, 0), text)
        self.assertTrue(text.endswith(line), text)
        saved = self.read("voln-log")
        self.assertTrue(saved.startswith(text[:-len(line)]), saved)
        self.assertIn(b"(try: 2)", saved)
        self.assertEqual(self.read("data.bin"), BODY)

    def redirect_while_stalled(self, sig, first, rest):
        for name in ("voln-log", "data.bin"):
            if os.path.exists(os.path.join(self.work, name)):
                os.remove(os.path.join(self.work, name))
        held = Held(first, rest)
        line = ("%s received, redirecting output to `voln-log'.\n" % sig.name).encode()
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        with ScriptedHttpServer() as server:
            server.route("/data.bin", held)
            try:
                proc = subprocess.Popen([VOLN, "-t", "1", "-T", "30", server.url("/data.bin")],
                                        stdin=subprocess.DEVNULL, stdout=slave,
                                        stderr=subprocess.PIPE, cwd=self.work, env=self.env())
            finally:
                os.close(slave)
            self.addCleanup(Signals.stop, proc)
            reader = PtyReader(master)
            self.assertTrue(held.reached.wait(20), "no request arrived")
            # Let the program take in what was sent and settle into its wait.
            time.sleep(0.5)
            proc.send_signal(sig)
            moved = wait_for(lambda: line in reader.data.replace(b"\r\n", b"\n"), limit=2)
            held.release()
            self.assertTrue(moved, "no redirection within 2 s of the signal: %r" % reader.data)
            proc.wait(30)
            text = reader.text()
        self.assertEqual(proc.returncode, 0, text)
        self.assertTrue(text.endswith(line), text)
        before = text[:-len(line)]
        self.assertIn(b"/data.bin", before)
        saved = self.read("voln-log")
        self.assertTrue(saved.startswith(before), (saved, before))
        self.assertTrue(saved.rstrip(b"\n").endswith(
            b"`data.bin' saved [%d/%d]" % (len(BODY), len(BODY))), saved)
        self.assertEqual(self.read("data.bin"), BODY)


class StalledFtpTransfer(VolnTestCase):
    """The same for a stall in an FTP control reply and in its data connection."""

    def test_redirect_signal_during_an_ftp_stall(self):
        data = bytes(range(256)) * 40
        stalls = {
            "control reply": {"GREETING": Reply("220 slow but ready", delay=4)},
            "data connection": {"RETR": Transfer(hold=4)},
        }
        line = b"SIGHUP received, redirecting output to `voln-log'.\n"
        for where, script in stalls.items():
            with self.subTest(stall=where):
                for name in ("voln-log", "f.bin"):
                    if os.path.exists(os.path.join(self.work, name)):
                        os.remove(os.path.join(self.work, name))
                master, slave = pty.openpty()
                self.addCleanup(os.close, master)
                with ScriptedFtpServer(files={"/f.bin": data}, script=script) as server:
                    try:
                        proc = subprocess.Popen([VOLN, "--passive-ftp", "-t", "1", "-T", "30",
                                                 server.url("/f.bin")],
                                                stdin=subprocess.DEVNULL, stdout=slave,
                                                stderr=subprocess.PIPE, cwd=self.work, env=self.env())
                    finally:
                        os.close(slave)
                    self.addCleanup(Signals.stop, proc)
                    reader = PtyReader(master)
                    self.assertTrue(wait_for(lambda: b"Connecting to" in reader.data), reader.data)
                    if where == "data connection":
                        self.assertTrue(wait_for(lambda: server.commands_of("RETR")), server.commands)
                    time.sleep(0.5)
                    proc.send_signal(signal.SIGHUP)
                    moved = wait_for(lambda: line in reader.data.replace(b"\r\n", b"\n"), limit=2)
                    proc.wait(30)
                    text = reader.text()
                self.assertTrue(moved, text)
                self.assertEqual(proc.returncode, 0, text)
                self.assertTrue(text.endswith(line), text)
                saved = self.read("voln-log")
                self.assertTrue(saved.startswith(text[:-len(line)]), (saved, text))
                self.assertIn(b"`f.bin' saved [%d]" % len(data), saved)
                self.assertEqual(self.read("f.bin"), data)


if __name__ == "__main__":
    unittest.main()
