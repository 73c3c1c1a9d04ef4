"""Three chat servers that share a room through one Redis, as deployed: each
on a host of its own, a network namespace on one bridge (netns.py), Redis on
a fourth; the members are processes (tests/examples/chat_client.py) on the
chat servers' hosts, two on each, named alike on every server (ann, ben).

1. Every member hears every line of every other member, in the order it was
   said, while the three anns talk at once (lines per second printed), then
   ben of s2 talks at a steady pace (latency to the members of s3 and s4,
   median and 99th percentile, printed).
2. s2 is cut off from Redis (an nftables rule on the bridge: packets vanish,
   nobody sees a reset). Its members are told, its ann says more than its
   outbox keeps, and the others hear nothing of a cut; once the network
   heals s2 tells what was not delivered and that it is joined again, the
   others hear the newest of ann's lines in order and are told how many
   never arrived, and s2's members learn what they missed meanwhile.
3. Redis is killed and started again: every server tells its members it is
   cut off, reconnects and subscribes again by itself, and lines flow.

usage: test_netns_chat.py CHAT_BINARY. Exits 77 (skipped) where network
namespaces cannot be made or redis-server is missing.
"""

import os
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "redis"))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

import netns  # noqa: E402
from chatnet import Member, per_sender, percentile  # noqa: E402
from exlib import Server  # noqa: E402
from redislib import RedisServer  # noqa: E402

REDIS_HOST = 1
CHAT_HOSTS = (2, 3, 4)
CHAT_PORT = 7000
CUT = r"\* the room is cut off from the other servers; lines are kept for them "
JOINED = r"\* the room is joined to the other servers again$"
BURST = 10000  # lines from each ann at once (within the bound on what the others send)
PACED, PACE_MS = 300, 10  # ben's lines, one every PACE_MS
HOLD_CUT_S = 5  # how long s2 stays cut off once it noticed
OVERFLOW = 12000  # ann's lines on s2 while it is cut off; its outbox keeps 10,000


def name(host):
    return f"s{host}"


def wait_stderr(srv, needles, timeout=30):
    deadline = time.monotonic() + timeout
    while not all(n in srv._out["stderr"] for n in needles):
        assert time.monotonic() < deadline, f"{needles} not in {srv._out['stderr'][-500:]!r}"
        time.sleep(0.05)


def heard_all(member, since, senders, count):
    def done(lines):
        got = per_sender([t for _, t in lines[since:]], senders)
        return all(len(v) >= count for v in got.values())
    member.wait_for(done, timeout=60, what=f"{count} lines from each of {senders}")
    got = per_sender(member.texts(since), senders)
    for s in senders:
        assert got[s] == list(range(1, count + 1)), f"{member.nick}: {s} out of order"


def gaps_from(texts, server):
    rx = re.compile(rf"\* (\d+) lines? from {server} did not reach this server$")
    return sum(int(m.group(1)) for m in (rx.match(t) for t in texts) if m)


def join_all(net):
    """ann and ben on each server, one after the other; each member hears
    the members of the other servers who join after it."""
    members, order = {}, []
    for h in CHAT_HOSTS:
        members[h] = []
        for nick in ("ann", "ben"):
            m = Member(net.address(h), CHAT_PORT, nick, prefix=net.prefix(h)).__enter__()
            m.expect(rf"\* you are {nick}; here: ")
            members[h].append(m)
            order.append((h, m))
    for k, (h, m) in enumerate(order):
        later = [f"{later_m.nick}@{name(o)}" for o, later_m in order[k + 1:] if o != h]
        m.wait_for(lambda lines: all(any(n in t and t.endswith("joined") for _, t in lines)
                                     for n in later), what=f"{later} joining")
    return members


def down_count(srv):
    return srv._out["stderr"].count(b"publisher: down"), srv._out["stderr"].count(
        b"subscriber: down")


def wait_both_down(srv, before, timeout=30):
    """Both of srv's links have gone down since down_count() was before."""
    deadline = time.monotonic() + timeout
    while not all(now > was for now, was in zip(down_count(srv), before)):
        assert time.monotonic() < deadline, f"links not down: {srv._out['stderr'][-500:]!r}"
        time.sleep(0.05)


