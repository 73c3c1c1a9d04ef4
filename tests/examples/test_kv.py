"""The kv example driven as real processes: Python sockets against the server,
and kv's own client mode against it.

usage: test_kv.py KV_BINARY SOURCE_DIR
"""

import os
import random
import re
import select
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exlib import Server, connect, read_to_eof, run_tests  # noqa: E402

KV = sys.argv[1]
MAX_VALUE = 1 << 20  # the default --max-value
CLIENT_TIMEOUT = 30  # one run of the client mode, name lookup included


def kv_server(*args):
    return Server([KV, "--port", "0", *args])


def set_cmd(key, value):
    return b"SET %s %d\r\n%s\r\n" % (key, len(value), value)


def bulk(value):
    return b"$%d\r\n%s\r\n" % (len(value), value)


def conversation(srv, data, timeout=30):
    """Writes data on a new connection from a second thread (so that a large
    reply never waits for our writes, nor they for it), ends our stream, and
    returns everything the server sent until it ended its own."""
    sock = connect(srv.host, srv.port)

    def write():
        try:
            sock.sendall(data)
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server ended the connection; the reply says why

    writer = threading.Thread(target=write)
    writer.start()
    try:
        return read_to_eof(sock, timeout)
    finally:
        writer.join(timeout)
        sock.close()


def random_bytes(n, seed):
    rng = random.Random(seed)
    return bytes(rng.getrandbits(8) for _ in range(n))


def test_commands_and_their_replies():
    # Each exchange is followed by QUIT, so the whole reply must be exactly
    # the expected one and then "+bye": nothing lost, added or reordered.
    big = random_bytes(MAX_VALUE, 1)
    key250, key251 = b"k" * 250, b"k" * 251
    cases = [
        ("set, get, del",
         set_cmd(b"a", b"hello") + b"GET a\r\nDEL a\r\nDEL a\r\nGET a\r\n",
         b"+OK\r\n" + bulk(b"hello") + b":1\r\n:0\r\n$-1\r\n"),
        ("overwrite", set_cmd(b"a", b"x") + set_cmd(b"a", b"yz") + b"GET a\r\n",
         b"+OK\r\n+OK\r\n" + bulk(b"yz")),
        ("CR LF and NUL in a value", set_cmd(b"b", b"a\r\n\x00\r\n.\r\n") + b"GET b\r\n",
         b"+OK\r\n" + bulk(b"a\r\n\x00\r\n.\r\n")),
        ("a value that reads like commands", set_cmd(b"c", b"QUIT\r\nGET c\r\n") + b"GET c\r\n",
         b"+OK\r\n" + bulk(b"QUIT\r\nGET c\r\n")),
        ("empty value", set_cmd(b"e", b"") + b"GET e\r\n", b"+OK\r\n$0\r\n\r\n"),
        ("a value of the longest length", set_cmd(b"big", big) + b"GET big\r\nGET big\r\n",
         b"+OK\r\n" + bulk(big) * 2),
        ("longest key", set_cmd(key250, b"v") + b"GET " + key250 + b"\r\n",
         b"+OK\r\n" + bulk(b"v")),
        # A bad key in a SET whose length is fine: the value is skipped and
        # the connection goes on.
        ("key too long", set_cmd(key251, b"v") + b"GET " + key251 + b"\r\n",
         b"-ERR bad key\r\n-ERR bad key\r\n"),
        ("control bytes in keys",
         set_cmd(b"a\tb", b"v") + set_cmd(b"a\x7f", b"v") + b"GET a\x00\r\nDEL \x1b\r\n",
         b"-ERR bad key\r\n" * 4),
        ("spaces in keys", set_cmd(b"a b", b"v") + b"GET a b\r\nDEL \r\nGET\r\n",
         b"-ERR bad key\r\n" * 4),
        ("bytes above 127 make a key", set_cmd("é".encode(), b"v") + "GET é\r\n".encode(),
         b"+OK\r\n" + bulk(b"v")),
        ("unknown commands", b"get a\r\nPING\r\n\r\nQUIT now\r\nSETX a 1\r\n",
         b"-ERR unknown command\r\n" * 5),
    ]
    with kv_server() as srv:
        for name, data, expected in cases:
            reply = conversation(srv, data + b"QUIT\r\n")
            assert reply == expected + b"+bye\r\n", f"{name}: {reply[:300]!r}"


