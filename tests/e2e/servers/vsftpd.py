"""An anonymous FTP server on loopback, for tests that need a real one."""

import os
import re
import stat
import time

from ._process import ExternalServer
from .pyftpd import _url

VSFTPD = os.environ.get("VOLN_TEST_VSFTPD", "/usr/sbin/vsftpd")

# Every wait of the server is bounded, so a stuck client cannot keep one of
# its session processes alive past the test.
_CONFIG = """\
{listen}
listen_port={port}
background=NO
anonymous_enable=YES
no_anon_password=NO
anon_root={root}
local_enable=NO
write_enable=NO
pasv_enable=YES
port_enable=YES
{active_source}
hide_ids=YES
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
secure_chroot_dir={dir}/empty
syslog_enable=NO
log_ftp_protocol=YES
xferlog_enable=YES
xferlog_std_format=NO
vsftpd_log_file={dir}/vsftpd.log
idle_session_timeout=60
data_connection_timeout=30
accept_timeout=30
connect_timeout=30
{banner}"""

_LISTEN4 = "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1"
_LISTEN6 = "listen=NO\nlisten_ipv6=YES\nlisten_address6=::1"

_COMMAND = re.compile(r'\] FTP command: Client "[^"]*", "(.*)"$')


class VsftpdServer(ExternalServer):
    """Serves the tree `root` to anonymous users on 127.0.0.1.

    The user names anonymous and ftp log in with any password. Passive
    (PASV) and active (PORT) transfers both work; PORT must name the
    client's own address. `root` must be readable by the unprivileged ftp
    account: its own mode is widened to 0755 when it lacks that, the files
    under it are left as they are (make_ftp_tree writes them readable).
    `banner` replaces the text of the 220 greeting. With `ipv6=True` it
    serves on ::1 instead (EPSV and EPRT, see url6). With `data_port` the
    PORT-mode connections come from that one port, as from a server's port
    20; otherwise from any free port, each leaving its TIME-WAIT in the port
    range the client on this machine binds its listeners in.
    """

    binary = VSFTPD
    name = "vsftpd"
    kept_files = ("vsftpd.log",)
    stop_descendants = True

    def __init__(self, root, banner=None, ipv6=False, data_port=None, max_per_ip=0):
        super().__init__()
        self.ipv6 = ipv6
        self.max_per_ip = max_per_ip
        self.data_port = data_port
        if ipv6:
            self.watched_host = "::1"
        self.root = os.path.abspath(root)
        self.banner = banner

    def _prepare(self):
        if any(c in self.root for c in "\r\n"):
            raise ValueError("cannot serve a root whose path holds a line end")
        mode = os.stat(self.root).st_mode
        if mode & 0o005 != 0o005:
            os.chmod(self.root, stat.S_IMODE(mode) | 0o755)
        # vsftpd drops to unprivileged accounts that must still reach these.
        os.chmod(self.dir, 0o711)
        os.makedirs(os.path.join(self.dir, "empty"), mode=0o755, exist_ok=True)
        banner = "ftpd_banner=%s\n" % self.banner if self.banner else ""
        # The server turns away connections beyond this many from one address
        # at the greeting (0: no limit).
        banner += "max_per_ip=%d\n" % self.max_per_ip
        if self.data_port is None:
            active_source = "connect_from_port_20=NO"
        else:
            active_source = "connect_from_port_20=YES\nftp_data_port=%d" % self.data_port
        conf = os.path.join(self.dir, "vsftpd.conf")
        with open(conf, "w") as f:
            f.write(_CONFIG.format(listen=_LISTEN6 if self.ipv6 else _LISTEN4, port=self.port, root=self.root,
                                   dir=self.dir, banner=banner, active_source=active_source))
        return [self.binary, conf]

    def _failure_text(self):
        return "\n".join(self.read_lines("vsftpd.log"))

    def url(self, path="/", user=None, password=None):
        return _url(self.port, path, user, password)

    def url6(self, path="/"):
        return "ftp://[::1]:%d%s" % (self.port, path)

    def log_lines(self):
        return self.read_lines("vsftpd.log")

    def commands(self, min_count=0, timeout=5.0):
        """The command lines received so far, in order, across sessions.

        vsftpd logs a password as "PASS <password>". Waits (bounded) until
        there are `min_count` of them.
        """
        deadline = time.monotonic() + timeout
        while True:
            found = []
            for line in self.log_lines():
                m = _COMMAND.search(line)
                if m:
                    found.append(m.group(1))
            if len(found) >= min_count or time.monotonic() > deadline:
                return found
            time.sleep(0.02)