def talk_at_once(members):
    """The anns burst together; every member hears each other's lines in order."""
    anns = {h: members[h][0] for h in CHAT_HOSTS}
    since = {id(m): len(m.lines) for ms in members.values() for m in ms}
    start = time.monotonic()
    for h, ann in anns.items():
        ann.command(f"burst t{h} {BURST}")
    last = start
    for h, ms in members.items():
        for m in ms:
            senders = [f"ann{'' if o == h else '@' + name(o)}: t{o}"
                       for o in CHAT_HOSTS if not (o == h and m is ms[0])]
            heard_all(m, since[id(m)], senders, BURST)
            # When the last of them arrived, as the member stamped it: the
            # test's own checking takes longer than the delivery.
            ends = [f"{s} {BURST}" for s in senders]
            last = max([last] + [at for at, t in m.lines[since[id(m)]:] if t in ends])
    elapsed = last - start
    said = BURST * len(CHAT_HOSTS)
    print(f"figure lines_per_second: {said / elapsed:.0f} ({said} lines, each to the 5 other "
          f"members, in {elapsed:.2f} s)", flush=True)


def steady_latency(members):
    """ben of s2 says a line every PACE_MS; how long each takes to reach the
    members of s3 and s4."""
    ben = members[2][1]
    receivers = [m for h in (3, 4) for m in members[h]]
    since = {id(m): len(m.lines) for m in receivers}
    ben.command(f"paced p {PACED} {PACE_MS}")
    delays = []
    rx = re.compile(r"ben@s2: p (\d+) ([\d.]+)$")
    for m in receivers:
        m.wait_for(lambda lines: sum(1 for _, t in lines[since[id(m)]:] if rx.match(t)) >= PACED,
                   what=f"{PACED} paced lines")
        numbers = []
        for at, text in m.lines[since[id(m)]:]:
            got = rx.match(text)
            if got:
                numbers.append(int(got.group(1)))
                delays.append(at - float(got.group(2)))
        assert numbers == list(range(1, PACED + 1)), f"{m.nick}: paced lines out of order"
    delays.sort()
    print(f"figure latency_ms: median {statistics.median(delays) * 1000:.2f}, "
          f"p99 {percentile(delays, 99) * 1000:.2f}, max {delays[-1] * 1000:.2f} "
          f"({len(delays)} deliveries, s2 to s3 and s4)", flush=True)


def cut_off_s2(net, servers, members):
    ann2, ann3 = members[2][0], members[3][0]
    before = down_count(servers[2])
    others = [m for h in (3, 4) for m in members[h]]
    since = {id(m): len(m.lines) for h in CHAT_HOSTS for m in members[h]}
    net.partition(2, REDIS_HOST)
    cut = time.monotonic()
    for m in members[2]:
        m.expect(CUT)
    noticed = time.monotonic()
    print(f"figure cut_off_noticed_s: {noticed - cut:.2f}", flush=True)
    ann2.command(f"burst q {OVERFLOW}")
    members[2][1].expect(r"\* more lines wait for the other servers than are kept")
    members[2][1].wait_for(lambda lines: any(t == f"ann: q {OVERFLOW}" for _, t in lines),
                           what="ann's last line")
    # Once both of s2's links have given up their connections, nothing said
    # now can reach s2, not even by the retransmission of an old one.
    wait_both_down(servers[2], before)
    ann3.say("while s2 was away")
    for m in others:
        if m is not ann3:
            m.expect(r"ann(@s3)?: while s2 was away$")

    # The cut lasts a while longer, so that s2's attempts to reconnect fail
    # (they time out after 3 s) before it heals.
    time.sleep(max(0.0, HOLD_CUT_S - (time.monotonic() - noticed)))
    net.heal(2, REDIS_HOST)
    healed = time.monotonic()
    ben2 = members[2][1]
    dropped = int(ben2.expect(r"\* (\d+) lines were not delivered to the other servers$").group(1))
    for m in members[2]:
        m.expect(JOINED)
    joined_at = ben2.lines[ben2.taken - 1][0]
    print(f"figure joined_after_heal_s: {joined_at - healed:.2f}", flush=True)
    # The others: the newest of ann's lines, in order, and the rest stated.
    for m in others:
        m.wait_for(lambda lines: any(t == f"ann@s2: q {OVERFLOW}" for _, t in lines),
                   what="ann@s2's last line")
        texts = m.texts(since[id(m)])
        numbers = per_sender(texts, ["ann@s2: q"])["ann@s2: q"]
        assert numbers == list(range(OVERFLOW - len(numbers) + 1, OVERFLOW + 1)), m.nick
        gaps = gaps_from(texts, "s2")
        assert len(numbers) + gaps == OVERFLOW and gaps >= dropped, (m.nick, gaps, dropped)
        assert not any(re.match(CUT, t) for t in texts), f"{m.nick} was told of a cut"
    # s2's members learn, with s3's next line, that they missed one.
    ann3.say("after")
    for m in members[2]:
        m.expect(r"\* 1 line from s3 did not reach this server$")
        m.expect(r"ann@s3: after$")
    # Everyone else hears it too before the next step kills redis, so that no
    # line is still on its way then (it would be lost, and counted as a gap).
    for m in others:
        if m is not ann3:
            m.expect(r"ann(@s3)?: after$")
    print(f"figure partition: {OVERFLOW} lines said on s2, {dropped} not delivered "
          f"(the outbox's bound), {OVERFLOW - dropped} delivered in order", flush=True)


