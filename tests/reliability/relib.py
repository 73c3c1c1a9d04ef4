"""Shared helpers for the reliability drivers (test_*.py in this directory).

They run an example server through exlib.Server (tests/examples/exlib.py),
watch it through /proc (resident memory, open descriptors), run the load
client, and check at the end that the server stopped cleanly: exit status 0
after SIGTERM and, in the sanitized build, no sanitizer report.

Every wait here has a deadline, so a broken server fails a test instead of
hanging it.
"""

import argparse
import io
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))

import exlib  # noqa: E402  (needs the path above)
from exlib import Server, connect, read_to_eof, read_until, run_tests  # noqa: E402,F401

CLIENT_SLACK = 30  # seconds a load client may overrun its own deadline


def parse_args():
    """The command line CMake passes: the load client, every example program
    (--program NAME=PATH, each then an attribute: args.echo), scale,
    sanitized, server."""
    p = argparse.ArgumentParser()
    p.add_argument("--client", required=True)
    p.add_argument("--program", action="append", default=[], metavar="NAME=PATH")
    p.add_argument("--server", default="echo")
    p.add_argument("--scale", type=float, default=1.0)
    p.add_argument("--sanitized", type=int, default=0)
    # The sizes of the attacks themselves, for a run by hand; CI runs smaller.
    p.add_argument("--full", action="store_true")
    args = p.parse_args()
    for pair in args.program:
        name, _, path = pair.partition("=")
        setattr(args, name, path)
    return args


def cases_for(table, server):
    """A driver's cases for server; fails, naming what is missing, for a
    server the driver has none for (a new example without its cases)."""
    if server not in table:
        raise SystemExit(f"no cases for the {server} server in {sys.argv[0]}: add them, "
                         "or name it in reliability_not_covered (tests/reliability/CMakeLists.txt)")
    return table[server]


def scaled(count, args, least=1):
    """count, scaled down for the sanitized build."""
    return max(least, int(count * args.scale))


def figure(name, value):
    """One measured figure, in a form that reads well in `ctest -V`."""
    print(f"figure {name}: {value}", flush=True)


def raise_nofile():
    """Raises this process's descriptor limit to its hard limit; the servers we
    start inherit it. Returns the new limit."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def status_kib(pid, field):
    """A kB field of /proc/PID/status, e.g. VmRSS or VmHWM (peak RSS)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} in /proc/{pid}/status")


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def nofile_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    return -1


def trimmed_rss_kib(pid):
    """The server's RSS after its malloc handed free memory back to the system.

    glibc keeps freed memory below the highest block still in use, so RSS
    after a burst says little about what the program still holds; calling
    malloc_trim(0) in the server (through gdb) releases those free pages.
    None when gdb is missing or cannot attach."""
    if shutil.which("gdb") is None:
        return None
    try:
        done = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx",
                               "-ex", "call (int) malloc_trim(0)"],
                              capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        return None
    if "$1 = " not in done.stdout:
        return None
    return status_kib(pid, "VmRSS")


def settle_rss(pid, seconds=1.0):
    """RSS once it stops moving for a moment."""
    deadline = time.monotonic() + seconds
    last = status_kib(pid, "VmRSS")
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = status_kib(pid, "VmRSS")
        if now == last:
            return now
        last = now
    return last


def after_trim_check(args, pid, before, slack_kib, what):
    """Prints the RSS after malloc_trim and, in the normal build, fails if it
    is more than slack_kib above before; returns it (None without gdb)."""
    trimmed = trimmed_rss_kib(pid)
    figure(f"server RSS KiB after {what}, after malloc_trim", trimmed)
    if args.sanitized or trimmed is None:
        return trimmed
    assert trimmed <= before + slack_kib, f"RSS {trimmed} KiB after {what}, {before} KiB before"
    return trimmed


def baseline_fds(srv, warm_up):
    """The server's descriptor count once warm_up(srv) has been served and its
    connection closed. A server may open some descriptors for good on its
    first request (httpd keeps its root directory open), so the count to come
    back to is the one after a first request, not the one at start."""
    warm_up(srv)
    deadline = time.monotonic() + 5
    counts = [fd_count(srv.proc.pid)]
    while time.monotonic() < deadline and (len(counts) < 3 or len(set(counts[-3:])) > 1):
        time.sleep(0.1)
        counts.append(fd_count(srv.proc.pid))
    return counts[-1]


def wait_fd_count(pid, target, timeout=15.0):
    """Polls until the server holds at most target descriptors (closed
    connections may linger a few seconds to deliver their last bytes)."""
    deadline = time.monotonic() + timeout
    while True:
        n = fd_count(pid)
        if n <= target or time.monotonic() > deadline:
            return n
        time.sleep(0.1)


def assert_alive(srv):
    if srv.proc.poll() is not None:
        raise AssertionError(f"server died with status {srv.proc.returncode}")


def stop_clean(srv):
    """SIGTERM, exit 0, and no sanitizer report. The server's standard error is
    summarized rather than copied: a server under fault injection prints a line
    per reset connection."""
    saved, sys.stderr = sys.stderr, io.StringIO()
    try:
        srv.stop()
    finally:
        sys.stderr = saved
    lines = srv.stderr.splitlines()
    if lines:
        kinds = {}
        for line in lines:
            kind = re.sub(r"\d+", "N", line)[:80]
            kinds[kind] = kinds.get(kind, 0) + 1
        print(f"server stderr: {len(lines)} lines", flush=True)
        for kind, n in sorted(kinds.items(), key=lambda kv: -kv[1])[:8]:
            print(f"  {n:6d} x {kind}", flush=True)
    for marker in ("Sanitizer", "runtime error:", "LeakSanitizer"):
        if marker in srv.stderr:
            at = srv.stderr.index(marker)
            report = srv.stderr[max(0, at - 200):at + 3000]
            raise AssertionError(f"sanitizer report from the server: {report}")


def run_client(args, client_args, deadline):
    """Runs the load client to completion; returns its output, failing the test
    on a non-zero exit (after printing that output)."""
    argv = [args.client] + [str(a) for a in client_args] + ["--deadline", str(deadline)]
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=deadline + CLIENT_SLACK)
    except subprocess.TimeoutExpired as exc:
        raise AssertionError(f"load client hung past its deadline: {exc.stdout!r}")
    sys.stdout.write(done.stdout)
    sys.stdout.flush()
    if done.returncode != 0:
        raise AssertionError(f"load client exited {done.returncode}: {done.stderr.strip()}")
    return done.stdout


def client_figure(output, name):
    """A name=value figure from the load client's output."""
    m = re.search(rf"\b{name}=(\S+)", output)
    return m.group(1) if m else None


def read_all(sock, timeout, allow_reset=False):
    """Reads until the peer ends the stream; returns the bytes. Like
    exlib.read_to_eof, in large reads into one buffer, for replies of many
    MiB; a reset raises exlib.StreamReset unless allow_reset."""
    deadline = time.monotonic() + timeout
    data = bytearray()
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no end of stream within {timeout}s; {len(data)} bytes read")
        sock.settimeout(left)
        try:
            chunk = sock.recv(1 << 20)
        except socket.timeout:
            continue
        except ConnectionResetError:
            if allow_reset:
                return bytes(data)
            raise exlib.StreamReset(bytes(data))
        if not chunk:
            return bytes(data)
        data += chunk


def echo_once(host, port, line=b"still serving\n"):
    """One request to a line server on a fresh connection: proves it serves."""
    with connect(host, port) as sock:
        sock.sendall(line)
        read_until(sock, line)
