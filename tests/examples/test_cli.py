"""The example programs' command lines, and how their servers stop.

usage: test_cli.py SOURCE_DIR VERSION NAME=BINARY...

The programs are the build's list of examples (ASYNCHAT_EXAMPLES), each as
NAME=BINARY; every table here must know every one of them.

A refused command line must exit 2 before listening, with one line saying why
on standard error followed by the program's usage. --version prints the name
and the project's version. On SIGINT or SIGTERM a server says that it drains
and for how long, lets what it owes its clients go out, and a second signal
ends the drain at once, resetting the clients still owed something.
"""

import errno
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exlib import Server, StreamReset, read_to_eof, read_until, run_tests  # noqa: E402

SOURCE, VERSION = sys.argv[1:3]
BINARIES = dict(arg.split("=", 1) for arg in sys.argv[3:])
WWW = os.path.join(SOURCE, "examples/httpd/www")
SITE = tempfile.mkdtemp(prefix="asynchat-cli-")  # a large file for httpd to owe
BIG = 16 * 1024 * 1024
with open(os.path.join(SITE, "big.bin"), "wb") as f:
    f.write(os.urandom(BIG))

# What each program needs to start; the cases add to it.
BASE = {
    "echo": [],
    "chat": [],
    "httpd": ["--root", WWW],
    "kv": [],
}
PROGRAMS = {name: [BINARIES[name]] + args for name, args in BASE.items() if name in BINARIES}
ALL = tuple(BASE)
SERVERS = ALL  # every example serves; kv is also a client (--connect)
RUN_TIMEOUT = 5  # a program that accepted a bad command line would listen for ever

# (programs, arguments after the base ones, the line on standard error)
REFUSED = [
    (ALL, ["--bogus"], "unknown option --bogus"),
    (ALL, ["--bogus", "1"], "unknown option --bogus"),
    (ALL, ["--bogus=1"], "unknown option --bogus"),
    (ALL, ["--port", "0", "--bogus"], "unknown option --bogus"),
    (ALL, ["--"], "unknown option --"),
    (ALL, ["stray"], "unexpected argument: stray"),
    (ALL, ["-p", "80"], "unexpected argument: -p"),
    (ALL, ["--port"], "missing value for --port"),
    (ALL, ["--port", "http"], "bad value for --port: http"),
    (ALL, ["--port", "65536"], "bad value for --port: 65536"),
    (ALL, ["--port=-1"], "bad value for --port: -1"),
    (ALL, ["--port", ""], "bad value for --port: "),
    (ALL, ["--drain", "soon"], "bad value for --drain: soon"),
    (ALL, ["--drain=-1"], "bad value for --drain: -1"),
    (ALL, ["--version=1"], "unknown option --version"),
    # One program's options mean nothing to another.
    (("echo", "chat", "kv"), ["--root", WWW], "unknown option --root"),
    (("echo", "chat", "kv"), ["--quiet"], "unknown option --quiet"),
    (("echo", "chat", "kv"), ["--workers", "2"], "unknown option --workers"),
    (("echo", "chat", "httpd"), ["--connect", "localhost:7000"], "unknown option --connect"),
    (("httpd",), ["--quiet=yes"], "option --quiet takes no value"),
    (("httpd",), ["--workers"], "missing value for --workers"),
    (("httpd",), ["--workers", "0"], "bad value for --workers: 0"),
    (("httpd",), ["--workers", "2x"], "bad value for --workers: 2x"),
    (("httpd",), ["--idle-timeout", "soon"], "bad value for --idle-timeout: soon"),
    (("chat",), ["--nick-timeout", "-1"], "bad value for --nick-timeout: -1"),
    (("chat",), ["--idle-timeout=soon"], "bad value for --idle-timeout: soon"),
    (("kv",), ["--max-value", "-1"], "bad value for --max-value: -1"),
    (("kv",), ["--max-memory=lots"], "bad value for --max-memory: lots"),
    (("kv",), ["--connect"], "missing value for --connect"),
    (("kv",), ["--connect", "localhost:7000", "--port", "0"],
     "option --port is for serving, not for --connect"),
    (("kv",), ["--connect", "localhost:7000", "--drain", "1"],
     "option --drain is for serving, not for --connect"),
]

