"""Whichever real FTP server can serve what a test asks for."""

from .pyftpd import PyFtpdServer
from .vsftpd import VsftpdServer


class RealFtpServer:
    """A real FTP server on 127.0.0.1 serving the tree `root`, read-only.

    Anonymous-only servers are vsftpd where it is installed; a named user
    (`user`, `password`) needs pyftpdlib, since vsftpd's local users are
    system accounts. `backend` ("vsftpd" or "pyftpdlib") forces one. Every
    attribute of the chosen server (port, url(), commands(), ...) is
    reachable through this object; `backend` tells which one it is.
    """

    def __init__(self, root, user=None, password=None, anonymous=True, backend=None):
        self.backend = backend or self.choose(user is not None or not anonymous)
        if self.backend == "vsftpd":
            if user is not None or not anonymous:
                raise ValueError("vsftpd here serves anonymous users only")
            self.server = VsftpdServer(root)
        elif self.backend == "pyftpdlib":
            users = [(user, password if password is not None else "")] if user is not None else []
            self.server = PyFtpdServer(root, users=users, anonymous=anonymous)
        else:
            raise RuntimeError("no FTP server is installed (vsftpd, python3-pyftpdlib)")

    @staticmethod
    def choose(named_user=False):
        """The backend used for a server with or without a named user, or None."""
        if not named_user and VsftpdServer.available():
            return "vsftpd"
        if PyFtpdServer.available():
            return "pyftpdlib"
        return None

    @classmethod
    def available(cls, named_user=False):
        return cls.choose(named_user) is not None

    def __getattr__(self, name):
        return getattr(self.server, name)

    def __enter__(self):
        self.server.start()
        return self

    def __exit__(self, *exc):
        self.server.stop()
        return False
