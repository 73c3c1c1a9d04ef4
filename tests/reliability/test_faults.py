"""Peers that reset, vanish or stall at random points while others load the server.

The load client runs thousands of connections, a few hundred at a time; on
30% of them it injects a fault at a random byte of the request or of the
reply: a reset (SO_LINGER 0), a vanish (close with reply bytes unread) or a
stall (stop reading and writing until the rest are done). Every connection
without a fault must get exactly the bytes it should. Afterwards the server
must still serve, hold no more descriptors than before, and stop cleanly
(exit 0; in the sanitized build, no sanitizer or leak report).

    test_faults.py --client LOAD_CLIENT --echo ECHO --server echo
    test_faults.py --client LOAD_CLIENT --httpd HTTPD --server httpd
"""

import os
import random
import tempfile

import relib
from relib import Server, figure

FAULT_SHARE = 0.3
ROUNDS = 2


def echo_setup(args, _root):
    argv = [args.echo, "--port", "0"]
    client = ["--mode", "echo", "--lines", 16, "--max-payload", 3000]
    return argv, client, lambda srv: relib.echo_once(srv.host, srv.port)


# Sizes that end inside one 512-byte read, span many of them, and need many
# refills of the file producer.
HTTP_FILES = {"empty.txt": 0, "small.txt": 100, "page.html": 5000, "blob.bin": 300_001}


def http_setup(args, root):
    rng = random.Random(7)
    for name, size in HTTP_FILES.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(rng.randbytes(size))
    # Without the open-file cache, so that every descriptor left over is a leak.
    argv = [args.httpd, "--root", root, "--port", "0", "--quiet", "--open-file-cache", "0"]
    client = ["--mode", "http", "--root", root, "--files", ",".join(HTTP_FILES), "--requests", 6]
    return argv, client, lambda srv: http_get_small(srv, root)


def http_get_small(srv, root):
    with open(os.path.join(root, "small.txt"), "rb") as f:
        body = f.read()
    with relib.connect(srv.host, srv.port) as sock:
        sock.sendall(b"GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        reply = relib.read_to_eof(sock)
    assert reply.startswith(b"HTTP/1.1 200 ") and reply.endswith(b"\r\n\r\n" + body), reply[:200]


SETUPS = {"echo": echo_setup, "httpd": http_setup}


def test_faults_under_load(args):
    relib.raise_nofile()
    connections = relib.scaled(6000, args, least=500)
    concurrency = relib.scaled(1000, args, least=200)
    with tempfile.TemporaryDirectory(prefix="reliability-") as root:
        argv, client, serves = relib.cases_for(SETUPS, args.server)(args, root)
        with Server(argv) as srv:
            pid = srv.proc.pid
            fds_before = relib.baseline_fds(srv, serves)
            for seed in range(1, ROUNDS + 1):
                out = relib.run_client(args, client + [
                    "--port", srv.port, "--connections", connections,
                    "--concurrency", concurrency, "--faults", FAULT_SHARE, "--seed", seed,
                ], deadline=90)
                relib.assert_alive(srv)
                serves(srv)
                figure(f"round {seed}: faults injected",
                       out[out.index("faults ") + 7:].splitlines()[0])
                figure(f"round {seed}: reply bytes verified",
                       relib.client_figure(out, "bytes_verified"))
            fds_after = relib.wait_fd_count(pid, fds_before)
            figure("server descriptors before/after", f"{fds_before}/{fds_after}")
            assert fds_after == fds_before, f"descriptors: {fds_before} before, {fds_after} after"
            relib.stop_clean(srv)


if __name__ == "__main__":
    ARGS = relib.parse_args()
    relib.run_tests([(f"{ARGS.server}_faults_under_load", lambda: test_faults_under_load(ARGS))])
