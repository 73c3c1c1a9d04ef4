"""The bundled site (examples/httpd/www) as a browser shows it: headless
Chromium loads every page from the httpd example on 127.0.0.1.

usage: test_site.py HTTPD_BINARY SOURCE_DIR

Checks, at a desktop and at a phone width, that no code block runs out of its
box (and that at the desktop width code lines fit without wrapping), that
every page links the SVG icon, that the browser fetches it, and that a page
without an icon link makes the browser ask for /favicon.ico, which is served.

Chromium is driven over its DevTools protocol on a pipe (fds 3 and 4), with
the standard library only. Without Chromium the test is skipped (exit 77).
"""

import fcntl
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exlib  # noqa: E402

HTTPD = sys.argv[1]
WWW = os.path.join(sys.argv[2], "examples/httpd/www")
SKIP = 77  # ctest's SKIP_RETURN_CODE for this test
CDP_TIMEOUT = 20.0  # seconds for one protocol reply or event

# (viewport width, code lines must fit without wrapping)
VIEWPORTS = [(1280, True), (390, False)]


class Chromium:
    """A headless Chromium on a fresh profile, spoken to over the DevTools
    protocol: messages are JSON, each ended by a NUL byte."""

    def __init__(self, binary, extra_args=()):
        self.profile = tempfile.mkdtemp(prefix="asynchat-chromium-")
        to_browser = os.pipe()
        from_browser = os.pipe()

        def wire_pipes():  # in the child: its fd 3 reads, fd 4 writes
            r = fcntl.fcntl(to_browser[0], fcntl.F_DUPFD_CLOEXEC, 10)
            w = fcntl.fcntl(from_browser[1], fcntl.F_DUPFD_CLOEXEC, 10)
            os.dup2(r, 3)
            os.dup2(w, 4)

        argv = [binary, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", f"--user-data-dir={self.profile}", "--remote-debugging-pipe"]
        if os.geteuid() == 0:
            argv.append("--no-sandbox")  # the sandbox refuses to run as root
        argv += list(extra_args)
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            argv + ["about:blank"], stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
            preexec_fn=wire_pipes, close_fds=False, start_new_session=True)
        os.close(to_browser[0])
        os.close(from_browser[1])
        self.out, self.inp = to_browser[1], from_browser[0]
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def call(self, method, session=None, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self.out, json.dumps(message).encode() + b"\0")
        while True:
            reply = self._receive()
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise AssertionError(f"{method}: {reply['error']}")
                return reply["result"]
            self.events.append(reply)

    def wait_event(self, method, session):
        while True:
            for i, event in enumerate(self.events):
                if event.get("method") == method and event.get("sessionId") == session:
                    return self.events.pop(i)
            self.events.append(self._receive())

    def evaluate(self, session, expression):
        """The value of a JavaScript expression (awaited if it is a promise)."""
        result = self.call("Runtime.evaluate", session, expression=expression,
                           returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise AssertionError(f"script failed: {result['exceptionDetails']}")
        return result["result"].get("value")

    def new_page(self, width, height=800):
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        self.call("Page.enable", session)
        self.call("Emulation.setDeviceMetricsOverride", session, width=width, height=height,
                  deviceScaleFactor=1, mobile=False)
        return session

    def load(self, session, url):
        self.events.clear()
        self.call("Page.navigate", session, url=url)
        self.wait_event("Page.loadEventFired", session)

    def close(self):
        try:
            self.call("Browser.close")
            self.proc.wait(timeout=10)
        except Exception:
            pass
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)  # the group of the browser we started
            self.proc.wait(timeout=10)
        os.close(self.out)
        os.close(self.inp)
        shutil.rmtree(self.profile, ignore_errors=True)

    def _receive(self):
        deadline = time.monotonic() + CDP_TIMEOUT
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.inp], [], [], left)[0]:
                raise AssertionError(f"no answer from chromium in {CDP_TIMEOUT}s")
            chunk = os.read(self.inp, 1 << 16)
            if not chunk:
                self.log.seek(0)
                raise AssertionError(f"chromium went away: {self.log.read()[-2000:]!r}")
            self.buffer += chunk
        message, _, self.buffer = self.buffer.partition(b"\0")
        return json.loads(message)


