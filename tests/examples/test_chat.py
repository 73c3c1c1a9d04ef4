"""The chat example driven by real clients: Python sockets and nc.

usage: test_chat.py CHAT_BINARY SOURCE_DIR
"""

import os
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exlib import LineClient, Server, run_nc, run_tests  # noqa: E402

CHAT = sys.argv[1]
WELCOME = b"* welcome! choose a nickname"


def chat_server():
    return Server([CHAT, "--port", "0"])


def join(srv, nick, here=None, rcvbuf=None):
    """A client that chose nick; checks the greeting and the list of others."""
    client = LineClient(srv.host, srv.port, rcvbuf=rcvbuf)
    assert client.line() == WELCOME
    client.send(nick + b"\r\n")
    expected_here = b", ".join(here) if here else b"nobody else"
    assert client.line() == b"* you are %s; here: %s" % (nick, expected_here)
    return client


def read_lines_in_background(client, count, until=None):
    """Reads count lines (or until a line equal to until) on a thread, so that
    this client keeps taking its share while the test writes elsewhere."""
    result = []

    def run():
        while len(result) < count:
            result.append(client.line(timeout=60))
            if result[-1] == until:
                return

    thread = threading.Thread(target=run)
    thread.start()
    return thread, result


def test_three_members_talk():
    with chat_server() as srv:
        alice = join(srv, b"alice")
        bob = join(srv, b"bob", here=[b"alice"])
        assert alice.line() == b"* bob joined"
        carol = join(srv, b"carol", here=[b"alice", b"bob"])
        assert alice.line() == b"* carol joined" and bob.line() == b"* carol joined"

        alice.send(b"hello everyone\r\n")
        assert bob.line() == b"alice: hello everyone"
        assert carol.line() == b"alice: hello everyone"
        # The sender is left out: alice's next line is bob's, not her own.
        bob.send(b"hi alice\n\n")  # an empty line is not broadcast
        assert alice.line() == b"bob: hi alice" and carol.line() == b"bob: hi alice"

        carol.send(b"/quit\r\n")
        assert carol.line() == b"* bye, carol"
        carol.expect_eof()
        assert alice.line() == b"* carol left" and bob.line() == b"* carol left"

        # Ending the stream without /quit leaves too.
        alice.sock.shutdown(socket.SHUT_WR)
        alice.expect_eof()
        assert bob.line() == b"* alice left"
        for c in (alice, bob, carol):
            c.close()


def test_nicknames():
    # (nickname tried, part of the error it gets); each refusal allows a retry.
    refused = [
        (b"", b"1 to 16 characters"),
        (b"x" * 17, b"1 to 16 characters"),
        (b"two words", b"only letters"),
        (b"*", b"only letters"),
        (b"al:ice", b"only letters"),
        (b"caf\xc3\xa9", b"only letters"),
        (b"/me", b"only letters"),
        (b"alice", b"nickname alice is taken"),
    ]
    with chat_server() as srv:
        alice = join(srv, b"alice")
        newcomer = LineClient(srv.host, srv.port)
        assert newcomer.line() == WELCOME
        for nick, error in refused:
            newcomer.send(nick + b"\r\n")
            reply = newcomer.line()
            assert reply.startswith(b"error: ") and error in reply, f"{nick!r}: {reply!r}"
        newcomer.send(b"x" * 16 + b"\r\n")
        assert newcomer.line() == b"* you are %s; here: alice" % (b"x" * 16)
        assert alice.line() == b"* %s joined" % (b"x" * 16)

        # A nickname is free again once its member has left.
        alice.send(b"/quit\r\n")
        assert alice.line() == b"* bye, alice"
        assert newcomer.line() == b"* alice left"
        join(srv, b"alice", here=[b"x" * 16]).close()

        # /quit works before a nickname was chosen.
        shy = LineClient(srv.host, srv.port)
        assert shy.line() == WELCOME
        shy.send(b"/quit\n")
        assert shy.line() == b"* bye"
        shy.expect_eof()
        for c in (alice, newcomer, shy):
            c.close()


def test_member_reset_does_not_disturb_the_others():
    with chat_server() as srv:
        alice = join(srv, b"alice")
        bob = join(srv, b"bob", here=[b"alice"])
        carol = join(srv, b"carol", here=[b"alice", b"bob"])
        alice.lines(2)
        bob.line()
        bob.send(b"half a mess")
        bob.reset()
        assert alice.line() == b"* bob left" and carol.line() == b"* bob left"
        alice.send(b"still here\r\n")
        assert carol.line() == b"alice: still here"
        carol.send(b"me too\r\n")
        assert alice.line() == b"carol: me too"
        alice.close()
        carol.close()


