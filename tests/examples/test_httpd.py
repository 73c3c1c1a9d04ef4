#!/usr/bin/env python3
"""The httpd example driven by real clients: curl, ab, wrk and raw sockets.

    python3 tests/examples/test_httpd.py <httpd binary> <source dir>

Each group of cases runs against a server serving a temporary site built
here, with files of known content, a 20 MiB file, and symbolic links that
point out of the site. Groups that need a server of their own (timeouts, an
unread standard output, descriptor limits, another user) start one.
"""

import email.utils
import hashlib
import resource
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exlib  # noqa: E402

HTTPD = sys.argv[1]
SOURCE = sys.argv[2]
BIG_SIZE = 20 * 1024 * 1024
SECRET = b"the secret outside the root\n"
CURL_TIMEOUT = 30


# --- the site


class Site:
    """A temporary directory: www/ is served, outside/ must stay unreachable."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="httpd_test_")
        self.root = os.path.join(self.tmp, "www")
        self.outside = os.path.join(self.tmp, "outside")
        os.makedirs(os.path.join(self.root, "sub"))
        os.makedirs(os.path.join(self.root, "nested"))
        os.makedirs(self.outside)
        self.files = {
            "/index.html": b"<!doctype html><title>home</title>\n",
            "/a.txt": b"alpha\n" * 100,
            "/style.css": b"body { color: #222; }\n",
            "/data.bin": bytes(range(256)),
            "/UPPER.HTML": b"<p>upper</p>\n",
            "/sub/index.html": b"<p>sub index</p>\n",
            "/nested/page.html": b"<p>nested</p>\n",
            "/1k.html": b"a" * 1024,
            "/empty.txt": b"",
        }
        for name, data in self.files.items():
            self.write(name, data)
        with open(os.path.join(self.outside, "secret.txt"), "wb") as f:
            f.write(SECRET)
        self.big = os.path.join(self.root, "big.bin")
        with open(self.big, "wb") as f:
            f.write(random.Random(7).randbytes(BIG_SIZE))
        with open(self.big, "rb") as f:
            self.big_sha256 = hashlib.sha256(f.read()).hexdigest()
        os.symlink("a.txt", os.path.join(self.root, "link_inside"))
        os.symlink("../outside/secret.txt", os.path.join(self.root, "link_file_out"))
        os.symlink("../outside", os.path.join(self.root, "link_dir_out"))
        os.mkfifo(os.path.join(self.root, "fifo"))
        self.mid = os.path.join(self.root, "mid.bin")
        with open(self.mid, "wb") as f:
            f.write(random.Random(8).randbytes(256 * 1024))

    def write(self, name, data):
        with open(self.root + name, "wb") as f:
            f.write(data)

    def cleanup(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


def httpd(site, *extra):
    return exlib.Server([HTTPD, "--root", site.root, "--port", "0", *extra])


def sanitized():
    """Whether HTTPD was built with AddressSanitizer (-DASYNCHAT_SANITIZE=ON)."""
    with open(HTTPD, "rb") as f:
        return b"__asan_init" in f.read()


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def settled_fd_count(pid, timeout=5.0):
    """The descriptor count once it has stopped changing for a few samples."""
    deadline = time.monotonic() + timeout
    counts = [fd_count(pid)]
    while time.monotonic() < deadline and (len(counts) < 4 or len(set(counts[-4:])) > 1):
        time.sleep(0.1)
        counts.append(fd_count(pid))
    return counts[-1]


def wait_fd_count_back_to(pid, count, timeout=exlib.IO_TIMEOUT):
    """Waits until the server holds no more than count descriptors: a
    connection it was done with no longer counts, however long a loaded
    machine kept the server from running meanwhile."""
    deadline = time.monotonic() + timeout
    while (now := fd_count(pid)) > count:
        assert time.monotonic() < deadline, f"{now} descriptors held, {count} before the connection"
        time.sleep(0.02)


# --- a raw HTTP client, for exact bytes on the wire


class Response:
    def __init__(self, status_line, headers, body):
        self.status_line = status_line
        self.status = int(status_line.split(b" ")[1])
        self.headers = headers  # lower-case name -> value (str)
        self.body = body

    def header(self, name):
        return self.headers.get(name.lower())


class HttpConn:
    """One TCP connection; responses are read one at a time, in order."""

    def __init__(self, srv, timeout=exlib.IO_TIMEOUT):
        self.sock = exlib.connect(srv.host, srv.port, timeout)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def get(self, path, extra=b"", method=b"GET"):
        self.send(method + b" " + path + b" HTTP/1.1\r\nHost: t\r\n" + extra + b"\r\n")
        return self.response(head_only=method == b"HEAD")

    def response(self, head_only=False, timeout=exlib.IO_TIMEOUT):
        deadline = time.monotonic() + timeout
        while b"\r\n\r\n" not in self.buf:
            self._fill(deadline, "a response head")
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            headers[name.decode().lower()] = value.strip().decode()
        status = int(lines[0].split(b" ")[1])
        length = 0 if head_only or status == 304 else int(headers["content-length"])
        while len(self.buf) < length:
            self._fill(deadline, f"{length} body bytes")
        body, self.buf = self.buf[:length], self.buf[length:]
        return Response(lines[0], headers, body)

    def expect_eof(self, timeout=exlib.IO_TIMEOUT):
        """The server ends the stream cleanly (a FIN, not a reset) and sends
        nothing more."""
        deadline = time.monotonic() + timeout
        try:
            while chunk := self._recv(deadline, "the end of the stream"):
                self.buf += chunk
        except ConnectionResetError:
            raise AssertionError(f"reset instead of a clean close, have {self.buf[:200]!r}")
        assert self.buf == b"", f"bytes after the last response: {self.buf[:200]!r}"

    def close(self):
        self.sock.close()

    def _recv(self, deadline, what):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"timed out waiting for {what}, have {self.buf[:300]!r}")
        self.sock.settimeout(left)
        try:
            return self.sock.recv(65536)
        except socket.timeout:
            raise AssertionError(f"timed out waiting for {what}, have {self.buf[:300]!r}")

    def _fill(self, deadline, what):
        chunk = self._recv(deadline, what)
        if not chunk:
            raise AssertionError(f"EOF while waiting for {what}, have {self.buf[:300]!r}")
        self.buf += chunk


def curl(*args):
    done = subprocess.run(["curl", "-s", *args], capture_output=True, timeout=CURL_TIMEOUT)
    if done.returncode != 0:
        raise AssertionError(f"curl {args} exited with {done.returncode}: {done.stderr!r}")
    return done


def url(srv, path):
    return f"http://{srv.host}:{srv.port}{path}"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


# --- GET, HEAD and the response fields


CONTENT_TYPES = [
    ("/index.html", "text/html; charset=utf-8"),
    ("/UPPER.HTML", "text/html; charset=utf-8"),
    ("/a.txt", "text/plain; charset=utf-8"),
    ("/style.css", "text/css; charset=utf-8"),
    ("/data.bin", "application/octet-stream"),
    ("/sub/", "text/html; charset=utf-8"),
]


def test_get_and_head(site, srv):
    for path, ctype in CONTENT_TYPES:
        done = curl("-D", "-", "-o", "/dev/null", url(srv, path))
        headers = done.stdout.decode()
        assert headers.startswith("HTTP/1.1 200 OK\r\n"), (path, headers)
        assert f"\r\nContent-Type: {ctype}\r\n" in headers, (path, headers)
    for path, data in site.files.items():
        got = curl(url(srv, path)).stdout
        assert got == data, (path, got[:100])
    # A directory stands for its index.html.
    assert curl(url(srv, "/sub/")).stdout == site.files["/sub/index.html"]

    head = curl("-I", url(srv, "/a.txt")).stdout.decode()
    assert head.startswith("HTTP/1.1 200 OK\r\n"), head
    assert f"\r\nContent-Length: {len(site.files['/a.txt'])}\r\n" in head, head
    mtime = os.stat(site.root + "/a.txt").st_mtime
    assert f"\r\nLast-Modified: {email.utils.formatdate(mtime, usegmt=True)}\r\n" in head, head
    size_mtime = f'"{len(site.files["/a.txt"]):x}-{os.stat(site.root + "/a.txt").st_mtime_ns:x}"'
    assert f"\r\nETag: {size_mtime}\r\n" in head, head
    for field in ("Accept-Ranges: bytes", "Cache-Control: no-cache"):
        assert f"\r\n{field}\r\n" in head, head
    date = re.search(r"\r\nDate: ([^\r]+)\r\n", head).group(1)
    assert re.fullmatch(r"\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT", date), date
    assert abs(email.utils.parsedate_to_datetime(date).timestamp() - time.time()) < 3600, date

    # HEAD sends the head only: the next response on the connection follows it.
    conn = HttpConn(srv)
    conn.send(b"HEAD /big.bin HTTP/1.1\r\nHost: t\r\n\r\nGET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n")
    first = conn.response(head_only=True)
    assert (first.status, first.header("Content-Length")) == (200, str(BIG_SIZE)), first.headers
    assert conn.response().body == site.files["/a.txt"]
    conn.close()


def test_redirects_and_missing(site, srv):
    cases = [
        # (path, status, Location)
        (b"/sub", 301, "/sub/"),
        (b"/sub?x=1", 301, "/sub/?x=1"),
        (b"/nested/", 404, None),  # a directory without index.html
        (b"/nested/page.html", 200, None),
        (b"/missing.html", 404, None),
        (b"/a.txt/", 404, None),
        (b"/fifo", 404, None),  # neither opened for reading (it would block) nor served
        (b"/link_inside", 200, None),  # a link that stays inside the root is followed
        (b"/a.txt?query=1", 200, None),
        (b"/%61.txt", 200, None),
        (b"http://example.test/a.txt", 200, None),
    ]
    conn = HttpConn(srv)
    for path, status, location in cases:
        r = conn.get(path)
        assert (r.status, r.header("Location")) == (status, location), (path, r.status_line)
        assert int(r.header("Content-Length")) == len(r.body) > 0, (path, r.headers)
    conn.close()


def test_keep_alive_over_one_connection(site, srv):
    done = curl("-v", "-o", "/dev/null", "-o", "/dev/null", url(srv, "/a.txt"), url(srv, "/style.css"))
    assert b"Re-using existing connection" in done.stderr, done.stderr[-800:]
    conn = HttpConn(srv)
    for _ in range(3):
        for path in (b"/a.txt", b"/index.html"):
            assert conn.get(path).body == site.files[path.decode()]
    conn.close()


# --- errors


H = b"Host: t\r\n"
ERROR_CASES = [
    # (name, request bytes, status, connection stays open)
    ("missing file", b"GET /missing HTTP/1.1\r\n" + H + b"\r\n", 404, True),
    ("other method", b"DELETE /a.txt HTTP/1.1\r\n" + H + b"\r\n", 405, True),
    ("unknown method", b"BREW /a.txt HTTP/1.1\r\n" + H + b"\r\n", 405, True),
    ("bad escape", b"GET /%zz HTTP/1.1\r\n" + H + b"\r\n", 400, True),
    ("encoded NUL", b"GET /a.txt%00.html HTTP/1.1\r\n" + H + b"\r\n", 400, True),
    ("target not a path", b"GET a.txt HTTP/1.1\r\n" + H + b"\r\n", 400, True),
    ("no version", b"GET /a.txt\r\n" + H + b"\r\n", 400, False),
    ("garbage request line", b"\x01\x02 garbage\r\n\r\n", 400, False),
    ("two spaces", b"GET  /a.txt HTTP/1.1\r\n" + H + b"\r\n", 400, False),
    ("lower-case version", b"GET /a.txt http/1.1\r\n" + H + b"\r\n", 400, False),
    ("header without colon", b"GET / HTTP/1.1\r\n" + H + b"No colon\r\n\r\n", 400, False),
    ("space before colon", b"GET / HTTP/1.1\r\nHost : t\r\n\r\n", 400, False),
    ("folded header", b"GET / HTTP/1.1\r\n" + H + b"X: a\r\n b\r\n\r\n", 400, False),
    ("bare CR", b"GET / HTTP/1.1\r" + H + b"\r\n", 400, False),
    ("bare CR in a field", b"GET / HTTP/1.1\r\n" + H + b"X: a\rb\r\n\r\n", 400, False),
    ("CR CR LF", b"GET / HTTP/1.1\r\r\n" + H + b"\r\n", 400, False),
    ("empty lines only", b"\r\n" * 5 + b"\n" * 5, 400, False),
    ("control byte in value", b"GET / HTTP/1.1\r\n" + H + b"X: a\x00b\r\n\r\n", 400, False),
    ("no Host", b"GET / HTTP/1.1\r\n\r\n", 400, False),
    ("two Hosts", b"GET / HTTP/1.1\r\n" + H + H + b"\r\n", 400, False),
    ("HTTP/2.0", b"GET / HTTP/2.0\r\n" + H + b"\r\n", 505, False),
    ("HTTP/1.2", b"GET / HTTP/1.2\r\n" + H + b"\r\n", 505, False),
    ("request line over 8 KiB", b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n" + H + b"\r\n", 414, False),
    ("head over 8 KiB", b"GET / HTTP/1.1\r\n" + H + b"X-Fill: ff\r\n" * 800 + b"\r\n", 431, False),
    # Never terminated: refused while it is still arriving.
    ("endless request line", b"GET /" + b"a" * 40000, 414, False),
    ("endless head", b"GET / HTTP/1.1\r\n" + H + b"X: " + b"a" * 40000, 431, False),
    # Bodies are not read, so the connection cannot go on after one.
    ("POST with a body", b"POST /a.txt HTTP/1.1\r\n" + H + b"Content-Length: 5\r\n\r\nhello", 405, False),
    ("GET with a body", b"GET /a.txt HTTP/1.1\r\n" + H + b"Content-Length: 5\r\n\r\nhello", 413, False),
    ("chunked body", b"GET / HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 413, False),
    ("bad Content-Length", b"GET / HTTP/1.1\r\n" + H + b"Content-Length: 5x\r\n\r\n", 400, False),
    ("two lengths", b"GET / HTTP/1.1\r\n" + H + b"Content-Length: 1\r\nContent-Length: 2\r\n\r\n",
     400, False),
]


def test_errors(site, srv):
    for name, request, status, stays_open in ERROR_CASES:
        conn = HttpConn(srv)
        conn.send(request)
        r = conn.response()
        assert r.status == status, (name, r.status_line)
        assert r.body == f"{status} ".encode() + r.status_line.split(b" ", 2)[2] + b"\n", (name, r.body)
        if status == 405:
            assert r.header("Allow") == "GET, HEAD", (name, r.headers)
        if stays_open:
            assert conn.get(b"/a.txt").status == 200, name
        else:
            assert r.header("Connection") == "close", (name, r.headers)
            conn.expect_eof()
        conn.close()


def test_error_for_head_has_no_body(site, srv):
    conn = HttpConn(srv)
    conn.send(b"HEAD /missing HTTP/1.1\r\n" + H + b"\r\n")
    r = conn.response(head_only=True)
    assert r.status == 404 and int(r.header("Content-Length")) > 0, r.headers
    assert conn.get(b"/a.txt").body == site.files["/a.txt"]  # no stray body in between
    conn.close()


TRAVERSALS = [
    "/../outside/secret.txt",
    "/../../../../../../etc/passwd",
    "/%2e%2e/outside/secret.txt",
    "/%2E%2E/outside/secret.txt",
    "/%2e%2e%2foutside%2fsecret.txt",
    "/..%2f..%2foutside/secret.txt",
    "/sub/../../outside/secret.txt",
    "/./../outside/secret.txt",
    "/sub/..",
    "/link_file_out",
    "/link_dir_out/secret.txt",
    "/link_dir_out/",
]


def test_no_way_out_of_the_root(site, srv):
    absolute = os.path.join(site.outside, "secret.txt")
    for path in TRAVERSALS + [absolute, "/" + absolute]:
        done = curl("--path-as-is", "-o", "-", "-w", "\n%{http_code}", url(srv, path))
        body, _, code = done.stdout.rpartition(b"\n")
        assert code in (b"400", b"403", b"404"), (path, code, body[:100])
        assert SECRET not in body and b"root:" not in body, (path, body[:100])


# --- large files


def test_large_file(site, srv):
    out = os.path.join(site.tmp, "big.out")
    curl("-o", out, url(srv, "/big.bin"))
    with open(out, "rb") as f:
        assert hashlib.sha256(f.read()).hexdigest() == site.big_sha256
    os.unlink(out)


def test_large_file_is_streamed_as_the_client_reads(site, srv):
    """A client that stops reading: the server holds at most a few chunks of the
    file, not all of it, and the bytes that arrive later are still exact."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    sock.settimeout(exlib.IO_TIMEOUT)
    sock.connect((srv.host, srv.port))
    before = rss_kib(srv.proc.pid)
    sock.sendall(b"GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n")
    received = sock.recv(65536)
    growth = 0
    for _ in range(20):  # while the socket buffers fill up
        growth = max(growth, rss_kib(srv.proc.pid) - before)
        time.sleep(0.05)
    assert growth < 12 * 1024, f"server grew by {growth} KiB for a stalled {BIG_SIZE >> 20} MiB reply"
    while b"\r\n\r\n" not in received:
        received += sock.recv(65536)
    body = received.partition(b"\r\n\r\n")[2]
    digest = hashlib.sha256(body)
    got = len(body)
    while got < BIG_SIZE:
        chunk = sock.recv(1 << 20)
        assert chunk, f"EOF after {got} body bytes"
        digest.update(chunk)
        got += len(chunk)
    assert got == BIG_SIZE and digest.hexdigest() == site.big_sha256
    sock.close()


