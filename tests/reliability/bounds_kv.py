"""What clients can make the kv example hold under --max-memory: scenarios
for test_bounds.py.

stalled_sets: clients that each announce a value of the longest length and
stall one byte short of its end. A value being read counts against the
bound from its SET line on, and one that does not fit is refused before a
byte of it is read.

small_keys: one client storing short keys with empty values until the store
is full. Each entry counts what the store allocates for it, its node and
the value's block included, not just the key's bytes.

The sizes CI runs are small; --full runs the sizes of the attacks these
scenarios reproduce (300 stalled clients under 1 MiB, 1.2 million keys
under 8 MiB).
"""

import socket
import threading
import time

import relib
from relib import Server, figure

MIB = 1024  # in KiB, the unit of /proc/PID/status
VALUE = 1 << 20  # the default --max-value


def read_replies(sock, count, timeout):
    """Reads until count reply lines have come; returns them, joined."""
    deadline = time.monotonic() + timeout
    data = bytearray()
    got = 0
    while got < count:
        left = deadline - time.monotonic()
        assert left > 0, f"{got} of {count} replies within {timeout} s"
        sock.settimeout(left)
        chunk = sock.recv(1 << 20)
        assert chunk, f"the server closed after {got} of {count} replies"
        got += chunk.count(b"\n")
        data += chunk
    return bytes(data)


def reply_now(sock, wait):
    """The bytes the server has sent within wait seconds, or b""."""
    sock.settimeout(wait)
    try:
        return sock.recv(4096)
    except socket.timeout:
        return b""


def stalled_sets(args, clients, max_memory):
    relib.raise_nofile()
    with Server([args.kv, "--port", "0", "--max-memory", str(max_memory)]) as srv:
        pid = srv.proc.pid
        before = relib.settle_rss(pid)
        socks, body = [], b"v" * (VALUE - 1)
        for i in range(clients):
            s = relib.connect(srv.host, srv.port, timeout=30)
            s.sendall(b"SET key%d %d\r\n" % (i, VALUE) + body)
            socks.append(s)
        held = relib.settle_rss(pid, seconds=2)
        replies = [reply_now(s, 0.5 if i == 0 else 0.05) for i, s in enumerate(socks)]
        refused = sum(1 for r in replies if r.startswith(b"-ERR out of memory"))
        label = f"kv: {clients} clients stalled one byte short of a {VALUE}-byte value"
        figure(f"{label}, --max-memory {max_memory}: server RSS KiB before/holding",
               f"{before}/{held}")
        figure(f"{label}: refused before their value was read", refused)
        for s in socks:
            s.close()
        after = relib.settle_rss(pid, seconds=2)
        figure(f"{label}: server RSS KiB after they left", after)
        relib.after_trim_check(args, pid, before, 16 * MIB, "the stalled clients left")
        fits = max_memory // VALUE
        assert refused >= clients - fits, f"only {refused} of {clients} SETs refused"
        odd = [r for r in replies if r and not r.startswith(b"-ERR out of memory")]
        assert not odd, f"unexpected replies: {odd[:3]!r}"
        if not args.sanitized:
            growth = held - before
            bound = max_memory // 1024 + clients * 160 + 8 * MIB
            assert growth < bound, f"RSS grew {growth} KiB, more than {bound} KiB"
        # The store still serves, and what it refused left it in step.
        with relib.connect(srv.host, srv.port) as s:
            s.sendall(b"SET small 2\r\nok\r\nGET small\r\nQUIT\r\n")
            assert relib.read_to_eof(s) == b"+OK\r\n$2\r\nok\r\n+bye\r\n"
        relib.stop_clean(srv)


def small_keys(args, keys, max_memory):
    with Server([args.kv, "--port", "0", "--max-memory", str(max_memory)]) as srv:
        pid = srv.proc.pid
        before = relib.settle_rss(pid)
        commands = b"".join(b"SET k%06d 0\r\n\r\n" % i for i in range(keys))
        with relib.connect(srv.host, srv.port, timeout=60) as s:
            writer = threading.Thread(target=s.sendall, args=(commands,), daemon=True)
            writer.start()
            replies = read_replies(s, keys, timeout=120)
            writer.join(timeout=30)
            stored = replies.count(b"+OK\r\n")
            refused = replies.count(b"-ERR out of memory")
            full = relib.settle_rss(pid)
            deletes = b"".join(b"DEL k%06d\r\n" % i for i in range(stored))
            writer = threading.Thread(target=s.sendall, args=(deletes,), daemon=True)
            writer.start()
            gone = read_replies(s, stored, timeout=120).count(b":1\r\n")
            writer.join(timeout=30)
        emptied = relib.settle_rss(pid)
        label = f"kv: {keys} SETs of 7-byte keys with empty values, --max-memory {max_memory}"
        figure(f"{label}: stored, refused", f"{stored}, {refused}")
        figure(f"{label}: server RSS KiB before/full/after deleting them",
               f"{before}/{full}/{emptied}")
        relib.after_trim_check(args, pid, before, 16 * MIB, "the keys were deleted")
        assert stored + refused == keys, f"{stored} stored and {refused} refused of {keys}"
        assert gone == stored, f"{gone} of {stored} keys deleted"
        # An entry costs far more than its 7 bytes: a tree node, the value's
        # block, their allocator headers.
        assert stored * 100 <= max_memory, f"{stored} entries in {max_memory} bytes"
        if not args.sanitized:
            growth = full - before
            bound = max_memory // 1024 * 5 // 4 + 4 * MIB
            assert growth < bound, f"RSS grew {growth} KiB, more than {bound} KiB"
        relib.stop_clean(srv)


def scenarios(args):
    if args.full:
        return [("kv_stalled_sets_300", lambda: stalled_sets(args, 300, 1 << 20)),
                ("kv_small_keys_1200000", lambda: small_keys(args, 1_200_000, 8 << 20))]
    return [("kv_stalled_sets", lambda: stalled_sets(args, relib.scaled(100, args), 4 << 20)),
            ("kv_small_keys", lambda: small_keys(args, relib.scaled(300_000, args), 8 << 20))]
