#!/usr/bin/env python3
"""The Windows build's HTTPS under Wine, against servers on 127.0.0.1 that this test starts.

    tests/e2e/wine_fetch/wine_fetch_test.py FETCH_STATUS_EXE

FETCH_STATUS_EXE is scripts/build-windows.sh's fetch-status.exe: libcurl with Schannel, and the
server's chain checked through crypt32 before the request goes. Each case runs it through
testing/wine/wine_run.sh, with the test's CA as the only trusted authority (or none), and the
servers' name in /etc/hosts. A refused server must see no request at all.

Needs root (mount namespaces), wine64 and openssl; skips (exit 77) without them, and fails under
CI=true, naming what is missing.
"""

import http.server
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
WINE_RUN = os.path.join(ROOT, "testing", "wine", "wine_run.sh")
NAME = "collector.lab.test"


def missing_prerequisites():
    missing = []
    if os.geteuid() != 0:
        missing.append("root (for mount namespaces)")
    if not os.access(os.environ.get("NETCHECK_WINE", "/usr/lib/wine/wine64"), os.X_OK):
        missing.append("wine64 (Debian package wine64)")
    if shutil.which("openssl") is None:
        missing.append("openssl")
    return missing


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


class Pki:
    """A CA, server certificates it signs, and a self-signed one, all in a temporary folder."""

    def __init__(self, folder):
        self.folder = folder
        self.ca = self.path("ca.pem")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", self.path("ca.key"), "-out", self.ca, "-days", "2",
                "-subj", "/CN=netcheck wine test CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def path(self, name):
        return os.path.join(self.folder, name)

    def signed(self, label, dns_name):
        key, csr, cert = (self.path(f"{label}.{ext}") for ext in ("key", "csr", "pem"))
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", key, "-out", csr, "-subj", f"/CN={dns_name}")
        extensions = self.path(f"{label}.ext")
        with open(extensions, "w", encoding="ascii") as out:
            out.write(f"subjectAltName=DNS:{dns_name}\nextendedKeyUsage=serverAuth\n"
                      "basicConstraints=CA:FALSE\n")
        openssl("x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", self.path("ca.key"),
                "-CAcreateserial", "-days", "2", "-extfile", extensions, "-out", cert)
        return cert, key

    def self_signed(self, label, dns_name):
        key, cert = self.path(f"{label}.key"), self.path(f"{label}.pem")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={dns_name}",
                "-addext", f"subjectAltName=DNS:{dns_name}")
        return cert, key


class Server:
    """An HTTPS server on 127.0.0.1, a port from the kernel, that counts the requests it gets."""

    def __init__(self, cert, key):
        self.requests = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802 (the name http.server calls)
                server.requests += 1
                body = b"netcheck\n"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def closed_port():
    """A port of 127.0.0.1 that nothing listens on (bound once, then released)."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def main():
    if len(sys.argv) != 2:
        print(f"usage: {sys.argv[0]} FETCH_STATUS_EXE", file=sys.stderr)
        return 2
    exe = os.path.abspath(sys.argv[1])
    missing = missing_prerequisites()
    if missing:
        print("SKIP: needs " + ", ".join(missing))
        if os.environ.get("CI") == "true":
            print("missing prerequisite (CI=true, so this fails)")
            return 1
        return 77

    failures = 0
    with tempfile.TemporaryDirectory(prefix="netcheck-wine-") as folder:
        pki = Pki(folder)
        empty_bundle = pki.path("empty.pem")
        open(empty_bundle, "w", encoding="ascii").close()
        good = Server(*pki.signed("good", NAME))
        other = Server(*pki.signed("other", "other.lab.test"))
        stranger = Server(*pki.self_signed("stranger", NAME))
        down = closed_port()
        url = f"https://{NAME}:{{}}/report"
        # name, server (None: nobody listens), trusted bundle, the line expected last, and
        # whether the server is to see the request. The refusals right after an accepted run
        # show that no trust carries over from one run to the next.
        cases = [
            ("the test CA trusted", good, pki.ca, "HTTP 200", True),
            ("no CA trusted", good, empty_bundle, "failed: certificate refused: chain error", False),
            ("certificate for another name", other, pki.ca,
             "failed: certificate refused: SSL policy error 0x800b010f", False),
            ("self-signed certificate", stranger, pki.ca,
             "failed: certificate refused: chain error", False),
            ("nobody listening", None, pki.ca, "failed: Couldn't connect to server", False),
            ("the test CA trusted again", good, pki.ca, "HTTP 200", True),
        ]
        for name, server, bundle, expected, reaches in cases:
            before = server.requests if server else 0
            started = time.monotonic()
            run = subprocess.run(
                [WINE_RUN, "--ca", bundle, "--host", f"{NAME}=127.0.0.1", "--",
                 exe, url.format(server.port if server else down)],
                capture_output=True, text=True, errors="replace", timeout=300)
            seconds = time.monotonic() - started
            lines = run.stdout.splitlines()
            got = lines[-1] if lines else ""
            sent = (server.requests - before) if server else 0
            ok = (got.startswith(expected) and run.returncode == (0 if reaches else 1)
                  and sent == (1 if reaches else 0))
            print(f"{'ok  ' if ok else 'FAIL'} {name} ({seconds:.1f} s): {got!r}, exit status "
                  f"{run.returncode}, requests seen {sent}")
            if not ok:
                failures += 1
                print("  expected " + repr(expected) + "\n  output: " + repr(run.stdout)
                      + "\n  errors: " + repr(run.stderr[-2000:]))
        # The versions the last run printed first.
        print(lines[0] if lines else "")
        for server in (good, other, stranger):
            server.close()
    print(f"{len(cases) - failures} of {len(cases)} cases passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
