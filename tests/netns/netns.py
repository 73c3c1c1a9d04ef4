"""Test hosts in network namespaces, for tests of what crosses a network.

Network(3) makes three hosts on one private network: each host is a network
namespace with one veth interface (eth0) whose other end is on a bridge in a
namespace of its own (the switch), and host i has the address 10.77.0.i/24.
Nothing is added to the machine's own namespace: no interface, no address,
no route, no firewall rule, so the hosts reach each other and nothing else.

    with Network(3) as net:
        redis = net.popen(1, ["redis-server", "--bind", net.address(1)])
        net.run(2, ["some-client", net.address(1)])
        net.partition(2, 1)   # drops every IP packet between hosts 2 and 1
        net.heal(2, 1)

A partition is an nftables rule on the switch's bridge: packets between the
two addresses vanish in the middle of the network, as with a cut cable; the
hosts see no error and no reset.

Clean-up always runs: at the end of the `with` block, on an exception, on
SIGTERM or SIGINT, and when the harness's own deadline passes (set it below
the test runner's timeout, so that the harness, not the runner, ends a test
that hangs). It kills every process still running in the hosts and deletes
the namespaces, which takes their interfaces and rules with them. Names
carry the harness's pid, and a harness that was killed outright (SIGKILL)
leaves namespaces that the next one removes.

Where namespaces cannot be made (not root, no CAP_NET_ADMIN, no `ip`, no
`nft`), unavailable() says why; skip() prints it and exits with status 77,
which the test runner reports as skipped.
"""

import os
import re
import shutil
import signal
import subprocess
import sys

SKIP = 77
PREFIX = "asynchat"
SUBNET = "10.77.0"
COMMAND_TIMEOUT = 30  # seconds for one ip or nft command


class Timeout(Exception):
    """The harness's deadline passed."""


def _ns_name(pid, role):
    return f"{PREFIX}-{pid}-{role}"


def _run(argv, check=True, input_text=None):
    return subprocess.run(argv, check=check, input=input_text, text=True, capture_output=True,
                          timeout=COMMAND_TIMEOUT)


def unavailable():
    """Why namespaces cannot be made here, or None when they can."""
    if os.geteuid() != 0:
        return "network namespaces need root (CAP_NET_ADMIN)"
    for tool, package in (("ip", "iproute2"), ("nft", "nftables")):
        if shutil.which(tool) is None:
            return f"no `{tool}` (Debian: {package})"
    probe = _ns_name(os.getpid(), "probe")
    made = _run(["ip", "netns", "add", probe], check=False)
    if made.returncode != 0:
        return "cannot make a network namespace: " + made.stderr.strip()
    _run(["ip", "netns", "del", probe], check=False)
    return None


def skip(reason):
    print(f"skipped: {reason}", flush=True)
    sys.exit(SKIP)


def require(programs):
    """Skips the test (exit 77, with the reason) unless namespaces can be
    made here and every program of the {program: Debian package} map is on
    PATH."""
    reason = unavailable()
    for program, package in programs.items():
        if reason is None and shutil.which(program) is None:
            reason = f"no {program} (Debian: {package})"
    if reason is not None:
        skip(reason)


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _namespaces():
    out = _run(["ip", "netns", "list"], check=False).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def _kill_inside(ns):
    out = _run(["ip", "netns", "pids", ns], check=False).stdout
    for pid in out.split():
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass


def sweep_stale():
    """Removes the namespaces of harnesses that are no longer running."""
    pattern = re.compile(rf"^{PREFIX}-(\d+)-")
    for ns in _namespaces():
        m = pattern.match(ns)
        if m and not _alive(int(m.group(1))):
            _kill_inside(ns)
            _run(["ip", "netns", "del", ns], check=False)


