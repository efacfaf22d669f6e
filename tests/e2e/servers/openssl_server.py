"""A TLS 1.3 server driven line by line: the TLS library's own test server,
for what a scripted peer in Python cannot send, such as a key update on an
idle connection. It is killed (by its PID) after LIFETIME seconds at the
latest."""

import os
import subprocess
import threading
import time

from servers import ports
from servers.tls_certs import OPENSSL

LIFETIME = 60.0


class OpensslTlsServer:
    """Runs the TLS library's test server on 127.0.0.1 with `cert` and
    `key`, TLS 1.3 only, one connection at a time. It prints what it
    receives (wait_for() waits for a text there) and sends what send()
    gives it as application data, except for its one-letter commands on a
    line of their own: "k" sends a key update, "q" closes the connection
    with a TLS close. handshakes() counts the connections that shook hands."""

    def __init__(self, cert, key):
        self.port = ports.free_port()
        self._proc = subprocess.Popen(
            [OPENSSL, "s_server", "-tls1_3", "-accept", "127.0.0.1:%d" % self.port, "-cert", cert,
             "-key", key, "-ign_eof"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._out = b""
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._timer = threading.Timer(LIFETIME, self.stop)
        self._timer.daemon = True
        self._timer.start()
        ports.wait_for_port(self.port, alive=lambda: self._proc.poll() is None)

    def _read(self):
        while True:
            chunk = os.read(self._proc.stdout.fileno(), 65536)
            if not chunk:
                return
            with self._lock:
                self._out += chunk

    def output(self):
        with self._lock:
            return self._out

    def wait_for(self, text, count=1, timeout=10.0):
        deadline = time.monotonic() + timeout
        while self.output().count(text) < count:
            if time.monotonic() > deadline or self._proc.poll() is not None:
                raise AssertionError("the TLS server never printed %r:\n%s" % (text, self.output().decode("latin-1")))
            time.sleep(0.02)

    def handshakes(self):
        return self.output().count(b"CIPHER is ")

    def send(self, data):
        os.write(self._proc.stdin.fileno(), data)
        time.sleep(0.2)     # read on its own, so that a command line is one

    def stop(self):
        if self._proc.poll() is None:
            self._proc.kill()
        self._proc.wait(timeout=10)
        self._timer.cancel()