def site_pages():
    """Every HTML page of the site, as the path a browser asks for."""
    pages = []
    for directory, _, files in os.walk(WWW):
        for name in files:
            if name.endswith(".html"):
                path = "/" + os.path.relpath(os.path.join(directory, name), WWW)
                pages.append(path[: -len("index.html")] if name == "index.html" else path)
    return sorted(pages)


# What a loaded page reports: each code block's overflow, with and without
# wrapping, the whole page's overflow and the icons it links.
PAGE_FACTS = """(() => {
  const blocks = [...document.querySelectorAll('pre')].map((pre, i) => {
    const copy = pre.cloneNode(true);
    copy.style.whiteSpace = 'pre';
    pre.after(copy);
    const unwrapped = copy.scrollWidth - copy.clientWidth;
    copy.remove();
    return {index: i, overflow: pre.scrollWidth - pre.clientWidth, unwrapped,
            start: pre.textContent.slice(0, 40)};
  });
  const root = document.documentElement;
  const icons = [...document.querySelectorAll('link[rel~=icon]')]
      .map(l => [new URL(l.href).pathname, l.type]);
  return {blocks, pageOverflow: root.scrollWidth - root.clientWidth, icons};
})()"""

# Decodes an image in the page; its width, or the error.
DECODE = """(async () => {
  const img = new Image();
  img.src = %s;
  try { await img.decode(); return img.naturalWidth; } catch (e) { return String(e); }
})()"""


def test_code_blocks_fit(browser, base):
    problems = []
    for width, must_fit_unwrapped in VIEWPORTS:
        session = browser.new_page(width)
        for path in site_pages():
            browser.load(session, base + path)
            facts = browser.evaluate(session, PAGE_FACTS)
            where = f"{path} at {width}px"
            if facts["pageOverflow"] > 0:
                problems.append(f"{where}: the page scrolls sideways by {facts['pageOverflow']}px")
            for block in facts["blocks"]:
                if block["overflow"] > 0:
                    problems.append(f"{where}: block {block['index']} ({block['start']!r}) "
                                    f"runs {block['overflow']}px out of its box")
                if must_fit_unwrapped and block["unwrapped"] > 0:
                    problems.append(f"{where}: block {block['index']} ({block['start']!r}) "
                                    f"needs {block['unwrapped']}px more to fit unwrapped")
    assert site_pages(), f"no pages under {WWW}"
    assert not problems, "\n".join(problems)


def test_icons(browser, base, server):
    session = browser.new_page(1280)
    for path in site_pages():
        browser.load(session, base + path)
        icons = browser.evaluate(session, PAGE_FACTS)["icons"]
        assert ["/favicon.svg", "image/svg+xml"] in icons, (path, icons)
    # Both files are images the browser can decode.
    for icon in ("/favicon.svg", "/favicon.ico"):
        width = browser.evaluate(session, DECODE % json.dumps(base + icon))
        assert isinstance(width, int) and width > 0, (icon, width)
    # The browser fetched the linked icon by itself. A page without an icon
    # link, such as httpd's own error page, makes it ask for /favicon.ico.
    browser.load(session, base + "/no-such-page")
    for request in ("GET /favicon.svg HTTP/1.1\" 200", "GET /favicon.ico HTTP/1.1\" 200"):
        exlib.wait_for_output(server, request.encode(), timeout=10)


def main():
    binary = shutil.which("chromium") or shutil.which("chromium-browser")
    if not binary:
        print("SKIP: no chromium on PATH (scripts/deps.sh installs it)", flush=True)
        sys.exit(SKIP)
    # With the access log on: it shows what the browser asked for.
    with exlib.Server([HTTPD, "--root", WWW, "--port", "0"]) as server:
        base = f"http://{server.host}:{server.port}"
        browser = Chromium(binary)
        try:
            exlib.run_tests([
                ("test_code_blocks_fit", lambda: test_code_blocks_fit(browser, base)),
                ("test_icons", lambda: test_icons(browser, base, server)),
            ])
        except SystemExit as done:  # run_tests exits; the browser and server stop first
            status = done.code
        finally:
            browser.close()
    sys.exit(status)


if __name__ == "__main__":
    main()