def test_a_value_split_at_every_byte():
    # The counted value, its CR LF and the commands around it cut between two
    # writes at every position: the server must answer as for one write.
    data = b"SET k 6\r\nab\r\ncd\r\nGET k\r\nQUIT\r\n"
    expected = b"+OK\r\n" + bulk(b"ab\r\ncd") + b"+bye\r\n"
    with kv_server() as srv:
        assert conversation(srv, data) == expected
        for cut in range(1, len(data)):
            sock = connect(srv.host, srv.port)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.sendall(data[:cut])
            time.sleep(0.02)  # lets the first part arrive, and be read, on its own
            sock.sendall(data[cut:])
            reply = read_to_eof(sock)
            sock.close()
            assert reply == expected, f"cut at {cut}: {reply!r}"


def test_bad_lengths_and_too_large_values_end_the_connection():
    # (server options, what is sent, the one reply before the end). What
    # follows the bad line, a value and a GET, must never be run; the end
    # must be orderly, not a reset that could cut the reply.
    after = b"hello\r\nGET k\r\n"
    cases = [
        ([], b"SET k abc\r\n" + after, b"-ERR bad length\r\n"),
        ([], b"SET k -1\r\n" + after, b"-ERR bad length\r\n"),
        ([], b"SET k +5\r\n" + after, b"-ERR bad length\r\n"),
        ([], b"SET k 5x\r\n" + after, b"-ERR bad length\r\n"),
        ([], b"SET k 0x5\r\n" + after, b"-ERR bad length\r\n"),
        ([], b"SET k 5 \r\n" + after, b"-ERR bad length\r\n"),
        ([], b"SET k\r\n" + after, b"-ERR bad length\r\n"),
        ([], b"SET\r\n" + after, b"-ERR bad length\r\n"),
        ([], b"SET k %d\r\n" % (MAX_VALUE + 1) + b"x" * (MAX_VALUE + 1) + b"\r\n" + after,
         b"-ERR value too large\r\n"),
        ([], b"SET k 99999999999999999999999999\r\n" + after, b"-ERR value too large\r\n"),
        (["--max-value", "4"], b"SET k 5\r\n" + after, b"-ERR value too large\r\n"),
        # The length was wrong: the bytes where its CR LF should be are not one.
        ([], b"SET k 3\r\n" + after, b"-ERR value not followed by CRLF\r\n"),
        ([], b"GET " + b"x" * 2000 + b"\r\n" + after, b"-ERR line too long\r\n"),
    ]
    servers = {}
    try:
        for options, data, expected in cases:
            key = tuple(options)
            if key not in servers:
                servers[key] = kv_server(*options).__enter__()
            reply = conversation(servers[key], data)
            assert reply == expected, f"{options} {data[:40]!r}: {reply[:200]!r}"
        # Each server still serves; the one with a small limit takes its limit.
        for options, srv in servers.items():
            reply = conversation(srv, set_cmd(b"k", b"four") + b"GET k\r\nQUIT\r\n")
            assert reply == b"+OK\r\n" + bulk(b"four") + b"+bye\r\n", (options, reply)
    finally:
        for srv in servers.values():
            srv.__exit__(None, None, None)


OUT_OF_MEMORY = re.compile(rb"-ERR out of memory: the value needs (\d+) bytes, (\d+) are free\r\n")


def refused(needs, free):
    return b"-ERR out of memory: the value needs %d bytes, %d are free\r\n" % (needs, free)


def entry_cost(key, size):
    """What the store charges for key with a value of size bytes, as a server
    without room for anything says when it refuses the SET."""
    with kv_server("--max-memory", "0") as srv:
        reply = conversation(srv, b"SET %s %d\r\n%s\r\nQUIT\r\n" % (key, size, b"v" * size))
    m = OUT_OF_MEMORY.match(reply)
    assert m and m.group(2) == b"0", reply
    return int(m.group(1))


