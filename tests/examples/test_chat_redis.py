"""Two chat servers that share a room through one redis-server, all on
loopback; the members are processes of their own (chat_client.py).

usage: test_chat_redis.py CHAT_BINARY SOURCE_DIR

Exits 77 (skipped) without redis-server.
"""

import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "redis"))
from chatnet import Member, per_sender  # noqa: E402
from exlib import Server, run_tests  # noqa: E402
from redislib import RedisServer, publish  # noqa: E402

CHAT = sys.argv[1]
CHANNEL = "asynchat.chat.lobby"
CUT = (r"\* the room is cut off from the other servers; lines are kept for them "
       r"\(up to 10000 lines, 1 MiB\)$")
MiB = 1 << 20
JOINED = r"\* the room is joined to the other servers again$"


def chat(redis, name, *extra):
    return Server([CHAT, "--port", "0", "--redis", f"127.0.0.1:{redis.port}",
                   "--server-name", name, *extra])


def member(srv, nick, here="nobody else"):
    m = Member(srv.host, srv.port, nick).__enter__()
    m.expect(re.escape(f"* you are {nick}; here: {here}") + "$")
    return m


def wait_joined(srv, timeout=30):
    """Both of the server's links are up (its standard error says so)."""
    deadline = time.monotonic() + timeout
    while not all(n in srv._out["stderr"] for n in (b"publisher: up", b"subscriber: up")):
        assert time.monotonic() < deadline, f"not up: {srv._out['stderr'][-500:]!r}"
        time.sleep(0.02)


def test_members_of_two_servers_share_the_room():
    with RedisServer() as redis, chat(redis, "a") as a, chat(redis, "b") as b:
        wait_joined(a)
        wait_joined(b)
        alice = member(a, "alice")
        bob = member(b, "bob")  # the list names this server's members only
        alice.expect(r"\* bob@b joined$")
        carol = member(a, "carol", here="alice")
        # A nickname is a server's own: another alice on b is alice@b.
        alice_b = member(b, "alice", here="bob")
        for m in (alice, carol):
            m.expect(r"\* alice@b joined$")
        bob.expect(r"\* carol@a joined$")

        alice.say("hello from a")
        carol.expect(r"alice: hello from a$")
        bob.expect(r"alice@a: hello from a$")
        alice_b.expect(r"alice@a: hello from a$")
        bob.say("hi from b \x1b[2J")
        for m in (alice, carol):
            m.expect(r"bob@b: hi from b \?\[2J$")

        # Two talkers on two servers at once: each member hears every line of
        # each, in the order it was said. Each sends more lines at once than
        # the outbox keeps: their servers read them as Redis takes them.
        count = 15000
        start = [len(m.lines) for m in (alice, bob, carol, alice_b)]
        alice.command(f"burst t1 {count}")
        bob.command(f"burst t2 {count}")
        expected = list(range(1, count + 1))
        for m, since, senders in ((alice, start[0], ["bob@b: t2"]),
                                  (bob, start[1], ["alice@a: t1"]),
                                  (carol, start[2], ["alice: t1", "bob@b: t2"]),
                                  (alice_b, start[3], ["alice@a: t1", "bob: t2"])):
            m.wait_for(lambda lines: all(len(v) == count for v in
                                         per_sender([t for _, t in lines[since:]],
                                                    senders).values()),
                       what=f"{count} lines from each of {senders}")
            got = per_sender(m.texts(since), senders)
            for s in senders:
                assert got[s] == expected, f"{m.nick}: {s} out of order or incomplete"
            notices = [t for t in m.texts(since) if t.startswith("*")]
            assert notices == [], f"{m.nick}: {notices}"

        # Redis hands every server its own messages back; none is heard twice.
        for m, own in ((alice, "@a"), (carol, "@a"), (bob, "@b"), (alice_b, "@b")):
            echoes = [t for t in m.texts() if own in t]
            assert echoes == [], f"{m.nick}: {echoes[:3]}"

        bob.command("quit")
        bob.expect(r"\* bye, bob$")
        for m in (alice, carol):
            m.expect(r"\* bob@b left$")
        for m in (alice, carol, alice_b, bob):
            m.close()
    for srv in (a, b):
        assert "refused" not in srv.stderr, srv.stderr


def test_redis_goes_away_and_comes_back():
    with RedisServer() as redis, chat(redis, "a") as a, chat(redis, "b") as b:
        wait_joined(a)
        wait_joined(b)
        alice = member(a, "alice")
        bob = member(b, "bob")
        alice.expect(r"\* bob@b joined$")
        bob_heard = len(bob.lines)

        redis.kill()
        for m in (alice, bob):
            m.expect(CUT)
        # A newcomer is told at once, after its greeting.
        dave = member(a, "dave", here="alice")
        dave.expect(CUT)
        # More than the outbox keeps: its oldest lines are dropped, the room
        # told as soon as that starts.
        said = 12000
        alice.command(f"burst q {said}")
        dave.expect(r"\* more lines wait for the other servers than are kept: "
                    r"the oldest are dropped$")
        dave.wait_for(lambda lines: any(t == f"alice: q {said}" for _, t in lines),
                      what="alice's last line")

        redis.start()  # on the same port: both servers reconnect by themselves
        m = dave.expect(r"\* (\d+) lines were not delivered to the other servers$")
        dropped = int(m.group(1))
        dave.expect(JOINED)
        bob.expect(JOINED)
        alice.say("after")
        bob.expect(r"alice@a: after$")
        # Whatever bob did not hear of what a published meanwhile (dave's
        # join, alice's lines, "after") was stated: what bob heard of them
        # and the gaps he was told of add up to all of them; alice's lines
        # came in order.
        texts = bob.texts(bob_heard)
        gaps = [int(g.group(1)) for g in
                (re.match(r"\* (\d+) lines? from a did not reach this server$", t)
                 for t in texts) if g]
        heard = [t for t in texts if t.startswith("alice@a: ") or t == "* dave@a joined"]
        numbers = per_sender(texts, ["alice@a: q"])["alice@a: q"]
        assert numbers == sorted(numbers) and len(set(numbers)) == len(numbers), "out of order"
        assert numbers == list(range(said - len(numbers) + 1, said + 1)), "not the newest lines"
        assert len(heard) + sum(gaps) == said + 2, (len(heard), gaps, dropped)
        assert 0 < dropped <= sum(gaps) and said - dropped <= 10000, (dropped, gaps)
        print(f"figure outage: {said} lines said, {dropped} dropped at a, "
              f"{len(numbers)} reached b, gaps stated at b {gaps}", flush=True)
        for m in (alice, bob, dave):
            m.close()


