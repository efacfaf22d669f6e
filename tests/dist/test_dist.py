"""What an installation delivers: the man page renders cleanly, the bash
completion completes.

VOLN_BUILD_DIR names the configured and built tree; VOLN_VERSION the
version the build gave the program.
"""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("VOLN_BUILD_DIR", "")
VERSION = os.environ.get("VOLN_VERSION", "")

INSTALLED = {
    "bin/voln",
    "share/man/man1/voln.1",
    "share/bash-completion/completions/voln",
    "share/doc/voln/README.md",
    "share/doc/voln/volnrc.sample",
}


def run(*args, **kwargs):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=120, **kwargs)


def files_under(root):
    return {os.path.relpath(os.path.join(d, f), root)
            for d, _, names in os.walk(root) for f in names}


class ManPageRenders(unittest.TestCase):
    @unittest.skipUnless(shutil.which("groff"), "groff is not installed")
    def test_renders_without_warnings(self):
        page = os.path.join(BUILD, "dist", "voln.1")
        r = run("groff", "-man", "-Tutf8", "-ww", "-z", page)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        r = run("groff", "-man", "-Tutf8", page)
        self.assertIn("voln " + VERSION, r.stdout)
        with open(page) as f:
            self.assertNotIn("@VOLN_", f.read(), "a placeholder was left unfilled")


class Completion(unittest.TestCase):
    """Sources the generated script in a non-interactive bash and asks it
    what it offers for a line typed so far."""

    DEFAULT_BREAKS = " \t\n\"'@><=;|&(:"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="voln-completion-")
        self.addCleanup(shutil.rmtree, self.dir)
        for name in ("alpha.txt", "alpine.log", "beta"):
            open(os.path.join(self.dir, name), "w").close()
        os.mkdir(os.path.join(self.dir, "adir"))

    def complete(self, line, breaks=DEFAULT_BREAKS):
        script = os.path.join(BUILD, "dist", "voln.bash")
        program = ('source "$1" || exit 9; COMP_WORDBREAKS=$2; COMP_LINE=$3; '
                   'COMP_POINT=${#COMP_LINE}; _voln; printf "%s\\n" "${COMPREPLY[@]}"')
        r = run("bash", "--norc", "--noprofile", "-c", program, "bash", script, breaks, line,
                cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        return sorted(w for w in r.stdout.split("\n") if w)

    def test_completions(self):
        cases = [
            ("voln --tri", ["--tries="]),
            ("voln http://h/ --no-p", ["--no-parent"]),
            ("voln --force-h", ["--force-hier", "--force-html"]),
            ("voln --glob=", ["off", "on"]),
            ("voln --use-proxy=of", ["off"]),
            ("voln -Y ", ["off", "on"]),
            ("voln -o al", ["alpha.txt", "alpine.log"]),
            ("voln --input-file=alph", ["alpha.txt"]),
            ("voln -P a", ["adir"]),
            ("voln -e rob", ["robots="]),
            ("voln -e robots=", ["off", "on"]),
            ("voln --execute=spanhosts=o", ["off", "on"]),
            ("voln -e timeout=", []),
            ("voln --tries ", []),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(self.complete(line), expected)

    def test_whole_words_when_equals_does_not_break_words(self):
        self.assertEqual(self.complete("voln --glob=o", breaks=" \t\n"), ["--glob=off", "--glob=on"])
        self.assertEqual(self.complete("voln -e netrc=", breaks=" \t\n"), ["netrc=off", "netrc=on"])

    def test_offers_every_long_option_of_the_help_text(self):
        r = run(os.path.join(BUILD, "voln"), "--help")
        shown = set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", r.stdout))
        # The help text spells --continue as --continue-ftp, which the
        # program does not accept, so completion must not offer it.
        self.assertIn("--continue-ftp", shown)
        shown.discard("--continue-ftp")
        offered = {w.rstrip("=") for w in self.complete("voln --")}
        self.assertEqual(shown - offered, set())
        self.assertIn("--continue", offered)
        self.assertNotIn("--continue-ftp", offered)


if __name__ == "__main__":
    unittest.main()
