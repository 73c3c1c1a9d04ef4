"""Malformed and oversized input to an example server.

For each server a table of inputs: binary garbage, a 1 MiB line with no
terminator, NUL bytes, and a short request cut into three writes at every
pair of positions (so that its terminators arrive split across reads in
every possible way). Each must end, within a deadline, in the exact reply
or a clear error reply, followed by a clean close; and the server must go on
serving others, hold no more descriptors than before, and stop cleanly.

    test_malformed.py --client LOAD_CLIENT --echo ECHO --server echo   (or chat, httpd)
"""

import os
import random
import re
import select
import socket
import tempfile
import time

import relib
from relib import Server, figure

DEADLINE = 15.0  # seconds for one conversation, 1 MiB of input included
MIB = 1024 * 1024


def converse(srv, parts, half_close=False, pause=0.0):
    """Sends parts (one write each, pause seconds apart), reads until the server
    ends the connection. Returns (reply, how it ended: "eof" or "reset");
    fails if the deadline passes first. Sending and reading interleave, so a
    server that answers early and stops reading cannot deadlock us."""
    deadline = time.monotonic() + DEADLINE
    sock = socket.create_connection((srv.host, srv.port), timeout=DEADLINE)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.setblocking(False)
    reply, ended = b"", None
    with sock:
        pending = [memoryview(p) for p in parts if p]
        while ended is None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(
                    f"no end of the connection within {DEADLINE}s; got {reply[:300]!r}")
            wanted = [sock] if pending else []
            readable, writable, _ = select.select([sock], wanted, [], left)
            if writable:
                pending = send_some(sock, pending, pause)
                if not pending and half_close:
                    sock.shutdown(socket.SHUT_WR)
            if readable:
                chunk, ended = recv_some(sock)
                reply += chunk
                if ended == "reset":
                    pending = []
    return reply, ended


def send_some(sock, pending, pause):
    try:
        n = sock.send(pending[0])
    except BlockingIOError:
        return pending
    except (BrokenPipeError, ConnectionResetError):
        return []  # the server closed; what it said before is still readable
    if n < len(pending[0]):
        return [pending[0][n:]] + pending[1:]
    if pause and len(pending) > 1:
        time.sleep(pause)  # lets the server read this piece on its own
    return pending[1:]


def recv_some(sock):
    try:
        chunk = sock.recv(65536)
    except BlockingIOError:
        return b"", None
    except ConnectionResetError:
        return b"", "reset"
    return chunk, (None if chunk else "eof")


def every_split(request):
    """request cut into three pieces at every pair of positions i <= j."""
    for i in range(1, len(request)):
        for j in range(i, len(request)):
            yield [request[:i], request[i:j], request[j:]]


def run_splits(srv, request, check):
    """Sends request in three writes, a moment apart, for every pair of cut
    points, each on a new connection; check(reply, ended, what) judges each."""
    cases = list(every_split(request))
    for parts in cases:
        reply, ended = converse(srv, parts, pause=0.001)
        check(reply, ended, f"split {list(map(len, parts))}")
    figure(f"splits of a {len(request)}-byte request, each answered right", len(cases))


def garbage(size, seed, avoid=()):
    data = random.Random(seed).randbytes(size)
    for word in avoid:
        assert word not in data, "pick another seed"
    return data


def expect(reply, ended, wanted, what):
    assert ended == "eof", \
        f"{what}: connection ended by {ended}, not a clean close; got {reply[:300]!r}"
    assert reply == wanted, f"{what}: expected {wanted[:300]!r}, got {reply[:300]!r}"


# --- echo: every byte comes back (an unfinished last line too, once the
# client ends its stream); QUIT and over-long lines close.

def echo_cases(_root):
    def garbage_lines(srv):
        data = garbage(64 * 1024, 1, avoid=[b"\nQUIT\n", b"\nQUIT\r\n"])
        assert not data.endswith(b"\n")
        reply, ended = converse(srv, [data], half_close=True)
        expect(reply, ended, data, "garbage")

    def long_line(srv):
        reply, ended = converse(srv, [b"x" * MIB])
        expect(reply, ended, b"error: line longer than 65536 bytes\n", "1 MiB line")

    def nul_bytes(srv):
        lines = b"\0\n" + b"a\0b\r\n" + b"\0" * 1000 + b"\n"
        reply, ended = converse(srv, [lines + b"QUIT\n"])
        expect(reply, ended, lines + b"bye\n", "NUL bytes")

    def splits(srv):
        run_splits(srv, b"hi\r\nQUIT\r\n", lambda r, e, what: expect(r, e, b"hi\r\nbye\r\n", what))

    return [("garbage", garbage_lines), ("1MiB_line", long_line), ("nul_bytes", nul_bytes),
            ("split_terminators", splits)]


# --- chat: a nickname first, then messages to the others.

WELCOME = b"* welcome! choose a nickname\r\n"


