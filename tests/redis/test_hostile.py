"""The Redis links against servers that break the protocol, announce replies
larger than the bounds, or say nothing: each time the link must fail cleanly
with the reason, try again after its backoff, and come up once the server
behaves (the fake server's next connection is a good one).

Usage: test_hostile.py PROBE_BINARY
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fake_redis import FakeRedis  # noqa: E402
from probe import Probe  # noqa: E402

# Short timers, so that the silent servers are noticed in about a second;
# a loaded machine only makes the test slower.
TIMERS = ["--ping-ms", "100", "--reply-timeout-ms", "1500", "--connect-timeout-ms", "1500",
          "--backoff-ms", "50", "--backoff-max-ms", "200"]

# behaviour of the first connection, the link that meets it, and the reason
# the link must give.
CASES = [
    ("oversized_bulk", "pub",
     "a bulk string of 4294967296000 bytes, over the bound of 1048576 bytes for a reply"),
    ("garbage_type", "pub", "an unknown reply type byte 0x25"),
    ("huge_array", "pub",
     "an array of 2000000000 elements, over the bound of 65536 values for a reply"),
    ("endless_line", "pub", "a reply longer than 1048576 bytes"),
    ("refuses_handshake", "pub", "the handshake PING was answered -NOAUTH Authentication required."),
    # Depending on whether our PING went out before the close, and was read:
    # an end of stream, a reset, or a write to a closed socket.
    ("closes_at_once", "pub",
     "(the server closed the connection|Connection reset by peer|Broken pipe)"),
    ("silent", "pub", "no connection and handshake within 1500 ms"),
    ("silent", "sub", "no connection and handshake within 1500 ms"),
    ("pong_then_unasked", "pub", "a reply to no command: \\+OK"),
    ("malformed_message", "sub", "an unexpected reply: \\[\"message\", \"room\"\\]"),
]


def check_case(binary, behaviour, role, reason):
    argv = [binary] + TIMERS
    if role == "sub":
        argv += ["--no-publisher", "--subscribe", "room"]
    with FakeRedis([behaviour, "good"]) as fake:
        argv += ["--redis", f"127.0.0.1:{fake.port}"]
        with Probe(argv, name=f"probe ({behaviour})") as p:
            p.expect(f"{role} down {reason}$")
            down = p.last
            p.expect(f"{role} retry \\d+ {reason}$", after=down)
            p.expect(f"{role} up", after=down)
            if role == "pub":
                p.send("publish room hi")
                p.expect("published hi receivers=0")
        assert fake.connections >= 2, fake.connections


def check_silence_after_up(binary):
    """A server that answered the handshake and then stops answering: the
    liveness PING finds it, the link goes down, and comes up on the next."""
    with FakeRedis(["pong_then_silence", "good"]) as fake:
        argv = [binary] + TIMERS + ["--redis", f"127.0.0.1:{fake.port}"]
        with Probe(argv, name="probe (silent after up)") as p:
            p.expect("pub up dropped=0 unanswered=0")
            p.expect("pub down no reply within 1500 ms", after=p.last)
            p.expect("pub up dropped=0 unanswered=0", after=p.last)


def main():
    binary = sys.argv[1]
    for behaviour, role, reason in CASES:
        print(f"case {behaviour} ({role})", flush=True)
        check_case(binary, behaviour, role, reason)
    print("case silence after the handshake", flush=True)
    check_silence_after_up(binary)
    print(f"{len(CASES) + 1} passed, 0 failed")


if __name__ == "__main__":
    main()
