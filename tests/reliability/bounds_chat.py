"""What members that stop reading, and clients that never choose a
nickname, can make the chat example hold: scenarios for test_bounds.py.

stalled_members: members that join and never read again while talkers flood
the room (each held to the room's flood control of 1 MiB/s). The room must
store a line once however many members wait for it, drop every stalled
member once it lags too far, keep the other members' lines flowing, and
give the memory back once everyone has left.

unnamed_clients: clients that connect and never send a nickname. Each must
be told why and closed once the nickname timeout has passed.

The sizes CI runs are small; --full runs the sizes of the attacks these
scenarios reproduce (300 and 1,000 stalled members, 5,000 unnamed clients).
"""

import re
import selectors
import socket
import threading
import time

import relib
from relib import Server, figure

MIB = 1024  # in KiB, the unit of /proc/PID/status
WELCOME = b"* welcome! choose a nickname\r\n"


def join(host, port, nick, rcvbuf=None):
    sock = socket.socket()
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.connect((host, port))
    sock.sendall(nick + b"\r\n")
    relib.read_until(sock, b"* you are " + nick, timeout=30)
    return sock


def dropped_in(line):
    """How many members an announcement line says were dropped."""
    m = re.match(rb"\* (.*) (?:was|were) dropped: too far behind$", line)
    if not m:
        return 0
    names = m.group(1)
    others = re.search(rb" and (\d+) others$", names)
    if others:
        return len(names[:others.start()].split(b", ")) + int(others.group(1))
    return len(re.split(rb", | and ", names))