class Network:
    def __init__(self, hosts, deadline=120):
        if not 1 <= hosts <= 250:
            raise ValueError("between 1 and 250 hosts")
        self.hosts = hosts
        self.deadline = deadline
        self.pid = os.getpid()
        self.switch = _ns_name(self.pid, "sw")
        self.made = []  # namespaces made so far, for clean-up
        self.procs = []
        self.cuts = set()
        self._old_handlers = {}

    # --- set-up and clean-up

    def __enter__(self):
        self._catch_signals()
        try:
            sweep_stale()
            self._build()
        except BaseException:
            self.cleanup()
            raise
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False

    def _catch_signals(self):
        def on_signal(signum, frame):
            raise SystemExit(f"signal {signum}: cleaning up")

        def on_alarm(signum, frame):
            raise Timeout(f"the harness's deadline of {self.deadline}s passed")

        for sig in (signal.SIGTERM, signal.SIGINT):
            self._old_handlers[sig] = signal.signal(sig, on_signal)
        self._old_handlers[signal.SIGALRM] = signal.signal(signal.SIGALRM, on_alarm)
        signal.alarm(self.deadline)

    def _add_ns(self, name):
        _run(["ip", "netns", "add", name])
        self.made.append(name)
        _run(["ip", "-n", name, "link", "set", "lo", "up"])

    def _build(self):
        self._add_ns(self.switch)
        _run(["ip", "-n", self.switch, "link", "add", "br0", "type", "bridge"])
        _run(["ip", "-n", self.switch, "link", "set", "br0", "up"])
        for i in range(1, self.hosts + 1):
            ns = self.ns(i)
            self._add_ns(ns)
            port = f"port{i}"
            # Both ends are made straight inside their namespaces.
            _run(["ip", "link", "add", "eth0", "netns", ns, "type", "veth",
                  "peer", "name", port, "netns", self.switch])
            _run(["ip", "-n", self.switch, "link", "set", port, "master", "br0"])
            _run(["ip", "-n", self.switch, "link", "set", port, "up"])
            _run(["ip", "-n", ns, "addr", "add", f"{self.address(i)}/24", "dev", "eth0"])
            _run(["ip", "-n", ns, "link", "set", "eth0", "up"])

    def cleanup(self):
        signal.alarm(0)
        for p in self.procs:
            if p.poll() is None:
                p.kill()
        for ns in self.made:
            _kill_inside(ns)
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        for ns in reversed(self.made):
            _run(["ip", "netns", "del", ns], check=False)
        self.made = []
        self.procs = []
        for sig, handler in self._old_handlers.items():
            signal.signal(sig, handler)
        self._old_handlers = {}

    # --- the hosts

    def ns(self, i):
        return _ns_name(self.pid, f"h{i}")

    def address(self, i):
        return f"{SUBNET}.{i}"

    def prefix(self, i):
        """The command line prefix that runs a program on host i."""
        return ["ip", "netns", "exec", self.ns(i)]

    def popen(self, i, argv, **kwargs):
        """Starts a program on host i; it is killed at clean-up if still running."""
        p = subprocess.Popen(self.prefix(i) + [str(a) for a in argv], **kwargs)
        self.procs.append(p)
        return p

    def run(self, i, argv, timeout=COMMAND_TIMEOUT, **kwargs):
        return subprocess.run(self.prefix(i) + [str(a) for a in argv], timeout=timeout, **kwargs)

    # --- faults

    def partition(self, i, j):
        """Drops every IP packet between host i and host j, both ways."""
        self.cuts.add(frozenset((i, j)))
        self._apply_cuts()

    def heal(self, i, j):
        self.cuts.discard(frozenset((i, j)))
        self._apply_cuts()

    def _apply_cuts(self):
        # One transaction: the table is made (if missing), dropped and made
        # again with the cuts now wanted.
        rules = []
        for cut in sorted(tuple(sorted(c)) for c in self.cuts):
            a, b = (self.address(k) for k in cut)
            rules.append(f"    ip saddr {a} ip daddr {b} drop")
            rules.append(f"    ip saddr {b} ip daddr {a} drop")
        script = "\n".join([
            "table bridge asynchat_cuts",
            "delete table bridge asynchat_cuts",
            "table bridge asynchat_cuts {",
            "  chain forward {",
            "    type filter hook forward priority 0; policy accept;",
            *rules,
            "  }",
            "}",
        ]) + "\n"
        _run(["ip", "netns", "exec", self.switch, "nft", "-f", "-"], input_text=script)
