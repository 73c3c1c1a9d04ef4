"""Shared helpers for the example-program tests.

Server starts an example binary, waits for its `listening on HOST:PORT` line
and, on exit from the `with` block, stops it with SIGTERM and checks that it
exited with status 0:

    with Server([binary, "--port", "0"]) as srv:
        sock = connect(srv.host, srv.port)

Everything here is bounded by timeouts so a broken server fails the test
instead of hanging it.
"""

import os
import random
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

START_TIMEOUT = 10.0  # seconds to wait for the "listening on" line
STOP_TIMEOUT = 10.0  # seconds to wait for exit after SIGTERM
IO_TIMEOUT = 5.0  # default deadline for one expected reply

_LISTENING = re.compile(r"listening on \[?([^\]\s]+?)\]?:(\d+)\s*$")


class Server:
    """An example program running as a child process for one test.

    After the `with` block: returncode, stdout and stderr (text) are set.
    """

    def __init__(self, argv, start_timeout=START_TIMEOUT):
        self.argv = [str(a) for a in argv]
        self.start_timeout = start_timeout
        self.proc = None
        self.host = None
        self.port = None
        self.returncode = None
        self.stdout = ""
        self.stderr = ""
        self._out = {"stdout": b"", "stderr": b""}
        self._drains = []

    def __enter__(self):
        # Unbuffered binary pipes: select() then sees exactly what is unread.
        self.proc = subprocess.Popen(
            self.argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0
        )
        try:
            self._wait_listening()
        except BaseException:
            self._kill()
            raise
        # Keep draining both pipes so a chatty server never blocks on a full pipe.
        self._drains = [self._drain("stdout"), self._drain("stderr")]
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None:
            self._kill()
            return False
        self.stop()
        return False

    def stop(self, sig=signal.SIGTERM, timeout=STOP_TIMEOUT):
        """Sends sig, waits for exit and fails unless the exit status is 0."""
        if self.returncode is not None:
            return self.returncode
        self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self._kill()
            raise AssertionError(f"{self.argv[0]} did not exit {timeout}s after {sig.name}")
        self._finish()
        if self.stderr:
            sys.stderr.write(self.stderr)
        if self.returncode != 0:
            raise AssertionError(f"{self.argv[0]} exited with {self.returncode} after {sig.name}")
        return self.returncode

    def _wait_listening(self):
        deadline = time.monotonic() + self.start_timeout
        fd = self.proc.stdout.fileno()
        while True:
            text = self._out["stdout"].decode(errors="replace")
            for line in text.splitlines():
                m = _LISTENING.search(line)
                if m:
                    self.host, self.port = m.group(1), int(m.group(2))
                    return
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no 'listening on' line from {self.argv[0]}: {text!r}")
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                err = self.proc.stderr.read().decode(errors="replace")
                raise AssertionError(f"{self.argv[0]} exited before listening: {text!r} {err!r}")
            self._out["stdout"] += chunk

    def _drain(self, name):
        def run():
            pipe = getattr(self.proc, name)
            while True:
                chunk = pipe.read(4096)
                if not chunk:
                    return
                self._out[name] += chunk

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread

    def _finish(self):
        self.returncode = self.proc.returncode
        for thread in self._drains:
            thread.join(timeout=STOP_TIMEOUT)
        self._drains = []
        self.stdout = self._out["stdout"].decode(errors="replace")
        self.stderr = self._out["stderr"].decode(errors="replace")

    def _kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=STOP_TIMEOUT)
        if self.proc:
            self._finish()


def free_port():
    """A TCP port free now, below the kernel's ephemeral range. For a server
    started later (after a build, say): in that time any port of the range may
    be handed to another program's `--port 0` listener or client socket."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        ephemeral_low = int(f.read().split()[0])
    for port in random.sample(range(10000, ephemeral_low), 200):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise AssertionError("no free port below the ephemeral range")


def listens_on(pid, port):
    """True when process `pid` holds a socket listening on TCP `port`, so a
    connect that succeeds is known to reach the program under test."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.readlines()[1:]:
                fields = row.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    inodes.add(fields[9])
    fds = os.path.join("/proc", str(pid), "fd")
    try:
        names = os.listdir(fds)
    except OSError:  # it has exited
        return False
    for fd in names:
        try:
            link = os.readlink(os.path.join(fds, fd))
        except OSError:
            continue
        if link.startswith("socket:[") and link[8:-1] in inodes:
            return True
    return False


def connect(host, port, timeout=IO_TIMEOUT):
    """A TCP client socket with a timeout on every operation."""
    sock = socket.create_connection((host, port), timeout=timeout)
    sock.settimeout(timeout)
    return sock


