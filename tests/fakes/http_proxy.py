"""A stand-in for a user's HTTP proxy. It never forwards anything: it answers every absolute-form GET itself, as if it
were the site asked for, with an answer scripted by the request's path, and it answers CONNECT with a tunnel that
ends after the client's first bytes (there is no site behind it to speak TLS with). With credentials set it demands
Basic proxy authorisation of both. It records what it was asked, before answering.

Run alone: python3 http_proxy.py [--port N] [--auth USER:PASSWORD] [--record FILE]
It prints the port it listens on (127.0.0.1) as the first line of standard output. The record file gets one JSON
object per request: {"method", "target", "headers": [[name, value], ...], "authorized"}.

Scripted paths of a GET target:
  /ok                          200, text/html, a body naming the target
  /status/<code>               that status, a short text body
  /redirect?to=<loc>&code=<c>  status c (302 by default) with Location: loc, no body; under any folder too
  /chain/<n>                   302 to /chain/<n-1> (query kept) until n is 0, then 200; with final=no-location the
                               last hop is a 302 without Location instead
  /no-location?code=<c>        status c (302 by default) without Location
  /bad-location                302 whose Location holds a byte above 0x7E
  /bytes/<n>                   n bytes with Content-Length
  /chunked/<n>                 n bytes, chunked, in 64 KiB chunks
  /declared/<n>                Content-Length n, then no body at all while the client stays
  /slow                        Content-Length 1000000, then one byte every 50 ms while the client stays
  /content-type/high           a Content-Type holding a byte above 0x7E
  /content-type/none           no Content-Type
  /invalid-utf8                a body holding invalid UTF-8
"""

import argparse
import base64
import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

CHUNK = 64 * 1024


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that stop reading early (a body over their limit, a time-out) are what the tests script.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)


