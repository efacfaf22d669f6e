"""An FTP server whose replies each test scripts, down to the faults.

It runs in the test's own process on 127.0.0.1, one thread per control
connection, and answers a normal anonymous session from a virtual file tree
unless the test scripts a command otherwise. It records every command line
exactly as it came, and every data connection. All waits are bounded and
poll for stop(), so no client can keep a thread or socket alive for long.
"""

import collections
import posixpath
import re
import select
import socket
import threading
import time
import traceback

# Bounds on anything a behaviour may ask for.
MAX_WAIT = 30.0
READ_TIMEOUT = 30.0       # a client that sends nothing more
DATA_TIMEOUT = 10.0       # waiting for the data connection to come or connect
MAX_LINE = 8192
_POLL = 0.1

DEFAULT = object()        # in a script: the server's own answer

DataConnection = collections.namedtuple("DataConnection", "mode local peer")
TransferRecord = collections.namedtuple("TransferRecord", "command argument offset sent")


def _bytes(text):
    return text.encode("latin-1") if isinstance(text, str) else bytes(text)


def _bounded(seconds):
    return max(0.0, min(float(seconds), MAX_WAIT))


def _with_line_end(data):
    return data if data.endswith(b"\n") else data + b"\r\n"


def _final_code(data):
    lines = [l for l in data.split(b"\n") if l.strip()]
    return lines[-1][:3] if lines else b""


class Reply:
    """Sends `text` as it is, with CR LF added when it lacks a line end.

    A multi-line reply is one text with its lines joined by CR LF, for
    example "220-Welcome\\r\\n220 Ready". `close=True` closes the control
    connection after it; a final 421 line closes it unless close=False.
    `delay` waits that long (bounded) before sending.
    """

    def __init__(self, text, close=None, delay=0):
        self.data = _with_line_end(_bytes(text))
        self.close = close
        self.delay = delay

    def run(self, session, arg):
        if self.delay and session.pause(self.delay):
            return
        session.send(self.data)
        close = self.close if self.close is not None else _final_code(self.data) == b"421"
        if close:
            session.close()


class Silent:
    """Answers nothing for `seconds` (bounded), then closes the control connection."""

    def __init__(self, seconds=MAX_WAIT):
        self.seconds = seconds

    def run(self, session, arg):
        session.pause(self.seconds)
        session.close()


class Endless:
    """A reply that never ends, then the control connection closed.

    By default an unending run of continuation lines ("220-..."); with
    `unterminated=True` one line that never gets its line end. Stops when
    the client goes away, after `max_seconds` or after `max_bytes`.
    """

    def __init__(self, code="220", unterminated=False, max_seconds=10.0,
                 max_bytes=8 * 1024 * 1024):
        self.code = _bytes(code)
        self.unterminated = unterminated
        self.max_seconds = _bounded(max_seconds)
        self.max_bytes = max_bytes
        self.sent = 0

    def run(self, session, arg):
        deadline = time.monotonic() + self.max_seconds
        self.sent = 0
        n = 0
        if self.unterminated:
            session.send_until(self.code + b" ", deadline)
        while self.sent < self.max_bytes and time.monotonic() < deadline:
            if self.unterminated:
                chunk = b"a" * 4096
            else:
                chunk = b"".join(b"%s-filler line %d\r\n" % (self.code, n + i) for i in range(64))
                n += 64
            if not session.send_until(chunk, deadline):
                break
            self.sent += len(chunk)
        session.close()


