"""Runs the README's commands as a newcomer would type them.

usage: check_readme.py SOURCE_DIR BUILD_DIR NAME=BINARY...

The programs are the build's list of examples (ASYNCHAT_EXAMPLES): the
README's Examples table must have a row for each of them, and no other.

The commands are read from README.md itself, so the README cannot drift from
what works:

- the install commands, in a copy of the source tree, as on a machine without
  GoogleTest (every configure gets -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON);
- the README's own server program (the C++ block), built against that install
  with the README's CMakeLists.txt and build line, and again with its
  pkg-config line, warnings as errors; each build then answers the echo
  example's try-it line;
- each row of the Examples table: its "start it" command, then its "try it"
  command against the running program (a try-it command may run an example
  program too, as kv's client does), and the pages the row says to open in
  a browser, fetched from it;
- scripts/demo, as in Set-up: refusing a port that is taken before building
  anything (given as argument and as ASYNCHAT_DEMO_PORT), then serving the
  site;
- the command that builds one example alone, which must build that one;
- what the README says the debug traces are, against the traces of a real
  exchange; the public headers it lists, against include/asynchat/;
- the demo site's About page (its examples, what the library needs) and the
  synopsis of docs/httpd.md, against the program's own --help.

Only these are changed before running: /opt/asynchat becomes a scratch
prefix; build/normal/ becomes BUILD_DIR (the build under test, whose example
programs must be where the README says); every port becomes a free one.
"""

import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
import exlib  # noqa: E402

SOURCE, BUILD = (os.path.abspath(p) for p in sys.argv[1:3])
TARGETS = {name: os.path.abspath(path) for name, path in (a.split("=", 1) for a in sys.argv[3:])}
README = open(os.path.join(SOURCE, "README.md"), encoding="utf-8").read()
WORK = tempfile.mkdtemp(prefix="asynchat-readme-")
TREE = os.path.join(WORK, "asynchat")  # the copy of the source tree
PREFIX = os.path.join(WORK, "prefix")
PROJECT = os.path.join(WORK, "myserver")  # the reader's own project
COMMAND_TIMEOUT = 600  # one README command: a build can take minutes on two cores
TRY_TIMEOUT = 20  # one try-it command against a running program

# A configure that would need GoogleTest fails, as on a machine without it.
NO_GTEST = """cmake() {
  case " $* " in
    *" -S "*) command cmake "$@" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON ;;
    *) command cmake "$@" ;;
  esac
}
"""

# The README's server is held to the project's own warnings, in both builds.
WARNINGS = "-Wall -Wextra -Werror"
STRICT_CXX = f'c++() {{ command c++ {WARNINGS} "$@"; }}\n'

# What the test types into each try-it command, and what must come back.
# (stdin, text that must appear in stdout + stderr)
TRY_IT = {
    "echo": (b"", [b"hello\r\nbye\r\n"]),
    "chat": (b"alice\r\n/quit\r\n", [b"* welcome! choose a nickname", b"* bye, alice"]),
    "httpd": (b"", [b"< HTTP/1.1 200 OK", b"<title>asynchat</title>"]),
    "kv": (b"", [b"+OK\nhello\n"]),
}


def code_blocks(lang):
    """The contents of the README's fenced blocks in that language."""
    return re.findall(r"^```%s\n(.*?)^```$" % re.escape(lang), README, re.S | re.M)


def one_block(lang, needle):
    found = [b for b in code_blocks(lang) if needle in b]
    assert len(found) == 1, f"want one ```{lang} block with {needle!r}, found {len(found)}"
    return found[0]