def test_file_shrinking_mid_reply(site, srv):
    """The head promised more bytes than the file now has: the connection must
    end, so that the client sees a short reply instead of waiting for ever."""
    size = 8 * 1024 * 1024
    site.write("/shrinks.bin", b"s" * size)
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    sock.settimeout(exlib.IO_TIMEOUT)
    sock.connect((srv.host, srv.port))
    sock.sendall(b"GET /shrinks.bin HTTP/1.1\r\nHost: t\r\n\r\n")
    received = sock.recv(65536)
    os.truncate(site.root + "/shrinks.bin", 1000)
    # The response cannot be whole; whether the server then ends the stream
    # or resets it, it must not carry on.
    received += exlib.read_to_eof(sock, timeout=20, allow_reset=True)
    body = received.partition(b"\r\n\r\n")[2]
    assert f"Content-Length: {size}".encode() in received and len(body) < size, len(body)
    sock.close()
    assert curl(url(srv, "/a.txt")).stdout == site.files["/a.txt"]


def test_clients_leaving_mid_download(site, srv):
    for i in range(8):
        conn = HttpConn(srv)
        conn.send(b"GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n")
        conn._fill(time.monotonic() + exlib.IO_TIMEOUT, "the start of the reply")
        if i % 2:  # half of them with a reset instead of a FIN
            conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
        conn.close()
    assert curl(url(srv, "/a.txt")).stdout == site.files["/a.txt"]


