"""Peers too slow to be served the normal way.

httpd slow_reader: a client asks for a 200 MiB file and stops reading. The
file is pulled only as the socket drains, so the server's memory must stay
flat while other clients are served; once the reader resumes it must get
every byte.

httpd slow_heads: 50 connections send their request head one byte a second.
The idle timeout (2 s here) must close every one of them while other clients
are served meanwhile.

httpd blank_lines: 50 connections send an empty line every second, which a
server must skip before a request but which is no activity: the idle timeout
must close them all, silently, before the fifth line (at 4 s) would be
answered 400.

echo slow_reader: a client sends 64 MiB of lines without reading the echo.
The server must stop reading instead of queueing the replies, and return
every byte once the client reads.

chat slow_reader: a member stops reading while another floods the room. The
server must drop the stalled member instead of queueing for it without end;
what the member got until then must be the room's lines in order, and the
room must go on.

    test_slow_peers.py --client LOAD_CLIENT --httpd HTTPD --server httpd   (or echo, chat)
"""

import os
import select
import socket
import subprocess
import tempfile
import threading
import time

import relib
from relib import Server, figure

MIB = 1024 * 1024
BIG_SIZE = 200 * MIB
EDGE = MIB  # patterned bytes at each end of the big file; the rest is a hole
SMALL = b"small and quick\n"
RSS_GROWTH_LIMIT_KIB = 32 * 1024
STALL_SECONDS = 3.0
SLOW_HEADS = 50
IDLE_TIMEOUT = 2


