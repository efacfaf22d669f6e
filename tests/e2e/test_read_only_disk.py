"""A download into a directory on a read-only file system: the directory
that cannot be made and the file that cannot be written are said on lines
of their own, each with the file system's reason."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import VOLN, VolnTestCase
from servers.nginx import NGINX, NginxServer
from servers.vsftpd import VsftpdServer

# Mounts an empty read-only file system on the folder "$0" in a mount
# namespace of its own, so nothing outside sees it, and runs the rest there.
READ_ONLY = 'mount -t tmpfs -o ro voln-ro "$0" && cd "$0" && exec "$@"'


def read_only_mounts():
    """Whether this process may mount in a namespace of its own."""
    if shutil.which("unshare") is None:
        return False
    probe = tempfile.mkdtemp(prefix="voln-ro-probe-")
    try:
        done = subprocess.run(["unshare", "-m", "sh", "-c", READ_ONLY, probe, "true"], timeout=20,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return done.returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False
    finally:
        os.rmdir(probe)


@unittest.skipUnless(read_only_mounts(), "cannot mount a read-only file system here")
@unittest.skipUnless(os.path.exists(NGINX) and VsftpdServer.available(), "nginx or vsftpd is missing")
class ReadOnlyDisk(VolnTestCase):

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="voln-ro-site-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        os.chmod(cls.root, 0o755)
        os.mkdir(os.path.join(cls.root, "py"))
        os.chmod(os.path.join(cls.root, "py"), 0o755)
        with open(os.path.join(cls.root, "py", "index.html"), "wb") as f:
            f.write(b"<html>page</html>\n")
        os.chmod(os.path.join(cls.root, "py", "index.html"), 0o644)
        cls.http = NginxServer(cls.root)
        cls.http.start()
        cls.addClassCleanup(cls.http.stop)
        cls.ftp = VsftpdServer(cls.root)
        cls.ftp.start()
        cls.addClassCleanup(cls.ftp.stop)

    def voln_read_only(self, *args):
        disk = os.path.join(self.tmp, "disk")
        os.mkdir(disk)
        try:
            return subprocess.run(["unshare", "-m", "sh", "-c", READ_ONLY, disk, VOLN] + list(args),
                                  env=self.env(), timeout=60, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        finally:
            os.rmdir(disk)

    def test_each_failure_on_a_line_of_its_own_with_its_reason(self):
        reason = "Read-only file system"
        both = "127.0.0.1/py: %s\n127.0.0.1/py/index.html: %s\n" % (reason, reason)
        cases = [
            (self.http.url("/py/index.html"), both + "Cannot write to `127.0.0.1/py/index.html' (%s).\n" % reason),
            (self.ftp.url("/py/index.html"), both),
        ]
        for url, said in cases:
            with self.subTest(url=url):
                r = self.voln_read_only("-nv", "-x", url)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                # FTP warns first of the host name the local address lacks.
                lines = r.stdout.decode().splitlines(True)
                self.assertEqual("".join(l for l in lines if not l.startswith("voln: Warning: ")), said)


if __name__ == "__main__":
    unittest.main()
