"""Attacks on the example servers that once cost them more than their bounds,
re-measured (docs/reliability.md quotes the figures):

  httpd, standard error nobody reads: every failed TLS handshake writes an
        error line; with standard error an unread pipe the server must go on
        serving plain HTTP (the lines past its writer's bound are dropped and
        counted), where it once blocked in write() after about 1,300 lines;
  httpd and kv, the linger after an idle close: once the server has sent its
        FIN with everything delivered, it keeps the descriptor at most one
        linger timeout (5 s) for the peer's end, where it once kept it two;
  httpd, 2,000 stalled TLS handshakes: closed by the idle timeout, after
        which the server's resident memory comes back near its start by
        itself (the library hands free heap pages back after a burst),
        where it once stayed at its peak.
"""

import os
import re
import select
import socket
import ssl
import subprocess
import tempfile
import time

import relib
from relib import Server, figure

LINGER_TIMEOUT = 5.0


def make_cert(where):
    cert, key = os.path.join(where, "cert.pem"), os.path.join(where, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days",
                    "2", "-subj", "/CN=localhost"], check=True, capture_output=True, timeout=30)
    return cert, key


def listening_ports(proc, want, timeout=10):
    """(host, port) pairs from the server's 'listening on' lines."""
    out, end = b"", time.monotonic() + timeout
    fd = proc.stdout.fileno()
    while time.monotonic() < end:
        if out.count(b"listening on") >= want:
            break
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            out += os.read(fd, 4096)
    lines = [l for l in out.decode().splitlines() if "listening on" in l]
    assert len(lines) >= want, f"server said {out!r}"
    return [l.split("listening on ")[1] for l in lines]


def host_port(text):
    host, port = text.split()[0].rsplit(":", 1)
    return host.strip("[]"), int(port)


