"""10,000 connections held by the echo server at once, every byte verified.

The load client opens all of them, waits until each has been answered once
(so that the server holds them all at the same moment), then lets every
connection send its checksummed lines and checks that the echo is the exact
byte stream it sent. After each round the server must be back to the
descriptors it started with; after all rounds its memory must not have grown
from round to round (a leak grows with every round, allocator caching does
not), must come back near where it started once malloc returns its free
pages, and the server must still serve and stop cleanly.
"""

import relib
from relib import Server, figure

CONNECTIONS = 10000
ROUNDS = 3
# A leak of 1 KiB per connection would add 20 MiB over rounds 2 and 3.
GROWTH_SLACK_KIB = 16 * 1024
# Loose, as asked of RSS figures: what the process holds after the
# connections are gone, beyond what it held before them.
RSS_SLACK_KIB = 64 * 1024


def one_round(args, srv, connections, seed, fds_before):
    pid = srv.proc.pid
    out = relib.run_client(args, [
        "--mode", "echo", "--port", srv.port, "--connections", connections, "--hold",
        "--pid", pid, "--lines", relib.scaled(16, args, least=4), "--seed", seed,
    ], deadline=90)
    fds_after = relib.wait_fd_count(pid, fds_before)
    figure("connections held at once", relib.client_figure(out, "held"))
    figure("bytes echoed and verified", relib.client_figure(out, "bytes_verified"))
    figure("server descriptors before/held/after",
           f"{fds_before}/{relib.client_figure(out, 'server_fds_held')}/{fds_after}")
    assert relib.client_figure(out, "held") == str(connections), "not every connection was held"
    assert fds_after == fds_before, f"descriptors: {fds_before} before, {fds_after} after"
    return relib.status_kib(pid, "VmRSS")


def check_memory(args, pid, rss_before, rss_after_rounds):
    rss_peak = relib.status_kib(pid, "VmHWM")
    trimmed = relib.trimmed_rss_kib(pid)
    figure("server RSS KiB before/peak/after each round/after malloc_trim",
           f"{rss_before}/{rss_peak}/{','.join(map(str, rss_after_rounds))}/{trimmed}")
    if args.sanitized:
        # The sanitizer's allocator quarantines freed memory, so RSS says
        # nothing there; its leak check at exit takes over.
        return
    growth = rss_after_rounds[-1] - rss_after_rounds[0]
    assert growth <= GROWTH_SLACK_KIB, f"RSS grew {growth} KiB from round 1 to round {ROUNDS}"
    if trimmed is None:
        print("note: gdb cannot attach; RSS after malloc_trim not checked")
    else:
        assert trimmed <= rss_before + RSS_SLACK_KIB, \
            f"RSS {trimmed} KiB after the connections, {rss_before} KiB before"


def test_ten_thousand_connections(args):
    hard = relib.raise_nofile()
    connections = min(CONNECTIONS, hard - 200)
    if connections < CONNECTIONS:
        print(f"note: descriptor hard limit {hard} allows only {connections} connections")
    rounds = ROUNDS if not args.sanitized else 2
    with Server([args.echo, "--port", "0"]) as srv:
        pid = srv.proc.pid
        figure("server descriptor limit", relib.nofile_limit(pid))
        # The first connection also gets its one-time allocations out of the way.
        fds_before = relib.baseline_fds(srv, lambda s: relib.echo_once(s.host, s.port))
        rss_before = relib.status_kib(pid, "VmRSS")
        rss_after = [one_round(args, srv, connections, seed, fds_before)
                     for seed in range(1, rounds + 1)]
        check_memory(args, pid, rss_before, rss_after)
        relib.echo_once(srv.host, srv.port)
        relib.stop_clean(srv)


if __name__ == "__main__":
    ARGS = relib.parse_args()
    relib.run_tests([("ten_thousand_connections", lambda: test_ten_thousand_connections(ARGS))])