# Every option a program knows, in both spellings, and it starts.
ACCEPTED = {
    "echo": ["--host", "127.0.0.1", "--port=0", "--idle-timeout", "5", "--drain=1"],
    "chat": ["--host=127.0.0.1", "--port", "0", "--nick-timeout", "5", "--idle-timeout=60",
             "--drain", "1"],
    "httpd": ["--port", "0", "--workers", "2", "--idle-timeout=5", "--cache-max-age", "60",
              "--quiet", "--open-file-cache", "10", "--drain", "1"],
    "kv": ["--host", "127.0.0.1", "--port=0", "--max-value", "10", "--max-memory=100",
           "--idle-timeout", "5", "--drain=1"],
}


def run(argv):
    return subprocess.run(argv, capture_output=True, text=True, timeout=RUN_TIMEOUT)


def usage_of(name):
    done = run([PROGRAMS[name][0], "--help"])
    assert done.returncode == 0 and done.stdout.startswith(f"usage: {name}"), done
    return done.stdout


def test_every_example_is_in_the_tables():
    for table in ("BASE", "ACCEPTED", "OWED"):
        known = set(globals()[table])
        assert known == set(BINARIES), \
            f"{table} knows {sorted(known)}, the build's examples are {sorted(BINARIES)}"


def test_help():
    problems = []
    for name, base in PROGRAMS.items():
        for flag in ("--help", "-h"):
            done = run(base + [flag])
            if done.returncode != 0 or done.stderr or not done.stdout.startswith(f"usage: {name}"):
                problems.append(f"{name} {flag}: exit {done.returncode}, {done.stdout!r} {done.stderr!r}")
            elif "--version" not in done.stdout:
                problems.append(f"{name} {flag}: the usage does not name --version")
    assert not problems, "\n".join(problems)


def test_version():
    problems = []
    for name, base in PROGRAMS.items():
        # Also after other options, and whatever the rest of the line holds.
        for args in (["--version"], ["--port", "0", "--version"], ["--version", "--bogus"]):
            done = run(base + args)
            want = f"{name} (asynchat) {VERSION}\n"
            if done.returncode != 0 or done.stderr or done.stdout != want:
                problems.append(f"{name} {args}: exit {done.returncode}, {done.stdout!r} "
                                f"{done.stderr!r} (wanted {want!r})")
    assert not problems, "\n".join(problems)


def test_refused_command_lines():
    usages = {name: usage_of(name) for name in PROGRAMS}
    problems = []
    for names, args, why in REFUSED:
        for name in names:
            try:
                done = run(PROGRAMS[name] + args)
            except subprocess.TimeoutExpired:
                problems.append(f"{name} {args}: still running after {RUN_TIMEOUT}s")
                continue
            expected = f"{why}\n{usages[name]}"
            if done.returncode != 2 or done.stderr != expected or done.stdout:
                problems.append(
                    f"{name} {args}: exit {done.returncode}, stdout {done.stdout!r}, "
                    f"stderr {done.stderr[:200]!r} (wanted {why!r} and the usage)"
                )
    assert not problems, "\n".join(problems)


def test_known_options_are_accepted():
    for name, args in ACCEPTED.items():
        # Server fails unless the program announces that it listens, and
        # again unless it exits 0 on SIGTERM.
        with Server(PROGRAMS[name] + args) as srv:
            assert srv.host == "127.0.0.1" and srv.port > 0, (name, srv.host, srv.port)


# --- stopping: what a server owes its clients when the first signal comes