def test_max_memory_counts_what_the_store_allocates():
    # An entry costs its node and its value's block, not only its bytes: far
    # more than the key and value of a small entry.
    a49, b49, c0, c8, d40, z500 = (entry_cost(k, n) for k, n in
                                   [(b"a", 49), (b"b", 49), (b"c", 0), (b"c", 8), (b"d", 40),
                                    (b"z", 500)])
    assert c0 >= 100 and a49 > c0 and z500 > a49 + 400, (c0, a49, z500)
    full = a49 + b49
    steps = [
        (set_cmd(b"a", b"x" * 49), b"+OK\r\n"),
        (set_cmd(b"b", b"y" * 49), b"+OK\r\n"),  # exactly full
        (set_cmd(b"c", b""), refused(c0, 0)),
        (b"GET c\r\n", b"$-1\r\n"),
        (set_cmd(b"z", b"z" * 500), refused(z500, 0)),
        # The new value is read while the old one is still stored: it needs
        # room of its own.
        (set_cmd(b"a", b"x" * 40), refused(d40, 0)),
        (b"DEL a\r\n", b":1\r\n"),  # gives back all a took
        (set_cmd(b"c", b"c" * 8), b"+OK\r\n"),
        (set_cmd(b"d", b"d" * 40), refused(d40, a49 - c8)),
        (b"GET b\r\nGET c\r\nGET a\r\n", bulk(b"y" * 49) + bulk(b"c" * 8) + b"$-1\r\n"),
    ]
    with kv_server("--max-memory", str(full)) as srv:
        data = b"".join(s for s, _ in steps) + b"QUIT\r\n"
        expected = b"".join(r for _, r in steps) + b"+bye\r\n"
        reply = conversation(srv, data)
        assert reply == expected, reply