def chat_cases(_root):
    def garbage_lines(srv):
        reply, ended = converse(srv, [garbage(64 * 1024, 2)], half_close=True)
        assert ended == "eof", f"garbage: ended by {ended}"
        lines = reply.split(b"\r\n")
        assert lines[0] + b"\r\n" == WELCOME and lines[-1] == b"", reply[:300]
        odd = [l for l in lines[:-1] if not (l.startswith(b"* ") or l.startswith(b"error: "))]
        assert not odd, f"garbage: replies that are neither notices nor errors: {odd[:3]!r}"

    def long_line(srv):
        reply, ended = converse(srv, [b"x" * MIB])
        expect(reply, ended, WELCOME + b"error: line longer than 4096 bytes\r\n", "1 MiB line")

    def nul_bytes(srv):
        # A NUL in a nickname is refused; in a message it reaches the others,
        # as itself or made harmless, without hiding the bytes around it.
        with relib.connect(srv.host, srv.port) as peer:
            peer.sendall(b"peer\r\n")
            relib.read_until(peer, b"here: nobody else\r\n")
            reply, ended = converse(srv, [b"a\0b\r\nnul\r\nx\0y\r\n/quit\r\n"])
            assert ended == "eof", f"NUL bytes: ended by {ended}"
            assert re.fullmatch(re.escape(WELCOME) + rb"error: [^\r\n]+\r\n"
                                rb"\* you are nul; here: peer\r\n\* bye, nul\r\n", reply), reply
            seen = relib.read_until(peer, b"* nul left\r\n")
            assert re.fullmatch(rb"\* nul joined\r\nnul: x[\0?]y\r\n\* nul left\r\n", seen), seen

    def splits(srv):
        wanted = WELCOME + b"* you are alice; here: nobody else\r\n* bye, alice\r\n"
        run_splits(srv, b"alice\r\n/quit\r\n", lambda r, e, what: expect(r, e, wanted, what))

    return [("garbage", garbage_lines), ("1MiB_line", long_line), ("nul_bytes", nul_bytes),
            ("split_terminators", splits)]


# --- httpd: a malformed or oversized head gets its error status, then a close.

SMALL = b"a small file\n"


def status_of(reply):
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", reply)
    return int(m.group(1)) if m else None


def http_error(srv, parts, statuses, what):
    reply, ended = converse(srv, parts)
    assert ended == "eof", f"{what}: ended by {ended}; got {reply[:300]!r}"
    assert status_of(reply) in statuses, f"{what}: expected {statuses}, got {reply[:300]!r}"
    head, _, body = reply.partition(b"\r\n\r\n")
    length = re.search(rb"(?im)^content-length:\s*(\d+)\s*$", head)
    assert length and int(length.group(1)) == len(body), f"{what}: body and Content-Length differ"


def httpd_cases(root):
    with open(os.path.join(root, "small.txt"), "wb") as f:
        f.write(SMALL)
    cases = [
        ("garbage", [garbage(64 * 1024, 3)], (400, 414, 431)),
        ("1MiB_request_line", [b"GET /" + b"a" * MIB], (414,)),
        ("1MiB_header", [b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * MIB], (431,)),
        ("nul_in_target", [b"GET /small\0.txt HTTP/1.1\r\nHost: x\r\n\r\n"], (400,)),
        ("nul_in_header", [b"GET /small.txt HTTP/1.1\r\nHost: x\0y\r\n\r\n"], (400,)),
        ("nul_only", [b"\0" * 100 + b"\r\n\r\n"], (400,)),
        # Empty lines before a request are bounded; lines of CRs never end.
        ("blank_line_flood", [b"\r\n" * (MIB // 2)], (400,)),
        ("lf_flood", [b"\n" * MIB], (400,)),
        ("cr_flood", [b"\r" * MIB], (414,)),
        ("1MiB_header_lf_lines", [b"GET / HTTP/1.1\nHost: x\nX-Big: " + b"a" * MIB], (431,)),
    ]

    def check_small(reply, ended, what):
        assert ended == "eof" and status_of(reply) == 200, f"{what}: {ended} {reply[:300]!r}"
        assert reply.endswith(b"\r\n\r\n" + SMALL), f"{what}: {reply[:300]!r}"

    def splits(srv):
        run_splits(srv, b"GET /small.txt HTTP/1.0\r\n\r\n", check_small)
        run_splits(srv, b"\nGET /small.txt HTTP/1.0\n\n", check_small)

    return [(name, lambda srv, p=parts, s=st, n=name: http_error(srv, p, s, n))
            for name, parts, st in cases] + [("split_terminators", splits)]


# --- the servers

def serves_echo(srv):
    relib.echo_once(srv.host, srv.port)


def serves_chat(srv):
    with relib.connect(srv.host, srv.port) as sock:
        sock.sendall(b"probe\r\n")
        relib.read_until(sock, b"* you are probe")


def serves_httpd(srv):
    with relib.connect(srv.host, srv.port) as sock:
        sock.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        reply = relib.read_to_eof(sock)
    assert status_of(reply) == 200 and reply.endswith(SMALL), reply[:300]


SERVERS = {
    "echo": (lambda a, root: [a.echo, "--port", "0"], echo_cases, serves_echo),
    "chat": (lambda a, root: [a.chat, "--port", "0"], chat_cases, serves_chat),
    "httpd": (lambda a, root: [a.httpd, "--root", root, "--port", "0", "--quiet"],
              httpd_cases, serves_httpd),
}


def main():
    args = relib.parse_args()
    argv_of, cases_of, serves = relib.cases_for(SERVERS, args.server)
    with tempfile.TemporaryDirectory(prefix="reliability-") as root:
        cases = cases_of(root)
        with Server(argv_of(args, root)) as srv:
            fds_before = relib.baseline_fds(srv, serves)

            def run_case(fn):
                def run():
                    fn(srv)
                    relib.assert_alive(srv)
                    serves(srv)
                return run

            tests = [(f"{args.server}_{name}", run_case(fn)) for name, fn in cases]

            def clean_end():
                fds_after = relib.wait_fd_count(srv.proc.pid, fds_before)
                figure("server descriptors before/after", f"{fds_before}/{fds_after}")
                assert fds_after == fds_before, \
                    f"{fds_before} descriptors before, {fds_after} after"
                relib.stop_clean(srv)

            relib.run_tests(tests + [(f"{args.server}_clean_end", clean_end)])


if __name__ == "__main__":
    main()
