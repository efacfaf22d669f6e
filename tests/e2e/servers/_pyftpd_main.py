"""Runs a pyftpdlib server from a JSON configuration (argv[1]).

Started by pyftpd.py under whichever interpreter has pyftpdlib; it imports
nothing from the test package for that reason.
"""

import json
import signal
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer, ThreadedFTPServer


def main():
    with open(sys.argv[1]) as f:
        conf = json.load(f)
    # Ends the process (default action) should its parent never stop it.
    signal.alarm(int(conf["lifetime"]))
    commands = open(conf["commands"], "a", encoding="utf-8", errors="surrogateescape")
    # The same lines again, each led by the number of its control
    # connection, between that connection's "N open" and "N close": one
    # process serves every connection, so the file's order is the server's.
    sessions = open(conf["sessions"], "a", encoding="utf-8", errors="surrogateescape")
    opened = [0]
    # A threaded server writes from a thread per connection.
    lock = threading.Lock()

    def note(number, text):
        with lock:
            sessions.write("%d %s\n" % (number, text))
            sessions.flush()

    class Handler(FTPHandler):
        def on_connect(self):
            with lock:
                opened[0] += 1
                self.session_number = opened[0]
            note(self.session_number, "open")

        def on_disconnect(self):
            note(self.session_number, "close")

        def pre_process_command(self, line, cmd, arg):
            with lock:
                commands.write(line + "\n")
                commands.flush()
            note(self.session_number, line)
            super().pre_process_command(line, cmd, arg)

    authorizer = DummyAuthorizer()
    if conf["anonymous"]:
        authorizer.add_anonymous(conf["root"])
    for user, password in conf["users"]:
        authorizer.add_user(user, password, conf["root"], perm="elr")
    Handler.authorizer = authorizer
    Handler.timeout = 60
    if conf["banner"]:
        Handler.banner = conf["banner"]
    # One loop over every connection loses track of sockets when several
    # sessions open and close data connections at once; clients that keep
    # several sessions busy get a thread per connection.
    server_class = ThreadedFTPServer if conf.get("threaded") else FTPServer
    server = server_class(("127.0.0.1", conf["port"]), Handler)
    server.serve_forever(timeout=0.5)


if __name__ == "__main__":
    main()
