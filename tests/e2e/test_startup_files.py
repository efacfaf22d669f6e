"""Startup files as they meet the command line: errors with line numbers,
VOLNRC, the system file, and options overriding both files."""

import os
import unittest

from harness import SYSTEM_VOLNRC, VOLN, VolnTestCase

NAME = os.path.basename(VOLN)
USAGE = ("Usage: %s [OPTION]... [URL]...\n" % NAME).encode()
TRY = ("Try `%s --help' for more options.\n" % NAME).encode()
MISSING_URL = b"voln: missing URL\n" + USAGE + b"\n" + TRY
VERBOSE_QUIET = b"Can't be verbose and quiet at the same time.\n" + USAGE
STAMP_CLOBBER = b"Can't timestamp and not clobber old files at the same time.\n" + USAGE

# Lines 2 to 4 are wrong; line 5 must still take effect.
BROKEN = b"# settings\nbogus = 1\ntries3 = 1\nquiet = yes\r\nverbose = on\n"


def broken_messages(path):
    return ("voln: Error in {0} at line 2.\n"
            "voln: Error in {0} at line 3.\n"
            "voln: quiet: Please specify on or off.\n"
            "voln: Error in {0} at line 4.\n").format(path).encode()


def system_file_usable():
    if SYSTEM_VOLNRC == "/etc/volnrc":
        return False
    directory = os.path.dirname(SYSTEM_VOLNRC) or "."
    try:
        os.makedirs(directory, exist_ok=True)
    except OSError:
        return False
    return os.access(directory, os.W_OK) and not os.path.exists(SYSTEM_VOLNRC)


class UserStartupFile(VolnTestCase):

    def test_errors_carry_line_numbers_and_later_lines_count(self):
        home_rc = os.path.join(self.home, ".volnrc")
        self.write(home_rc, BROKEN)
        named = self.write("my.rc", BROKEN)
        for path, env in ((home_rc, self.env()), (named, self.env(VOLNRC=named))):
            with self.subTest(path=path):
                r = self.voln("-q", "http://127.0.0.1:1/", env=env)
                self.assertEqual(r.stderr, broken_messages(path))
                self.assertEqual(r.stdout, VERBOSE_QUIET)
                self.assertEqual(r.returncode, 1)

    def test_options_override_the_file(self):
        self.write(os.path.join(self.home, ".volnrc"), b"verbose = on\nnoclobber = on\n")
        rows = [
            (["-q", "-nv"], MISSING_URL),       # -nv undoes the file's verbose
            (["-q"], VERBOSE_QUIET),
            (["-nv", "-N"], STAMP_CLOBBER),     # one from the file, one here
            (["-nv", "-N", "-e", "noclobber = off"], MISSING_URL),
        ]
        for args, out in rows:
            with self.subTest(args=args):
                r = self.voln(*args)
                self.assertEqual((r.stdout, r.stderr, r.returncode), (out, b"", 1))

    def test_timestamping_from_the_file_conflicts_with_no_clobber(self):
        named = self.write("stamp.rc", b"timestamping = on\n")
        r = self.voln("-nc", "http://127.0.0.1:1/", env=self.env(VOLNRC=named))
        self.assertEqual((r.stdout, r.stderr, r.returncode), (STAMP_CLOBBER, b"", 1))

    def test_volnrc_naming_a_missing_file_is_fatal(self):
        missing = os.path.join(self.work, "nowhere.rc")
        expected = ("voln: %s: No such file or directory.\n" % missing).encode()
        for args in ([], ["--help"], ["-V"], ["http://127.0.0.1:1/"]):
            with self.subTest(args=args):
                r = self.voln(*args, env=self.env(VOLNRC=missing))
                self.assertEqual((r.stdout, r.stderr, r.returncode), (b"", expected, 1))

    def test_empty_volnrc_falls_back_to_home(self):
        self.write(os.path.join(self.home, ".volnrc"), b"verbose = on\n")
        r = self.voln("-q", env=self.env(VOLNRC=""))
        self.assertEqual((r.stdout, r.returncode), (VERBOSE_QUIET, 1))


@unittest.skipUnless(system_file_usable(),
                     "the system startup file is not a test path: %s" % SYSTEM_VOLNRC)
class SystemStartupFile(VolnTestCase):

    def put_system_file(self, data):
        with open(SYSTEM_VOLNRC, "wb") as f:
            f.write(data)
        self.addCleanup(os.remove, SYSTEM_VOLNRC)

    def test_system_file_errors_and_settings(self):
        self.put_system_file(b"\nnosuch = 1\ntimestamping = on\n")
        r = self.voln("-nc", "http://127.0.0.1:1/")
        self.assertEqual(r.stderr, ("voln: Error in %s at line 2.\n" % SYSTEM_VOLNRC).encode())
        self.assertEqual((r.stdout, r.returncode), (STAMP_CLOBBER, 1))

    def test_user_file_overrides_the_system_file(self):
        self.put_system_file(b"verbose = on\n")
        r = self.voln("-q")
        self.assertEqual((r.stdout, r.returncode), (VERBOSE_QUIET, 1))
        self.write(os.path.join(self.home, ".volnrc"), b"verbose = off\n")
        r = self.voln("-q")
        self.assertEqual((r.stdout, r.stderr, r.returncode), (MISSING_URL, b"", 1))


if __name__ == "__main__":
    unittest.main()
