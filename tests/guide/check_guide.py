"""Replays docs/guide.md: writes its code blocks into the files they name and
runs its shell blocks, in the guide's order, in a scratch project directory
against an install of the build under test.

usage: check_guide.py GUIDE BUILD_DIR [--sanitize] [--shared]
       check_guide.py GUIDE --installed PREFIX [--shell-blocks N]

The second form replays against asynchat installed at PREFIX already (the
Debian packages unpacked into a scratch root, say) instead of installing
BUILD_DIR, and stops after the first N shell blocks.

The guide's rules, which this enforces:
- a ```cpp or ```cmake block starts with a comment naming its file
  ("// note_channel.h", "# CMakeLists.txt"); "(continued)" after the name
  appends the block to that file, otherwise the block starts the file;
- a ```sh block is a transcript: "$ " lines are commands, the lines after one
  are exactly what it prints (none shown: it may print anything). A command
  ending in "&" runs in the background until "kill %1";
- blocks without a language (the protocol) are prose.

Before running, /opt/asynchat becomes the scratch install and the server's
port 7070 a free one, in the commands and in what they print. Code is compiled with -Wall -Wextra -Werror (and the
sanitizers for a sanitized build). For a shared library the programs find it
through LD_LIBRARY_PATH, as the guide tells its reader.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
import exlib  # noqa: E402


def option(name, default=None):
    """The value after --name on the command line."""
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else default


GUIDE = os.path.abspath(sys.argv[1])
INSTALLED = option("--installed")
BUILD = None if INSTALLED else os.path.abspath(sys.argv[2])
SANITIZE = "--sanitize" in sys.argv[2:]
SHARED = "--shared" in sys.argv[2:]
SHELL_BLOCKS = int(option("--shell-blocks", "0"))  # 0: all of them
WORK = tempfile.mkdtemp(prefix="asynchat-guide-")
PREFIX = os.path.abspath(INSTALLED) if INSTALLED else os.path.join(WORK, "prefix")
PROJECT = os.path.join(WORK, "notes")
GUIDE_PORT = "7070"
COMMAND_TIMEOUT = 600  # a build on a small machine
START_TIMEOUT = 10

FLAGS = "-Wall -Wextra -Werror" + (" -fsanitize=address,undefined" if SANITIZE else "")
# The compiler line of the pkg-config examples gets the same flags as CMake.
PRELUDE = f'c++() {{ command c++ {FLAGS} "$@"; }}\n'
FILE_MARK = {"cpp": re.compile(r"^// (\S+)( \(continued\))?$"),
             "cmake": re.compile(r"^# (\S+)( \(continued\))?$")}


def blocks(text):
    """(line number, language, body) of each fenced block, in order."""
    found = []
    for m in re.finditer(r"^```(\w*)\n(.*?)^```$", text, re.S | re.M):
        found.append((text.count("\n", 0, m.start()) + 1, m.group(1), m.group(2)))
    return found


class Replay:
    def __init__(self, port):
        self.port = port
        self.files = {}  # name -> text so far
        self.env = dict(os.environ, CXXFLAGS=FLAGS, LDFLAGS=FLAGS if SANITIZE else "")
        if SHARED:
            self.env["LD_LIBRARY_PATH"] = ":".join(os.path.join(PREFIX, d) for d in ("lib", "lib64"))
        self.background = []

    def substitute(self, text):
        return text.replace("/opt/asynchat", PREFIX).replace(GUIDE_PORT, self.port)

    def code(self, where, lang, body):
        first = body.split("\n", 1)[0]
        m = FILE_MARK[lang].match(first)
        assert m, f"{where}: a {lang} block must start by naming its file, not {first!r}"
        name, continued = m.group(1), bool(m.group(2))
        if continued:
            assert name in self.files, f"{where}: {name} continued before it was started"
            self.files[name] += body
        else:
            assert name not in self.files, f"{where}: {name} started twice"
            self.files[name] = body

    def write_files(self):
        for name, text in self.files.items():
            with open(os.path.join(PROJECT, name), "w") as f:
                f.write(self.substitute(text))

    def transcript(self, where, body):
        self.write_files()
        steps = []
        for line in body.rstrip("\n").split("\n"):
            if line.startswith("$ "):
                steps.append((line[2:], []))
            else:
                assert steps, f"{where}: output before any command: {line!r}"
                steps[-1][1].append(line)
        for command, expected in steps:
            self.run(where, self.substitute(command), [self.substitute(l) for l in expected])

    def run(self, where, command, expected):
        if m := re.fullmatch(r"export (\w+)=(\S+)", command):
            self.env[m.group(1)] = m.group(2)
        elif command == "kill %1":
            assert self.background, f"{where}: kill %1 with nothing in the background"
            proc = self.background.pop(0)
            proc.send_signal(signal.SIGTERM)
            status = proc.wait(timeout=10)
            assert status == 0, f"{where}: the background program exited with {status}"
        elif command.endswith("&"):
            proc = subprocess.Popen(["bash", "-c", "exec " + command[:-1]], cwd=PROJECT,
                                    env=self.env, stdout=subprocess.DEVNULL)
            self.background.append(proc)
            self.wait_listening(where, proc)
        else:
            done = subprocess.run(["bash", "-euo", "pipefail", "-c", PRELUDE + command],
                                  cwd=PROJECT, env=self.env, capture_output=True,
                                  timeout=COMMAND_TIMEOUT)
            out = done.stdout.decode(errors="replace")
            assert done.returncode == 0, (f"{where}: {command} exited {done.returncode}\n"
                                          f"{out[-3000:]}{done.stderr.decode(errors='replace')[-3000:]}")
            if expected:
                got = out.replace("\r\n", "\n").rstrip("\n").split("\n")
                assert got == expected, f"{where}: {command} printed {got}, the guide shows {expected}"

    def wait_listening(self, where, proc):
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            assert proc.poll() is None, f"{where}: exited with {proc.returncode} before listening"
            if exlib.listens_on(proc.pid, int(self.port)):
                return
            assert time.monotonic() < deadline, f"{where}: nothing listens on {self.port}"
            time.sleep(0.05)

    def stop_all(self):
        for proc in self.background:
            proc.kill()
            proc.wait()
        left, self.background = len(self.background), []
        return left


def main():
    if not INSTALLED:
        done = subprocess.run(["cmake", "--install", BUILD, "--prefix", PREFIX],
                              capture_output=True, text=True, timeout=COMMAND_TIMEOUT)
        assert done.returncode == 0, f"install failed:\n{done.stdout}{done.stderr}"
    os.makedirs(PROJECT)
    replay = Replay(str(exlib.free_port()))
    with open(GUIDE, encoding="utf-8") as f:
        guide = f.read()
    assert guide.count(GUIDE_PORT) > 0, f"the guide no longer uses port {GUIDE_PORT}"
    ran = 0
    try:
        for line, lang, body in blocks(guide):
            where = f"guide.md:{line}"
            if lang in FILE_MARK:
                replay.code(where, lang, body)
            elif lang == "sh":
                replay.transcript(where, body)
                ran += 1
                print(f"PASS {where}: {body.splitlines()[0]}", flush=True)
                if ran == SHELL_BLOCKS:
                    break
            else:
                assert lang == "", f"{where}: a block in {lang!r}, which this check does not know"
        assert ran > 0 and "CMakeLists.txt" in replay.files, "the guide shows no build"
        assert replay.stop_all() == 0, "a program was left running in the background"
    finally:
        replay.stop_all()
    print(f"guide replayed: {len(replay.files)} files, {ran} shell blocks", flush=True)


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print(f"FAIL {e}", flush=True)
        sys.exit(1)
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