def test_what_comes_from_redis_is_checked():
    instance = "00000000000000ee"
    with RedisServer() as redis, chat(redis, "a") as a:
        wait_joined(a)
        alice = member(a, "alice")

        def header(number, rest):
            return f"chat1 {instance} {number} {rest}".encode()

        refused = [
            b"hello",
            b"chat1 00000000000000EE 1 x say eve hi",
            header(1, "x say al:ice hi"),
            header(1, "x say eve"),
            header(1, "x join eve now"),
            header(1, "x say eve " + "z" * 4097),
            header(1, "x say eve " + "z" * 20000),  # over the message bound
        ]
        since = len(alice.lines)
        publish(redis.port, CHANNEL, refused + [header(5, "x say eve first\x07")])
        # Nothing of the refused reached alice: the next line is eve's.
        alice.expect(r"eve@x: first\?$")
        assert alice.texts(since) == ["eve@x: first?"], alice.texts(since)
        publish(redis.port, CHANNEL, [header(5, "x say eve again"),  # a number heard
                                      header(9, "x say eve skipped"),
                                      header(10, "a say mallory namesake")])
        alice.expect(r"\* 3 lines from x did not reach this server$")
        alice.expect(r"eve@x: skipped$")
        alice.expect(r"mallory@a: namesake$")
        assert alice.count(r"eve@x: again") == 0

        # A reply over the subscriber's bound ends its connection, at the
        # header, before the body is read; it reconnects by itself.
        publish(redis.port, CHANNEL, [header(11, "x say eve " + "z" * 70000)])
        alice.expect(CUT)
        alice.expect(JOINED)
        publish(redis.port, CHANNEL, [header(12, "x say eve still here")])
        alice.expect(r"eve@x: still here$")

        # A flood over the bound on what the others send: every message is
        # either shown or counted in a notice.
        flood = 3000
        text = "f" * 3900
        payloads = [header(100 + i, f"x say eve {i} {text}") for i in range(1, flood + 1)]
        since = len(alice.lines)
        start = time.monotonic()
        publish(redis.port, CHANNEL, payloads)

        def accounted(lines):
            texts = [t for _, t in lines[since:]]
            shown = sum(1 for t in texts if t.startswith("eve@x: "))
            told = sum(int(m.group(1)) for m in (re.match(
                r"\* (\d+) lines? from the other servers (?:was|were) dropped: "
                r"more than 8 MiB a second$", t) for t in texts) if m)
            return shown + told == flood

        alice.wait_for(accounted, what=f"all {flood} flood messages shown or counted")
        shown = [(at, int(t.split()[1])) for at, t in alice.lines[since:] if t.startswith("eve@x: ")]
        # What was shown kept within the bound over the time it took, however
        # long the machine made that: the burst, and the rate since.
        elapsed = shown[-1][0] - start
        shown_bytes = sum(len(payloads[i - 1]) for _, i in shown)
        bound = 1 * MiB + 8 * MiB * elapsed + len(payloads[0])
        assert shown_bytes <= bound, f"{shown_bytes} bytes shown in {elapsed:.2f} s"
        print(f"figure flood: {len(shown)} shown, {flood - len(shown)} dropped of {flood}, "
              f"in {elapsed:.2f} s", flush=True)
        alice.close()
    for why in ("not a chat message", "a bad instance", "a bad nickname",
                "a line without text", "text after a join", "a line over the line bound",
                "longer than", "a number already heard",
                "another server on asynchat.chat.lobby is also named a",
                "redis subscriber: down: a bulk string of 70036 bytes, over the bound of 65536"):
        assert why in a.stderr, f"{why!r} not in {a.stderr}"


def test_command_line():
    cases = [
        ["--redis", "127.0.0.1"],
        ["--redis", "127.0.0.1:0"],
        ["--server-name", "a"],
        ["--redis", "127.0.0.1:6379", "--server-name", "a@b"],
        ["--redis", "127.0.0.1:6379", "--room", "x" * 17],
    ]
    for argv in cases:
        done = subprocess.run([CHAT, "--port", "0"] + argv, capture_output=True, timeout=10)
        assert done.returncode == 2 and b"usage: chat" in done.stderr, f"{argv}: {done!r}"


if __name__ == "__main__":
    if shutil.which("redis-server") is None:
        print("skipped: no redis-server (Debian: redis-server)")
        sys.exit(77)
    run_tests([(name, fn) for name, fn in list(globals().items()) if name.startswith("test_")])