def http_get(host, port, timeout):
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(b"GET /hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        return relib.read_to_eof(s, timeout=timeout)


def test_httpd_serves_on_with_an_unread_standard_error(args):
    work = tempfile.mkdtemp(prefix="asynchat-attacks-")
    cert, key = make_cert(work)
    root = os.path.join(work, "www")
    os.mkdir(root)
    with open(os.path.join(root, "hello.txt"), "w") as f:
        f.write("hello\n")
    # stderr is a pipe this test never reads.
    err_r, err_w = os.pipe()
    proc = subprocess.Popen([args.httpd, "--root", root, "--port", "0", "--tls-port", "0",
                             "--tls-cert", cert, "--tls-key", key, "--quiet"],
                            stdout=subprocess.PIPE, stderr=err_w)
    os.close(err_w)
    try:
        plain, tls = (host_port(p) for p in listening_ports(proc, 2))
        garbage = relib.scaled(3000, args, least=1500)
        start = time.monotonic()
        for i in range(garbage):
            with socket.create_connection(tls, timeout=5) as s:
                s.sendall(b"\x16\x03\x01\x00\x05garbage, not a ClientHello\r\n")
                try:
                    s.recv(100)
                except socket.timeout:
                    raise AssertionError(f"httpd stopped answering after {i} failed handshakes")
                except OSError:
                    pass
            if i % 500 == 499:
                reply = http_get(*plain, timeout=10)
                assert reply.startswith(b"HTTP/1.1 200"), f"after {i + 1} failed handshakes"
        seconds = time.monotonic() - start
        figure("httpd: failed TLS handshakes with standard error unread, seconds",
               f"{garbage}, {seconds:.1f}")
        assert http_get(*plain, timeout=10).startswith(b"HTTP/1.1 200")
        # What reached the pipe ends with lines dropped and counted, once read.
        os.set_blocking(err_r, False)
        seen = b""
        try:
            while True:
                chunk = os.read(err_r, 65536)
                if not chunk:
                    break
                seen += chunk
        except BlockingIOError:
            pass
        figure("httpd: bytes of error lines that reached the unread pipe", len(seen))
        assert b"TLS" in seen
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
        os.close(err_r)
    assert proc.returncode == 0, f"httpd exited with {proc.returncode}"


def linger_after_idle_close(argv, what):
    """Seconds from the server's FIN (an idle close) until it lets the
    descriptor go, for a peer that never ends its own stream."""
    with Server(argv) as srv:
        pid = srv.proc.pid
        base = relib.fd_count(pid)
        s = relib.connect(srv.host, srv.port)
        relib.wait_fd_count(pid, base + 1)
        s.settimeout(30)
        assert s.recv(100) == b"", "expected the idle close"
        fin = time.monotonic()
        deadline = fin + 4 * LINGER_TIMEOUT
        while relib.fd_count(pid) > base and time.monotonic() < deadline:
            time.sleep(0.05)
        held = time.monotonic() - fin
        figure(f"{what}: seconds the descriptor was kept after an idle close's FIN", f"{held:.1f}")
        assert held <= LINGER_TIMEOUT + 1.5, f"{what} kept the descriptor {held:.1f} s"
        s.close()
        relib.stop_clean(srv)


def test_httpd_linger_after_idle_close(args):
    work = tempfile.mkdtemp(prefix="asynchat-attacks-")
    linger_after_idle_close([args.httpd, "--root", work, "--port", "0", "--idle-timeout", "1",
                             "--quiet"], "httpd")


def test_kv_linger_after_idle_close(args):
    linger_after_idle_close([args.kv, "--port", "0", "--idle-timeout", "1"], "kv")


def stalled_handshake(host, port):
    """Sends a ClientHello and nothing more; the socket stays open."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    inb, outb = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inb, outb, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    s = socket.create_connection((host, port), timeout=10)
    s.sendall(outb.read())
    return s


def test_httpd_memory_comes_back_after_stalled_handshakes(args):
    work = tempfile.mkdtemp(prefix="asynchat-attacks-")
    cert, key = make_cert(work)
    relib.raise_nofile()
    count = relib.scaled(2000, args, least=1000)
    argv = [args.httpd, "--root", work, "--port", "0", "--tls-port", "0", "--tls-cert", cert,
            "--tls-key", key, "--idle-timeout", "3", "--quiet"]
    with Server(argv) as srv:
        pid = srv.proc.pid
        tls = (srv.host, https_port_of(srv))
        base = relib.fd_count(pid)
        before = relib.status_kib(pid, "VmRSS")
        socks = [stalled_handshake(*tls) for _ in range(count)]
        time.sleep(1.0)
        peak = relib.status_kib(pid, "VmRSS")
        # The idle timeout closes them all; the memory comes back a moment later.
        for s in socks:
            s.settimeout(30)
            try:
                s.recv(100)
            except OSError:
                pass
            s.close()
        relib.wait_fd_count(pid, base, timeout=30)
        # The trim is due about a second after the closes; a busy machine
        # may run the server's timer later, so the sample is taken again
        # for a while before the memory counts as kept.
        enough = before + (peak - before) // 4
        deadline = time.monotonic() + 10
        time.sleep(2.5)
        after = relib.status_kib(pid, "VmRSS")
        while after > enough and time.monotonic() < deadline and not args.sanitized:
            time.sleep(0.5)
            after = relib.status_kib(pid, "VmRSS")
        figure("httpd: RSS KiB before/with/after stalled TLS handshakes",
               f"{count}: {before}/{peak}/{after}")
        if not args.sanitized:
            assert peak - before > 4 * 1024, "the handshakes cost less than expected"
            assert after <= enough, \
                f"RSS {after} KiB after, {before} KiB before, {peak} KiB at the peak"
        relib.stop_clean(srv)


def https_port_of(srv, timeout=10):
    """The port of the server's "listening on ... (https)" line, which may
    come a moment after the first one."""
    deadline = time.monotonic() + timeout
    while True:
        m = re.search(r"listening on \[?[^\]\s]+?\]?:(\d+) \(https\)",
                      srv._out["stdout"].decode(errors="replace"))
        if m:
            return int(m.group(1))
        assert time.monotonic() < deadline, "no https port"
        time.sleep(0.05)


if __name__ == "__main__":
    args = relib.parse_args()
    relib.run_tests([(name, lambda f=f: f(args)) for name, f in sorted(globals().items())
                     if name.startswith("test_")])
