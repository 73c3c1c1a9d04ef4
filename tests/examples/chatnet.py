"""Chat members as processes (chat_client.py), for the tests of chat servers
that share a room through Redis, on loopback and across network namespaces.

    with Member(host, port, "alice") as alice:
        alice.expect(r"\\* you are alice")
        alice.say("hello")
        bob.expect(r"alice@a: hello")

A thread takes each member's reports as they come, so that a member never
stops reading because the test is busy elsewhere. Every wait has a deadline.
`prefix` runs the member through another program (`ip netns exec NAME`).
"""

import os
import re
import socket
import subprocess
import sys
import threading
import time

CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "chat_client.py")
WAIT = 30.0  # seconds for one expected line; generous for loaded machines


class Member:
    def __init__(self, host, port, nick, prefix=()):
        self.nick = nick
        self.argv = list(prefix) + [sys.executable, CLIENT, host, str(port), nick]
        self.lines = []  # (arrival time, line), every line the server sent
        self.taken = 0  # lines before this one were matched by expect()
        self._cond = threading.Condition()
        self._closed = False

    def __enter__(self):
        mine, theirs = socket.socketpair()
        self.proc = subprocess.Popen(self.argv, stdin=theirs)
        theirs.close()
        self.sock = mine
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        # A shutdown, not just a close: it wakes the reading thread, and the
        # client sees the end of its commands and exits.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._thread.join(timeout=10)

    def _read(self):
        buf = b""
        while True:
            try:
                data = self.sock.recv(1 << 20)
            except OSError:
                data = b""
            if not data:
                break
            buf += data
            *whole, buf = buf.split(b"\n")
            batch = []
            for raw in whole:
                stamp, _, text = raw.decode(errors="replace").partition(" ")
                batch.append((float(stamp), text))
            with self._cond:
                self.lines.extend(batch)
                self._cond.notify_all()
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def command(self, line):
        self.sock.sendall(line.encode() + b"\n")

    def say(self, text):
        self.command("say " + text)

    def wait_for(self, done, timeout=WAIT, what="a condition"):
        """Waits until done(lines) holds; returns the lines then."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not done(self.lines):
                left = deadline - time.monotonic()
                if left <= 0 or (self._closed and not done(self.lines)):
                    tail = [t for _, t in self.lines[-15:]]
                    raise AssertionError(f"{self.nick}: no {what} within {timeout}s; "
                                         f"last lines: {tail}")
                self._cond.wait(min(left, 1.0))
            return list(self.lines)

    def expect(self, pattern, timeout=WAIT):
        """The next line not yet taken that matches pattern (from its start);
        the lines before it are passed over. Returns the match."""
        rx = re.compile(pattern)
        found = []

        def done(lines):
            for i in range(self.taken, len(lines)):
                m = rx.match(lines[i][1])
                if m:
                    found.append(m)
                    self.taken = i + 1
                    return True
            return False

        self.wait_for(done, timeout, f"line matching {pattern!r}")
        return found[0]

    def texts(self, since=0):
        with self._cond:
            return [t for _, t in self.lines[since:]]

    def count(self, pattern, since=0):
        rx = re.compile(pattern)
        return sum(1 for t in self.texts(since) if rx.match(t))


def per_sender(lines, senders):
    """For each sender prefix ("alice@a: t1"), the numbers of its lines
    ("alice@a: t1 7" -> 7) in the order they arrived."""
    got = {s: [] for s in senders}
    for text in lines:
        for s in senders:
            if text.startswith(s + " "):
                got[s].append(int(text[len(s) + 1:].split()[0]))
    return got


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, int(round(p / 100 * (len(sorted_values) - 1))))
    return sorted_values[k]