# --- connection handling


CONNECTION_CASES = [
    # (request, Connection field of the reply, connection stays open)
    (b"GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n", None, True),
    (b"GET /a.txt HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "close", False),
    (b"GET /a.txt HTTP/1.1\r\nHost: t\r\nConnection: foo, Close\r\n\r\n", "close", False),
    (b"GET /a.txt HTTP/1.0\r\n\r\n", "close", False),
    (b"GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", True),
]


def test_connection_close_and_keep_alive(site, srv):
    for request, field, stays_open in CONNECTION_CASES:
        conn = HttpConn(srv)
        conn.send(request)
        r = conn.response()
        assert (r.status, r.header("Connection")) == (200, field), (request, r.headers)
        assert r.body == site.files["/a.txt"]
        if stays_open:
            assert conn.get(b"/style.css").body == site.files["/style.css"], request
        else:
            conn.expect_eof()
        conn.close()
    # Requests pipelined behind "Connection: close" are not answered.
    conn = HttpConn(srv)
    conn.send(b"GET /a.txt HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
              b"GET /style.css HTTP/1.1\r\nHost: t\r\n\r\n")
    assert conn.response().status == 200
    conn.expect_eof()
    conn.close()


def test_pipelined_requests_in_order(site, srv):
    expected = [  # (path, status, body; None: an error text)
        (b"/a.txt", 200, site.files["/a.txt"]),
        (b"/missing", 404, None),
        (b"/style.css", 200, site.files["/style.css"]),
        (b"/sub/", 200, site.files["/sub/index.html"]),
        (b"/data.bin", 200, site.files["/data.bin"]),
        (b"/index.html", 200, site.files["/index.html"]),
    ]
    batch = b"".join(b"GET " + p + b" HTTP/1.1\r\nHost: t\r\n\r\n" for p, _, _ in expected)
    # One write; the same bytes cut into small pieces; and a deep queue of
    # requests, more than the server queues answers for before it stops reading.
    cases = [([batch], 1), ([batch[i:i + 7] for i in range(0, len(batch), 7)], 1), ([batch * 20], 20)]
    for pieces, rounds in cases:
        conn = HttpConn(srv)
        for piece in pieces:
            conn.send(piece)
        for i, (path, status, body) in enumerate(expected * rounds):
            r = conn.response()
            assert r.status == status, (i, path, r.status_line)
            assert body is None or r.body == body, (i, path, r.body[:60])
        conn.close()


def test_garbage_input(site, srv):
    """Random bytes, beginning with one that is not part of an empty line:
    each connection gets one error response (400, or 505 for what reads as
    another HTTP version) saying Connection: close, then a clean end of the
    stream; and the server goes on serving."""
    rng = random.Random(1234)
    alphabet = b"GET /HTTP1.0\r\n: \t%\x00\x7f\xff"
    for _ in range(40):
        first = rng.choice(alphabet.replace(b"\r", b"").replace(b"\n", b""))
        blob = bytes([first] + [rng.choice(alphabet) for _ in range(rng.randrange(0, 300))])
        conn = HttpConn(srv)
        conn.send(blob + b"\r\n\r\n")
        conn.sock.shutdown(socket.SHUT_WR)
        r = conn.response()
        assert r.status in (400, 505), (blob, r.status_line)
        assert r.header("Connection") == "close", (blob, r.headers)
        assert r.body == f"{r.status} ".encode() + r.status_line.split(b" ", 2)[2] + b"\n", (blob, r.body)
        conn.expect_eof()
        conn.close()
    assert curl(url(srv, "/a.txt")).stdout == site.files["/a.txt"]


LINE_END_CASES = [
    # (name, requests as sent, the bodies of the responses)
    ("bare LF", b"GET /a.txt HTTP/1.1\nHost: t\n\n", [b"/a.txt"]),
    ("LF and CRLF mixed", b"GET /a.txt HTTP/1.1\r\nHost: t\n\r\n", [b"/a.txt"]),
    ("bare LF, pipelined",
     b"GET /a.txt HTTP/1.1\nHost: t\n\nGET /style.css HTTP/1.1\nHost: t\n\n", [b"/a.txt", b"/style.css"]),
    ("empty lines before and between requests",
     b"\r\n\n\r\nGET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n\n\r\n\r\n\nGET /style.css HTTP/1.1\nHost: t\n\n",
     [b"/a.txt", b"/style.css"]),
]


def test_line_ends(site, srv):
    """Heads whose lines end with a bare LF are read like CRLF ones (RFC 9112
    lets a server accept them); up to four empty lines before a request are
    skipped. The connection stays open after each."""
    for name, data, paths in LINE_END_CASES:
        for pieces in ([data], [data[i:i + 1] for i in range(len(data))]):
            conn = HttpConn(srv)
            for piece in pieces:
                conn.send(piece)
            for path in paths:
                r = conn.response()
                assert (r.status, r.body) == (200, site.files[path.decode()]), (name, r.status_line)
            assert conn.get(b"/index.html").status == 200, name
            conn.close()


# --- validators, caching and ranges


def http_date(t):
    return email.utils.formatdate(t, usegmt=True)


class Validators:
    """The ETag and the dates a request can quote back for one file, whose
    modification time is set here to a known fraction of a second."""

    MTIME = 1_700_000_000.75

    def __init__(self, site, path, data):
        site.write(path, data)
        os.utime(site.root + path, (self.MTIME, self.MTIME))
        st = os.stat(site.root + path)
        whole = int(self.MTIME)
        self.fields = {
            "etag": f'"{st.st_size:x}-{st.st_mtime_ns:x}"',
            "lm": http_date(whole),
            "lm850": time.strftime("%A, %d-%b-%y %H:%M:%S GMT", time.gmtime(whole)),
            "lmasc": time.asctime(time.gmtime(whole)),
            "earlier": http_date(whole - 1),
            "later": http_date(whole + 86400),
        }

    def request(self, path, fields, method=b"GET"):
        extra = "".join(f"{f}\r\n" for f in fields.format(**self.fields).split("\n") if f)
        return method + b" " + path + b" HTTP/1.1\r\nHost: t\r\n" + extra.encode() + b"\r\n"


def without_date(headers):
    return {k: v for k, v in headers.items() if k != "date"}


def get_and_head(conn, request):
    """The response to request, and to the same request as HEAD, which must
    carry the same fields (Date aside) and no body."""
    conn.send(request)
    got = conn.response()
    conn.send(b"HEAD" + request[request.index(b" "):])
    head = conn.response(head_only=True)
    assert (head.status_line, without_date(head.headers)) == (got.status_line, without_date(got.headers)), \
        (request, got.headers, head.headers)
    return got


CONDITIONAL_CASES = [
    # (name, request fields, status)
    ("If-None-Match, the tag", "If-None-Match: {etag}", 304),
    ("If-None-Match, the tag as weak", "If-None-Match: W/{etag}", 304),
    ("If-None-Match, the tag in a list", 'If-None-Match: "x", W/"y",{etag}', 304),
    ("If-None-Match, two fields", 'If-None-Match: "x"\nIf-None-Match: {etag}', 304),
    ("If-None-Match: *", "If-None-Match: *", 304),
    ("If-None-Match, another tag", 'If-None-Match: "other"', 200),
    ("If-None-Match, malformed", "If-None-Match: nonsense", 200),
    ("If-Modified-Since, the Last-Modified date", "If-Modified-Since: {lm}", 304),
    ("If-Modified-Since, RFC 850 form", "If-Modified-Since: {lm850}", 304),
    ("If-Modified-Since, asctime form", "If-Modified-Since: {lmasc}", 304),
    ("If-Modified-Since, a day later", "If-Modified-Since: {later}", 304),
    ("If-Modified-Since, a second earlier", "If-Modified-Since: {earlier}", 200),
    ("If-Modified-Since, not a date", "If-Modified-Since: yesterday", 200),
    ("If-None-Match decides, not matching", 'If-None-Match: "other"\nIf-Modified-Since: {lm}', 200),
    ("If-None-Match decides, matching", "If-None-Match: {etag}\nIf-Modified-Since: {earlier}", 304),
    ("If-Match, the tag", "If-Match: {etag}", 200),
    ("If-Match, the tag in a list", 'If-Match: "x", {etag}', 200),
    ("If-Match: *", "If-Match: *", 200),
    ("If-Match, the tag as weak", "If-Match: W/{etag}", 412),
    ("If-Match, another tag", 'If-Match: "other"', 412),
    ("If-Match, malformed", "If-Match: nonsense", 412),
    ("If-Unmodified-Since, the Last-Modified date", "If-Unmodified-Since: {lm}", 200),
    ("If-Unmodified-Since, a second earlier", "If-Unmodified-Since: {earlier}", 412),
    ("If-Unmodified-Since, not a date", "If-Unmodified-Since: yesterday", 200),
    ("If-Match decides, not If-Unmodified-Since", "If-Match: {etag}\nIf-Unmodified-Since: {earlier}", 200),
    ("If-Match holds, then If-None-Match", "If-Match: {etag}\nIf-None-Match: {etag}", 304),
    ("If-Match fails before If-None-Match", 'If-Match: "other"\nIf-None-Match: {etag}', 412),
]


def test_conditional_requests(site, srv):
    data = b"conditional\n" * 10
    v = Validators(site, "/cond.txt", data)
    conn = HttpConn(srv)
    for name, fields, status in CONDITIONAL_CASES:
        r = get_and_head(conn, v.request(b"/cond.txt", fields))
        assert r.status == status, (name, r.status_line)
        if status == 412:
            # About this request only, and not the file's representation.
            assert r.header("ETag") is None and r.header("Cache-Control") == "no-store", (name, r.headers)
            assert r.body == b"412 Precondition Failed\n", (name, r.body)
            continue
        assert r.header("ETag") == v.fields["etag"], (name, r.headers)
        assert r.header("Cache-Control") == "no-cache", (name, r.headers)
        if status == 304:
            assert r.header("Content-Length") is None and r.body == b"", (name, r.headers)
        else:
            assert r.header("Last-Modified") == v.fields["lm"] and r.body == data, (name, r.headers)
    assert conn.get(b"/cond.txt").body == data  # 304s left nothing behind on the connection
    conn.close()

    # curl as a cache would use it: a date (-z) and a saved tag (--etag-compare).
    tag_file = os.path.join(site.tmp, "etag")
    with open(tag_file, "w") as f:
        f.write(v.fields["etag"] + "\n")
    for args in (["-z", v.fields["lm"]], ["--etag-compare", tag_file]):
        done = curl(*args, "-o", "/dev/null", "-w", "%{http_code}", url(srv, "/cond.txt"))
        assert done.stdout == b"304", (args, done.stdout)
    # A changed file has a new tag: the old one no longer selects it.
    site.write("/cond.txt", data + b"more\n")
    conn = HttpConn(srv)
    r = conn.get(b"/cond.txt", f"If-None-Match: {v.fields['etag']}\r\n".encode())
    assert r.status == 200 and r.header("ETag") != v.fields["etag"], r.headers
    conn.close()


CACHE_CONTROL_CASES = [
    # (server options, [(request, Cache-Control)])
    ([], [
        (b"GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n", "no-cache"),
        (b"GET /missing HTTP/1.1\r\nHost: t\r\n\r\n", "no-cache"),
        (b"GET /a.txt HTTP/1.1\r\n\r\n", "no-store"),  # no Host: about this request only
    ]),
    (["--cache-max-age", "3600"], [
        (b"GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n", "max-age=3600"),
        (b"GET /sub HTTP/1.1\r\nHost: t\r\n\r\n", "max-age=3600"),
        (b"DELETE /a.txt HTTP/1.1\r\nHost: t\r\n\r\n", "no-store"),
    ]),
]


def test_cache_control(site):
    for options, cases in CACHE_CONTROL_CASES:
        with httpd(site, "--quiet", *options) as srv:
            for request, expected in cases:
                conn = HttpConn(srv)
                conn.send(request)
                r = conn.response()
                assert r.header("Cache-Control") == expected, (options, request, r.headers)
                conn.close()


RANGE_CASES = [
    # (name, path, request fields, status, (start, end) of the body sent)
    ("first bytes", b"/data.bin", "Range: bytes=0-9", 206, (0, 10)),
    ("from an offset", b"/data.bin", "Range: bytes=250-", 206, (250, 256)),
    ("the last bytes", b"/data.bin", "Range: bytes=-6", 206, (250, 256)),
    ("more last bytes than the file has", b"/data.bin", "Range: bytes=-1000", 206, (0, 256)),
    ("end past the file", b"/data.bin", "Range: bytes=10-5000", 206, (10, 256)),
    ("one byte", b"/data.bin", "Range: bytes=255-255", 206, (255, 256)),
    ("unit in capitals", b"/data.bin", "Range: BYTES=1-2", 206, (1, 3)),
    ("start past the end", b"/data.bin", "Range: bytes=256-", 416, None),
    ("start far past the end", b"/data.bin", "Range: bytes=99999999999999999999999-", 416, None),
    ("no last bytes", b"/data.bin", "Range: bytes=-0", 416, None),
    ("several ranges: the whole file", b"/data.bin", "Range: bytes=0-1,4-5", 200, (0, 256)),
    ("last before first: ignored", b"/data.bin", "Range: bytes=5-2", 200, (0, 256)),
    ("another unit: ignored", b"/data.bin", "Range: items=0-5", 200, (0, 256)),
    ("not numbers: ignored", b"/data.bin", "Range: bytes=a-b", 200, (0, 256)),
    ("an empty file: ignored", b"/empty.txt", "Range: bytes=0-", 200, (0, 0)),
    ("If-Range, the tag", b"/data.bin", "Range: bytes=0-9\nIf-Range: {etag}", 206, (0, 10)),
    ("If-Range, another tag", b"/data.bin", 'Range: bytes=0-9\nIf-Range: "old"', 200, (0, 256)),
    ("If-Range, the tag as weak", b"/data.bin", "Range: bytes=0-9\nIf-Range: W/{etag}", 200, (0, 256)),
    ("If-Range, Last-Modified", b"/data.bin", "Range: bytes=0-9\nIf-Range: {lm}", 206, (0, 10)),
    ("If-Range, another date", b"/data.bin", "Range: bytes=0-9\nIf-Range: {earlier}", 200, (0, 256)),
    ("If-None-Match before Range", b"/data.bin", "Range: bytes=0-9\nIf-None-Match: {etag}", 304, None),
    ("If-Match before Range", b"/data.bin", 'Range: bytes=0-9\nIf-Match: "old"', 412, None),
]


def test_ranges(site, srv):
    files = {b"/data.bin": site.files["/data.bin"], b"/empty.txt": b""}
    validators = {path: Validators(site, path.decode(), data) for path, data in files.items()}
    conn = HttpConn(srv)
    for name, path, fields, status, part in RANGE_CASES:
        data = files[path]
        r = get_and_head(conn, validators[path].request(path, fields))
        assert r.status == status, (name, r.status_line)
        if status == 206:
            start, end = part
            assert r.header("Content-Range") == f"bytes {start}-{end - 1}/{len(data)}", (name, r.headers)
            assert r.body == data[start:end], (name, r.body[:40])
        elif status == 416:
            assert r.header("Content-Range") == f"bytes */{len(data)}", (name, r.headers)
            assert r.body == b"416 Range Not Satisfiable\n", (name, r.body)
        elif status == 200:
            assert r.header("Content-Range") is None and r.body == data, (name, r.headers)
        if status in (200, 206):
            assert r.header("Accept-Ranges") == "bytes", (name, r.headers)
    conn.close()


def test_resume_download(site, srv):
    """curl -C - picks up a download where it stopped."""
    out = os.path.join(site.tmp, "big.part")
    curl("-r", "0-3145727", "-o", out, url(srv, "/big.bin"))
    assert os.path.getsize(out) == 3 << 20
    done = curl("-C", "-", "-o", out, "-w", "%{http_code}", url(srv, "/big.bin"))
    assert done.stdout == b"206", done.stdout
    with open(out, "rb") as f:
        assert hashlib.sha256(f.read()).hexdigest() == site.big_sha256
    os.unlink(out)


# --- descriptors


def test_pipelining_holds_one_file(site, srv):
    """A client that pipelines 100 requests and reads nothing: the server
    holds its socket and the one file being sent, not one per queued request."""
    pid = srv.proc.pid
    curl(url(srv, "/a.txt"))
    base = settled_fd_count(pid)
    for path in (b"/big.bin", b"/mid.bin", b"/a.txt"):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(exlib.IO_TIMEOUT)
        sock.connect((srv.host, srv.port))
        sock.sendall((b"GET " + path + b" HTTP/1.1\r\nHost: t\r\n\r\n") * 100)
        held = settled_fd_count(pid) - base
        print(f"figure descriptors held for 100 pipelined {path.decode()}, unread: {held}", flush=True)
        assert held <= 2, f"{held} descriptors for one connection pipelining {path!r}"
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
        sock.close()
        # The reset connection's socket and file go before the next one is
        # counted, or a count that merely stopped changing while the server
        # waited for the processor would hold both.
        wait_fd_count_back_to(pid, base)
    assert curl(url(srv, "/a.txt")).stdout == site.files["/a.txt"]


def test_open_errors(site):
    """What the errno of opening a file becomes: out of descriptors is 503
    with Retry-After, not a cacheable 404; no permission is 403."""
    # Out of descriptors: the server's soft limit is lowered, through
    # prlimit, to the lowest descriptor number it has free, so that its next
    # open fails with EMFILE. The sanitized build is left out: the
    # sanitizer's own checks need descriptors, and descriptor exhaustion is
    # not something it can cover.
    if sanitized():
        print("SKIP out-of-descriptors part: sanitized build", flush=True)
    else:
        # Without the open-file cache, which would serve the files it holds.
        with httpd(site, "--quiet", "--open-file-cache", "0") as srv:
            conn = HttpConn(srv)
            assert conn.get(b"/a.txt").status == 200
            pid = srv.proc.pid
            soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
            held = {int(n) for n in os.listdir(f"/proc/{pid}/fd")}
            lowest_free = min(set(range(len(held) + 1)) - held)
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free, hard))
            try:
                for path in (b"/a.txt", b"/sub/", b"/big.bin"):
                    r = conn.get(path)
                    assert (r.status, r.header("Retry-After"), r.header("Cache-Control")) == \
                        (503, "1", "no-store"), (path, r.headers)
                    assert r.body == b"503 Service Unavailable\n", r.body
            finally:
                resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
            assert conn.get(b"/a.txt").body == site.files["/a.txt"]
            conn.close()

    # No permission. As root every open succeeds, so there the server runs
    # as nobody (setpriv), from a copy of the binary in a directory anyone
    # may enter; files owned by root with mode 000, and a directory without
    # search permission, are then closed to it.
    runner = []
    if os.geteuid() == 0:
        if shutil.which("setpriv") is None:
            print("SKIP permission part: running as root without setpriv", flush=True)
            return
        runner = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
    tmp = tempfile.mkdtemp(prefix="httpd_perm_")
    try:
        os.chmod(tmp, 0o755)
        binary = os.path.join(tmp, "httpd")
        shutil.copy(HTTPD, binary)
        root = os.path.join(tmp, "www")
        os.makedirs(os.path.join(root, "private"))
        for name, mode in (("public.txt", 0o644), ("locked.txt", 0o000), ("private/inner.txt", 0o644)):
            with open(os.path.join(root, name), "wb") as f:
                f.write(b"permission test\n")
            os.chmod(os.path.join(root, name), mode)
        unix = socket.socket(socket.AF_UNIX)
        unix.bind(os.path.join(root, "socket"))
        os.chmod(os.path.join(root, "private"), 0o644)  # readable, not searchable
        cases = [(b"/public.txt", 200), (b"/locked.txt", 403), (b"/private/inner.txt", 403),
                 (b"/private/", 403), (b"/socket", 404), (b"/missing", 404), (b"/public.txt/x", 404)]
        with exlib.Server(runner + [binary, "--root", root, "--port", "0", "--quiet"]) as srv:
            conn = HttpConn(srv)
            for path, status in cases:
                r = conn.get(path)
                assert r.status == status, (path, r.status_line)
            conn.close()
        unix.close()
    finally:
        os.chmod(os.path.join(tmp, "www", "private"), 0o755)
        shutil.rmtree(tmp, ignore_errors=True)