class HttpProxy:
    def __init__(self, port=0, auth=None, record_path=None, host="127.0.0.1"):
        self.host = host
        self.port = port
        self.auth = auth  # "user:password" or None
        self.record_path = record_path
        self.requests = []
        self._lock = threading.Lock()
        self._server = None

    def expected_authorization(self):
        if self.auth is None:
            return None
        return "Basic " + base64.b64encode(self.auth.encode("utf-8")).decode("ascii")

    def record(self, entry):
        with self._lock:
            self.requests.append(entry)
            if self.record_path:
                with open(self.record_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")
                    f.flush()

    def start(self):
        proxy = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _authorized(self):
                expected = proxy.expected_authorization()
                return expected is None or self.headers.get("Proxy-Authorization") == expected

            def _record(self):
                authorized = self._authorized()
                proxy.record({
                    "method": self.command,
                    "target": self.path,
                    "headers": [[name, value] for name, value in self.headers.items()],
                    "authorized": authorized,
                })
                return authorized

            def _head(self, status, headers, reason=None):
                lines = [f"HTTP/1.1 {status} {reason or self.responses.get(status, ('Status',))[0]}".encode("latin-1")]
                for name, value in headers:
                    raw = value if isinstance(value, bytes) else str(value).encode("latin-1")
                    lines.append(name.encode("latin-1") + b": " + raw)
                self.wfile.write(b"\r\n".join(lines) + b"\r\n\r\n")
                self.wfile.flush()

            def _answer(self, status, body=b"", content_type=b"text/plain; charset=utf-8", extra=()):
                headers = list(extra)
                if content_type is not None:
                    headers.append(("Content-Type", content_type))
                headers.append(("Content-Length", len(body)))
                self._head(status, headers)
                self.wfile.write(body)
                self.wfile.flush()

            def _refuse_authorization(self):
                self.close_connection = True
                self._answer(407, b"proxy authorisation required",
                             extra=[("Proxy-Authenticate", 'Basic realm="stand-in"'), ("Connection", "close")])

            def _hold_until_client_leaves(self, trickle):
                # Sends one byte per tick (or nothing) until the client closes or 60 s pass.
                self.close_connection = True
                self.connection.settimeout(0.05)
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    try:
                        if self.connection.recv(1) == b"":
                            return
                    except socket.timeout:
                        pass
                    except OSError:
                        return
                    if trickle:
                        try:
                            self.wfile.write(b"x")
                            self.wfile.flush()
                        except OSError:
                            return

            def do_CONNECT(self):
                if not self._record():
                    return self._refuse_authorization()
                self.close_connection = True
                self._head(200, [], reason="Connection established")
                self.connection.settimeout(5)
                try:
                    self.connection.recv(4096)
                except OSError:
                    pass

            def do_GET(self):
                if not self._record():
                    return self._refuse_authorization()
                target = urlsplit(self.path)
                if not target.scheme:
                    return self._answer(400, b"not a proxy request: the target must be an absolute URL")
                query = parse_qs(target.query)
                path = target.path
                parts = path.strip("/").split("/")
                code = int(query.get("code", ["302"])[0])
                if path == "/ok":
                    return self._answer(200, f"hello from {self.path}".encode(), b"text/html; charset=utf-8")
                if parts[0] == "status" and len(parts) == 2:
                    return self._answer(int(parts[1]), f"status {parts[1]}".encode())
                if parts[-1] == "redirect":
                    return self._answer(code, extra=[("Location", query["to"][0].encode("utf-8"))])
                if parts[0] == "chain" and len(parts) == 2:
                    left = int(parts[1])
                    suffix = "?" + target.query if target.query else ""
                    if left > 0:
                        return self._answer(302, extra=[("Location", f"/chain/{left - 1}{suffix}")])
                    if query.get("final") == ["no-location"]:
                        return self._answer(302)
                    return self._answer(200, b"end of chain")
                if path == "/no-location":
                    return self._answer(code)
                if path == "/bad-location":
                    return self._answer(302, extra=[("Location", b"/caf\xe9")])
                if parts[0] == "bytes" and len(parts) == 2:
                    return self._answer(200, b"a" * int(parts[1]))
                if parts[0] == "chunked" and len(parts) == 2:
                    self.close_connection = True
                    self._head(200, [("Content-Type", "text/plain"), ("Transfer-Encoding", "chunked")])
                    left = int(parts[1])
                    try:
                        while left > 0:
                            n = min(CHUNK, left)
                            self.wfile.write(b"%x\r\n" % n + b"b" * n + b"\r\n")
                            left -= n
                        self.wfile.write(b"0\r\n\r\n")
                        self.wfile.flush()
                    except OSError:
                        pass
                    return None
                if parts[0] == "declared" and len(parts) == 2:
                    self._head(200, [("Content-Type", "text/plain"), ("Content-Length", parts[1])])
                    return self._hold_until_client_leaves(trickle=False)
                if path == "/slow":
                    self._head(200, [("Content-Type", "text/plain"), ("Content-Length", "1000000")])
                    return self._hold_until_client_leaves(trickle=True)
                if path == "/content-type/high":
                    return self._answer(200, b"high", b"text/plain; charset=caf\xe9")
                if path == "/content-type/none":
                    return self._answer(200, b"none", None)
                if path == "/invalid-utf8":
                    return self._answer(200, b"a\xffb\xe2\x82c")
                return self._answer(404, b"no script for this path")

        self._server = QuietServer((self.host, self.port), Handler)
        self.port = self._server.server_address[1]
        threading.Thread(target=self._server.serve_forever, daemon=True).start()
        return self

    def stop(self):
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._server = None


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="stand-in HTTP proxy")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--auth", default=None, help="USER:PASSWORD demanded as Basic proxy authorisation")
    parser.add_argument("--record", default=None, help="file that gets one JSON line per request")
    args = parser.parse_args()
    proxy = HttpProxy(args.port, args.auth, args.record).start()
    print(proxy.port, flush=True)
    threading.Event().wait()
