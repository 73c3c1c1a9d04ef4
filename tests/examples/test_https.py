"""httpd over HTTPS, next to plain HTTP, with real clients: curl, openssl
s_client and headless Chromium.

usage: test_https.py HTTPD_BINARY SOURCE_DIR

The test makes its own CA and a server certificate for localhost and
127.0.0.1 with the openssl command, in a temporary directory that goes with
the test (the private keys never leave it). curl and s_client trust the CA
through --cacert / -CAfile; Chromium trusts the server's key through
--ignore-certificate-errors-spki-list, so that no certificate store is
touched. Without Chromium that one case is skipped; without curl or openssl
the whole test is (exit 77).
"""

import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exlib  # noqa: E402

HTTPD = sys.argv[1]
SKIP = 77
TIMEOUT = 30  # seconds for one client run
_HTTPS = re.compile(rb"listening on \[?([^\]\s]+?)\]?:(\d+) \(https\)")


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], input=stdin, capture_output=True, check=True,
                          timeout=TIMEOUT).stdout


class Pki:
    """A CA and a server certificate for localhost and 127.0.0.1."""

    def __init__(self, where):
        self.ca = os.path.join(where, "ca.pem")
        self.cert = os.path.join(where, "server.pem")
        self.key = os.path.join(where, "server.key")
        ca_key = os.path.join(where, "ca.key")
        csr = os.path.join(where, "server.csr")
        ext = os.path.join(where, "server.ext")
        curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        openssl("req", "-x509", *curve, "-keyout", ca_key, "-out", self.ca, "-days", "2",
                "-subj", "/O=asynchat tests/CN=test CA")
        openssl("req", *curve, "-keyout", self.key, "-out", csr, "-subj", "/CN=localhost")
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                    "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
        openssl("x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key, "-CAcreateserial",
                "-out", self.cert, "-days", "2", "-extfile", ext)

    def spki_hash(self):
        """base64(sha256(SubjectPublicKeyInfo)) of the server's key, as Chromium wants it."""
        pub = openssl("x509", "-in", self.cert, "-pubkey", "-noout")
        der = openssl("pkey", "-pubin", "-outform", "der", stdin=pub)
        return base64.b64encode(hashlib.sha256(der).digest()).decode()


def https_port(server):
    deadline = time.monotonic() + exlib.START_TIMEOUT
    while True:
        m = _HTTPS.search(server._out["stdout"])
        if m:
            return int(m.group(2))
        if time.monotonic() > deadline:
            raise AssertionError(f"no https line: {server._out['stdout']!r}")
        time.sleep(0.02)


def curl(*args):
    return subprocess.run(["curl", "-sS", "--max-time", str(TIMEOUT), *args],
                          capture_output=True, timeout=TIMEOUT + 5)


def test_curl_https_and_plain(pki, root, port, plain):
    body = open(os.path.join(root, "big.bin"), "rb").read()
    for url, extra in ((f"https://localhost:{port}/big.bin", ["--cacert", pki.ca]),
                       (f"https://127.0.0.1:{port}/big.bin", ["--cacert", pki.ca]),
                       (f"http://127.0.0.1:{plain}/big.bin", [])):
        r = curl(*extra, "-w", "%{http_code} %{http_version}", "-o", "-", url)
        assert r.returncode == 0, (url, r.stderr)
        out = r.stdout
        assert out.endswith(b"200 1.1"), (url, out[-40:])
        got = out[: -len(b"200 1.1")]
        assert hashlib.sha256(got).digest() == hashlib.sha256(body).digest(), (url, len(got))


def test_curl_keepalive_and_range(pki, root, port):
    url = f"https://localhost:{port}/hello.txt"
    r = curl("-v", "--cacert", pki.ca, url, "--next", "--cacert", pki.ca, "-r", "0-4", url)
    assert r.returncode == 0, r.stderr
    # The whole file, then its first five bytes, on one connection.
    assert r.stdout == b"hello over tls\nhello", r.stdout
    assert b"Re-using existing connection" in r.stderr, r.stderr[-1500:]