# --- the access log


CLF_FIELD = rb'"((?:[^"\\]|\\x[0-9A-F]{2})*)"'
CLF = re.compile(rb"(\S+) - - \[(\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000)\] " + CLF_FIELD +
                 rb" (\d{3}) (\d+) " + CLF_FIELD + b" " + CLF_FIELD)


class LogEntry:
    def __init__(self, line):
        m = CLF.fullmatch(line)
        assert m, f"not in the Combined Log Format: {line[:300]!r}"
        self.line = line
        self.host, self.time, self.request = m.group(1), m.group(2), m.group(3)
        self.status, self.bytes = int(m.group(4)), int(m.group(5))
        self.referer, self.agent = m.group(6), m.group(7)


def log_entries(srv, marker, count=1, timeout=exlib.IO_TIMEOUT):
    """The first count complete access log lines holding marker, parsed."""
    deadline = time.monotonic() + timeout
    while True:
        lines = [line for line in srv._out["stdout"].split(b"\n")[:-1] if marker in line]
        if len(lines) >= count:
            return [LogEntry(line) for line in lines[:count]]
        if time.monotonic() > deadline:
            raise AssertionError(f"{len(lines)} log lines with {marker!r}: {srv._out['stdout'][-500:]!r}")
        time.sleep(0.02)


