"""One chat member as a process of its own, driven by a test through its
standard input, a connected stream socket (see chatnet.Member).

usage: chat_client.py HOST PORT NICK

It connects to the chat server, sends NICK, and from then on reports every
line the server sends, as "TIME LINE" (TIME: time.monotonic() when it
arrived, which every process on the machine shares, in whichever network
namespace). The test tells it, one command a line:

    say TEXT                 sends TEXT as a line
    burst PREFIX COUNT       sends "PREFIX 1" to "PREFIX COUNT" as fast as the
                             server takes them
    paced PREFIX COUNT MS    sends "PREFIX I TIME" every MS milliseconds,
                             TIME the moment it was sent
    quit                     sends /quit; it exits once the server closes

Every send and every report is bounded by the test's own deadlines: the
client exits when the server or the test closes its end.
"""

import select
import socket
import sys
import time


def main():
    host, port, nick = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode()
    control = socket.socket(fileno=0)
    chat = socket.create_connection((host, port), timeout=30)
    # A line goes out when it is said, as a terminal's would, not when the
    # server acknowledged the one before.
    chat.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    chat.setblocking(False)
    outgoing = bytearray(nick + b"\r\n")
    paced = []  # [prefix, next index, count, interval s, due]
    received = b""
    commands = b""
    while True:
        now = time.monotonic()
        for p in paced:
            while p[1] <= p[2] and p[4] <= now:
                outgoing += b"%s %d %.6f\r\n" % (p[0], p[1], time.monotonic())
                p[1] += 1
                p[4] += p[3]
        paced = [p for p in paced if p[1] <= p[2]]
        timeout = max(0.0, min(p[4] for p in paced) - now) if paced else None
        writers = [chat] if outgoing else []
        readable, writable, _ = select.select([control, chat], writers, [], timeout)
        if chat in writable:
            try:
                sent = chat.send(outgoing[:65536])
                del outgoing[:sent]
            except BlockingIOError:
                pass
        if chat in readable:
            try:
                data = chat.recv(65536)
            except BlockingIOError:
                data = None
            except ConnectionResetError:
                data = b""
            if data == b"":
                control.sendall(b"%.6f * (connection closed)\n" % time.monotonic())
                return
            if data:
                received += data
                lines = received.split(b"\n")
                received = lines.pop()
                stamp = b"%.6f " % time.monotonic()
                control.sendall(b"".join(stamp + l.rstrip(b"\r") + b"\n" for l in lines))
        if control in readable:
            data = control.recv(65536)
            if not data:
                return
            commands += data
            while b"\n" in commands:
                line, commands = commands.split(b"\n", 1)
                verb, _, rest = line.partition(b" ")
                if verb == b"say":
                    outgoing += rest + b"\r\n"
                elif verb == b"burst":
                    prefix, count = rest.split()
                    outgoing += b"".join(b"%s %d\r\n" % (prefix, i)
                                         for i in range(1, int(count) + 1))
                elif verb == b"paced":
                    prefix, count, ms = rest.split()
                    paced.append([prefix, 1, int(count), int(ms) / 1000, time.monotonic()])
                elif verb == b"quit":
                    outgoing += b"/quit\r\n"


if __name__ == "__main__":
    main()
