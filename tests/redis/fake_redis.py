"""A fake Redis server on 127.0.0.1 that misbehaves on purpose.

FakeRedis(["oversized_bulk", "good"]) answers its first connection in the
first way, its second in the second, and every later one in the last. The
ways are the keys of BEHAVIOURS; "good" answers as Redis would (enough of
it: PING, SUBSCRIBE, PUBLISH). The server counts its connections and stops
when the `with` block ends; every socket read has a timeout, so nothing here
can hang a test.
"""

import socket
import threading

READ_TIMEOUT = 0.2
SEND_TIMEOUT = 10.0


class Commands:
    """Reads the client's commands (arrays of bulk strings) from a socket."""

    def __init__(self, conn, stopping):
        self.conn = conn
        self.stopping = stopping
        self.buf = b""

    def _fill(self):
        while not self.stopping.is_set():
            try:
                data = self.conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return False
            if not data:
                return False
            self.buf += data
            return True
        return False

    def _line(self):
        while b"\r\n" not in self.buf:
            if not self._fill():
                return None
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _bytes(self, n):
        while len(self.buf) < n:
            if not self._fill():
                return None
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def next(self):
        """The next command as a list of bytes, or None once the client left."""
        header = self._line()
        if header is None or not header.startswith(b"*"):
            return None
        args = []
        for _ in range(int(header[1:])):
            size = self._line()
            if size is None:
                return None
            body = self._bytes(int(size[1:]) + 2)
            if body is None:
                return None
            args.append(body[:-2])
        return args

    def drain(self):
        """Reads and ignores everything until the client leaves."""
        while self._fill():
            self.buf = b""


def bulk(b):
    return b"$%d\r\n%s\r\n" % (len(b), b)


def good(cmds, send, subscribed=None):
    subscribed = set() if subscribed is None else subscribed
    while True:
        args = cmds.next()
        if args is None:
            return
        name = args[0].upper()
        if name == b"PING":
            send(b"*2\r\n$4\r\npong\r\n$0\r\n\r\n" if subscribed else b"+PONG\r\n")
        elif name in (b"SUBSCRIBE", b"PSUBSCRIBE"):
            for ch in args[1:]:
                subscribed.add(ch)
                send(b"*3\r\n" + bulk(name.lower()) + bulk(ch) + b":%d\r\n" % len(subscribed))
        elif name == b"PUBLISH":
            send(b":0\r\n")
        else:
            send(b"+OK\r\n")


def answer_first_then(reply, after):
    """Reads one command, sends reply, then does `after`."""

    def behaviour(cmds, send):
        if cmds.next() is None:
            return
        send(reply)
        after(cmds, send)

    return behaviour


def hold(cmds, send):
    cmds.drain()


def pong_then_silence(cmds, send):
    cmds.next()
    send(b"+PONG\r\n")
    cmds.drain()


def pong_then_unasked(cmds, send):
    cmds.next()
    send(b"+PONG\r\n+OK\r\n")
    cmds.drain()


def subscribed_then_malformed_message(cmds, send):
    args = cmds.next()
    if args is None:
        return
    send(b"*3\r\n$9\r\nsubscribe\r\n" + bulk(args[1]) + b":1\r\n")
    send(b"*2\r\n$7\r\nmessage\r\n" + bulk(args[1]))
    cmds.drain()


def endless_line(cmds, send):
    if cmds.next() is None:
        return
    send(b"+" + b"a" * (2 << 20))
    cmds.drain()


BEHAVIOURS = {
    "good": good,
    "oversized_bulk": answer_first_then(b"$4294967296000\r\n", hold),
    "garbage_type": answer_first_then(b"%weird\r\n", hold),
    "huge_array": answer_first_then(b"*2000000000\r\n", hold),
    "endless_line": endless_line,
    "refuses_handshake": answer_first_then(b"-NOAUTH Authentication required.\r\n", hold),
    "silent": hold,
    "pong_then_silence": pong_then_silence,
    "pong_then_unasked": pong_then_unasked,
    "closes_at_once": None,
    "malformed_message": subscribed_then_malformed_message,
}


class FakeRedis:
    def __init__(self, behaviours):
        for b in behaviours:
            if b not in BEHAVIOURS:
                raise ValueError(f"unknown behaviour {b}")
        self.behaviours = behaviours
        self.connections = 0
        self.stopping = threading.Event()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(READ_TIMEOUT)
        self.port = self.listener.getsockname()[1]
        self.threads = []

    def __enter__(self):
        t = threading.Thread(target=self._accept, daemon=True)
        t.start()
        self.threads.append(t)
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for t in self.threads:
            t.join(timeout=10)
        self.listener.close()
        return False

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            name = self.behaviours[min(self.connections, len(self.behaviours) - 1)]
            self.connections += 1
            t = threading.Thread(target=self._serve, args=(conn, name), daemon=True)
            t.start()
            self.threads.append(t)

    def _serve(self, conn, name):
        behaviour = BEHAVIOURS[name]
        conn.settimeout(READ_TIMEOUT)

        def send(data):
            # A long reply gets time to go out; reads keep their short timeout.
            conn.settimeout(SEND_TIMEOUT)
            try:
                conn.sendall(data)
            except OSError:
                pass  # the client gave up on us, as it should
            conn.settimeout(READ_TIMEOUT)

        try:
            if behaviour is not None:
                behaviour(Commands(conn, self.stopping), send)
        finally:
            conn.close()