def log_entry(srv, marker):
    return log_entries(srv, marker)[0]


LOG_CASES = [
    # (marker in the target, request, request field, status, body bytes, referer, agent)
    (b"?log=head", b"HEAD /a.txt?log=head HTTP/1.1\r\nHost: t\r\n\r\n",
     b"HEAD /a.txt?log=head HTTP/1.1", 200, 0, b"-", b"-"),
    (b"?log=404", b"GET /missing?log=404 HTTP/1.1\r\nHost: t\r\n\r\n",
     b"GET /missing?log=404 HTTP/1.1", 404, len(b"404 Not Found\n"), b"-", b"-"),
    (b"?log=range", b"GET /data.bin?log=range HTTP/1.1\r\nHost: t\r\nRange: bytes=0-9\r\n\r\n",
     b"GET /data.bin?log=range HTTP/1.1", 206, 10, b"-", b"-"),
    (b"?log=escapes", b'GET /"q"?log=escapes HTTP/1.1\r\nHost: t\r\nUser-Agent: a"b\\c\td\xffe\r\n'
     b"Referer: http://r.test/\xe9\r\n\r\n", b"GET /\\x22q\\x22?log=escapes HTTP/1.1", 404, 14,
     b"http://r.test/\\xE9", b"a\\x22b\\x5Cc\\x09d\\xFFe"),
    (b"?log=lf", b"GET /a.txt?log=lf HTTP/1.0\nUser-Agent: lf\n\n", b"GET /a.txt?log=lf HTTP/1.0", 200,
     600, b"-", b"lf"),
    # The last bytes before a close leave with the close itself.
    (b"?log=close", b"GET /a.txt?log=close HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
     b"GET /a.txt?log=close HTTP/1.1", 200, 600, b"-", b"-"),
]


