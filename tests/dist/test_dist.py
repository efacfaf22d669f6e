"""What an installation delivers: the man page renders cleanly.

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

if __name__ == "__main__":
    unittest.main()
