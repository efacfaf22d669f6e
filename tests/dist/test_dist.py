"""What an installation delivers: the man page renders cleanly, the bash
completion completes, `cmake --install` and `cpack -G DEB` place the same
files and nothing under /etc.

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

    def test_generator_prints_nothing_unless_it_fails(self):
        # Its probe of the command table is refused by most commands; none
        # of that is an error of the build, but its own failures are.
        generator = os.path.join(BUILD, "dist", "voln_completion_gen")
        template = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dist", "voln.bash.in")
        out = os.path.join(self.dir, "voln.bash")
        r = run(generator, template, out)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        with open(out) as made, open(os.path.join(BUILD, "dist", "voln.bash")) as built:
            self.assertEqual(made.read(), built.read())
        r = run(generator, template, os.path.join(self.dir, "no-such-dir", "voln.bash"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot write", r.stderr)
        self.assertEqual(r.stdout, "")

    def test_whole_words_when_equals_does_not_break_words(self):
        self.assertEqual(self.complete("voln --glob=o", breaks=" \t\n"), ["--glob=off", "--glob=on"])
        self.assertEqual(self.complete("voln -e netrc=", breaks=" \t\n"), ["netrc=off", "netrc=on"])

    def test_offers_every_long_option_of_the_help_text(self):
        r = run(os.path.join(BUILD, "voln"), "--help")
        shown = set(re.findall(r"(?<![\w-])--[a-z][a-z0-9-]*", r.stdout))
        # The help text spells --continue as --continue-ftp, which the
        # program does not accept, so completion must not offer it.
        self.assertIn("--continue-ftp", shown)
        shown.discard("--continue-ftp")
        offered = {w.rstrip("=") for w in self.complete("voln --")}
        self.assertEqual(shown - offered, set())
        self.assertIn("--continue", offered)
        self.assertNotIn("--continue-ftp", offered)


class Install(unittest.TestCase):
    def test_installs_the_program_and_its_documents_only(self):
        with tempfile.TemporaryDirectory(prefix="voln-install-") as prefix:
            r = run("cmake", "--install", BUILD, "--prefix", prefix)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(files_under(prefix), INSTALLED)
            r = run(os.path.join(prefix, "bin", "voln"), "--version")
            self.assertTrue(r.stdout.startswith("Ardo Voln %s\n" % VERSION), r.stdout)
            with open(os.path.join(prefix, "share/bash-completion/completions/voln")) as f:
                self.assertIn("complete -F _voln voln", f.read())


class Package(unittest.TestCase):
    @unittest.skipUnless(shutil.which("dpkg-deb") and shutil.which("dpkg-shlibdeps"),
                         "dpkg-dev is not installed")
    def test_debian_package(self):
        with tempfile.TemporaryDirectory(prefix="voln-package-") as out:
            r = run("cpack", "-G", "DEB", "-B", out, "--config",
                    os.path.join(BUILD, "CPackConfig.cmake"))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            debs = glob.glob(os.path.join(out, "*.deb"))
            self.assertEqual(len(debs), 1, os.listdir(out))
            listing = run("dpkg-deb", "-c", debs[0]).stdout
            files = {line.split()[-1].lstrip(".") for line in listing.splitlines()
                     if not line.startswith("d")}
            self.assertEqual(files, {"/usr/" + f for f in INSTALLED})
            self.assertNotIn("./etc", listing)
            fields = {}
            for name in ("Package", "Version", "Depends", "Description"):
                fields[name] = run("dpkg-deb", "-f", debs[0], name).stdout.strip()
            self.assertEqual(fields["Package"], "voln")
            # A pre-release sorts before its release only behind a tilde.
            self.assertEqual(fields["Version"], VERSION.replace("-", "~") + "-1")
            self.assertIn("libc6", fields["Depends"])
            # The TLS library is loaded only when needed, so no scan of the
            # program's links finds it: the package must still name it.
            self.assertRegex(fields["Depends"], r"(^|, )libssl3")
            self.assertTrue(fields["Description"].startswith("non-interactive network retriever"),
                            fields["Description"])


if __name__ == "__main__":
    unittest.main()
