"""Drives redis_probe (redis_probe.cpp) from a Python test.

The probe's standard input is one end of a socketpair; the test keeps the
other, writes commands to it and reads the probe's events, one a line:

    with Probe([binary, "--redis", "127.0.0.1:6379", "--subscribe", "room"]) as p:
        p.expect("sub up")
        p.send("publish room hello")
        p.expect("message room hello")

Every wait has a deadline, so a probe that never says what the test waits
for fails the test instead of hanging it. `prefix` runs the probe through
another program (`ip netns exec NAME`), which passes the socket on.
"""

import re
import select
import socket
import subprocess
import time

EVENT_TIMEOUT = 30.0  # seconds for one expected event; generous for loaded machines


class ProbeError(AssertionError):
    pass


class Probe:
    def __init__(self, argv, prefix=(), name="probe"):
        self.argv = list(prefix) + [str(a) for a in argv]
        self.name = name
        self.proc = None
        self.sock = None
        self.lines = []  # every event seen, in order
        self._unread = []  # (place, event) not yet matched by expect()
        self.last = -1
        self._buf = b""

    def __enter__(self):
        mine, theirs = socket.socketpair()
        self.proc = subprocess.Popen(self.argv, stdin=theirs, stdout=subprocess.DEVNULL)
        theirs.close()
        self.sock = mine
        self.expect("ready")
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None:
            self.kill()
            return False
        self.stop()
        return False

    def send(self, line):
        self.sock.sendall((line + "\n").encode())

    def _read_some(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([self.sock], [], [], left)
        if not ready:
            return False
        data = self.sock.recv(65536)
        if not data:
            raise ProbeError(f"{self.name} ended; events: {self.lines[-20:]}")
        self._buf += data
        while b"\n" in self._buf:
            line, self._buf = self._buf.split(b"\n", 1)
            text = line.decode(errors="replace")
            self._unread.append((len(self.lines), text))
            self.lines.append(text)
        return True

    def expect(self, pattern, timeout=EVENT_TIMEOUT, after=-1):
        """Waits for an event matching the regular expression (from its start)
        and returns the match; its place among all events is then in
        self.last. Only that event is taken: the others stay for later calls,
        so that events of two links may be awaited in either order, while
        events of one pattern are taken in the order they came. With after,
        only events that came after the one at that place count."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            for i, (place, line) in enumerate(self._unread):
                m = rx.match(line) if place > after else None
                if m:
                    del self._unread[i]
                    self.last = place
                    return m
            if not self._read_some(deadline):
                raise ProbeError(
                    f"{self.name}: no event matching {pattern!r} within {timeout}s; "
                    f"last events: {self.lines[-20:]}"
                )

    def collect(self, pattern, count, timeout=EVENT_TIMEOUT):
        """Returns the next `count` events matching pattern, in order."""
        return [self.expect(pattern, timeout) for _ in range(count)]

    def stop(self, timeout=10.0):
        """Tells the probe to quit and fails unless it exits with status 0."""
        if self.proc is None or self.proc.poll() is not None:
            return
        try:
            self.send("quit")
        except OSError:
            pass
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise ProbeError(f"{self.name} did not quit within {timeout}s")
        self.sock.close()
        if code != 0:
            raise ProbeError(f"{self.name} exited with status {code}")

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.sock is not None:
            self.sock.close()
