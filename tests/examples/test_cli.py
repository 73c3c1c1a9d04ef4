"""The example programs' command lines: what each accepts and what it refuses.

usage: test_cli.py ECHO_BINARY CHAT_BINARY HTTPD_BINARY KV_BINARY SOURCE_DIR

A refused command line must exit 2 before listening, with one line saying why
on standard error followed by the program's usage.
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exlib import Server, run_tests  # noqa: E402

ECHO, CHAT, HTTPD, KV, SOURCE = sys.argv[1:6]
WWW = os.path.join(SOURCE, "examples/httpd/www")

# What each program needs to start; the cases add to it.
PROGRAMS = {
    "echo": [ECHO],
    "chat": [CHAT],
    "httpd": [HTTPD, "--root", WWW],
    "kv": [KV],
}
ALL = tuple(PROGRAMS)
RUN_TIMEOUT = 5  # a program that accepted a bad command line would listen for ever

# (programs, arguments after the base ones, the line on standard error)
REFUSED = [
    (ALL, ["--bogus"], "unknown option --bogus"),
    (ALL, ["--bogus", "1"], "unknown option --bogus"),
    (ALL, ["--bogus=1"], "unknown option --bogus"),
    (ALL, ["--port", "0", "--bogus"], "unknown option --bogus"),
    (ALL, ["--"], "unknown option --"),
    (ALL, ["stray"], "unexpected argument: stray"),
    (ALL, ["-p", "80"], "unexpected argument: -p"),
    (ALL, ["--port"], "missing value for --port"),
    (ALL, ["--port", "http"], "bad value for --port: http"),
    (ALL, ["--port", "65536"], "bad value for --port: 65536"),
    (ALL, ["--port=-1"], "bad value for --port: -1"),
    (ALL, ["--port", ""], "bad value for --port: "),
    # One program's options mean nothing to another.
    (("echo", "chat", "kv"), ["--root", WWW], "unknown option --root"),
    (("echo", "chat", "kv"), ["--quiet"], "unknown option --quiet"),
    (("echo", "chat", "kv"), ["--workers", "2"], "unknown option --workers"),
    (("echo", "chat", "httpd"), ["--connect", "localhost:7000"], "unknown option --connect"),
    (("httpd",), ["--quiet=yes"], "option --quiet takes no value"),
    (("httpd",), ["--workers"], "missing value for --workers"),
    (("httpd",), ["--workers", "0"], "bad value for --workers: 0"),
    (("httpd",), ["--workers", "2x"], "bad value for --workers: 2x"),
    (("httpd",), ["--idle-timeout", "soon"], "bad value for --idle-timeout: soon"),
    (("kv",), ["--max-value", "-1"], "bad value for --max-value: -1"),
    (("kv",), ["--max-memory=lots"], "bad value for --max-memory: lots"),
    (("kv",), ["--connect"], "missing value for --connect"),
    (("kv",), ["--connect", "localhost:7000", "--port", "0"],
     "option --port is for serving, not for --connect"),
]

# Every option a program knows, in both spellings, and it starts.
ACCEPTED = {
    "echo": ["--host", "127.0.0.1", "--port=0"],
    "chat": ["--host=127.0.0.1", "--port", "0"],
    "httpd": ["--port", "0", "--workers", "2", "--idle-timeout=5", "--cache-max-age", "60",
              "--quiet"],
    "kv": ["--host", "127.0.0.1", "--port=0", "--max-value", "10", "--max-memory=100",
           "--idle-timeout", "5"],
}


def run(argv):
    return subprocess.run(argv, capture_output=True, text=True, timeout=RUN_TIMEOUT)


def usage_of(name):
    done = run([PROGRAMS[name][0], "--help"])
    assert done.returncode == 0 and done.stdout.startswith(f"usage: {name}"), done
    return done.stdout


def test_help():
    problems = []
    for name, base in PROGRAMS.items():
        for flag in ("--help", "-h"):
            done = run(base + [flag])
            if done.returncode != 0 or done.stderr or not done.stdout.startswith(f"usage: {name}"):
                problems.append(f"{name} {flag}: exit {done.returncode}, {done.stdout!r} {done.stderr!r}")
    assert not problems, "\n".join(problems)


def test_refused_command_lines():
    usages = {name: usage_of(name) for name in PROGRAMS}
    problems = []
    for names, args, why in REFUSED:
        for name in names:
            try:
                done = run(PROGRAMS[name] + args)
            except subprocess.TimeoutExpired:
                problems.append(f"{name} {args}: still running after {RUN_TIMEOUT}s")
                continue
            expected = f"{why}\n{usages[name]}"
            if done.returncode != 2 or done.stderr != expected or done.stdout:
                problems.append(
                    f"{name} {args}: exit {done.returncode}, stdout {done.stdout!r}, "
                    f"stderr {done.stderr[:200]!r} (wanted {why!r} and the usage)"
                )
    assert not problems, "\n".join(problems)


def test_known_options_are_accepted():
    for name, args in ACCEPTED.items():
        # Server fails unless the program announces that it listens, and
        # again unless it exits 0 on SIGTERM.
        with Server(PROGRAMS[name] + args) as srv:
            assert srv.host == "127.0.0.1" and srv.port > 0, (name, srv.host, srv.port)


if __name__ == "__main__":
    run_tests([
        ("test_help", test_help),
        ("test_refused_command_lines", test_refused_command_lines),
        ("test_known_options_are_accepted", test_known_options_are_accepted),
    ])
