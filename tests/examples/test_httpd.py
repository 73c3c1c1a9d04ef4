#!/usr/bin/env python3
"""The httpd example driven by real clients: curl, ab, wrk and raw sockets.

    python3 tests/examples/test_httpd.py <httpd binary> <source dir>

Each group of cases runs against a server serving a temporary site built
here, with files of known content, a 20 MiB file, and symbolic links that
point out of the site.
"""

import email.utils
import hashlib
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

    def write(self, name, data):
        with open(self.root + name, "wb") as f:
            f.write(data)

    def cleanup(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


def httpd(site, *extra):
    return exlib.Server([HTTPD, "--root", site.root, "--port", "0", *extra])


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

    def get(self, path, extra=b""):
        self.send(b"GET " + path + b" HTTP/1.1\r\nHost: t\r\n" + extra + b"\r\n")
        return self.response()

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
        length = 0 if head_only else int(headers["content-length"])
        while len(self.buf) < length:
            self._fill(deadline, f"{length} body bytes")
        body, self.buf = self.buf[:length], self.buf[length:]
        return Response(lines[0], headers, body)

    def expect_eof(self, timeout=exlib.IO_TIMEOUT):
        rest = exlib.read_to_eof(self.sock, timeout)
        assert self.buf + rest == b"", f"bytes after the last response: {(self.buf + rest)[:200]!r}"

    def close(self):
        self.sock.close()

    def _fill(self, deadline, what):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"timed out waiting for {what}, have {self.buf[:300]!r}")
        self.sock.settimeout(left)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            raise AssertionError(f"timed out waiting for {what}, have {self.buf[:300]!r}")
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
    ("bare LF", b"GET / HTTP/1.1\n" + H + b"\r\n", 400, False),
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
    """Random bytes: each connection gets an error reply or is closed, and the
    server goes on serving."""
    rng = random.Random(1234)
    alphabet = b"GET /HTTP1.0\r\n: \t%\x00\x7f\xff"
    for _ in range(40):
        blob = bytes(rng.choice(alphabet) for _ in range(rng.randrange(1, 300)))
        conn = HttpConn(srv)
        conn.send(blob + b"\r\n\r\n")
        conn.sock.shutdown(socket.SHUT_WR)
        reply = exlib.read_to_eof(conn.sock)
        for status in re.findall(rb"^HTTP/1\.1 (\d{3}) ", reply, re.M):
            assert status in (b"200", b"301", b"400", b"404", b"405", b"413", b"505"), (blob, reply[:200])
        conn.close()
    assert curl(url(srv, "/a.txt")).stdout == site.files["/a.txt"]


def test_access_log(site, srv):
    curl(url(srv, "/a.txt"))
    exlib.wait_for_output(srv, f'127.0.0.1 "GET /a.txt HTTP/1.1" 200 {len(site.files["/a.txt"])}\n'.encode())
    conn = HttpConn(srv)
    conn.send(b'GET /"quoted" HTTP/1.1\r\nHost: t\r\n\r\nnonsense\r\n\r\n')
    assert conn.response().status == 404
    assert conn.response().status == 400
    conn.close()
    exlib.wait_for_output(srv, b'127.0.0.1 "GET /\\x22quoted\\x22 HTTP/1.1" 404 ')
    exlib.wait_for_output(srv, b'127.0.0.1 "-" 400 ')


# --- timeouts, workers, load


def test_idle_timeout(site):
    with httpd(site, "--idle-timeout", "1") as srv:
        # Idle after a response, and idle from the start.
        conn = HttpConn(srv)
        assert conn.get(b"/a.txt").status == 200
        silent = HttpConn(srv)
        conn.expect_eof(timeout=8)
        silent.expect_eof(timeout=8)
        # A head that trickles in, byte after byte, is closed all the same.
        slow = HttpConn(srv)
        slow.send(b"GET /a.txt HTTP/1.1\r\n")
        closed = False
        deadline = time.monotonic() + 8
        while not closed and time.monotonic() < deadline:
            try:
                slow.send(b"X")
                slow.sock.settimeout(0.2)
                closed = slow.sock.recv(4096) == b""
            except socket.timeout:
                pass
            except (BrokenPipeError, ConnectionResetError):
                closed = True
        assert closed, "a slow request head was never cut off"
        # A connection that keeps making requests is not idle.
        busy = HttpConn(srv)
        end = time.monotonic() + 2.5
        while time.monotonic() < end:
            assert busy.get(b"/a.txt").status == 200
            time.sleep(0.25)
        for c in (conn, silent, slow, busy):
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


def main():
    site = Site()
    srv = httpd(site).__enter__()
    try:
        shared = [
            test_get_and_head, test_redirects_and_missing, test_keep_alive_over_one_connection,
            test_errors, test_error_for_head_has_no_body, test_no_way_out_of_the_root,
            test_large_file, test_large_file_is_streamed_as_the_client_reads,
            test_file_shrinking_mid_reply, test_clients_leaving_mid_download,
            test_connection_close_and_keep_alive,
            test_pipelined_requests_in_order, test_garbage_input, test_access_log,
        ]
        tests = [(t.__name__, lambda t=t: t(site, srv)) for t in shared]
        # After all the above, the shared server still stops cleanly.
        tests.append(("test_stops_on_sigterm", srv.stop))
        own = [test_idle_timeout, test_workers, test_keep_alive_burst, test_command_line]
        tests += [(t.__name__, lambda t=t: t(site)) for t in own]
        exlib.run_tests(tests)  # exits
    finally:
        srv._kill()
        site.cleanup()


if __name__ == "__main__":
    main()