def make_root(root, big_size):
    with open(os.path.join(root, "small.txt"), "wb") as f:
        f.write(SMALL)
    edge = bytes(range(251)) * (EDGE // 251 + 1)
    edge = edge[:EDGE]
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(edge)
        f.truncate(big_size - EDGE)
        f.seek(big_size - EDGE)
        f.write(edge)
    return edge


def curl_small(srv):
    """A normal client, served while the slow ones wait: curl, with a deadline."""
    url = f"http://127.0.0.1:{srv.port}/small.txt"
    done = subprocess.run(["curl", "-sS", "--max-time", "10", url], capture_output=True, timeout=20)
    assert done.returncode == 0 and done.stdout == SMALL, \
        f"curl exited {done.returncode}: {done.stderr!r} {done.stdout[:200]!r}"


def read_head(sock):
    data = relib.read_until(sock, b"\r\n\r\n")
    head, _, rest = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 "), head[:200]
    return head, rest


def expected_slice(edge, size, pos, n):
    """The bytes of big.bin at [pos, pos + n)."""
    out = bytearray(n)
    for start, stop in ((0, EDGE), (size - EDGE, size)):
        lo, hi = max(pos, start), min(pos + n, stop)
        if lo < hi:
            out[lo - pos:hi - pos] = edge[lo - start:hi - start]
    return bytes(out)


def stream_rest(sock, edge, size, got):
    """Reads big.bin from offset len(got) to the end; returns the bytes read."""
    pos = 0
    pending = got
    deadline = time.monotonic() + 120
    while True:
        if pending:
            if pending != expected_slice(edge, size, pos, len(pending)):
                raise AssertionError(
                    f"big.bin differs from the file within bytes {pos}..{pos + len(pending)}")
            pos += len(pending)
        if pos >= size:
            break
        assert time.monotonic() < deadline, f"streaming stalled at byte {pos}"
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        pending = sock.recv(1024 * 1024)
        assert pending, f"connection ended at byte {pos} of {size}"
    assert pos == size, f"{pos} bytes for a file of {size}"
    return pos


def test_slow_reader(args):
    size = max(8 * MIB, relib.scaled(BIG_SIZE, args) // MIB * MIB)
    with tempfile.TemporaryDirectory(prefix="reliability-") as root:
        edge = make_root(root, size)
        with Server([args.httpd, "--root", root, "--port", "0", "--quiet"]) as srv:
            pid = srv.proc.pid
            curl_small(srv)
            rss_before = relib.status_kib(pid, "VmRSS")
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            sock.settimeout(relib.exlib.IO_TIMEOUT)
            sock.connect((srv.host, srv.port))
            with sock:
                sock.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                head, got = read_head(sock)
                assert f"content-length: {size}".encode() in head.lower(), head
                # Now the reader stops; sample the server while it can send nothing.
                rss_stalled, served = rss_before, 0
                stop = time.monotonic() + STALL_SECONDS
                while time.monotonic() < stop:
                    curl_small(srv)
                    served += 1
                    rss_stalled = max(rss_stalled, relib.status_kib(pid, "VmRSS"))
                    time.sleep(0.2)
                streamed = stream_rest(sock, edge, size, got)
            rss_after = relib.status_kib(pid, "VmRSS")
            figure("file streamed to the slow reader, bytes verified", streamed)
            figure("small files served while it stalled", served)
            figure("server RSS KiB before/while stalled/after",
                   f"{rss_before}/{rss_stalled}/{rss_after}")
            growth = rss_stalled - rss_before
            assert growth < RSS_GROWTH_LIMIT_KIB, f"RSS grew {growth} KiB while the reader stalled"
            relib.stop_clean(srv)


def dribble(socks, head, srv, deadline):
    """One more byte of head to each open socket every second, until the
    server closed them all; a normal client is served each second too.
    Returns (seconds until each close, normal requests served)."""
    start = time.monotonic()
    closed, sent, served = {}, 0, 0
    next_byte = start
    while len(closed) < len(socks):
        now = time.monotonic()
        assert now < deadline, \
            f"{len(socks) - len(closed)} slow heads still open after {now - start:.0f} s"
        if now >= next_byte:
            for s in socks:
                if s not in closed and sent < len(head):
                    try:
                        s.send(head[sent:sent + 1])
                    except (BrokenPipeError, ConnectionResetError):
                        closed[s] = now - start
            sent += 1
            next_byte += 1.0
            curl_small(srv)
            served += 1
        ready, _, _ = select.select([s for s in socks if s not in closed], [], [], 0.1)
        for s in ready:
            try:
                chunk = s.recv(4096)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                closed[s] = time.monotonic() - start
    return sorted(closed.values()), served


def test_slow_heads(args):
    with tempfile.TemporaryDirectory(prefix="reliability-") as root:
        make_root(root, 8 * MIB)
        argv = [args.httpd, "--root", root, "--port", "0", "--quiet",
                "--idle-timeout", IDLE_TIMEOUT]
        with Server(argv) as srv:
            pid = srv.proc.pid
            fds_before = relib.baseline_fds(srv, curl_small)
            # Long enough never to finish within the test: only the timeout ends it.
            head = b"GET /small.txt HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"z" * 200
            socks = [relib.connect(srv.host, srv.port) for _ in range(SLOW_HEADS)]
            try:
                closes, served = dribble(socks, head, srv, time.monotonic() + IDLE_TIMEOUT + 20)
            finally:
                for s in socks:
                    s.close()
            fds_after = relib.wait_fd_count(pid, fds_before)
            figure("slow heads closed by the idle timeout", len(closes))
            figure("seconds until closed, first/last", f"{closes[0]:.1f}/{closes[-1]:.1f}")
            figure("normal requests served meanwhile", served)
            figure("server descriptors before/after", f"{fds_before}/{fds_after}")
            assert fds_after == fds_before, f"{fds_before} descriptors before, {fds_after} after"
            relib.stop_clean(srv)


BLANK_LINE_INTERVAL = 1.0


def test_blank_lines(args):
    with tempfile.TemporaryDirectory(prefix="reliability-") as root:
        make_root(root, 8 * MIB)
        argv = [args.httpd, "--root", root, "--port", "0", "--quiet",
                "--idle-timeout", str(IDLE_TIMEOUT)]
        with Server(argv) as srv:
            fds_before = relib.baseline_fds(srv, curl_small)
            socks = [relib.connect(srv.host, srv.port) for _ in range(SLOW_HEADS)]
            start = time.monotonic()
            closed, replies = {}, {}
            next_line = start
            try:
                while len(closed) < len(socks):
                    now = time.monotonic()
                    assert now - start < IDLE_TIMEOUT + 10, \
                        f"{len(socks) - len(closed)} connections sending empty lines still open"
                    if now >= next_line:
                        for s in socks:
                            if s not in closed:
                                try:
                                    s.send(b"\r\n")
                                except (BrokenPipeError, ConnectionResetError):
                                    closed[s] = now - start
                        next_line += BLANK_LINE_INTERVAL
                    ready, _, _ = select.select([s for s in socks if s not in closed], [], [], 0.05)
                    for s in ready:
                        try:
                            chunk = s.recv(4096)
                        except ConnectionResetError:
                            chunk = b""
                        replies[s] = replies.get(s, b"") + chunk
                        if not chunk:
                            closed[s] = time.monotonic() - start
            finally:
                for s in socks:
                    s.close()
            fds_after = relib.wait_fd_count(srv.proc.pid, fds_before)
            times = sorted(closed.values())
            figure("connections sending empty lines closed", len(times))
            figure("seconds until closed, first/last", f"{times[0]:.1f}/{times[-1]:.1f}")
            figure("server descriptors before/after", f"{fds_before}/{fds_after}")
            # Closed by the timeout, before a fifth line could be answered.
            assert not any(replies.values()), [r[:100] for r in replies.values() if r][:3]
            assert fds_after == fds_before, f"{fds_before} descriptors before, {fds_after} after"
            relib.stop_clean(srv)


def sample_rss_while(pid, seconds, rss):
    """The highest RSS of pid over the next seconds, starting from rss."""
    stop = time.monotonic() + seconds
    while time.monotonic() < stop:
        rss = max(rss, relib.status_kib(pid, "VmRSS"))
        time.sleep(0.1)
    return rss


def numbered_lines(total):
    """Lines of about 1 KiB, each unlike the others, total bytes in all."""
    out, i = [], 0
    while total > 0:
        line = f"{i:08d} ".encode() + bytes([65 + i % 26]) * 1000 + b"\n"
        out.append(line)
        total -= len(line)
        i += 1
    return b"".join(out)


def test_echo_slow_reader(args):
    data = numbered_lines(relib.scaled(64 * MIB, args))
    with Server([args.echo, "--port", "0"]) as srv:
        pid = srv.proc.pid
        relib.echo_once(srv.host, srv.port)
        rss_before = relib.status_kib(pid, "VmRSS")
        with relib.connect(srv.host, srv.port, timeout=60) as sock:
            def send_all():
                try:
                    sock.sendall(data)
                    sock.shutdown(socket.SHUT_WR)
                except OSError:
                    pass  # the reader below reports what arrived
            sender = threading.Thread(target=send_all, daemon=True)
            sender.start()
            rss_stalled = sample_rss_while(pid, STALL_SECONDS, rss_before)
            relib.echo_once(srv.host, srv.port)  # others are served meanwhile
            reply = relib.read_all(sock, timeout=60)
            sender.join(timeout=10)
        figure("bytes sent without reading, then echoed and verified", len(reply))
        figure("server RSS KiB before/while stalled", f"{rss_before}/{rss_stalled}")
        assert reply == data, f"echo returned {len(reply)} of {len(data)} bytes, or other bytes"
        growth = rss_stalled - rss_before
        assert growth < RSS_GROWTH_LIMIT_KIB, f"RSS grew {growth} KiB while the reader stalled"
        relib.stop_clean(srv)


def join_chat(srv, nick, rcvbuf=None, sndbuf=None):
    sock = socket.socket()
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if sndbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)
    sock.settimeout(relib.exlib.IO_TIMEOUT)
    sock.connect((srv.host, srv.port))
    sock.sendall(nick + b"\r\n")
    relib.read_until(sock, b"* you are " + nick)
    return sock


def flood(talker, most_lines, deadline, pid):
    """Sends numbered lines from talker as fast as the server takes them,
    until talker hears that the stalled member left. Returns the number of
    lines sent; fails if the stalled member is still there after most_lines."""
    sent, heard = 0, b""
    talker.setblocking(False)

    def batch_of(first):
        return b"".join(b"line %d\n" % (first + k) for k in range(100))

    pending = memoryview(batch_of(0))
    while b"* slow was dropped: too far behind\r\n" not in heard:
        assert time.monotonic() < deadline, f"{sent} lines sent, the stalled member still there"
        assert sent < most_lines, (
            f"the stalled member was not dropped after {sent} lines were queued for it; "
            f"server RSS {relib.status_kib(pid, 'VmRSS')} KiB")
        readable, writable, _ = select.select([talker], [talker], [], 1.0)
        # A socket select() calls ready can still refuse a non-blocking call
        # (a small send buffer short of room for a whole segment): try again.
        if readable:
            try:
                heard = heard[-100:] + talker.recv(65536)
            except BlockingIOError:
                pass
        if writable:
            try:
                n = talker.send(pending)
            except BlockingIOError:
                n = 0
            pending = pending[n:]
            if not pending:
                sent += 100
                pending = memoryview(batch_of(sent))
    return sent


def check_stalled_stream(got):
    """What the dropped member got: the room's lines in order, the last one
    possibly cut where the server stopped sending."""
    lines = got.split(b"\r\n")
    next_line = 0
    for line in lines[:-1]:
        if line.startswith(b"* "):
            continue
        assert line == b"talker: line %d" % next_line, f"stalled member, line {next_line}: {line!r}"
        next_line += 1
    return next_line


def test_chat_slow_reader(args):
    with Server([args.chat, "--port", "0"]) as srv:
        pid = srv.proc.pid
        fds_before = relib.baseline_fds(srv, lambda s: join_chat(s, b"early").close())
        slow = join_chat(srv, b"slow", rcvbuf=4096)
        # The flood control takes the talker's lines at its rate: what still
        # waits in the talker's socket when the flood ends reaches the
        # newcomer below at that rate. A small send buffer keeps that under a
        # member's soft limit, so that a newcomer read slowly (a busy
        # machine) is not dropped for the talker's leftovers.
        talker = join_chat(srv, b"talker", sndbuf=32 * 1024)
        rss_before = relib.status_kib(pid, "VmRSS")
        # Nobody waits for the stalled member: once what waits for it passes
        # the member's hard limit, it is dropped and the room goes on.
        sent = flood(talker, 2_000_000, time.monotonic() + 60, pid)
        rss_after = relib.status_kib(pid, "VmRSS")
        # The stalled member now reads what it was sent, then the end.
        # Dropped members are reset: what they got cannot pass for complete.
        stalled_lines = check_stalled_stream(relib.read_all(slow, timeout=30, allow_reset=True))
        # The room goes on: a newcomer hears the talker.
        with join_chat(srv, b"newcomer") as newcomer:
            talker.setblocking(True)
            talker.sendall(b"welcome, newcomer\n")
            relib.read_until(newcomer, b"talker: welcome, newcomer\r\n")
        for s in (slow, talker):
            s.close()
        fds_after = relib.wait_fd_count(pid, fds_before)
        figure("lines flooded until the stalled member was dropped", sent)
        figure("lines the stalled member got, in order, before it was dropped", stalled_lines)
        figure("server RSS KiB before/after the flood", f"{rss_before}/{rss_after}")
        assert rss_after - rss_before < RSS_GROWTH_LIMIT_KIB, "RSS grew while the member stalled"
        assert fds_after == fds_before, f"{fds_before} descriptors before, {fds_after} after"
        relib.stop_clean(srv)


def small_quarantine(args):
    """The sanitizer keeps freed memory out of use for a while (256 MiB of it
    by default), so in the sanitized build RSS would count memory the server
    already freed. A small quarantine keeps the RSS bounds meaningful there."""
    if args.sanitized:
        options = [o for o in os.environ.get("ASAN_OPTIONS", "").split(":") if o]
        os.environ["ASAN_OPTIONS"] = ":".join(options + ["quarantine_size_mb=8"])


TESTS = {
    "httpd": [("httpd_slow_reader", test_slow_reader), ("httpd_slow_heads", test_slow_heads),
              ("httpd_blank_lines", test_blank_lines)],
    "echo": [("echo_slow_reader", test_echo_slow_reader)],
    "chat": [("chat_slow_reader", test_chat_slow_reader)],
}

if __name__ == "__main__":
    ARGS = relib.parse_args()
    small_quarantine(ARGS)
    relib.run_tests([(name, lambda fn=fn: fn(ARGS)) for name, fn in relib.cases_for(TESTS, ARGS.server)])