class Pasv:
    """Opens a passive data listener on 127.0.0.1 and announces it.

    The reply is `text` with "{}" replaced by the six numbers of `address`
    and the listener's port. Naming another address than 127.0.0.1 tests
    that the client does not follow it: data connections are only ever
    taken on 127.0.0.1, and for another loopback address (127.0.0.2, say) a
    trap listens on the same port there and records in the server's
    `stray_connections` whatever reaches it. A non-loopback address gets no
    trap; a faulty client would then send traffic off this machine, so
    prefer 127.0.0.2.
    """

    def __init__(self, address="127.0.0.1", text="227 Entering Passive Mode ({})."):
        self.address = address
        self.text = text

    def run(self, session, arg):
        port = session.listen_passive()
        if self.address != "127.0.0.1" and self.address.startswith("127."):
            session.set_trap(self.address, port)
        numbers = self.address.split(".") + [str(port // 256), str(port % 256)]
        session.send(self.text.format(",".join(numbers)))


class Transfer:
    """How the server answers a RETR, LIST or NLST.

    `data` replaces what would be sent (the file, or the listing of the
    directory); a REST offset still applies to it. `announce` replaces the
    150 reply, `closing` the 226 reply after the data (None: no closing
    reply at all). `cut_after=N` sends only the first N bytes of what is
    left after the offset. `hold` keeps the data connection open that many
    seconds after the data (bounded). `connect=False` never makes the data
    connection (active mode) or never takes it (passive mode): the server
    waits `hold` seconds, or the bound, and answers 425. `late` waits that
    many seconds after the 150 reply before the data connection is made or
    taken. `close_control` closes the control connection at the end.
    `endless=N` sends the data and then `filler` over and over, up to N
    bytes in all (or MAX_WAIT), stopping once the client closes the data
    connection.
    """

    def __init__(self, data=None, announce=None, closing="226 Transfer complete.",
                 cut_after=None, hold=0, connect=True, close_control=False, late=0,
                 endless=None, filler=b"filler line\r\n"):
        self.data = None if data is None else _bytes(data)
        self.announce = announce
        self.closing = closing
        self.cut_after = cut_after
        self.hold = hold
        self.connect = connect
        self.close_control = close_control
        self.late = late
        self.endless = endless
        self.filler = _bytes(filler)

    def run(self, session, arg):
        command = session.command
        offset = session.rest if command == "RETR" else 0
        session.rest = 0
        if not session.data_ready():
            session.send("425 Use PORT or PASV first.")
            return
        if self.data is not None:
            data, name = self.data, arg
        elif command == "RETR":
            path = session.resolve(arg)
            data = session.server.files.get(path)
            if data is None:
                session.send("550 Failed to open file.")
                return
            name = posixpath.basename(path)
        else:
            data = session.server.listing(session.list_dir(arg), names_only=command == "NLST")
            if data is None:
                session.send("550 No such directory.")
                return
        if self.announce is not None:
            session.send(self.announce)
        elif command == "RETR":
            session.send("150 Opening BINARY mode data connection for %s (%d bytes)."
                         % (name, len(data)))
        else:
            session.send("150 Here comes the directory listing.")
        data = data[offset:]
        if self.cut_after is not None:
            data = data[:self.cut_after]
        if not self.connect:
            session.pause(self.hold if self.hold else MAX_WAIT)
            session.drop_data()
            session.send("425 Failed to establish connection.")
            return
        if self.late:
            session.pause(self.late)
        conn = session.open_data()
        if conn is None:
            session.send("425 Failed to establish connection.")
            return
        if self.endless:
            sent = session.send_endless(conn, data, self.filler, self.endless)
        else:
            sent = session.send_data(conn, data)
        if self.hold:
            session.pause(self.hold)
        session.close_data(conn)
        session.server._note(session.server.transfers, TransferRecord(command, arg, offset, sent))
        if self.closing is not None:
            session.send(self.closing)
        if self.close_control:
            session.close()


_PORT_ARG = re.compile(r"^\s*(\d{1,3}),(\d{1,3}),(\d{1,3}),(\d{1,3}),(\d{1,3}),(\d{1,3})\s*$")
_ANONYMOUS = ("anonymous", "ftp")


class Session:
    """One control connection; what behaviours and script functions act on."""

    def __init__(self, server, conn, peer):
        self.server = server
        self.conn = conn
        self.peer = peer
        self.commands = []          # this connection's command lines, line ends removed
        self.command = None         # the word of the command being answered (upper case)
        self.cwd = "/"
        self.type = "A"
        self.rest = 0
        self.user = None
        self.closed = False
        self._buffer = b""
        self._passive = None        # listening socket after PASV
        self._active = None         # (host, port) after PORT
        self._trap = None

    # -- the control connection --------------------------------------

    def send(self, data):
        """Sends a reply: a text gets CR LF when it lacks a line end, bytes go as they are."""
        self.send_until(data, None)

    def send_until(self, data, deadline):
        """As send(), giving up at `deadline`; False when not all of it went."""
        if isinstance(data, str):
            data = _with_line_end(_bytes(data))
        if deadline is None:
            deadline = time.monotonic() + MAX_WAIT
        return self._send_all(self.conn, data, deadline) == len(data)

    def close(self):
        """Ends the control connection once the current behaviour returns."""
        self.closed = True

    def pause(self, seconds):
        """Sleeps up to `seconds` (bounded); True when the server is stopping."""
        return self.server.pause(seconds)

    def _send_all(self, sock, data, deadline):
        sent = 0
        view = memoryview(data)
        while sent < len(data):
            if self.server.stopping.is_set() or time.monotonic() > deadline:
                break
            try:
                _, ready, _ = select.select([], [sock], [], _POLL)
                if ready:
                    sent += sock.send(view[sent:sent + 65536])
            except OSError:
                break
        return sent

    def _read_line(self):
        deadline = time.monotonic() + READ_TIMEOUT
        while b"\n" not in self._buffer and len(self._buffer) < MAX_LINE:
            if self.server.stopping.is_set() or time.monotonic() > deadline:
                return None
            try:
                ready, _, _ = select.select([self.conn], [], [], _POLL)
                if not ready:
                    continue
                chunk = self.conn.recv(4096)
            except OSError:
                return None
            if not chunk:
                # A last line without its line end still counts as received.
                line, self._buffer = self._buffer, b""
                self.closed = True
                return line or None
            self._buffer += chunk
        end = self._buffer.find(b"\n") + 1 or MAX_LINE
        line, self._buffer = self._buffer[:end], self._buffer[end:]
        return line

    # -- paths -------------------------------------------------------

    def resolve(self, path):
        """The tree path that `path` names from the current directory."""
        return posixpath.normpath(posixpath.join(self.cwd, path)).replace("//", "/")

    def list_dir(self, arg):
        # Options such as -a are no directory.
        words = [w for w in (arg or "").split(" ") if w and not w.startswith("-")]
        return self.resolve(" ".join(words)) if words else self.cwd

    # -- data connections --------------------------------------------

    def listen_passive(self):
        """Opens a fresh listener on 127.0.0.1 for the next transfer; returns its port."""
        self.drop_data()
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind(("127.0.0.1", 0))
        sock.listen(1)
        self._passive = sock
        return sock.getsockname()[1]

    def set_trap(self, address, port):
        try:
            trap = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            trap.bind((address, port))
            trap.listen(4)
        except OSError:
            trap.close()
            self.server.errors.append("no trap on %s:%d: %s" % (address, port,
                                                                 traceback.format_exc()))
            return
        self._trap = trap
        threading.Thread(target=self._watch_trap, args=(trap,), daemon=True).start()

    def _watch_trap(self, trap):
        deadline = time.monotonic() + MAX_WAIT * 2
        while (not self.server.stopping.is_set() and time.monotonic() < deadline
               and trap.fileno() != -1):
            try:
                ready, _, _ = select.select([trap], [], [], _POLL)
                if ready:
                    conn, peer = trap.accept()
                    self.server._note(self.server.stray_connections,
                                      DataConnection("stray", conn.getsockname(), peer))
                    conn.close()
            except (OSError, ValueError):
                break
        trap.close()

    def set_active(self, host, port):
        self.drop_data()
        self._active = (host, port)

    def data_ready(self):
        return self._passive is not None or self._active is not None

    def drop_data(self):
        """Forgets the data connection that PASV or PORT prepared."""
        for sock in (self._passive, self._trap):
            if sock is not None:
                sock.close()
        self._passive = self._trap = self._active = None

    def open_data(self):
        """The data connection: taken (passive) or made (active); None when it fails."""
        deadline = time.monotonic() + DATA_TIMEOUT
        conn = None
        if self._passive is not None:
            while not self.server.stopping.is_set() and time.monotonic() < deadline:
                ready, _, _ = select.select([self._passive], [], [], _POLL)
                if ready:
                    conn, peer = self._passive.accept()
                    self.server._note(self.server.data_connections,
                                      DataConnection("passive", conn.getsockname(), peer))
                    break
        elif self._active is not None:
            try:
                conn = socket.create_connection(self._active, timeout=DATA_TIMEOUT)
                self.server._note(self.server.data_connections,
                                  DataConnection("active", conn.getsockname(), self._active))
            except OSError:
                conn = None
        self.drop_data()
        return conn

    def send_data(self, conn, data):
        """Sends `data` on the data connection; returns the count sent."""
        return self._send_all(conn, data, time.monotonic() + MAX_WAIT)

    def send_endless(self, conn, data, filler, most):
        """Sends `data`, then `filler` again and again until `most` bytes
        went, the client closed the connection or MAX_WAIT passed; returns
        the count sent."""
        deadline = time.monotonic() + MAX_WAIT
        block = filler * max(1, 65536 // max(1, len(filler)))
        sent = self._send_all(conn, data, deadline)
        while sent < most and time.monotonic() < deadline:
            piece = block[:most - sent]
            went = self._send_all(conn, piece, deadline)
            sent += went
            if went < len(piece):
                break
        return sent

    def close_data(self, conn):
        try:
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        conn.close()

    # -- the normal answers ------------------------------------------

    def default(self, command, arg):
        """Answers `command` as a plain anonymous server would."""
        handler = getattr(self, "_do_" + command, None)
        if handler is None:
            self.send("500 Unknown command.")
        else:
            handler(arg)

    def _do_USER(self, arg):
        self.user = arg
        self.send("331 Please specify the password.")

    def _do_PASS(self, arg):
        if self.server.accepts(self.user, arg):
            self.send("230 Login successful.")
        else:
            self.send("530 Login incorrect.")

    def _do_TYPE(self, arg):
        if arg.upper() in ("A", "I", "L 8", "A N"):
            self.type = arg.upper()[0]
            self.send("200 Switching to %s mode." % ("ASCII" if self.type == "A" else "Binary"))
        else:
            self.send("504 Unrecognised TYPE command.")

    def _do_CWD(self, arg):
        path = self.resolve(arg)
        if self.server.is_dir(path):
            self.cwd = path
            self.send("250 Directory successfully changed.")
        else:
            self.send("550 Failed to change directory.")

    def _do_PWD(self, arg):
        self.send('257 "%s" is the current directory' % self.cwd)

    def _do_PASV(self, arg):
        Pasv().run(self, arg)

    def _do_PORT(self, arg):
        m = _PORT_ARG.match(arg)
        numbers = [int(n) for n in m.groups()] if m else []
        # Only loopback: a test server must never connect anywhere else.
        if not m or any(n > 255 for n in numbers) or numbers[0] != 127:
            self.send("500 Illegal PORT command.")
            return
        self.set_active("%d.%d.%d.%d" % tuple(numbers[:4]), numbers[4] * 256 + numbers[5])
        self.send("200 PORT command successful.")

    def _do_EPRT(self, arg):
        # |1|127.0.0.1|port| or |2|::1|port|; only loopback, as for PORT.
        fields = arg.split(arg[:1]) if arg else []
        ok = len(fields) == 5 and fields[1] in ("1", "2") and fields[3].isdigit()
        if not ok or fields[2] not in ("127.0.0.1", "::1") or not 0 < int(fields[3]) < 65536:
            self.send("500 Bad EPRT command.")
            return
        self.set_active(fields[2], int(fields[3]))
        self.send("200 EPRT command successful.")

    def _do_REST(self, arg):
        if not arg.isdigit():
            self.send("501 REST needs a number.")
            return
        self.rest = int(arg)
        self.send("350 Restart position accepted (%d)." % self.rest)

    def _do_RETR(self, arg):
        Transfer().run(self, arg)

    def _do_LIST(self, arg):
        Transfer(closing="226 Directory send OK.").run(self, arg)

    _do_NLST = _do_LIST

    def _do_NOOP(self, arg):
        self.send("200 NOOP ok.")

    def _do_QUIT(self, arg):
        self.send("221 Goodbye.")
        self.close()

    # -- the conversation --------------------------------------------

    def serve(self):
        try:
            self.command = "GREETING"
            self.server.run_behaviour(self, "GREETING", "")
            while not self.closed and not self.server.stopping.is_set():
                raw = self._read_line()
                if raw is None:
                    break
                line = raw[:-2] if raw.endswith(b"\r\n") else raw.rstrip(b"\n")
                text = line.decode("latin-1")
                self.commands.append(text)
                self.server._record(raw, text)
                if not raw.endswith(b"\n"):
                    if not self.closed:
                        self.send("500 Line too long.")
                    break
                word, _, arg = text.partition(" ")
                self.command = word.upper()
                self.server.run_behaviour(self, self.command, arg)
        except Exception:
            self.server.errors.append(traceback.format_exc())
        finally:
            self.drop_data()
            _close_gently(self.conn)


def _close_gently(conn):
    # Half-close and read what the client still sends (bounded), so that a
    # last reply is not lost to a reset caused by unread input.
    try:
        conn.shutdown(socket.SHUT_WR)
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            ready, _, _ = select.select([conn], [], [], _POLL)
            if ready and not conn.recv(4096):
                break
    except OSError:
        pass
    conn.close()


def _listing_line(name, data):
    if data is None:
        return "drwxr-xr-x    2 ftp      ftp          4096 Jan 01  2020 %s\r\n" % name
    return "-rw-r--r--    1 ftp      ftp      %8d Jan 01  2020 %s\r\n" % (len(data), name)


class ScriptedFtpServer:
    """An FTP server on 127.0.0.1 that answers from `files` and the script.

    `files` maps tree paths ("/pub/a.txt", or "pub/a.txt") to their bytes;
    a value of None makes an (empty) directory; the directories leading to
    a file exist by themselves. LIST and NLST of a directory send the text
    `listings` gives for it (by path, "/" for the top, sent byte for byte),
    else a listing made from `files`. `users` maps user names to passwords;
    None lets everyone in, with `anonymous` the names anonymous and ftp log
    in with any password.

    The normal answers: greeting 220; USER 331; PASS 230, or 530 when
    `users` refuses the pair; TYPE A or I 200 (the bytes sent stay as they
    are); CWD 250 into a directory of the tree, else 550; PWD 257; PASV 227
    with a fresh data port on 127.0.0.1; PORT 200 for a loopback address
    (the server connects there for the next transfer), else 500; REST n 350,
    and the next RETR starts at byte n; RETR 150 announcing the whole size
    as "(N bytes)", the data, 226, or 550 for no such file; LIST and NLST
    150, the listing, 226; RETR, LIST and NLST without PASV or PORT before
    them 425; NOOP 200; QUIT 221 and the connection closed; anything else
    (SIZE, EPSV, ...) 500. With `host="::1"` it listens there instead, and
    EPRT for a loopback address works as PORT does.

    The script says how a command is answered instead: `script` maps a
    command word (any letter case, or "GREETING") to a behaviour or a list of
    them, also added later with on(). A behaviour is a reply text, a Reply,
    Silent, Endless, Pasv or Transfer, DEFAULT (the normal answer), or a
    function f(session, argument) that may send replies itself and returns
    None or another behaviour to run. Each time a command comes it takes
    the next behaviour of its list, the last one repeating.
    """

    def __init__(self, files=None, listings=None, users=None, anonymous=True, script=None,
                 host="127.0.0.1"):
        self.host = host
        self.files = {}
        self.dirs = {"/"}
        for path, data in (files or {}).items():
            path = posixpath.normpath("/" + path).replace("//", "/")
            if data is None:
                self.dirs.add(path)
            else:
                self.files[path] = _bytes(data)
            parent = posixpath.dirname(path)
            while parent not in self.dirs:
                self.dirs.add(parent)
                parent = posixpath.dirname(parent)
        self.listings = {posixpath.normpath("/" + d).replace("//", "/"): _bytes(text)
                         for d, text in (listings or {}).items()}
        self.dirs.update(self.listings)
        self.users = users
        self.anonymous = anonymous
        self.commands = []           # every command line, line end removed, in order
        self.raw_commands = []       # the same lines exactly as received, line end included
        self.sessions = []
        self.data_connections = []   # DataConnection records, in order
        self.stray_connections = []  # connections that reached a Pasv trap
        self.transfers = []          # TransferRecord of each data transfer done
        self.errors = []             # tracebacks of failed behaviours
        self.port = None
        self.stopping = threading.Event()
        self._script = {}
        self._lock = threading.Lock()
        self._listener = None
        self._thread = None
        self._threads = []
        for command, behaviours in (script or {}).items():
            if not isinstance(behaviours, (list, tuple)):
                behaviours = [behaviours]
            self.on(command, *behaviours)

    # -- set-up ------------------------------------------------------

    def on(self, command, *behaviours):
        """Scripts `command` (a word such as "RETR", or "GREETING") with `behaviours`."""
        if not behaviours:
            raise ValueError("on() needs at least one behaviour")
        with self._lock:
            self._script[command.upper()] = [list(behaviours), 0]
        return self

    def start(self):
        if self._listener is not None:
            return self.port
        self.stopping.clear()
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((self.host, 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()
        return self.port

    def stop(self):
        if self._listener is None:
            return
        self.stopping.set()
        self._thread.join(timeout=5)
        for thread in list(self._threads):
            thread.join(timeout=5)
        self._listener.close()
        self._listener = None
        self._thread = None
        self._threads = []

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def url(self, path="/", user=None, password=None):
        auth = ""
        if user is not None:
            auth = user + (":" + password if password is not None else "") + "@"
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "ftp://%s%s:%d%s" % (auth, host, self.port, path)

    # -- what the test reads -----------------------------------------

    def wait_for_commands(self, count, timeout=5.0):
        """Waits (bounded) until `count` command lines came; returns them all."""
        deadline = time.monotonic() + timeout
        while len(self.commands) < count and time.monotonic() < deadline:
            time.sleep(0.01)
        return list(self.commands)

    def commands_of(self, word):
        """The command lines whose command word is `word` (any letter case)."""
        word = word.upper()
        return [c for c in self.commands if c.partition(" ")[0].upper() == word]

    # -- inner workings ----------------------------------------------

    def pause(self, seconds):
        return self.stopping.wait(_bounded(seconds))

    def accepts(self, user, password):
        if self.users is None:
            return True
        if self.anonymous and user is not None and user.lower() in _ANONYMOUS:
            return True
        return user in self.users and self.users[user] == password

    def is_dir(self, path):
        return path in self.dirs

    def listing(self, path, names_only=False):
        """The listing of directory `path` as sent, or None when there is none."""
        if path in self.listings:
            return self.listings[path]
        if path not in self.dirs:
            return None
        children = {}
        for p, data in self.files.items():
            if posixpath.dirname(p) == path:
                children[posixpath.basename(p)] = data
        for d in self.dirs:
            if d != "/" and posixpath.dirname(d) == path:
                children[posixpath.basename(d)] = None
        if names_only:
            return "".join(n + "\r\n" for n in sorted(children)).encode("latin-1")
        return "".join(_listing_line(n, children[n]) for n in sorted(children)).encode("latin-1")

    def run_behaviour(self, session, command, arg):
        with self._lock:
            entry = self._script.get(command)
            if entry is None:
                behaviour = DEFAULT
            else:
                behaviours, taken = entry
                entry[1] = taken + 1
                behaviour = behaviours[min(taken, len(behaviours) - 1)]
        # A function may hand back any kind of behaviour, even another function.
        for _ in range(8):
            if behaviour is None:
                return
            if behaviour is DEFAULT:
                if command == "GREETING":
                    session.send("220 voln test server ready.")
                else:
                    session.default(command, arg)
                return
            if isinstance(behaviour, (str, bytes)):
                behaviour = Reply(behaviour)
            if hasattr(behaviour, "run"):
                behaviour.run(session, arg)
                return
            behaviour = behaviour(session, arg)

    def _record(self, raw, text):
        with self._lock:
            self.raw_commands.append(raw)
            self.commands.append(text)

    def _note(self, records, record):
        with self._lock:
            records.append(record)

    def _accept_loop(self):
        while not self.stopping.is_set():
            try:
                ready, _, _ = select.select([self._listener], [], [], _POLL)
                if not ready:
                    continue
                conn, peer = self._listener.accept()
            except OSError:
                break
            session = Session(self, conn, peer)
            thread = threading.Thread(target=session.serve, daemon=True)
            with self._lock:
                self.sessions.append(session)
                self._threads = [t for t in self._threads if t.is_alive()] + [thread]
            thread.start()