def test_a_value_is_counted_from_its_set_line_on():
    # (what the client does, what it hears): a SET that does not fit is
    # refused before a byte of its value is sent, and its value is then
    # skipped, commands and all; a value still being read holds its room,
    # and gives it back when its client goes away.
    size = 100_000
    cost = entry_cost(b"k", size)
    with kv_server("--max-memory", str(cost + 1000), "--max-value", str(size)) as srv:
        holder = connect(srv.host, srv.port)
        holder.sendall(b"GET k\r\nSET k %d\r\n" % size + b"h" * (size // 2))
        # The GET's reply goes out after the turn that read the SET's line too.
        assert holder.recv(4096) == b"$-1\r\n"
        other = connect(srv.host, srv.port)
        other.sendall(b"SET j %d\r\n" % size)
        assert other.recv(4096) == refused(cost, 1000), "not refused before its value"
        other.sendall(b"GET j\r\n" * (size // 7) + b"G" * (size % 7) + b"\r\nGET j\r\nQUIT\r\n")
        assert read_to_eof(other) == b"$-1\r\n+bye\r\n"
        other.close()
        holder.close()  # mid-value: its claim goes back
        deadline = time.monotonic() + 10
        while True:
            reply = conversation(srv, set_cmd(b"j", b"j" * size) + b"QUIT\r\n")
            if reply == b"+OK\r\n+bye\r\n" or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        assert reply == b"+OK\r\n+bye\r\n", reply


def test_a_value_being_sent_counts_until_its_reply_is_done():
    # A reader that stalls in the middle of a GET holds the value it is sent,
    # even after the key is deleted: that memory is still in use, and the
    # store's bound counts it until the reply is done.
    size = 8 << 20  # more than the kernel buffers take
    big = random_bytes(size, 4)
    with kv_server("--max-memory", str(9 << 20), "--max-value", str(size)) as srv:
        assert conversation(srv, set_cmd(b"big", big) + b"QUIT\r\n") == b"+OK\r\n+bye\r\n"
        reader = socket.socket()
        reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        reader.connect((srv.host, srv.port))
        reader.sendall(b"GET big\r\nQUIT\r\n")
        head = reader.recv(4)  # the reply has started
        mib = b"m" * (1 << 20)
        reply = conversation(srv, b"DEL big\r\n" + set_cmd(b"m", mib) + b"QUIT\r\n")
        m = OUT_OF_MEMORY.match(reply, 4)
        assert reply.startswith(b":1\r\n") and m, reply
        assert int(m.group(2)) < (1 << 20), reply
        assert head + read_to_eof(reader, timeout=60) == bulk(big) + b"+bye\r\n"
        reader.close()
        reply = conversation(srv, set_cmd(b"m", mib) + b"QUIT\r\n")
        assert reply == b"+OK\r\n+bye\r\n", reply


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


def push_until_stalled(sock, data, cap, stall_seconds=2.0):
    """Writes copies of data without reading until the socket stays full for
    stall_seconds or cap bytes were written; returns the count written."""
    pattern = data * (65536 // len(data) + 2)
    sock.setblocking(False)
    sent = 0
    while sent < cap:
        _, ready, _ = select.select([], [sock], [], stall_seconds)
        if not ready:
            break
        offset = sent % len(data)
        try:
            sent += sock.send(pattern[offset: offset + 65536])
        except BlockingIOError:
            pass
    sock.setblocking(True)
    return sent


def test_client_that_does_not_read_keeps_the_server_bounded():
    # Every 9-byte GET asks for 4 MiB. A server that kept reading, or that
    # copied the value into each reply, would grow by gigabytes; this one
    # stops reading once replies wait, and its replies share the value.
    size = 4 << 20
    value = random_bytes(size, 2)
    with kv_server("--max-value", str(size)) as srv:
        assert conversation(srv, set_cmd(b"big", value) + b"QUIT\r\n") == b"+OK\r\n+bye\r\n"
        before = vm_rss_kib(srv.proc.pid)
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
        sock.connect((srv.host, srv.port))
        cap = 64 << 20
        sent = push_until_stalled(sock, b"GET big\r\n", cap)
        grown = vm_rss_kib(srv.proc.pid) - before
        print(f"  writes stalled after {sent} bytes; the server grew by {grown} KiB", flush=True)
        assert sent < cap, "the server kept reading from a client that never reads"
        assert grown < 48 * 1024, f"the server grew by {grown} KiB"
        sock.close()
        # The others are still served.
        reply = conversation(srv, b"GET nothing\r\nQUIT\r\n")
        assert reply == b"$-1\r\n+bye\r\n", reply


def wait_closed(sock, seconds, dribble=None):
    """Waits up to seconds for the server to end the connection, sending
    dribble (bytes, one at a time, one every 0.2 s) meanwhile; returns the
    bytes received before the end, or None if it did not end in time."""
    sock.setblocking(False)
    data = b""
    deadline = time.monotonic() + seconds
    pos = 0
    while time.monotonic() < deadline:
        if dribble is not None and pos < len(dribble):
            try:
                sock.send(dribble[pos: pos + 1])
                pos += 1
            except OSError:
                return data  # reset: the server is gone
        ready, _, _ = select.select([sock], [], [], 0.2)
        if ready:
            try:
                chunk = sock.recv(4096)
            except OSError:
                return data
            if not chunk:
                return data
            data += chunk
    return None


def test_idle_timeout_counts_whole_commands():
    with kv_server("--idle-timeout", "1") as srv:
        # Silent: closed after about a second.
        sock = connect(srv.host, srv.port)
        assert wait_closed(sock, 10) == b"", "a silent client was not closed"
        sock.close()

        # A value trickling in, a byte every 0.2 s, is not progress.
        sock = connect(srv.host, srv.port)
        sock.sendall(b"GET a\r\nSET k 100\r\n")
        got = wait_closed(sock, 10, dribble=b"v" * 50)
        assert got == b"$-1\r\n", f"a trickling client was not closed: {got!r}"
        sock.close()

        # A command every 0.3 s keeps the connection for longer than the timeout.
        sock = connect(srv.host, srv.port)
        for _ in range(8):
            sock.sendall(b"GET a\r\n")
            assert sock.recv(64) == b"$-1\r\n"
            time.sleep(0.3)
        sock.sendall(b"QUIT\r\n")
        assert read_to_eof(sock) == b"+bye\r\n"
        sock.close()


def run_client(argv, stdin=b""):
    return subprocess.run([KV] + argv, input=stdin, capture_output=True, timeout=CLIENT_TIMEOUT)


def test_client_mode():
    binary = random_bytes(MAX_VALUE, 3)
    with kv_server() as srv:
        # Values the command line cannot carry, stored over a socket.
        stored = set_cmd(b"bin", b"a\r\n\x00b") + set_cmd(b"large", binary) + b"QUIT\r\n"
        assert conversation(srv, stored) == b"+OK\r\n+OK\r\n+bye\r\n"
        at = f"{srv.host}:{srv.port}"
        by_name = f"localhost:{srv.port}"  # looked up off the loop's thread
        # (argv after --connect TARGET, standard input, what it prints)
        cases = [
            ([by_name, "set", "a", "hello", "get", "a", "del", "a", "get", "a"], b"",
             b"+OK\nhello\n:1\n(nil)\n"),
            ([at, "SET", "b", "two words", "Get", "b", "quit"], b"", b"+OK\ntwo words\n+bye\n"),
            ([at, "set", "e", "", "get", "e"], b"", b"+OK\n\n"),
            # Values print raw, then a newline.
            ([at, "get", "bin"], b"", b"a\r\n\x00b\n"),
            ([at, "get", "large"], b"", binary + b"\n"),
            # Standard input, a command a line: SET takes the rest of its line.
            ([by_name], b"SET k two  words \nget k\n\nset e\nGET e\r\nbogus\nDEL k\nquit\n",
             b"+OK\ntwo  words \n+OK\n\n-ERR unknown command\n:1\n+bye\n"),
            ([at], b"", b""),
        ]
        for args, stdin, expected in cases:
            done = run_client(["--connect"] + args, stdin)
            assert done.returncode == 0 and done.stdout == expected, \
                f"{args}: exit {done.returncode}, {done.stdout[:200]!r} {done.stderr!r}"
        # The server ends the connection after QUIT: a command after it fails.
        done = run_client(["--connect", at, "quit", "get", "a"])
        assert done.returncode == 1 and done.stdout == b"+bye\n", done
        assert done.stderr == b"kv: the server closed the connection\n", done.stderr


def test_client_connection_errors():
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]  # bound, never listening: refused
    try:
        cases = [
            (f"nosuch.invalid:{port}", "kv: nosuch.invalid: "),
            (f"127.0.0.1:{port}", f"kv: 127.0.0.1:{port}: Connection refused"),
        ]
        for target, message in cases:
            done = run_client(["--connect", target, "get", "a"])
            err = done.stderr.decode()
            assert done.returncode == 1 and done.stdout == b"", (target, done)
            assert err.startswith(message) and err.count("\n") == 1, (target, err)
            assert "No route to host" not in err, (target, err)
    finally:
        closed.close()


def test_command_line():
    done = run_client(["--help"])
    assert done.returncode == 0 and done.stdout.startswith(b"usage: kv"), done
    refused = [
        (["--bogus"], b"unknown option --bogus"),
        (["--port", "0", "stray"], b"unexpected argument: stray"),
        (["--max-value", "big"], b"bad value for --max-value: big"),
        (["--max-memory", "-1"], b"bad value for --max-memory: -1"),
        (["--connect"], b"missing value for --connect"),
        (["--connect", "localhost"], b"bad value for --connect: localhost"),
        (["--connect", "localhost:0"], b"bad value for --connect: localhost:0"),
        (["--connect", "localhost:70000"], b"bad value for --connect: localhost:70000"),
        (["--connect", ":7000"], b"bad value for --connect: :7000"),
        (["--connect", "localhost:7000", "ping"], b"unknown command: ping"),
        (["--connect", "localhost:7000", "get", "a", "set", "b"], b"missing arguments for set"),
        (["--connect", "localhost:7000", "--port", "1"],
         b"option --port is for serving, not for --connect"),
    ]
    for argv, why in refused:
        done = run_client(argv)
        assert done.returncode == 2, f"{argv}: exit {done.returncode}"
        assert done.stderr.startswith(why + b"\nusage: kv"), f"{argv}: {done.stderr[:200]!r}"
        assert done.stdout == b"", f"{argv}: {done.stdout!r}"


def test_signals_stop_cleanly_in_the_middle_of_a_value():
    srv = kv_server()
    with srv:
        sock = connect(srv.host, srv.port)
        sock.sendall(b"SET k 10\r\nhalf")
        time.sleep(0.1)
    sock.close()
    assert srv.returncode == 0


if __name__ == "__main__":
    run_tests([(name, fn) for name, fn in list(globals().items()) if name.startswith("test_")])
