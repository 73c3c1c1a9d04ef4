"""What hostile or slow peers can make the example servers hold, measured.

Each scenario drives a server on 127.0.0.1 through /proc, prints its figures
(`ctest -V` shows them; docs/reliability.md quotes them), and checks them
against the bound the server promises, loosely: RSS is noisy, and the
figures are there to catch an order of magnitude, not a few pages.

  echo: clients that send long lines and never read cost each at most about
        1 MiB, and RSS comes back near its start once they leave;
  chat: a member reading slowly during a flood does not hold the others back
        (the longest pause a fast reader sees), and thousands of silent
        members cost memory in proportion, joins at a steady rate, and RSS
        comes back once they leave;
  httpd: stalled readers of a large file cost each at most about 64 KiB of
        user memory;
  kv:   values being read and small entries count against --max-memory.

The scenarios of bounds_chat.py and bounds_kv.py run too; with --full, only
they run, at the sizes of the attacks they reproduce (by hand: minutes, and
thousands of connections).
"""

import os
import selectors
import socket
import threading
import time

import bounds_chat
import bounds_kv
import relib
from relib import Server, figure

MIB = 1024


def fill(sock, data, seconds):
    """Writes data into a non-blocking socket until the server stops taking it
    for a while or seconds pass; returns the bytes it took."""
    sock.setblocking(False)
    sent, idle_since, end = 0, time.monotonic(), time.monotonic() + seconds
    while time.monotonic() < end and time.monotonic() - idle_since < 1.0:
        try:
            n = sock.send(data[sent % len(data):])
        except BlockingIOError:
            time.sleep(0.01)
            continue
        sent += n
        idle_since = time.monotonic()
    return sent


