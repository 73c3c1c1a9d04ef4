"""The chat port's HTTP side, driven without a browser: the page and its
headers, the requests it refuses, how the first line tells a browser from a
line client, and browser members (over WebSocket, from a small client here)
chatting with line members under the room's bounds.

usage: test_chat_web.py CHAT_BINARY SOURCE_DIR
"""

import base64
import hashlib
import os
import re
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exlib import IO_TIMEOUT, LineClient, Server, connect, read_to_eof, run_tests  # noqa: E402

CHAT = sys.argv[1]
WELCOME = b"* welcome! choose a nickname"
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
TEXT, BINARY, CLOSE = 1, 2, 8


def chat_server(*extra):
    return Server([CHAT, "--port", "0", *extra])


def exchange(srv, request):
    """Sends a raw request; returns (status, head fields, body) once the
    server has ended the connection, as it does after every HTTP answer."""
    with connect(srv.host, srv.port) as sock:
        sock.sendall(request)
        reply = read_to_eof(sock)
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    m = re.match(r"HTTP/1\.1 (\d{3}) ", lines[0])
    assert m, f"not an HTTP answer: {reply[:200]!r}"
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    assert int(fields.get("content-length", -1)) == len(body), f"{head!r}: {len(body)} bytes"
    return int(m.group(1)), fields, body


def get(srv, target, extra=b""):
    return exchange(srv, b"GET %s HTTP/1.1\r\nHost: %s:%d\r\n%s\r\n"
                    % (target, srv.host.encode(), srv.port, extra))


