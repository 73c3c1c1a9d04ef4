"""The Redis links across hosts: redis-server on host 1, a probe (a command
link and a subscriber link) on host 2 and another on host 3, each host a
network namespace (netns.py).

What is published on one host reaches the other. Then host 2 is cut off from
host 1: no reset, no end of stream, the packets just vanish. Its links must
notice by their liveness checks and report down, its publishes queue (the
outbox holds 3, so of 5 the oldest 2 are dropped and reported), host 3 goes
on undisturbed; once the network heals, host 2's links come back, the 3
queued lines reach host 3 in order, and host 2 receives again.

Usage: test_netns_redis.py PROBE_BINARY. Exits 77 (skipped) where network
namespaces cannot be made or redis-server is missing.
"""

import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "redis"))

import netns  # noqa: E402
from probe import Probe  # noqa: E402

REDIS_PORT = 6379
# The partitioned host must notice within about a second and a half; a
# loaded machine only makes the test slower.
TIMERS = ["--ping-ms", "200", "--reply-timeout-ms", "1000", "--connect-timeout-ms", "1000",
          "--backoff-ms", "100", "--backoff-max-ms", "500"]


def start_redis(net, workdir):
    return net.popen(1, ["redis-server", "--bind", net.address(1), "--port", REDIS_PORT,
                         "--protected-mode", "no", "--save", "", "--appendonly", "no",
                         "--dir", workdir, "--logfile", os.path.join(workdir, "redis.log")])


def probe_on(net, host, binary):
    argv = [binary, "--redis", f"{net.address(1)}:{REDIS_PORT}", "--subscribe", "room",
            "--outbox-commands", "3"] + TIMERS
    return Probe(argv, prefix=net.prefix(host), name=f"probe on host {host}")


def both_up(p):
    p.expect("pub up dropped=0 unanswered=0")
    p.expect("sub up")


def run(binary, workdir):
    with netns.Network(3, deadline=150) as net:
        start_redis(net, workdir)
        # The probes come up as soon as Redis listens: they retry until then.
        with probe_on(net, 2, binary) as a, probe_on(net, 3, binary) as b:
            both_up(a)
            both_up(b)
            b_steady = len(b.lines)
            print("both hosts up", flush=True)

            a.send("publish room a1")
            b.expect("message room a1")
            a.expect("published a1 receivers=2")
            b.send("publish room b1")
            a.expect("message room b1")

            net.partition(2, 1)
            cut = time.monotonic()
            a.expect("pub down no reply within 1000 ms")
            a.expect("sub down no reply within 1000 ms")
            print(f"figure cut_off_noticed_s: {time.monotonic() - cut:.2f}", flush=True)
            for i in range(1, 6):
                a.send(f"publish room q{i}")
            a.expect("not-published q1 dropped")
            a.expect("not-published q2 dropped")
            a.send("stats")
            a.expect("stats queued=3 in_flight=0 dropped=2 unanswered=0")

            net.heal(2, 1)
            heal = time.monotonic()
            healed = len(a.lines) - 1
            a.expect("pub up dropped=2 unanswered=0", after=healed)
            a.expect("sub up", after=healed)
            print(f"figure back_after_heal_s: {time.monotonic() - heal:.2f}", flush=True)
            got = [m.group(1) for m in b.collect(r"message room (q\d)", 3)]
            assert got == ["q3", "q4", "q5"], got
            b.send("publish room b2")
            a.expect("message room b2")

            # Host 3 never noticed.
            for line in b.lines[b_steady:]:
                assert " down " not in line and " retry " not in line, line
    print("1 passed, 0 failed")


def main():
    netns.require({"redis-server": "redis-server"})
    with tempfile.TemporaryDirectory(prefix="asynchat-netns-") as workdir:
        run(sys.argv[1], workdir)


if __name__ == "__main__":
    main()