def test_messages_queued_to_a_leaving_member_arrive_first():
    # bob stops reading while alice talks, so the server must queue her lines
    # for him; then bob quits. He gets every queued line, in order, then the
    # goodbye, then the end of the stream.
    messages = [b"message %04d %s" % (i, b"m" * 980) for i in range(600)]
    with chat_server() as srv:
        alice = join(srv, b"alice")
        bob = join(srv, b"bob", here=[b"alice"], rcvbuf=4096)
        carol = join(srv, b"carol", here=[b"alice", b"bob"])
        alice.lines(2)
        bob.line()
        thread, seen_by_carol = read_lines_in_background(carol, len(messages))
        alice.send(b"".join(m + b"\r\n" for m in messages))
        thread.join(timeout=60)
        # carol has them all, so the server has queued them all for bob.
        assert seen_by_carol == [b"alice: " + m for m in messages]
        bob.send(b"/quit\r\n")
        assert bob.lines(len(messages), timeout=60) == [b"alice: " + m for m in messages]
        assert bob.line() == b"* bye, bob"
        bob.expect_eof()
        assert alice.line() == b"* bob left" and carol.line() == b"* bob left"
        for c in (alice, bob, carol):
            c.close()


def test_member_too_far_behind_is_dropped():
    # bob never reads. Nobody waits for him: once more than his bound of bytes
    # waits for him the server drops him rather than queue without end, and
    # the others carry on: carol, who reads, gets every message of the 12 MB
    # burst and the news that bob was dropped.
    messages = [b"message %04d %s" % (i, b"m" * 3990) for i in range(3000)]
    expected = [b"alice: " + m for m in messages]
    with chat_server() as srv:
        alice = join(srv, b"alice")
        bob = join(srv, b"bob", here=[b"alice"], rcvbuf=4096)
        carol = join(srv, b"carol", here=[b"alice", b"bob"])
        alice.lines(2)
        bob.line()
        thread, seen_by_carol = read_lines_in_background(carol, len(messages) + 1)
        # The room's flood control reads a member's input at about 1 MiB/s.
        alice.sock.settimeout(60)
        alice.send(b"".join(m + b"\r\n" for m in messages))
        thread.join(timeout=90)
        notice = b"* bob was dropped: too far behind"
        assert notice in seen_by_carol, "bob was not dropped"
        seen_by_carol.remove(notice)
        assert seen_by_carol == expected, "carol lost or reordered messages"
        assert alice.line() == notice

        # What reached bob before he was dropped is a prefix of the messages,
        # and the connection ends with a reset, not as if it were complete.
        bob.sock.settimeout(30)
        received, reset = bytes(bob.buffer), False
        try:
            received += b"".join(iter(lambda: bob.sock.recv(65536), b""))
        except ConnectionResetError:
            reset = True
        stream = b"".join(line + b"\r\n" for line in expected)
        assert stream.startswith(received), f"bob got {len(received)} bytes, not a prefix"
        assert len(received) < len(stream), "bob got everything"
        assert reset, "bob's cut stream ended like a whole one"

        dave = join(srv, b"dave", here=[b"alice", b"carol"])
        for c in (alice, bob, carol, dave):
            c.close()
    assert "chat: dropping bob: too far behind" in srv.stderr, srv.stderr


def test_input_the_server_refuses():
    with chat_server() as srv:
        alice = join(srv, b"alice")
        bob = join(srv, b"bob", here=[b"alice"])
        alice.line()
        # Control bytes are masked, so bob cannot rewrite alice's screen.
        bob.send(b"a\x1b[2Jb\rc\x00d\te\x7f\r\n")
        assert alice.line() == b"bob: a?[2Jb?c?d\te?"
        # An over-long line sends its member away.
        bob.send(b"z" * 5000 + b"\r\n")
        assert bob.line() == b"error: line longer than 4096 bytes"
        bob.expect_eof()
        assert alice.line() == b"* bob left"
        alice.close()
        bob.close()