def test_echo_non_readers(args):
    clients = 8
    line = b"x" * 65535 + b"\n"
    with Server([args.echo, "--port", "0"]) as srv:
        pid = srv.proc.pid
        before = relib.settle_rss(pid)
        socks = [relib.connect(srv.host, srv.port) for _ in range(clients)]
        for s in socks:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sent = [0] * clients
        threads = [threading.Thread(target=lambda i=i: sent.__setitem__(i, fill(socks[i], line, 8)))
                   for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        held = relib.settle_rss(pid)
        per_client = (held - before) / clients
        figure("echo: bytes each non-reading client got the server to take",
               ",".join(str(n) for n in sent))
        figure("echo: server RSS KiB before/holding 8 non-readers, per client",
               f"{before}/{held}, {per_client:.0f}")
        if not args.sanitized:  # the sanitizer's allocator makes RSS meaningless
            assert per_client <= 1.5 * MIB, f"a non-reading client costs {per_client:.0f} KiB"
        for s in socks:
            s.close()
        relib.wait_fd_count(pid, 4)
        relib.after_trim_check(args, pid, before, 8 * MIB, "the non-readers left")
        relib.stop_clean(srv)


def chat_join(host, port, nick, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect((host, port))
    s.settimeout(30)
    s.sendall(nick + b"\r\n")
    relib.read_until(s, b"* you are " + nick)
    return s


def test_chat_slow_member_holds_nobody_back(args):
    flood_seconds = 10
    with Server([args.chat, "--port", "0"]) as srv:
        slow = chat_join(srv.host, srv.port, b"slow", rcvbuf=4096)
        fast = chat_join(srv.host, srv.port, b"fast")
        talker = chat_join(srv.host, srv.port, b"talker")
        stop = threading.Event()
        gaps = {"max": 0.0, "lines": 0, "dropped_notice": False}

        def read_fast():
            fast.settimeout(1)
            last, pending = time.monotonic(), b""
            while not stop.is_set():
                try:
                    chunk = fast.recv(1 << 16)
                except socket.timeout:
                    chunk = b""
                now = time.monotonic()
                if chunk:
                    pending += chunk
                    lines = pending.split(b"\r\n")
                    pending = lines.pop()
                    gaps["lines"] += len(lines)
                    if any(b"slow was dropped" in x for x in lines):
                        gaps["dropped_notice"] = True
                    gaps["max"] = max(gaps["max"], now - last)
                    last = now

        def read_slow():
            # About 20 KiB/s, until the server gives up on this member.
            slow.settimeout(1)
            while not stop.is_set():
                try:
                    if not slow.recv(2048):
                        return
                except (socket.timeout, ConnectionResetError):
                    if stop.is_set():
                        return
                    continue
                time.sleep(0.1)

        readers = [threading.Thread(target=read_fast), threading.Thread(target=read_slow)]
        for t in readers:
            t.start()
        talker.setblocking(True)
        end, sent = time.monotonic() + flood_seconds, 0
        while time.monotonic() < end:
            talker.sendall(b"".join(b"flood line %08d\n" % (sent + i) for i in range(1000)))
            sent += 1000
        time.sleep(1)
        stop.set()
        for t in readers:
            t.join()
        figure("chat: lines flooded, lines the fast reader got", f"{sent}, {gaps['lines']}")
        figure("chat: longest pause the fast reader saw during the flood (s)",
               f"{gaps['max']:.2f}")
        assert gaps["dropped_notice"], "the slow member was never dropped"
        # Generous on purpose: the old room froze for tens of seconds.
        assert gaps["max"] < 5, f"a fast reader waited {gaps['max']:.1f} s"
        for s in (slow, fast, talker):
            s.close()
        relib.stop_clean(srv)


def test_chat_crowd_of_silent_members(args):
    members = relib.scaled(8000, args, least=1000)
    relib.raise_nofile()
    with Server([args.chat, "--port", "0"]) as srv:
        pid = srv.proc.pid
        before = relib.settle_rss(pid)
        sel = selectors.DefaultSelector()
        socks, times = [], []
        start = time.monotonic()
        for i in range(members):
            s = socket.create_connection((srv.host, srv.port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"m%d\r\n" % i)
            socks.append(s)
            # Waits for this member's own greeting, reading nothing more: the
            # members stay silent and stop reading once they are in.
            s.settimeout(30)
            got = b""
            while b"* you are" not in got:
                got += s.recv(4096)
            if (i + 1) % 1000 == 0:
                times.append(time.monotonic() - start)
        held = relib.settle_rss(pid)
        rates = [1000 / (b - a) for a, b in zip([0.0] + times, times)]
        figure(f"chat: joins per second, per thousand of {members}",
               ",".join(f"{r:.0f}" for r in rates))
        figure("chat: server RSS KiB before/holding the crowd, per member",
               f"{before}/{held}, {(held - before) / members:.1f}")
        if not args.sanitized:
            assert (held - before) / members < 64, "each silent member costs too much"
        # The join rates are a figure, not a check: on a shared machine a
        # ratio of two rates measures the neighbours as much as the server.
        for s in socks:
            s.close()
        sel.close()
        relib.wait_fd_count(pid, 5, timeout=30)
        relib.after_trim_check(args, pid, before, 16 * MIB, "the crowd left")
        relib.stop_clean(srv)


def test_httpd_stalled_readers(args, tmp_root="/tmp"):
    readers = relib.scaled(2000, args, least=500)
    relib.raise_nofile()
    root = os.path.join(tmp_root, f"asynchat-bounds-{os.getpid()}")
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(os.urandom(1 << 20) * 16)
    try:
        with Server([args.httpd, "--root", root, "--port", "0", "--quiet",
                     "--idle-timeout", "120"]) as srv:
            pid = srv.proc.pid
            before = relib.settle_rss(pid)
            socks = []
            for _ in range(readers):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect((srv.host, srv.port))
                s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
                socks.append(s)
            time.sleep(1)
            held = relib.settle_rss(pid, seconds=3)
            per_reader = (held - before) / readers
            figure(f"httpd: server RSS KiB before/holding {readers} stalled readers, per reader",
                   f"{before}/{held}, {per_reader:.1f}")
            if not args.sanitized:
                assert per_reader <= 100, f"a stalled reader costs {per_reader:.0f} KiB"
            for s in socks:
                s.close()
            relib.wait_fd_count(pid, 6, timeout=30)
            relib.stop_clean(srv)
    finally:
        for name in os.listdir(root):
            os.unlink(os.path.join(root, name))
        os.rmdir(root)


def tests(args):
    """(name, function) pairs for the server under test."""
    table = {
        "echo": [("echo_non_readers", test_echo_non_readers)],
        "chat": [("chat_slow_member", test_chat_slow_member_holds_nobody_back),
                 ("chat_crowd", test_chat_crowd_of_silent_members)],
        "httpd": [("httpd_stalled_readers", test_httpd_stalled_readers)],
        "kv": [],
    }
    chosen = [(name, lambda fn=fn: fn(args)) for name, fn in relib.cases_for(table, args.server)]
    if args.full:  # only the attacks, at their own sizes
        chosen = []
    extra = {"chat": bounds_chat.scenarios, "kv": bounds_kv.scenarios}.get(args.server)
    return chosen + (extra(args) if extra else [])


if __name__ == "__main__":
    ARGS = relib.parse_args()
    if ARGS.sanitized:
        # RSS is only printed there; a small quarantine keeps it readable.
        opts = [o for o in os.environ.get("ASAN_OPTIONS", "").split(":") if o]
        os.environ["ASAN_OPTIONS"] = ":".join(opts + ["quarantine_size_mb=8"])
    relib.run_tests(tests(ARGS))