def test_curl_refuses_an_unknown_ca(port):
    r = curl(f"https://localhost:{port}/hello.txt")
    assert r.returncode == 60, (r.returncode, r.stderr)  # peer certificate cannot be verified


def test_s_client_alpn(pki, port, server):
    request = b"GET /hello.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-CAfile", pki.ca,
                        "-servername", "localhost", "-verify_return_error", "-alpn", "http/1.1",
                        "-ign_eof"], input=request, capture_output=True, timeout=TIMEOUT)
    out = r.stdout
    assert b"ALPN protocol: http/1.1" in out, out[-800:]
    assert b"Verify return code: 0 (ok)" in out, out[-800:]
    assert b"HTTP/1.1 200 OK" in out and b"hello over tls\n" in out, out[-800:]
    # The access log counts what the client got, in plaintext.
    exlib.wait_for_output(server, b'"GET /hello.txt HTTP/1.1" 200 15 ')


def test_plaintext_to_the_https_port(port, plain):
    sock = exlib.connect("127.0.0.1", port)
    sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    # A TLS server has nothing to say to it; the failed handshake ends the
    # connection with a reset.
    assert exlib.read_to_eof(sock, allow_reset=True) == b""
    sock.close()
    # And the server goes on serving.
    r = curl(f"http://127.0.0.1:{plain}/hello.txt")
    assert r.returncode == 0 and r.stdout == b"hello over tls\n", r


def test_chromium(pki, port, binary):
    import test_site  # noqa: E402  (the repo's DevTools driver)

    browser = test_site.Chromium(
        binary, [f"--ignore-certificate-errors-spki-list={pki.spki_hash()}"])
    try:
        session = browser.new_page(1280)
        browser.load(session, f"https://localhost:{port}/page.html")
        facts = browser.evaluate(
            session, "({proto: location.protocol, title: document.title,"
                     " text: document.body.innerText.trim()})")
        assert facts == {"proto": "https:", "title": "over tls", "text": "served by asynchat"}, facts
    finally:
        browser.close()


def main():
    if not shutil.which("curl") or not shutil.which("openssl"):
        print("SKIP: needs curl and openssl (scripts/deps.sh installs them)", flush=True)
        sys.exit(SKIP)
    work = tempfile.mkdtemp(prefix="asynchat-https-")
    status = 1
    try:
        pki = Pki(work)
        root = os.path.join(work, "www")
        os.mkdir(root)
        with open(os.path.join(root, "hello.txt"), "wb") as f:
            f.write(b"hello over tls\n")
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.write(os.urandom(3 << 20))
        with open(os.path.join(root, "page.html"), "wb") as f:
            f.write(b"<!doctype html><title>over tls</title><p>served by asynchat</p>\n")
        argv = [HTTPD, "--root", root, "--port", "0", "--tls-port", "0", "--tls-cert", pki.cert,
                "--tls-key", pki.key]
        with exlib.Server(argv) as server:
            port, plain = https_port(server), server.port
            tests = [
                ("test_curl_https_and_plain", lambda: test_curl_https_and_plain(pki, root, port,
                                                                                 plain)),
                ("test_curl_keepalive_and_range", lambda: test_curl_keepalive_and_range(pki, root,
                                                                                         port)),
                ("test_curl_refuses_an_unknown_ca", lambda: test_curl_refuses_an_unknown_ca(port)),
                ("test_s_client_alpn", lambda: test_s_client_alpn(pki, port, server)),
                ("test_plaintext_to_the_https_port",
                 lambda: test_plaintext_to_the_https_port(port, plain)),
            ]
            binary = shutil.which("chromium") or shutil.which("chromium-browser")
            if binary:
                tests.append(("test_chromium", lambda: test_chromium(pki, port, binary)))
            else:
                print("SKIP test_chromium: no chromium on PATH", flush=True)
            try:
                exlib.run_tests(tests)
            except SystemExit as done:  # run_tests exits; the server stops first
                status = done.code
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