class Owed:
    """A client of srv that makes the server owe it replies and reads none of
    them: its receive buffer is small, and feed(srv, client) sends the
    requests from a thread of its own. Made once the replies have begun and
    the requests are all sent, or stuck because the server stopped reading
    them (it holds as many replies as it lets one client queue).
    whole(data) says whether data, all the client got, ends with a whole
    reply: what a drain delivers, where a cut would end mid-reply."""

    def __init__(self, srv, feed, whole):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.settimeout(60)
        self.sock.connect((srv.host, srv.port))
        self.whole = whole
        self.sent = 0
        self.fed = False
        self.send_error = 0
        self.stage = "sending"  # how far feed() got, for a failure's message
        self.feeder = threading.Thread(target=self._feed, args=(srv, feed), daemon=True)
        self.feeder.start()
        self._wait_until_owed()

    def send(self, data, chunk=65536):
        for at in range(0, len(data), chunk):
            self.sock.sendall(data[at:at + chunk])
            self.sent += min(chunk, len(data) - at)

    def _feed(self, srv, feed):
        try:
            feed(srv, self)
        except OSError as e:
            # Reset by the second signal: the socket reports that once, to
            # this send or to the reader, whichever asks first.
            self.send_error = e.errno
        except AssertionError as e:
            self.stage = f"failed: {e}"
        self.fed = True

    def _wait_until_owed(self, timeout=60):
        deadline = time.monotonic() + timeout
        sent, since = -1, time.monotonic()
        while True:
            try:
                waiting = len(self.sock.recv(65536, socket.MSG_PEEK | socket.MSG_DONTWAIT))
            except BlockingIOError:
                waiting = 0
            if self.sent != sent:
                sent, since = self.sent, time.monotonic()
            stuck = time.monotonic() - since > 0.5
            if waiting >= 2048 and (self.fed or stuck):
                return
            if time.monotonic() > deadline:
                got = self.sock.recv(65536, socket.MSG_PEEK | socket.MSG_DONTWAIT) if waiting else b""
                raise AssertionError(f"{waiting} bytes of replies, {self.sent} sent, feed "
                                     f"{self.stage}: {got[:300]!r}")
            time.sleep(0.02)

    def read_all(self):
        return read_to_eof(self.sock, timeout=60)


def lines(count, fill, eol):
    return b"".join(b"%06d %s%s" % (i, fill * 100, eol) for i in range(count))


ECHO_LINES = lines(100000, b"e", b"\n")  # 10.8 MB, more than the sockets hold
CHAT_LINES = lines(4000, b"c", b"\r\n")  # 0.4 MB, more than a member's socket holds
KV_VALUE = os.urandom(1 << 20)
KV_REPLY = b"$%d\r\n%s\r\n" % (len(KV_VALUE), KV_VALUE)
BIG_FILE = open(os.path.join(SITE, "big.bin"), "rb").read()


def feed_chat(srv, client):
    """Joins as "owed"; then another member says lines to the room, and a
    third hears them all: the room has said more than the owed member's
    socket holds."""
    client.send(b"owed\r\n")
    deadline = time.monotonic() + 15
    while b"you are owed" not in client.sock.recv(4096, socket.MSG_PEEK):
        assert time.monotonic() < deadline, "no welcome"
        time.sleep(0.02)
    client.stage = "welcomed"
    with socket.create_connection((srv.host, srv.port), timeout=60) as witness, \
            socket.create_connection((srv.host, srv.port), timeout=60) as talker:
        witness.sendall(b"witness\r\n")
        read_until(witness, b"* you are witness", timeout=15)
        talker.sendall(b"talker\r\n" + CHAT_LINES)
        client.stage = "talker sent its lines"
        last_line = b"talker: " + CHAT_LINES.rsplit(b"\r\n", 2)[-2] + b"\r\n"
        read_until(witness, last_line, timeout=30)
        client.stage = "the room said them all"
        client.fed = True
        talker.recv(1)  # stays in the room until the server closes


def whole_lines(data, sent, eol):
    return data.endswith(eol) and (sent.startswith(data) or b"talker: " in data)