def bash(script, cwd, stdin=b"", timeout=COMMAND_TIMEOUT, env=None):
    """Runs script with bash -e in its own process group; returns
    (exit status, stdout + stderr). The whole group is killed on timeout."""
    proc = subprocess.Popen(["bash", "-euo", "pipefail", "-c", script], cwd=cwd,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True,
                            env=dict(os.environ, **(env or {})))
    try:
        out, _ = proc.communicate(stdin, timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        raise AssertionError(f"still running after {timeout}s: {script}\n{out[-3000:]!r}")
    return proc.returncode, out


def must_run(script, cwd, **kw):
    status, out = bash(script, cwd, **kw)
    assert status == 0, f"exit {status}: {script}\n{out.decode(errors='replace')[-3000:]}"
    return out


def copy_tree():
    """The source tree as a fresh clone has it: no build trees, no caches."""
    def ignore(directory, names):
        top = os.path.samefile(directory, SOURCE)
        return [n for n in names if n == "__pycache__" or
                (top and (n.startswith("build") or n in (".git", "out", ".cache")))]
    shutil.copytree(SOURCE, TREE, ignore=ignore)


def started_in(directory, command):
    """A Server running command from directory, its errors on its output."""
    return exlib.Server(["bash", "-c", f"cd {shlex.quote(directory)} && exec {command} 2>&1"],
                        start_timeout=COMMAND_TIMEOUT)


def wait_for_port(port, proc, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert proc.poll() is None, f"exited with {proc.returncode} before listening"
        if exlib.listens_on(proc.pid, port):
            return
        time.sleep(0.05)
    raise AssertionError(f"nothing listens on {port} after {timeout}s")


def test_install_without_gtest():
    copy_tree()
    install = one_block("sh", "cmake --install").replace("/opt/asynchat", PREFIX)
    must_run(NO_GTEST + install, TREE)
    assert os.path.isfile(os.path.join(PREFIX, "include/asynchat/asynchat.h")), "no headers"


def readme_server_source(port):
    """The README's C++ block, listening on port instead of its own."""
    code = one_block("cpp", "int main()")
    assert '.listen("127.0.0.1", 7000)' in code, "the README's server no longer listens on 7000"
    return code.replace('.listen("127.0.0.1", 7000)', f'.listen("127.0.0.1", {port})')


def check_readme_server(binary, port):
    """Runs a build of the README's server and talks to it with the echo
    example's try-it line (the same protocol: a line in, a reply, QUIT)."""
    proc = subprocess.Popen([binary], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        wait_for_port(port, proc)
        out = must_run(f"printf 'hello\\r\\nQUIT\\r\\n' | nc -N 127.0.0.1 {port}", WORK,
                       timeout=TRY_TIMEOUT)
        assert out == b"5\r\nbye\r\n", out
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=10) == 0, f"{binary} exited with {proc.returncode}"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_consume_with_find_package():
    os.makedirs(PROJECT, exist_ok=True)
    port = exlib.free_port()
    with open(os.path.join(PROJECT, "myserver.cpp"), "w") as f:
        f.write(readme_server_source(port))
    with open(os.path.join(PROJECT, "CMakeLists.txt"), "w") as f:
        f.write(one_block("cmake", "find_package(asynchat"))
    build = one_block("sh", "-DCMAKE_PREFIX_PATH").replace("/opt/asynchat", PREFIX)
    must_run(build, PROJECT, env={"CXXFLAGS": WARNINGS})
    check_readme_server(os.path.join(PROJECT, "build", "myserver"), port)


def test_consume_with_pkg_config():
    os.makedirs(PROJECT, exist_ok=True)
    port = exlib.free_port()
    with open(os.path.join(PROJECT, "myserver.cpp"), "w") as f:
        f.write(readme_server_source(port))
    os.makedirs(os.path.join(PROJECT, "pc"), exist_ok=True)
    line = one_block("sh", "pkg-config").replace("/opt/asynchat", PREFIX)
    must_run(STRICT_CXX + line.replace("-o myserver", "-o pc/myserver"), PROJECT)
    check_readme_server(os.path.join(PROJECT, "pc", "myserver"), port)


def table_rows():
    """(program, start command, try-it command, pages) for each Examples table
    row; pages are the URLs the try-it cell gives besides its command, to
    open in a browser."""
    section = README[README.index("## Examples"):]
    rows = []
    for line in section.splitlines():
        m = re.match(r"^\| `(\w+)` \|", line)
        if not m:
            continue
        cells = [c.strip() for c in re.split(r"(?<!\\)\|", line)[1:-1]]
        code = [re.search(r"`([^`]+)`", c) for c in cells[2:4]]
        assert all(code), f"row without commands: {line}"
        pages = re.findall(r"`(https?://[^`]+)`", cells[3])
        rows.append((m.group(1), *(c.group(1).replace("\\|", "|") for c in code), pages))
    return rows


def test_examples_table():
    rows = table_rows()
    assert sorted(r[0] for r in rows) == sorted(TARGETS), \
        f"the README's Examples table has {[r[0] for r in rows]}, the build {sorted(TARGETS)}"
    assert sorted(TRY_IT) == sorted(TARGETS), f"TRY_IT here knows {sorted(TRY_IT)}"
    for name, start, try_it, pages in rows:
        ports = set(re.findall(r"--port (\d+)", start))
        assert len(ports) == 1 and ports <= set(re.findall(r"\b(\d{4,5})\b", try_it)), \
            f"{name}: start and try-it lines name different ports: {start!r} {try_it!r}"
        old, new = ports.pop(), str(exlib.free_port())
        start = re.sub(rf"\b{old}\b", new, start)
        try_it = re.sub(rf"\b{old}\b", new, try_it)
        assert start.startswith("build/normal/"), start
        start = start.replace("build/normal/", BUILD + "/", 1)
        program = start.split()[0]
        assert os.path.samefile(program, TARGETS[name]), f"{name} is not at {program}"
        if try_it.startswith("build/normal/"):
            try_it = try_it.replace("build/normal/", BUILD + "/", 1)
            client = try_it.split()[0]
            assert os.path.samefile(client, TARGETS[name]), f"{name} is not at {client}"
        stdin, expected = TRY_IT[name]
        with started_in(SOURCE, start) as srv:
            assert srv.port == int(new), (name, srv.port)
            status, out = bash(try_it, SOURCE, stdin=stdin, timeout=TRY_TIMEOUT)
            assert status == 0, f"{name}: {try_it} exited {status}: {out[-2000:]!r}"
            for want in expected:
                assert want in out, f"{name}: no {want!r} in the output of {try_it}: {out[-2000:]!r}"
            for page in pages:
                page = re.sub(rf"\b{old}\b", new, page)
                must_run(f"curl -sSf -o /dev/null {shlex.quote(page)}", WORK, timeout=TRY_TIMEOUT)


def test_demo():
    lines = [l for l in one_block("sh", "scripts/demo").splitlines() if l.startswith("scripts/demo")]
    default, with_port = lines[0].split("#")[0].split(), lines[1].split("#")[0].split()
    assert default == ["scripts/demo"] and len(with_port) == 2 and with_port[1].isdigit(), lines
    assert "ASYNCHAT_DEMO_PORT=8081 scripts/demo" in lines[1], lines[1]

    # A port that is taken, both ways of naming it: refused before building.
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        taken = str(holder.getsockname()[1])
        for argv, env in ((["scripts/demo", taken], {}), (["scripts/demo"], {"ASYNCHAT_DEMO_PORT": taken})):
            status, out = bash(" ".join(argv), TREE, env=env, timeout=60)
            assert status != 0 and f"port {taken} on 127.0.0.1 is taken".encode() in out, (argv, env, out)
    assert not os.path.exists(os.path.join(TREE, "build", "demo")), "demo built for a taken port"

    port = str(exlib.free_port())
    with started_in(TREE, f"{with_port[0]} {port}") as srv:
        assert srv.port == int(port), srv.port
        assert os.path.isfile(os.path.join(TREE, "build/demo/examples/httpd/httpd"))
        for path in ("/", "/favicon.ico"):
            must_run(f"curl -sSf -o /dev/null http://127.0.0.1:{port}{path}", WORK, timeout=TRY_TIMEOUT)


def section(name):
    """The README's text under "## name", up to the next heading."""
    text = README[README.index(f"## {name}\n"):]
    return text[:text.find("\n## ", 3)]


def test_build_one_example():
    build = one_block("sh", "--target echo")
    must_run(NO_GTEST + build, TREE)
    examples = os.path.join(TREE, "build/normal/examples")
    out = must_run(os.path.join(examples, "echo/echo") + " --version", TREE)
    assert out.startswith(b"echo (asynchat) "), out
    others = [n for n in TARGETS if n != "echo" and os.path.exists(os.path.join(examples, n, n))]
    assert not others, f"building echo alone built {others} too"


def trace_pattern(span):
    """A trace as the README shows it, as a regular expression: FD and N stand
    for numbers, 0x... for an address."""
    parts = re.split(r"\b(FD|N)\b|(0x\.\.\.)", span)
    any_of = {"FD": r"\d+", "N": r"\d+", "0x...": r"(0x[0-9a-f]+|\(nil\))"}
    return re.compile("".join(any_of.get(p, re.escape(p)) for p in parts if p) + "$")


def test_debug_traces_are_what_the_readme_says():
    text = section("Debug traces")
    assert "ASYNCHAT_DEBUG=1" in text
    shown = [trace_pattern(m) for m in re.findall(r"`([^`]*(?:FD|N|fifo|0x)[^`]*)`", text)
             if not m.startswith(("void ", "ASYNCHAT_", "asynchat::"))]
    assert len(shown) >= 5, shown
    env = dict(os.environ, ASYNCHAT_DEBUG="1")
    proc = subprocess.Popen([TARGETS["echo"], "--port", "0"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    try:
        port = int(proc.stdout.readline().decode().rsplit(":", 1)[1])
        with socket.create_connection(("127.0.0.1", port), timeout=TRY_TIMEOUT) as sock:
            sock.sendall(b"hello\r\nQUIT\r\n")
            exlib.read_to_eof(sock)
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=TRY_TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    traces = [l for l in err.decode(errors="replace").splitlines()
              if not l.startswith("echo: stopping")]
    unknown = [t for t in traces if not any(p.match(t) for p in shown)]
    assert not unknown, f"traces the README does not describe: {sorted(set(unknown))[:10]}"
    unseen = [p.pattern for p in shown if not any(p.match(t) for t in traces)]
    assert not unseen, f"traces the README describes that a QUIT exchange never made: {unseen}"


def test_every_public_header_is_listed():
    line = next(l for l in section("Layout").splitlines() if "include/asynchat/" in l)
    listed = sorted(set(re.findall(r"`(\w+\.h)`", line)))
    present = sorted(os.listdir(os.path.join(SOURCE, "include/asynchat")))
    assert listed == present, f"the README lists {listed}, include/asynchat/ holds {present}"


def test_what_the_library_needs():
    about = open(os.path.join(SOURCE, "examples/httpd/www/about.html"), encoding="utf-8").read()
    for name, text in (("README.md", README), ("about.html", about)):
        assert "libssl-dev" in text and "OpenSSL" in text, f"{name} does not say it needs OpenSSL"
        assert "needs only" not in text, f"{name} still says the library needs only some things"
    examples = about[about.index("<h2>The examples</h2>"):]
    named = re.findall(r"<li><code>(\w+)</code>", examples)
    assert sorted(named) == sorted(TARGETS), f"the About page names {named}"


def options_of(text):
    return set(re.findall(r"(--[a-z][a-z-]*)", text))


def test_httpd_synopsis_is_its_help():
    doc = open(os.path.join(SOURCE, "docs/httpd.md"), encoding="utf-8").read()
    synopsis = doc[doc.index("    httpd --root"):]
    synopsis = synopsis[:synopsis.index("\n\n")]
    done = subprocess.run([TARGETS["httpd"], "--help"], capture_output=True, text=True,
                          timeout=TRY_TIMEOUT)
    # The usage lines, before the first line of details ("  Serves ...").
    usage = done.stdout[:re.search(r"^  \S", done.stdout, re.M).start()]
    assert options_of(synopsis) == options_of(usage), \
        f"docs/httpd.md: {sorted(options_of(synopsis))}, --help: {sorted(options_of(usage))}"


if __name__ == "__main__":
    try:
        exlib.run_tests([
            ("test_install_without_gtest", test_install_without_gtest),
            ("test_consume_with_find_package", test_consume_with_find_package),
            ("test_consume_with_pkg_config", test_consume_with_pkg_config),
            ("test_examples_table", test_examples_table),
            ("test_demo", test_demo),
            ("test_build_one_example", test_build_one_example),
            ("test_debug_traces_are_what_the_readme_says", test_debug_traces_are_what_the_readme_says),
            ("test_every_public_header_is_listed", test_every_public_header_is_listed),
            ("test_what_the_library_needs", test_what_the_library_needs),
            ("test_httpd_synopsis_is_its_help", test_httpd_synopsis_is_its_help),
        ])
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