def restart_redis(redis, servers, members):
    everyone = [m for h in CHAT_HOSTS for m in members[h]]
    before = {h: down_count(srv) for h, srv in servers.items()}
    since = {id(m): len(m.lines) for m in everyone}
    redis.kill()
    for m in everyone:
        m.expect(CUT)
    for h, srv in servers.items():
        wait_both_down(srv, before[h])
    members[3][1].say("while redis was down")
    time.sleep(0.5)
    restarted = time.monotonic()
    redis.start()
    for m in everyone:
        m.expect(JOINED)
    print(f"figure joined_after_restart_s: {time.monotonic() - restarted:.2f}", flush=True)
    for h in CHAT_HOSTS:
        members[h][0].say(f"back on s{h}")
    for h in CHAT_HOSTS:
        for m in members[h]:
            backs = [f"ann@s{o}: back on s{o}" for o in CHAT_HOSTS if o != h]
            m.wait_for(lambda lines: all(any(t == b for _, t in lines) for b in backs),
                       what=f"{backs}")
            # ben of s3's line from the outage was heard or its loss stated.
            if h != 3:
                texts = m.texts(since[id(m)])
                assert ("ben@s3: while redis was down" in texts) != (gaps_from(texts, "s3") == 1), \
                    f"{m.nick} on s{h}: {texts}"


def run(chat):
    with netns.Network(4, deadline=170) as net:
        redis = RedisServer(host=net.address(REDIS_HOST), port=6379,
                            argv_prefix=net.prefix(REDIS_HOST))
        with redis:
            servers = {}
            try:
                for h in CHAT_HOSTS:
                    servers[h] = Server(net.prefix(h) + [
                        chat, "--host", net.address(h), "--port", CHAT_PORT,
                        "--redis", f"{net.address(REDIS_HOST)}:6379",
                        "--server-name", name(h)]).__enter__()
                for srv in servers.values():
                    wait_stderr(srv, [b"publisher: up", b"subscriber: up"])
                members = join_all(net)
                print("three servers joined", flush=True)
                talk_at_once(members)
                steady_latency(members)
                cut_off_s2(net, servers, members)
                restart_redis(redis, servers, members)
                for ms in members.values():
                    for m in ms:
                        m.close()
            finally:
                for srv in servers.values():
                    srv.__exit__(None, None, None)
            for srv in servers.values():
                assert "refused" not in srv.stderr, srv.stderr
    print("1 passed, 0 failed")


def main():
    netns.require({"redis-server": "redis-server", "redis-cli": "redis-tools"})
    run(sys.argv[1])


if __name__ == "__main__":
    main()