# Per server: how to start it for these tests; the requests of a client it
# then owes replies; what a whole answer is; and whether a second signal
# leaves replies unsent, which the client then sees as a reset. chat keeps
# a member's socket buffers at 64 KiB, so the room's lines beyond them wait
# in the server, and are cut by the second signal like any other reply.
OWED = {
    "echo": ([], lambda srv, c: c.send(ECHO_LINES),
             lambda data: whole_lines(data, ECHO_LINES, b"\n"), True),
    "chat": ([], feed_chat,
             lambda data: data.count(b"talker: ") > 0 and data.endswith(b"\r\n"), True),
    "httpd": (["--root", SITE, "--quiet"],
              lambda srv, c: c.send(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"),
              lambda data: data.startswith(b"HTTP/1.1 200 ") and data.endswith(BIG_FILE), True),
    "kv": ([], lambda srv, c: c.send(b"SET k %d\r\n%s\r\n" % (len(KV_VALUE), KV_VALUE) +
                                     b"GET k\r\n" * 8),
           lambda data: len(data) > 5 and
           data == b"+OK\r\n" + KV_REPLY * ((len(data) - 5) // len(KV_REPLY)), True),
}


def wait_for_notice(srv, name, drain, timeout=10):
    want = (f"{name}: stopping: ").encode()
    deadline = time.monotonic() + timeout
    while want not in srv._out["stderr"]:
        assert time.monotonic() < deadline, f"{name}: no drain notice: {srv._out['stderr']!r}"
        time.sleep(0.02)
    line = srv._out["stderr"].split(want, 1)[1].split(b"\n", 1)[0].decode()
    assert f"up to {drain} s" in line and "second Ctrl-C" in line, line


def servers_draining(first_signal):
    """Each server in turn, started with a drain of 60 s, owing replies to a
    client that reads nothing, sent first_signal and heard saying that it
    drains: yields (name, srv, client, unsent_left)."""
    for name, (args, feed, whole, unsent_left) in OWED.items():
        with Server([BINARIES[name]] + args + ["--drain", "60"]) as srv:
            client = Owed(srv, feed, whole)
            srv.proc.send_signal(first_signal)
            wait_for_notice(srv, name, 60)
            yield name, srv, client, unsent_left


def test_the_first_signal_lets_what_is_owed_go_out():
    for name, srv, client, _ in servers_draining(signal.SIGTERM):
        data = client.read_all()
        assert client.whole(data), f"{name}: {len(data)} bytes, not a whole reply"
        # The drain ends once nothing is owed: the server exits by itself, 0.
        srv.proc.wait(timeout=30)
        srv.stop()


def test_a_second_signal_ends_the_drain_at_once():
    for name, srv, client, unsent_left in servers_draining(signal.SIGINT):
        # Draining: the client that reads nothing holds the server.
        time.sleep(0.3)
        assert srv.proc.poll() is None, f"{name} exited with replies owed"
        # Exit 0 within 20 s, not after the 60 s drain.
        srv.stop(signal.SIGINT, timeout=20)
        try:
            data = client.read_all()
            # The feed may have taken the reset: it ends on it, and says so.
            client.feeder.join(timeout=20)
            reset = client.send_error == errno.ECONNRESET
        except StreamReset:
            data, reset = b"", True
        if unsent_left:
            assert reset, f"{name}: an end of stream after {len(data)} bytes, not a reset"
        else:
            assert not reset and client.whole(data), \
                f"{name}: {len(data)} bytes, reset {reset}: every reply was in the kernel's hands"


if __name__ == "__main__":
    try:
        run_tests([
            ("test_every_example_is_in_the_tables", test_every_example_is_in_the_tables),
            ("test_help", test_help),
            ("test_version", test_version),
            ("test_refused_command_lines", test_refused_command_lines),
            ("test_known_options_are_accepted", test_known_options_are_accepted),
            ("test_the_first_signal_lets_what_is_owed_go_out",
             test_the_first_signal_lets_what_is_owed_go_out),
            ("test_a_second_signal_ends_the_drain_at_once", test_a_second_signal_ends_the_drain_at_once),
        ])
    finally:
        shutil.rmtree(SITE, ignore_errors=True)
