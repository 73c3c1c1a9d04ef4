"""The echo example driven by real clients: Python sockets and nc.

usage: test_echo.py ECHO_BINARY SOURCE_DIR
"""

import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exlib import LineClient, Server, connect, read_to_eof, run_nc, run_tests  # noqa: E402

ECHO = sys.argv[1]
MAX_LINE = 64 * 1024  # echo_channel::max_line


def echo_server():
    return Server([ECHO, "--port", "0"])


def conversation(srv, data, shut=False, timeout=10):
    """Sends data on a new connection (then ends the stream if shut) and
    returns everything the server sent until it closed."""
    sock = connect(srv.host, srv.port)
    sock.sendall(data)
    if shut:
        sock.shutdown(socket.SHUT_WR)
    reply = read_to_eof(sock, timeout)
    sock.close()
    return reply


def test_lines_come_back_as_sent():
    # Each case is followed by QUIT, so the reply must be exactly the echo
    # and then "bye": nothing lost, added or reordered.
    cases = [
        ("LF", b"hello\n"),
        ("CRLF", b"hello\r\n"),
        ("empty lines", b"\n\r\n\n"),
        ("mixed endings in one write", b"a\r\nb\nc\r\n"),
        ("CR inside a line is data", b"a\rb\r\r\n"),
        ("NUL and high bytes", b"\x00\xff\xfe\x80\n"),
        ("lower-case quit is a line", b"quit\nQUIT \n QUIT\n"),
        ("a line of the longest length", b"x" * MAX_LINE + b"\n"),
    ]
    with echo_server() as srv:
        for name, data in cases:
            reply = conversation(srv, data + b"QUIT\n")
            assert reply == data + b"bye\n", f"{name}: {reply[:200]!r}"


def test_server_ends_the_connection():
    # (name, bytes sent, end our stream after sending, whole reply until EOF)
    cases = [
        ("QUIT with LF", b"QUIT\n", False, b"bye\n"),
        ("QUIT with CRLF", b"QUIT\r\n", False, b"bye\r\n"),
        ("input after QUIT is ignored", b"a\nQUIT\r\nb\nQUIT\n", False, b"a\nbye\r\n"),
        ("our end of stream", b"a\r\n", True, b"a\r\n"),
        ("unterminated last line comes back", b"a\nbc", True, b"a\nbc"),
        (
            "over-long line is refused",
            b"x" * (MAX_LINE + 1) + b"\nnever echoed\n",
            False,
            b"error: line longer than %d bytes\n" % MAX_LINE,
        ),
    ]
    with echo_server() as srv:
        for name, data, shut, expected in cases:
            reply = conversation(srv, data, shut)
            assert reply == expected, f"{name}: {reply[:200]!r}"


def test_one_byte_at_a_time():
    # Every line end, CR LF included, arrives cut between two reads.
    data = b"first\r\nsecond\n\r\nQUIT\r\n"
    with echo_server() as srv:
        sock = connect(srv.host, srv.port)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(len(data)):
            sock.sendall(data[i : i + 1])
            time.sleep(0.01)  # lets each byte leave as its own segment
        assert read_to_eof(sock) == b"first\r\nsecond\n\r\nbye\r\n"
        sock.close()


def test_nc_client():
    with echo_server() as srv:
        assert run_nc(srv.host, srv.port, b"hi\r\nQUIT\r\n") == b"hi\r\nbye\r\n"
        assert run_nc(srv.host, srv.port, b"no line end") == b"no line end"


def pipelined_lines(tag, count):
    return b"".join(
        b"%s %d %s%s" % (tag, i, b"." * (i % 97), b"\r\n" if i % 3 else b"\n")
        for i in range(count)
    )


def exchange(srv, data, results, key):
    """Writes data and QUIT from a second thread while this one reads, so
    neither side waits on the other; stores the reply in results[key]."""
    sock = connect(srv.host, srv.port)
    writer = threading.Thread(target=sock.sendall, args=(data + b"QUIT\n",))
    writer.start()
    try:
        results[key] = read_to_eof(sock, timeout=60)
    finally:
        writer.join(timeout=60)
        sock.close()


