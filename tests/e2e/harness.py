"""Running the built voln binary the way a user would, in a sandbox of its own."""

import os
import shutil
import subprocess
import tempfile
import unittest

VOLN = os.environ.get("VOLN_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "voln")
SYSTEM_VOLNRC = os.environ.get("VOLN_SYSTEM_VOLNRC", "/etc/volnrc")

# Variables a user's shell may carry that would change what the program does.
_SCRUBBED = ("VOLNRC", "HOME", "http_proxy", "https_proxy", "ftp_proxy", "no_proxy",
             "HTTP_PROXY", "HTTPS_PROXY", "FTP_PROXY", "NO_PROXY", "POSIXLY_CORRECT",
             "SSL_CERT_FILE", "SSL_CERT_DIR")


def clean_env(home, **extra):
    """The environment of a user whose home is `home`, with no proxies."""
    env = {k: v for k, v in os.environ.items() if k not in _SCRUBBED}
    env["HOME"] = home
    env["LC_ALL"] = "C"
    for key, value in extra.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def files_under(root):
    """{relative path: bytes} of every file under `root`."""
    found = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


def run_voln(args, env=None, cwd=None, timeout=60, stdin=None):
    """Runs voln with `args`; returns the CompletedProcess (bytes output)."""
    return subprocess.run([VOLN] + list(args), env=env, cwd=cwd, timeout=timeout,
                          input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


class VolnTestCase(unittest.TestCase):
    """Gives each test a fresh home and working directory."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="voln-e2e-")
        self.home = os.path.join(self.tmp, "home")
        self.work = os.path.join(self.tmp, "work")
        os.mkdir(self.home)
        os.mkdir(self.work)
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def env(self, **extra):
        return clean_env(self.home, **extra)

    def voln(self, *args, env=None, timeout=60, stdin=None, cwd=None):
        return run_voln(args, env=env if env is not None else self.env(),
                        cwd=cwd or self.work, timeout=timeout, stdin=stdin)

    def write(self, path, data, mode="wb"):
        full = path if os.path.isabs(path) else os.path.join(self.work, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, mode) as f:
            f.write(data)
        return full

    def read(self, path):
        full = path if os.path.isabs(path) else os.path.join(self.work, path)
        with open(full, "rb") as f:
            return f.read()


def masked_log(output):
    """Log text (str) with the clock ("HH:MM:SS") and rates ("(RATE)") masked."""
    import re
    text = output.decode("latin-1") if isinstance(output, bytes) else output
    text = re.sub(r"\b\d\d:\d\d:\d\d\b", "HH:MM:SS", text)
    return re.sub(r"\(\d+\.\d\d (?:B|KB|MB)/s\)", "(RATE)", text)


def note_figure(case, figure):
    """Appends "case<TAB>figure" to the file VOLN_RELIABILITY_FIGURES names,
    if any: tests/reliability/report.sh gathers these lines."""
    path = os.environ.get("VOLN_RELIABILITY_FIGURES")
    if path:
        with open(path, "a") as f:
            f.write("%s\t%s\n" % (case, figure))