def test_newcomers_and_idle_members_are_timed():
    # A client has one second to choose a nickname, however busy it keeps the
    # server meanwhile; a member that sends no line and takes no output for
    # two seconds is closed, and an empty line now and then keeps it.
    deadline_line = b"error: no nickname chosen within 1 s"
    with Server([CHAT, "--port", "0", "--nick-timeout", "1", "--idle-timeout", "2"]) as srv:
        silent = LineClient(srv.host, srv.port)
        retrying = LineClient(srv.host, srv.port)
        assert silent.line() == WELCOME and retrying.line() == WELCOME
        quick = join(srv, b"quick")
        keeper = join(srv, b"keeper", here=[b"quick"])
        assert quick.line() == b"* keeper joined"
        refusals, reply, until = 0, b"", time.monotonic() + 10
        while reply != deadline_line and time.monotonic() < until:
            retrying.send(b"*\r\n")
            reply = retrying.line()
            if reply != deadline_line:
                assert reply.startswith(b"error: nickname may hold only"), reply
                refusals += 1
                time.sleep(0.1)
        assert reply == deadline_line, f"still open after {refusals} refusals in 10 s"
        assert refusals >= 3, f"closed after {refusals} refusals"
        retrying.expect_eof()
        assert silent.line() == deadline_line
        silent.expect_eof()
        # Both members outlived the nickname timeout.
        quick.send(b"still here\r\n")
        assert keeper.line() == b"quick: still here"
        # keeper keeps its connection with empty lines; quick, silent in a
        # quiet room, is closed two to four seconds after its last line.
        said = time.monotonic()
        while time.monotonic() - said < 8:
            keeper.send(b"\r\n")
            try:
                if keeper.line(timeout=0.5) == b"* quick left":
                    break
            except AssertionError:
                continue  # no line within the half second
        waited = time.monotonic() - said
        assert 2 <= waited < 8, f"quick left after {waited:.1f} s"
        quick.expect_eof(allow_reset=True)
        with join(srv, b"late", here=[b"keeper"]).sock:
            assert keeper.line() == b"* late joined"
        for c in (silent, retrying, quick, keeper):
            c.close()


def test_nc_member():
    with chat_server() as srv:
        alice = join(srv, b"alice")
        out = run_nc(srv.host, srv.port, b"dave\r\nhi all\r\n/quit\r\n")
        assert out == WELCOME + b"\r\n* you are dave; here: alice\r\n* bye, dave\r\n", out
        assert alice.lines(3) == [b"* dave joined", b"dave: hi all", b"* dave left"]
        alice.close()


def test_standard_error_nobody_reads_does_not_stop_the_room():
    # chat reports every member that resets on standard error. With a pipe
    # there that nobody reads, a blocking write would stop the whole room
    # once the pipe is full; the room must go on, and a closed pipe must not
    # kill it either.
    for keep_pipe_open in (True, False):
        read_end, write_end = os.pipe()
        proc = subprocess.Popen([CHAT, "--port", "0"], stdout=subprocess.PIPE, stderr=write_end)
        os.close(write_end)
        if not keep_pipe_open:
            os.close(read_end)
        try:
            port = int(proc.stdout.readline().decode().rsplit(":", 1)[1])
            for i in range(3000):  # some 150 KB of messages, more than a pipe holds
                s = socket.create_connection(("127.0.0.1", port))
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                s.close()
            member = LineClient("127.0.0.1", port)
            assert member.line() == WELCOME
            member.send(b"zoe\r\n")
            assert member.line() == b"* you are zoe; here: nobody else"
            member.close()
            assert proc.poll() is None, f"chat died: {proc.returncode}"
        finally:
            proc.terminate()
            proc.wait(timeout=20)
            if keep_pipe_open:
                os.close(read_end)


def test_command_line_and_signals():
    done = subprocess.run([CHAT, "--help"], capture_output=True, timeout=10)
    assert done.returncode == 0 and done.stdout.startswith(b"usage: chat"), done
    for argv in (["--port", "-1"], ["--port", "7x"], ["--host"]):
        done = subprocess.run([CHAT] + argv, capture_output=True, timeout=10)
        assert done.returncode == 2 and b"usage: chat" in done.stderr, f"{argv}: {done!r}"
    # Members still in the room when the server stops: a clean exit, and the
    # members leaving one by one during shutdown touch only living objects.
    for sig in (signal.SIGINT, signal.SIGTERM):
        srv = chat_server()
        with srv:
            members = [join(srv, b"m0"), join(srv, b"m1", here=[b"m0"])]
            members[0].send(b"unfinished")
            srv.stop(sig)
            for m in members:
                m.close()
        assert srv.returncode == 0


if __name__ == "__main__":
    run_tests([(name, fn) for name, fn in list(globals().items()) if name.startswith("test_")])