def test_100k_pipelined_lines():
    data = pipelined_lines(b"line", 100_000)
    with echo_server() as srv:
        results = {}
        exchange(srv, data, results, 0)
    assert results[0] == data + b"bye\n", f"{len(results[0])} of {len(data) + 4} bytes back"


def test_concurrent_clients_do_not_mix():
    # The loop's channels share one read-ahead block; each client must get
    # back its own bytes and nobody else's.
    with echo_server() as srv:
        inputs = {n: pipelined_lines(b"client%d" % n, 3000) for n in range(20)}
        results = {}
        threads = [
            threading.Thread(target=exchange, args=(srv, data, results, n))
            for n, data in inputs.items()
        ]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=90)
    for n, data in inputs.items():
        assert results.get(n) == data + b"bye\n", f"client {n}: wrong reply"


def push_until_stalled(sock, line, cap, stall_seconds=2.0):
    """Writes copies of line without reading until the socket stays full for
    stall_seconds or cap bytes were written; returns the count written. The
    stream written is always a prefix of line repeated, partial sends included."""
    pattern = line * 65
    sock.setblocking(False)
    sent = 0
    while sent < cap:
        _, ready, _ = select.select([], [sock], [], stall_seconds)
        if not ready:
            break
        offset = sent % len(line)
        try:
            sent += sock.send(pattern[offset : offset + 64 * len(line)])
        except BlockingIOError:
            pass
    sock.setblocking(True)
    return sent


def test_client_that_does_not_read_is_throttled():
    # A server that kept reading would let this client write without end,
    # queueing every reply in memory. echo stops reading once enough replies
    # wait, so our writes stall; afterwards every reply still arrives.
    line = b"y" * 999 + b"\n"
    cap = 64 * 1024 * 1024
    with echo_server() as srv:
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
        sock.connect((srv.host, srv.port))
        sent = push_until_stalled(sock, line, cap)
        print(f"  writes stalled after {sent} bytes", flush=True)
        assert sent < cap, "the server kept reading from a client that never reads"
        sock.shutdown(socket.SHUT_WR)
        reply = read_to_eof(sock, timeout=60)
        sock.close()
    # A line cut by the stall comes back unterminated once our stream ends.
    expected = (line * (sent // len(line) + 1))[:sent]
    assert reply == expected, f"{len(reply)} of {sent} bytes back"


def test_command_line():
    done = subprocess.run([ECHO, "--help"], capture_output=True, timeout=10)
    assert done.returncode == 0 and done.stdout.startswith(b"usage: echo"), done
    for argv in (["--port", "70000"], ["--port", "http"], ["--port"], ["stray"]):
        done = subprocess.run([ECHO] + argv, capture_output=True, timeout=10)
        assert done.returncode == 2, f"{argv}: exit {done.returncode}"
        assert b"usage: echo" in done.stderr, f"{argv}: {done.stderr!r}"


def test_port_in_use():
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    port = taken.getsockname()[1]
    done = subprocess.run([ECHO, "--port", str(port)], capture_output=True, timeout=10)
    taken.close()
    assert done.returncode == 1, done
    assert b"cannot listen" in done.stderr, done.stderr


def test_unresolvable_host_is_named_with_the_resolvers_words():
    done = subprocess.run([ECHO, "--host", "nosuch.invalid", "--port", "0"],
                          capture_output=True, timeout=30)
    assert done.returncode == 1, done
    line = done.stderr.decode()
    assert line.startswith("echo: cannot listen: nosuch.invalid: "), line
    assert "No route to host" not in line, line


def test_signals_stop_cleanly():
    # With a client connected in the middle of a line and another mid-reply.
    for sig in (signal.SIGTERM, signal.SIGINT):
        srv = echo_server()
        with srv:
            idle = LineClient(srv.host, srv.port)
            idle.send(b"half a li")
            busy = LineClient(srv.host, srv.port)
            busy.send(b"x\n")
            assert busy.line() == b"x"
            srv.stop(sig)
            idle.close()
            busy.close()
        assert srv.returncode == 0


if __name__ == "__main__":
    run_tests([(name, fn) for name, fn in list(globals().items()) if name.startswith("test_")])
