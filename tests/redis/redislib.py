"""A real redis-server for a Python test, and the few commands a test sends it.

    with RedisServer() as redis:          # on a free loopback port
        publish(redis.port, "room", ["hello"])
        redis.kill()                      # SIGKILL: clients see the connection end
        redis.start()                     # again, on the same port

The server runs as a cache (no snapshots, no append-only file) in a
temporary directory. `argv_prefix` runs it through another program (`ip
netns exec NAME`), with `host` its address there. Every wait is bounded.
"""

import os
import socket
import subprocess
import tempfile
import time

START_TIMEOUT = 20.0


def encode(args):
    """A command as Redis reads it: an array of bulk strings."""
    out = [b"*%d\r\n" % len(args)]
    for a in args:
        a = a if isinstance(a, bytes) else str(a).encode()
        out.append(b"$%d\r\n%s\r\n" % (len(a), a))
    return b"".join(out)


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def publish(port, channel, payloads, host="127.0.0.1", timeout=30.0):
    """PUBLISHes each payload in order, pipelined; returns the replies' count
    of receivers, one per payload."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(b"".join(encode(["PUBLISH", channel, p]) for p in payloads))
        data = b""
        while data.count(b"\r\n") < len(payloads):
            chunk = s.recv(65536)
            if not chunk:
                raise AssertionError(f"redis closed after {data!r}")
            data += chunk
    replies = data.split(b"\r\n")[: len(payloads)]
    assert all(r.startswith(b":") for r in replies), replies
    return [int(r[1:]) for r in replies]


class RedisServer:
    def __init__(self, host="127.0.0.1", port=None, argv_prefix=()):
        self.host = host
        self.port = port or _free_port()
        self.prefix = list(argv_prefix)
        self.dir = tempfile.mkdtemp(prefix="asynchat-redis-")
        self.proc = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.kill()
        for name in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, name))
        os.rmdir(self.dir)
        return False

    def start(self):
        argv = self.prefix + [
            "redis-server", "--bind", self.host, "--port", str(self.port), "--save", "",
            "--appendonly", "no", "--protected-mode", "no", "--dir", self.dir,
            "--logfile", os.path.join(self.dir, "redis.log")]
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"redis-server exited with {self.proc.returncode}")
            if self._answers():
                return
            time.sleep(0.05)
        self.kill()
        raise AssertionError(f"redis-server did not answer within {START_TIMEOUT}s")

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.proc = None

    def _answers(self):
        if self.prefix:  # not reachable from here: ask through the prefix
            done = subprocess.run(self.prefix + ["redis-cli", "-h", self.host, "-p",
                                                 str(self.port), "PING"],
                                  capture_output=True, timeout=10)
            return done.stdout.strip() == b"PONG"
        try:
            with socket.create_connection((self.host, self.port), timeout=1) as s:
                s.sendall(encode(["PING"]))
                return s.recv(16) == b"+PONG\r\n"
        except OSError:
            return False