def test_access_log(site, srv):
    size = len(site.files["/a.txt"])
    curl("-e", "http://ref.test/page?x=1", "-A", "agent/1.0 (log test)", url(srv, "/a.txt?log=curl"))
    e = log_entry(srv, b"?log=curl ")
    assert (e.host, e.request, e.status, e.bytes, e.referer, e.agent) == \
        (b"127.0.0.1", b"GET /a.txt?log=curl HTTP/1.1", 200, size, b"http://ref.test/page?x=1",
         b"agent/1.0 (log test)"), e.line
    logged = email.utils.parsedate_to_datetime(
        time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.strptime(e.time.decode(), "%d/%b/%Y:%H:%M:%S +0000")))
    assert abs(logged.timestamp() - time.time()) < 3600, e.time

    for marker, request, *expected in LOG_CASES:
        conn = HttpConn(srv)
        conn.send(request)
        conn.response(head_only=request.startswith(b"HEAD"))
        conn.close()
        e = log_entry(srv, marker)
        assert [e.request, e.status, e.bytes, e.referer, e.agent] == expected, (marker, e.line)

    # The bytes sent, whether the connection closes after the response (the
    # last bytes then leave with the close) or the client leaves in the middle.
    curl("-H", "Connection: close", url(srv, "/big.bin?log=whole"), "-o", "/dev/null")
    assert log_entry(srv, b"?log=whole").bytes == BIG_SIZE
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    sock.settimeout(exlib.IO_TIMEOUT)
    sock.connect((srv.host, srv.port))
    sock.sendall(b"".join(b"GET /big.bin?log=cut-%d HTTP/1.1\r\nHost: t\r\n\r\n" % i for i in range(20)))
    got = 0
    while got < 1 << 20:
        chunk = sock.recv(65536)
        assert chunk, "EOF in the middle of the download"
        got += len(chunk)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
    sock.close()
    first = log_entry(srv, b"?log=cut-0 ")
    assert first.status == 200 and got - 400 < first.bytes < BIG_SIZE, (got, first.line)
    # The requests behind it never got a response: 499, as nginx logs them.
    rest = log_entries(srv, b"?log=cut-", count=2)[1]
    assert (rest.status, rest.bytes) == (499, 0), rest.line

    # Long fields are cut, so that a line stays short whatever the request.
    conn = HttpConn(srv)
    conn.send(b"GET /long?log=long" + b"x" * 3000 + b" HTTP/1.1\r\nHost: t\r\nUser-Agent: " +
              b'"' * 1000 + b"\r\nReferer: " + b"r" * 2000 + b"\r\n\r\n")
    assert conn.response().status == 404
    conn.close()
    e = log_entry(srv, b"?log=long")
    assert len(e.line) < 4096, len(e.line)
    for field, limit in ((e.request, 2048), (e.referer, 1024), (e.agent, 512)):
        assert len(field) <= limit and field.endswith(b"..."), field[-40:]
    assert e.agent == b"\\x22" * (len(e.agent) // 4) + b"...", e.agent[-40:]  # cut between escapes

    # A head that could not be parsed has no fields to log.
    conn = HttpConn(srv)
    conn.send(b"nonsense?log\r\n\r\n")
    assert conn.response().status == 400
    conn.close()
    exlib.wait_for_output(srv, b'"-" 400 16 "-" "-"\n')


def test_log_never_blocks(site):
    """Standard output is a pipe that nobody reads: requests are answered all
    the same and lines that find no room are dropped. Read again before the
    server stops, the log counts every dropped line; never read again, it
    does not keep the server from stopping."""
    requests = 40000  # some 3.8 MB of log: more than the pipe and the writer's 2 MiB hold
    for read_again in (True, False):
        proc = subprocess.Popen([HTTPD, "--root", site.root, "--port", "0", "--workers", "2"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            first = proc.stdout.readline().decode()
            port = int(re.search(r"listening on \S+:(\d+)", first).group(1))
            base = f"http://127.0.0.1:{port}"
            done = subprocess.run(["ab", "-q", "-k", "-n", str(requests), "-c", "8", base + "/1k.html"],
                                  capture_output=True, timeout=120, text=True)
            assert done.returncode == 0 and re.search(r"Failed requests:\s+0\n", done.stdout), \
                done.stdout + done.stderr
            assert re.search(rf"Complete requests:\s+{requests}\n", done.stdout), done.stdout
            assert curl(base + "/a.txt").stdout == site.files["/a.txt"]
            log = []
            reader = threading.Thread(target=lambda: log.append(proc.stdout.read()), daemon=True)
            if read_again:
                reader.start()
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(timeout=20) == 0, read_again
            errors = proc.stderr.read()
            assert b"Sanitizer" not in errors and b"runtime error" not in errors, errors[:3000]
            if read_again:
                reader.join(timeout=20)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            proc.stderr.close()
        if not read_again:
            continue
        lines = log[0].split(b"\n")
        assert lines.pop() == b"", "the log ends in the middle of a line"
        dropped = [int(m.group(1)) for m in
                   (re.fullmatch(rb"httpd: (\d+) access log lines dropped .*", line) for line in lines) if m]
        logged = [LogEntry(line) for line in lines if not line.startswith(b"httpd: ")]
        print(f"figure log lines written/dropped with an unread standard output: "
              f"{len(logged)}/{sum(dropped)}", flush=True)
        assert dropped, "no line was dropped: the pipe never filled up"
        assert len(logged) + sum(dropped) == requests + 1, (len(logged), dropped)


# --- timeouts, workers, load


def trickle(srv, piece, interval, limit):
    """Sends piece every interval seconds until the server ends the
    connection or limit seconds have passed. Returns the seconds until the
    end (None if it did not come) and what the server sent."""
    conn = HttpConn(srv)
    start = time.monotonic()
    try:
        while time.monotonic() - start < limit:
            conn.send(piece)
            wait_until = time.monotonic() + interval
            while (left := wait_until - time.monotonic()) > 0:
                conn.sock.settimeout(left)
                try:
                    chunk = conn.sock.recv(4096)
                except socket.timeout:
                    break
                if not chunk:
                    return time.monotonic() - start, conn.buf
                conn.buf += chunk
    except (BrokenPipeError, ConnectionResetError):
        return time.monotonic() - start, conn.buf
    finally:
        conn.close()
    return None, conn.buf


def test_idle_timeout(site):
    with httpd(site, "--idle-timeout", "1") as srv:
        # Idle after a response, and idle from the start.
        conn = HttpConn(srv)
        assert conn.get(b"/a.txt").status == 200
        silent = HttpConn(srv)
        conn.expect_eof(timeout=8)
        silent.expect_eof(timeout=8)
        # A head that trickles in, byte after byte, is closed all the same.
        closed, _ = trickle(srv, b"X", 0.2, 8)
        assert closed is not None, "a slow request head was never cut off"
        # Empty lines are no activity: however they trickle in, the idle
        # timeout ends the connection, silently, unless the fifth line comes
        # first and is answered 400. Every 0.3 s the fifth comes at 1.2 s, so
        # either may end it; every 0.9 s it would come at 3.6 s, and only a
        # server that took the lines for activity would still be there.
        for interval, silent_close in ((0.3, False), (0.9, True)):
            closed, reply = trickle(srv, b"\r\n", interval, 8)
            assert closed is not None and closed < 4.5, (interval, closed)
            assert reply == b"" or (not silent_close and reply.startswith(b"HTTP/1.1 400 ")), \
                (interval, closed, reply[:200])
        # A connection that keeps making requests is not idle.
        busy = HttpConn(srv)
        end = time.monotonic() + 2.5
        while time.monotonic() < end:
            assert busy.get(b"/a.txt").status == 200
            time.sleep(0.25)
        for c in (conn, silent, busy):
            c.close()


def test_workers(site):
    with httpd(site, "--workers", "4", "--quiet") as srv:
        done = subprocess.run(
            ["ab", "-q", "-n", "2000", "-c", "20", url(srv, "/1k.html")],
            capture_output=True, timeout=120, text=True,
        )
        assert done.returncode == 0, done.stderr
        assert re.search(r"Failed requests:\s+0\n", done.stdout), done.stdout
        assert "Non-2xx responses" not in done.stdout, done.stdout
        size = curl(url(srv, "/big.bin"), "-o", "/dev/null", "-w", "%{size_download}").stdout
        assert size == str(BIG_SIZE).encode(), size
        srv.stop(signal.SIGINT)


def test_keep_alive_burst(site):
    with httpd(site, "--quiet") as srv:
        done = subprocess.run(
            ["ab", "-q", "-k", "-n", "20000", "-c", "50", url(srv, "/1k.html")],
            capture_output=True, timeout=120, text=True,
        )
        assert done.returncode == 0, done.stderr
        assert re.search(r"Complete requests:\s+20000\n", done.stdout), done.stdout
        assert re.search(r"Failed requests:\s+0\n", done.stdout), done.stdout
        assert re.search(r"Keep-Alive requests:\s+20000\n", done.stdout), done.stdout
        assert "Non-2xx responses" not in done.stdout, done.stdout
        rate = re.search(r"Requests per second:\s+([\d.]+)", done.stdout).group(1)
        print(f"ab -k -n 20000 -c 50 (1 KiB file): {rate} requests/s", flush=True)
        if shutil.which("wrk"):
            done = subprocess.run(
                ["wrk", "-t2", "-c50", "-d3s", url(srv, "/1k.html")],
                capture_output=True, timeout=60, text=True,
            )
            assert done.returncode == 0, done.stderr
            assert "Socket errors" not in done.stdout and "Non-2xx" not in done.stdout, done.stdout
            rate = re.search(r"Requests/sec:\s+([\d.]+)", done.stdout).group(1)
            print(f"wrk -t2 -c50 -d3s (1 KiB file): {rate} requests/s", flush=True)
    assert srv.stdout.strip().startswith("listening on") and len(srv.stdout.splitlines()) == 1, \
        srv.stdout[:300]


def test_command_line(site):
    usage = subprocess.run([HTTPD, "--help"], capture_output=True, timeout=10, text=True)
    assert usage.returncode == 0 and "--root" in usage.stdout, usage
    for argv in ([], ["--root", os.path.join(site.tmp, "nowhere")], ["--root", site.big],
                 ["--root", site.root, "--workers", "0"]):
        bad = subprocess.run([HTTPD, *argv], capture_output=True, timeout=10, text=True)
        assert bad.returncode == 2, (argv, bad)
    # The bundled site is served as it is shipped.
    with exlib.Server([HTTPD, "--root", os.path.join(SOURCE, "examples/httpd/www"), "--port", "0"]) as srv:
        for path in ("/", "/style.css", "/about.html", "/guide/", "/guide/producers.html"):
            page = curl("-f", url(srv, path)).stdout
            assert page, path
        assert b"async_chat" in curl(url(srv, "/")).stdout


def test_open_file_cache(site):
    """Files kept open for reuse: a file asked for again is the same file,
    fresh within the cache's second when it changes or goes away, and the
    server holds at most as many as the cache may keep."""
    with httpd(site, "--quiet", "--open-file-cache", "4") as srv:
        conn = HttpConn(srv)
        path = os.path.join(site.root, "cached.txt")
        with open(path, "wb") as f:
            f.write(b"first version\n")
        assert conn.get(b"/cached.txt").body == b"first version\n"
        # Replaced: served as it was for at most the cache's second.
        with open(path + ".new", "wb") as f:
            f.write(b"second version, longer\n")
        os.rename(path + ".new", path)
        deadline = time.monotonic() + 3
        while conn.get(b"/cached.txt").body != b"second version, longer\n":
            assert time.monotonic() < deadline, "a replaced file stayed stale"
            time.sleep(0.1)
        os.unlink(path)
        deadline = time.monotonic() + 3
        while conn.get(b"/cached.txt").status != 404:
            assert time.monotonic() < deadline, "a deleted file was still served"
            time.sleep(0.1)
        # At most four files held open, however many are asked for.
        pid = srv.proc.pid
        base = settled_fd_count(pid)
        for i in range(12):
            with open(os.path.join(site.root, f"many{i}.txt"), "wb") as f:
                f.write(b"%d\n" % i)
            assert conn.get(b"/many%d.txt" % i).body == b"%d\n" % i
        assert settled_fd_count(pid) <= base + 4, "the cache holds more files than it may"
        conn.close()


def main():
    site = Site()
    # The shared server runs without the open-file cache: its tests change
    # files and expect the change at once.
    srv = httpd(site, "--open-file-cache", "0").__enter__()
    try:
        shared = [
            test_get_and_head, test_redirects_and_missing, test_keep_alive_over_one_connection,
            test_errors, test_error_for_head_has_no_body, test_no_way_out_of_the_root,
            test_large_file, test_large_file_is_streamed_as_the_client_reads,
            test_file_shrinking_mid_reply, test_clients_leaving_mid_download,
            test_connection_close_and_keep_alive,
            test_pipelined_requests_in_order, test_garbage_input, test_line_ends,
            test_conditional_requests, test_ranges, test_resume_download,
            test_pipelining_holds_one_file, test_access_log,
        ]
        tests = [(t.__name__, lambda t=t: t(site, srv)) for t in shared]
        # After all the above, the shared server still stops cleanly.
        tests.append(("test_stops_on_sigterm", srv.stop))
        own = [test_idle_timeout, test_cache_control, test_open_errors, test_open_file_cache,
               test_log_never_blocks,
               test_workers, test_keep_alive_burst, test_command_line]
        tests += [(t.__name__, lambda t=t: t(site)) for t in own]
        exlib.run_tests(tests)  # exits
    finally:
        srv._kill()
        site.cleanup()


if __name__ == "__main__":
    main()
