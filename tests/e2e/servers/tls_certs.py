"""Throwaway certificate authorities and server certificates, made with the
openssl command line tool for one test run."""

import os
import shutil
import subprocess
import tempfile

OPENSSL = os.environ.get("VOLN_TEST_OPENSSL", "/usr/bin/openssl")

# Enough of a CA configuration for `openssl ca`, which alone takes explicit
# validity dates (an expired certificate needs dates in the past).
_CA_CONFIG = """\
[ca]
default_ca = throwaway

[throwaway]
dir = {dir}
database = {dir}/index.txt
new_certs_dir = {dir}
serial = {dir}/serial
default_md = sha256
policy = anything
copy_extensions = none
unique_subject = no

[anything]
commonName = supplied
"""

_SERVER_EXTENSIONS = """\
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = {names}
"""


def _run(*args):
    subprocess.run([OPENSSL] + list(args), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


class CertificateAuthority:
    """A CA of its own in a fresh directory: `cert` is its certificate file.

    issue() makes a key and a certificate for the given subjectAltName
    entries (for example "DNS:localhost,IP:127.0.0.1"), valid from now for a
    day, or between `start` and `end` (openssl's YYMMDDHHMMSSZ form).
    """

    def __init__(self, name="voln test CA"):
        self.dir = tempfile.mkdtemp(prefix="voln-ca-")
        self.key = os.path.join(self.dir, "ca.key")
        self.cert = os.path.join(self.dir, "ca.pem")
        self._issued = 0
        _run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=" + name,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        open(os.path.join(self.dir, "index.txt"), "w").close()
        with open(os.path.join(self.dir, "serial"), "w") as f:
            f.write("1000\n")
        self._config = os.path.join(self.dir, "ca.cnf")
        with open(self._config, "w") as f:
            f.write(_CA_CONFIG.format(dir=self.dir))

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def issue(self, names="DNS:localhost,IP:127.0.0.1", start=None, end=None, common_name="localhost"):
        """(certificate file, key file) of a new server certificate."""
        self._issued += 1
        base = os.path.join(self.dir, "server%d" % self._issued)
        key, csr, cert, ext = base + ".key", base + ".csr", base + ".pem", base + ".ext"
        _run("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key, "-out", csr, "-subj", "/CN=" + common_name)
        with open(ext, "w") as f:
            f.write(_SERVER_EXTENSIONS.format(names=names))
        dates = []
        if start or end:
            dates = ["-startdate", start, "-enddate", end]
        else:
            dates = ["-days", "1"]
        _run("ca", "-batch", "-config", self._config, "-keyfile", self.key, "-cert", self.cert,
             "-in", csr, "-out", cert, "-extfile", ext, "-notext", *dates)
        return cert, key


class IssuedCertificate:
    """For a test class: `ca`, an authority made for the class, and `cert`,
    one certificate it issued; both gone after the class."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ca = CertificateAuthority()
        cls.cert = cls.ca.issue()

    @classmethod
    def tearDownClass(cls):
        cls.ca.remove()
        super().tearDownClass()