class Watcher(threading.Thread):
    """A member that reads everything: records how late each probe line
    arrived (probes carry their send time) and counts the members the room
    says were dropped."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock, self.stop = sock, threading.Event()
        self.latest, self.latest_at = 0.0, 0.0
        self.probes = 0
        self.dropped = 0

    def run(self):
        self.sock.settimeout(0.5)
        pending = b""
        while not self.stop.is_set():
            try:
                chunk = self.sock.recv(1 << 20)
            except socket.timeout:
                continue
            if not chunk:
                return
            now = time.monotonic()
            lines = (pending + chunk).split(b"\r\n")
            pending = lines.pop()
            for line in lines:
                if line.startswith(b"prober: probe "):
                    sent = float(line[14:])
                    if now - sent > self.latest:
                        self.latest, self.latest_at = now - sent, sent
                    self.probes += 1
                elif line.startswith(b"* "):
                    self.dropped += dropped_in(line)


def most_unsent(port):
    """The most bytes one of the server's established connections on port
    holds in the kernel unsent (tx_queue in /proc/net/tcp)."""
    most = 0
    with open("/proc/net/tcp") as f:
        for row in f.readlines()[1:]:
            fields = row.split()
            if fields[3] == "01" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                most = max(most, int(fields[4].split(":")[0], 16))
    return most


def flood(talkers, prober, watcher, stalled, seconds, srv):
    """Talkers send as fast as the room reads them, for at least seconds and
    until every stalled member was dropped (at most seconds + 30), reading and
    discarding what the room says to them; the prober says the time every
    100 ms. Returns the highest RSS seen, the most bytes one of the server's
    sockets held unsent in the kernel, the bytes the talkers sent and the
    time it took."""
    payload = [b"".join(b"t%d line %08d %s\n" % (t, i, b"x" * 70) for i in range(2000))
               for t in range(len(talkers))]
    sel = selectors.DefaultSelector()
    for i, s in enumerate(talkers):
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, i)
    sel.register(prober, selectors.EVENT_READ, None)  # it must read, or be dropped too
    start = time.monotonic()
    least, most = start + seconds, start + seconds + 30
    sent, offsets, peak, unsent = 0, [0] * len(talkers), 0, 0
    next_probe = next_sample = start
    while True:
        now = time.monotonic()
        if now >= most or (now >= least and watcher.dropped >= stalled):
            break
        if now >= next_probe:
            prober.sendall(b"probe %.6f\n" % time.monotonic())
            next_probe = now + 0.1
        if now >= next_sample:
            peak = max(peak, relib.status_kib(srv.proc.pid, "VmRSS"))
            unsent = max(unsent, most_unsent(srv.port))
            next_sample = now + 0.1
        for key, events in sel.select(timeout=0.05):
            s, i = key.fileobj, key.data
            if events & selectors.EVENT_READ:
                try:
                    s.recv(1 << 20)
                except (BlockingIOError, socket.timeout):
                    pass
            if i is not None and events & selectors.EVENT_WRITE:
                data = payload[i]
                try:
                    n = s.send(data[offsets[i]:])
                except BlockingIOError:
                    n = 0
                sent += n
                offsets[i] = (offsets[i] + n) % len(data)
    sel.close()
    return peak, unsent, sent, time.monotonic() - start


def stalled_members(args, stalled, talkers, seconds):
    relib.raise_nofile()
    with Server([args.chat, "--port", "0"]) as srv:
        pid = srv.proc.pid
        fds_before = relib.baseline_fds(srv, lambda s: join(s.host, s.port, b"early").close())
        before = relib.settle_rss(pid)
        watcher_sock = join(srv.host, srv.port, b"watcher")
        stuck = [join(srv.host, srv.port, b"stalled%d" % i, rcvbuf=4096) for i in range(stalled)]
        voices = [join(srv.host, srv.port, b"talker%d" % i) for i in range(talkers)]
        prober = join(srv.host, srv.port, b"prober")
        watcher = Watcher(watcher_sock)
        watcher.start()
        joined = relib.settle_rss(pid)
        start = time.monotonic()
        peak, unsent, sent, took = flood(voices, prober, watcher, stalled, seconds, srv)
        watcher.stop.set()
        watcher.join(timeout=10)
        label = f"chat: {stalled} stalled members, {talkers} talkers for {took:.0f} s"
        figure(f"{label}: MiB the talkers sent", f"{sent / (1 << 20):.1f}")
        figure(f"{label}: server RSS KiB before/joined/peak",
               f"{before}/{joined}/{peak}")
        figure(f"{label}: members the room said were dropped", watcher.dropped)
        figure(f"{label}: most bytes a member's socket held unsent in the kernel", unsent)
        figure(f"{label}: probes heard, the latest (s), sent when (s into the flood)",
               f"{watcher.probes}, {watcher.latest:.2f}, {watcher.latest_at - start:.1f}")
        for s in stuck + voices + [prober, watcher_sock]:
            s.close()
        fds_after = relib.wait_fd_count(pid, fds_before, timeout=30)
        after = relib.settle_rss(pid, seconds=2)
        figure(f"{label}: server RSS KiB after everyone left", after)
        trimmed = relib.after_trim_check(args, pid, before, 16 * MIB, "everyone left")
        assert watcher.dropped == stalled, f"{watcher.dropped} of {stalled} stalled members dropped"
        assert watcher.probes > 0, "the watcher heard no probe"
        # Generous: a line stuck behind the stalled members waited seconds.
        assert watcher.latest < 5, f"a probe took {watcher.latest:.1f} s to arrive"
        if not args.sanitized:
            # Each stalled member once held its own copy of up to 4 MiB of
            # lines; now the room holds them once, and a member a chunk.
            growth = peak - joined
            assert growth < 16 * MIB + stalled * 64, f"RSS grew {growth} KiB during the flood"
        # The member's socket buffer is 64 KiB, which Linux doubles and may
        # pass by one 64 KiB segment; left to grow, it reached megabytes.
        assert unsent <= 256 * 1024, f"a member's socket held {unsent} bytes unsent"
        assert fds_after <= fds_before, f"{fds_before} descriptors before, {fds_after} after"
        relib.stop_clean(srv)
        return trimmed


def unnamed_clients(args, clients, timeout):
    relib.raise_nofile()
    argv = [args.chat, "--port", "0"]
    if timeout is not None:
        argv += ["--nick-timeout", str(timeout)]
    limit = 20 if timeout is None else timeout
    with Server(argv) as srv:
        pid = srv.proc.pid
        fds_before = relib.baseline_fds(srv, lambda s: join(s.host, s.port, b"early").close())
        before = relib.settle_rss(pid)
        start = time.monotonic()
        socks = [socket.create_connection((srv.host, srv.port)) for _ in range(clients)]
        held = relib.settle_rss(pid)
        open_fds = relib.fd_count(pid)
        fds_after = relib.wait_fd_count(pid, fds_before, timeout=limit + 30)
        closed_after = time.monotonic() - start
        figure(f"chat: {clients} clients without a nickname: server RSS KiB before/holding",
               f"{before}/{held}")
        figure(f"chat: {clients} clients without a nickname: descriptors before/holding/after",
               f"{fds_before}/{open_fds}/{fds_after}")
        figure(f"chat: {clients} clients without a nickname: all closed after (s)",
               f"{closed_after:.1f}")
        expected = WELCOME + b"error: no nickname chosen within %d s\r\n" % limit
        wrong = []
        for s in socks:
            got = relib.read_all(s, timeout=10)
            if got != expected:
                wrong.append(got)
            s.close()
        assert fds_after <= fds_before, f"{fds_after} descriptors open after the timeout"
        assert not wrong, f"{len(wrong)} clients got something else, e.g. {wrong[0]!r}"
        assert closed_after >= limit, f"clients closed after {closed_after:.1f} s"
        relib.stop_clean(srv)


def scenarios(args):
    if args.full:
        return [("chat_stalled_300", lambda: stalled_members(args, 300, 1, 15)),
                ("chat_stalled_1000", lambda: stalled_members(args, 1000, 8, 15)),
                ("chat_unnamed_5000", lambda: unnamed_clients(args, 5000, None))]
    return [("chat_stalled", lambda: stalled_members(args, relib.scaled(100, args), 2, 6)),
            ("chat_unnamed", lambda: unnamed_clients(args, relib.scaled(1000, args), 2))]