def read_until(sock, expected, timeout=IO_TIMEOUT):
    """Reads until the bytes received so far contain expected; returns them.

    Fails with what did arrive if the deadline passes or the peer closes first.
    """
    deadline = time.monotonic() + timeout
    data = b""
    while expected not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"timed out waiting for {expected!r}, got {data!r}")
        sock.settimeout(left)
        try:
            chunk = sock.recv(4096)
        except socket.timeout:
            raise AssertionError(f"timed out waiting for {expected!r}, got {data!r}")
        if not chunk:
            raise AssertionError(f"EOF while waiting for {expected!r}, got {data!r}")
        data += chunk
    return data


class StreamReset(AssertionError):
    """The peer reset the connection instead of ending its stream: what came
    before may be a reply cut short. The bytes received are in .data."""

    def __init__(self, data):
        super().__init__(f"connection reset after {len(data)} bytes "
                         f"(not an orderly end of stream): {data[-200:]!r}")
        self.data = data


def read_to_eof(sock, timeout=IO_TIMEOUT, allow_reset=False):
    """Reads until the peer ends its stream; returns everything received.

    A reset is not an end of stream: it raises StreamReset, unless allow_reset
    is set by a caller to whom either way of ending is expected."""
    deadline = time.monotonic() + timeout
    data = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"timed out waiting for EOF, got {data!r}")
        sock.settimeout(left)
        try:
            chunk = sock.recv(4096)
        except socket.timeout:
            raise AssertionError(f"timed out waiting for EOF, got {data!r}")
        except ConnectionResetError:
            if allow_reset:
                return data
            raise StreamReset(data)
        if not chunk:
            return data
        data += chunk


def run_tests(tests):
    """Runs (name, function) pairs, prints a line per test, exits non-zero on failure."""
    failed = 0
    for name, fn in tests:
        try:
            fn()
            print(f"PASS {name}", flush=True)
        except Exception as exc:  # report every failure, not just the first
            failed += 1
            print(f"FAIL {name}: {exc!r}", flush=True)
    print(f"{len(tests) - failed}/{len(tests)} passed", flush=True)
    sys.exit(1 if failed else 0)


class LineClient:
    """A TCP client read line by line, for line protocols such as echo and chat.

    line() returns the next line without its line end (LF or CRLF), so a test
    reads like the conversation it checks:

        alice = LineClient(srv.host, srv.port)
        alice.send(b"hello\\r\\n")
        assert alice.line() == b"hello"

    rcvbuf, if given, sets a small receive buffer before connecting, so that a
    client that stops reading makes the server queue output for it quickly.
    """

    def __init__(self, host, port, timeout=IO_TIMEOUT, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        if rcvbuf is not None:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect((host, port))
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def line(self, timeout=IO_TIMEOUT):
        """The next line; fails if none is complete before the deadline or EOF."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            chunk = self._recv(deadline, f"a line (have {self.buffer[-200:]!r})")
            if not chunk:
                raise AssertionError(f"EOF while waiting for a line, have {self.buffer!r}")
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line[:-1] if line.endswith(b"\r") else line

    def lines(self, count, timeout=IO_TIMEOUT):
        """The next count lines, with one deadline for all of them."""
        deadline = time.monotonic() + timeout
        return [self.line(max(0.0, deadline - time.monotonic())) for _ in range(count)]

    def expect_eof(self, timeout=IO_TIMEOUT, allow_reset=False):
        """Fails unless the server ends the stream with no further bytes. A
        reset fails too (StreamReset), unless allow_reset."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                chunk = self._recv(deadline, "EOF")
            except ConnectionResetError:
                if not allow_reset:
                    raise StreamReset(self.buffer)
                chunk = b""
            if not chunk:
                break
            self.buffer += chunk
        if self.buffer:
            raise AssertionError(f"bytes before EOF: {self.buffer!r}")

    def reset(self):
        """Closes abruptly: SO_LINGER 0 makes the kernel send a reset, not a FIN."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def close(self):
        self.sock.close()

    def _recv(self, deadline, what):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"timed out waiting for {what}")
        self.sock.settimeout(left)
        try:
            return self.sock.recv(65536)
        except socket.timeout:
            raise AssertionError(f"timed out waiting for {what}")


def run_nc(host, port, data, timeout=IO_TIMEOUT * 2):
    """Pipes data into `nc -N host port` (which shuts down its sending side at
    the end of its input) and returns what nc printed: the server's reply."""
    done = subprocess.run(
        ["nc", "-N", host, str(port)], input=data, capture_output=True, timeout=timeout
    )
    if done.returncode != 0:
        raise AssertionError(f"nc exited with {done.returncode}: {done.stderr!r}")
    return done.stdout


def wait_for_output(server, needle, timeout=IO_TIMEOUT):
    """Waits until the running server's standard output contains needle (bytes);
    returns all of it. For programs that log what they do, such as httpd."""
    deadline = time.monotonic() + timeout
    while needle not in server._out["stdout"]:
        if time.monotonic() > deadline:
            raise AssertionError(f"no {needle!r} in output: {server._out['stdout'][-500:]!r}")
        time.sleep(0.02)
    return server._out["stdout"]