class WebMember:
    """A WebSocket client of the chat: masked frames out, whole lines in
    (the server sends them in binary messages of whole lines)."""

    def __init__(self, srv, origin=None, target=b"/chat", rcvbuf=None):
        self.sock = socket.socket()
        if rcvbuf is not None:  # before connecting, so that the window stays small
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(IO_TIMEOUT)
        self.sock.connect((srv.host, srv.port))
        key = base64.b64encode(os.urandom(16))
        host = b"%s:%d" % (srv.host.encode(), srv.port)
        request = (b"GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   b"Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
                   % (target, host, key))
        if origin is not None:
            request += b"Origin: %s\r\n" % origin
        self.sock.sendall(request + b"\r\n")
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self._recv()
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 101 "), head
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
        assert b"Sec-WebSocket-Accept: " + accept in head, head
        self.pending = []

    def _recv(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise AssertionError(f"the server ended the stream; have {self.buffer[-200:]!r}")
        return chunk

    def _take(self, n):
        while len(self.buffer) < n:
            self.buffer += self._recv()
        taken, self.buffer = self.buffer[:n], self.buffer[n:]
        return taken

    def send(self, payload, opcode=TEXT):
        if isinstance(payload, str):
            payload = payload.encode()
        head = bytes([0x80 | opcode])
        if len(payload) < 126:
            head += bytes([0x80 | len(payload)])
        else:
            head += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
        mask = os.urandom(4)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def frame(self):
        """(opcode, payload) of the next frame; the server never masks nor
        fragments."""
        first, second = self._take(2)
        assert first & 0x80 and not second & 0x80, (first, second)
        size = second & 0x7F
        if size == 126:
            size = struct.unpack("!H", self._take(2))[0]
        elif size == 127:
            size = struct.unpack("!Q", self._take(8))[0]
        return first & 0x0F, self._take(size)

    def line(self):
        while not self.pending:
            opcode, payload = self.frame()
            assert opcode == BINARY, f"opcode {opcode}: {payload!r}"
            assert payload.endswith(b"\r\n"), f"a message of part of a line: {payload!r}"
            self.pending = payload.split(b"\r\n")[:-1]
        return self.pending.pop(0)

    def closed_with(self):
        """The code of the server's close frame, which must come next."""
        opcode, payload = self.frame()
        assert opcode == CLOSE, f"opcode {opcode}: {payload!r}"
        return struct.unpack("!H", payload[:2])[0], payload[2:]

    def answer_close(self, code):
        """Answers the server's close frame, as a browser does."""
        self.send(struct.pack("!H", code), opcode=CLOSE)

    def close(self):
        self.sock.close()


def web_join(srv, nick, here=b"nobody else"):
    member = WebMember(srv)
    assert member.line() == WELCOME
    member.send(nick)
    assert member.line() == b"* you are %s; here: %s" % (nick.encode(), here)
    return member


def line_join(srv, nick, here=b"nobody else"):
    member = LineClient(srv.host, srv.port)
    member.send(nick + b"\r\n")  # before the greeting: the first line decides
    assert member.lines(2) == [WELCOME, b"* you are %s; here: %s" % (nick, here)]
    return member


def test_the_page_and_its_headers():
    # (target, content type, a piece of the body)
    files = [
        (b"/", "text/html; charset=utf-8", b'<script src="/chat.js" defer></script>'),
        (b"/index.html", "text/html; charset=utf-8", b"<title>chat</title>"),
        (b"/?room=lobby", "text/html; charset=utf-8", b"<title>chat</title>"),
        (b"/chat.js", "text/javascript; charset=utf-8", b"textContent"),
        (b"/chat.css", "text/css; charset=utf-8", b"#log"),
    ]
    with chat_server() as srv:
        for target, content_type, piece in files:
            status, fields, body = get(srv, target)
            assert (status, fields["content-type"]) == (200, content_type), (target, fields)
            assert piece in body, target
            policy = fields["content-security-policy"]
            assert "script-src 'self'" in policy and "default-src 'none'" in policy, policy
            assert "unsafe" not in policy, policy
            assert fields["x-content-type-options"] == "nosniff", fields
            assert fields["connection"] == "close", fields
        # No inline script the policy would have to allow: every script
        # element of the page names its file.
        _, _, page = get(srv, b"/")
        scripts = re.findall(rb"<script([^>]*)>(.*?)</script>", page, re.S)
        assert scripts and all(b"src=" in attrs and not inner.strip() for attrs, inner in scripts)
        assert not re.search(rb"<[^>]*\son[a-z]+\s*=", page), "an inline handler in the page"


def test_requests_the_port_refuses():
    big = b"a" * (20 * 1024)
    key = b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    upgrade = b"Upgrade: websocket\r\nConnection: Upgrade\r\n" + key
    # (what, request, status)
    cases = [
        ("an unknown file", b"GET /secret HTTP/1.1\r\nHost: x\r\n\r\n", 404),
        ("a path up the tree", b"GET /../chat.cpp HTTP/1.1\r\nHost: x\r\n\r\n", 404),
        ("a POST", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405),
        ("any other method", b"BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n", 405),
        ("a head over 16 KiB", b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + b"\r\n\r\n", 431),
        ("a request line over 16 KiB", b"GET /" + big + b" HTTP/1.1\r\nHost: x\r\n\r\n", 431),
        ("a field without a colon", b"GET / HTTP/1.1\r\nHost: x\r\nno colon\r\n\r\n", 400),
        ("the room without an upgrade", b"GET /chat HTTP/1.1\r\nHost: x\r\n\r\n", 400),
        ("an upgrade of another version",
         b"GET /chat HTTP/1.1\r\nHost: x\r\n" + upgrade + b"Sec-WebSocket-Version: 8\r\n\r\n", 426),
        ("an upgrade from another site's page",
         b"GET /chat HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + upgrade +
         b"Sec-WebSocket-Version: 13\r\nOrigin: http://evil.example\r\n\r\n", 403),
        ("an upgrade elsewhere than the room",
         b"GET / HTTP/1.1\r\nHost: x\r\n" + upgrade + b"Sec-WebSocket-Version: 13\r\n\r\n", 404),
    ]
    with chat_server() as srv:
        for what, request, want in cases:
            status, _, body = exchange(srv, request)
            assert status == want, f"{what}: {status} {body[:200]!r}"
        # The room is still there for everyone else.
        line_join(srv, b"after").close()


def test_the_first_line_decides():
    # (what, what the client sends (bytes, or seconds to wait), the start of
    # what it gets back); the client half-closes after it, so every reply
    # ends.
    request = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
    cases = [
        ("a request", [request], rb"HTTP/1\.1 200 OK\r\n"),
        # Within the greeting's wait (a quarter of a second) nothing is said
        # to a client that has not spoken: it may be a browser.
        ("a request a moment after connecting", [0.05, request], rb"HTTP/1\.1 200 OK\r\n"),
        ("a request sent a byte at a time",
         [bytes([b]) for b in b"GET /chat.css HTTP/1.1\r\nHost: x\r\n\r\n"], rb"HTTP/1\.1 200 OK\r\n"),
        ("a nickname", [b"alice\r\n"], re.escape(WELCOME) + rb"\r\n\* you are alice;"),
        ("a nickname that is a method", [b"GET\r\n"], re.escape(WELCOME) + rb"\r\n\* you are GET;"),
        ("a method and a word", [b"GET lost\r\n"],
         re.escape(WELCOME) + rb"\r\nerror: nickname may hold only"),
        ("a request line ended as nc ends it", [b"GET / HTTP/1.1\n\n"],
         re.escape(WELCOME) + rb"\r\nerror: nickname may hold only"),
        ("the start of a method, then the end", [b"GE"], re.escape(WELCOME) + rb"\r\n\Z"),
    ]
    with chat_server() as srv:
        for what, chunks, want in cases:
            with connect(srv.host, srv.port) as sock:
                for chunk in chunks:
                    if isinstance(chunk, float):
                        time.sleep(chunk)
                        continue
                    sock.sendall(chunk)
                    if len(chunks) > 1:
                        time.sleep(0.005)
                sock.shutdown(socket.SHUT_WR)
                reply = read_to_eof(sock)
            assert re.match(want, reply), f"{what}: {reply[:300]!r}"
        # A client that says nothing is greeted, after a moment, as a line
        # client: it may be one waiting to be asked.
        silent = LineClient(srv.host, srv.port)
        assert silent.line() == WELCOME
        silent.send(b"quiet\r\n")
        assert silent.line() == b"* you are quiet; here: nobody else"
        silent.close()


def test_a_request_line_a_byte_at_a_time_costs_no_busy_loop():
    # While the first bytes could begin a request line, the port waits for
    # more without spinning: a second and a half of a slow trickle must cost
    # the server a small part of that in CPU time (a busy loop costs all).
    def cpu_seconds(pid):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    with chat_server() as srv:
        before = cpu_seconds(srv.proc.pid)
        started = time.monotonic()
        with connect(srv.host, srv.port) as sock:
            for byte in b"GET /chat.js HTTP/1.1\r\n":
                sock.sendall(bytes([byte]))
                time.sleep(0.06)
            sock.sendall(b"Host: x\r\n\r\n")
            status = read_to_eof(sock).split(b"\r\n", 1)[0]
        spent, took = cpu_seconds(srv.proc.pid) - before, time.monotonic() - started
        assert status == b"HTTP/1.1 200 OK", status
        assert spent < took / 3, f"{spent:.2f} s of CPU in {took:.2f} s"


def test_browser_and_line_members_talk():
    with chat_server() as srv:
        lina = line_join(srv, b"lina")
        webby = web_join(srv, "webby", here=b"lina")
        assert lina.line() == b"* webby joined"
        lina.send(b"hi web\r\n")
        assert webby.line() == b"lina: hi web"
        webby.send("hi line")
        assert lina.line() == b"webby: hi line"
        # A message is one line: a line end inside it is masked.
        webby.send("one\nline\r")
        assert lina.line() == b"webby: one?line?"
        # Bytes that are not UTF-8 reach the browser as they are, in a binary
        # message the page decodes: a text message would have to be UTF-8.
        lina.send(b"caf\xe9\r\n")
        assert webby.line() == b"lina: caf\xe9"
        # Two browsers and a line member: each hears the others.
        other = web_join(srv, "other", here=b"lina, webby")
        assert lina.line() == b"* other joined" and webby.line() == b"* other joined"
        other.send("from other")
        assert lina.line() == b"other: from other"
        assert webby.line() == b"other: from other"
        # A browser that closes leaves the room.
        other.send(b"\x03\xe8", opcode=CLOSE)
        assert other.closed_with()[0] == 1000
        assert lina.line() == b"* other left" and webby.line() == b"* other left"
        # "/quit" leaves as it does for a line member, and the server closes.
        webby.send("/quit")
        assert webby.line() == b"* bye, webby"
        assert webby.closed_with()[0] == 1000
        assert lina.line() == b"* webby left"
        for member in (lina, webby, other):
            member.close()


def test_browser_members_keep_the_room_bounds():
    # The nickname deadline holds for a browser too. It has a server of its
    # own: with a 1 s deadline, a busy machine could hold up the members
    # below long enough to miss it.
    with chat_server("--nick-timeout", "1") as srv:
        shy = WebMember(srv)
        assert shy.line() == WELCOME
        assert shy.line() == b"error: no nickname chosen within 1 s"
        assert shy.closed_with()[0] == 1000
        shy.close()
    with chat_server() as srv:
        lina = line_join(srv, b"lina")
        # A nickname the room refuses can be tried again, as on a line.
        webby = WebMember(srv)
        assert webby.line() == WELCOME
        webby.send("lina")
        assert webby.line() == b"error: nickname lina is taken"
        webby.send("webby")
        assert webby.line() == b"* you are webby; here: lina"
        assert lina.line() == b"* webby joined"
        # A message as long as the room's line bound passes; a longer one
        # closes the connection with 1009 (too big), and the member leaves.
        webby.send("x" * 4096)
        assert lina.line() == b"webby: " + b"x" * 4096
        webby.send("y" * 4097)
        assert webby.closed_with()[0] == 1009
        assert lina.line() == b"* webby left"
        # The room takes text; a binary message is refused with 1003.
        bin_member = web_join(srv, "bin", here=b"lina")
        assert lina.line() == b"* bin joined"
        # The server waits for the close to be answered (up to 5 s), as the
        # closing handshake has it; answered, the member leaves at once.
        bin_member.send(b"\x00\x01", opcode=BINARY)
        assert bin_member.closed_with()[0] == 1003
        bin_member.answer_close(1003)
        assert lina.line() == b"* bin left"
        for member in (lina, webby, bin_member):
            member.close()


def test_a_browser_that_stops_reading_is_dropped():
    # A browser member that takes nothing lags behind the room like a line
    # member and is dropped by the same bound, which the room announces;
    # the others carry on.
    notice = b"* stuck was dropped: too far behind"
    with chat_server() as srv:
        lina = line_join(srv, b"lina")
        stuck = WebMember(srv, rcvbuf=4096)
        assert stuck.line() == WELCOME
        stuck.send("stuck")
        assert stuck.line() == b"* you are stuck; here: lina"
        assert lina.line() == b"* stuck joined"
        talker = line_join(srv, b"talker", here=b"lina, stuck")
        assert lina.line() == b"* talker joined"
        heard = []

        def listen():
            while not heard or heard[-1] not in (notice, b"* stuck left"):
                heard.append(lina.line(timeout=60))

        listener = threading.Thread(target=listen)
        listener.start()
        talker.sock.settimeout(60)  # the room's flood control reads 1 MiB/s
        batch = (b"z" * 4000 + b"\r\n") * 64
        deadline = time.monotonic() + 60
        while listener.is_alive() and time.monotonic() < deadline:
            talker.send(batch)
        listener.join(timeout=60)
        assert heard and heard[-1] == notice, [h[:60] for h in heard[-3:]]
        talker.send(b"still here\r\n")
        while lina.line(timeout=30) != b"talker: still here":
            pass
        for member in (lina, stuck, talker):
            member.close()


def test_a_browser_that_floods_waits_for_the_flood_control():
    # The room reads a member at 1 MiB/s; a browser sending faster is not
    # read meanwhile (its relay holds at most 64 KiB for the room), and every
    # line arrives, in order, with nothing queued without bound.
    lines = [b"%04d " % i + b"f" * 4000 for i in range(600)]  # 2.4 MB
    with chat_server() as srv:
        lina = line_join(srv, b"lina")
        flood = web_join(srv, "flood", here=b"lina")
        assert lina.line() == b"* flood joined"
        flood.sock.settimeout(60)
        sender = threading.Thread(target=lambda: [flood.send(line) for line in lines])
        sender.start()
        heard = [lina.line(timeout=30) for _ in lines]
        sender.join(timeout=60)
        assert heard == [b"flood: " + line for line in lines], \
            [h[:40] for h in heard if not h.startswith(b"flood: ")][:3]
        flood.send("done")
        assert lina.line() == b"flood: done"
        for member in (lina, flood):
            member.close()


if __name__ == "__main__":
    run_tests([(name, fn) for name, fn in list(globals().items()) if name.startswith("test_")])
