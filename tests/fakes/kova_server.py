"""A stand-in for the remote Kova server: serves test pages, collects the reports they post, and has scripted
failure modes. Used in-process by the end-to-end tests (or run alone: python3 kova_server.py PORT PAGES_DIR)."""

import json
import os
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


DROP = "drop"  # a scripted answer that closes the connection instead


class KovaServer:
    """One listening stand-in. `pages` maps a path to (content type, body); `root` names the page served at "/" (one
    with a query is reached through a redirect)."""

    def __init__(self, port, pages_dir=None, host="127.0.0.1"):
        self.host = host
        self.port = port
        self.pages_dir = pages_dir
        self.pages = {}
        self.root = None
        self.reports = []
        self.requests = []
        self.drop_probes = False  # close the connection on HEAD and GET "/" without answering
        self.head_status = 200
        # Scripted answers to POST requests: path -> list of (status, content type, body) or DROP, used in order; the
        # last one keeps answering.
        self.post_responses = {}
        self.gates = set()  # names a page waits for with GET /gate/<name>; opened by the test
        self.page_headers = {}  # path -> extra response headers, such as a page's own Content-Security-Policy
        self._lock = threading.Condition()
        self._server = None
        self._thread = None

    # --- control -------------------------------------------------------------------------------------------------
    def start(self):
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _record(self, body=b""):
                with server._lock:
                    server.requests.append({
                        "method": self.command,
                        "path": self.path,
                        "headers": dict(self.headers.items()),
                        "body": body.decode("utf-8", "replace"),
                    })

            def _send(self, status, content_type, body, extra=None):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                for name, value in (extra or {}).items():
                    self.send_header(name, value)
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            def _drop(self):
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

            def do_HEAD(self):
                self._record()
                if server.drop_probes:
                    return self._drop()
                self._send(server.head_status, "text/html", b"")

            def do_GET(self):
                self._record()
                path = urlsplit(self.path).path
                if server.drop_probes and path == "/":
                    return self._drop()
                if path.startswith("/gate/"):
                    with server._lock:
                        is_open = path[len("/gate/"):] in server.gates
                    return self._send(200 if is_open else 404, "text/plain", b"")
                if path == "/" and server.root and "?" in server.root:
                    # A root with a query is reached through a redirect, so the page sees its query.
                    return self._send(302, "text/plain", b"", {"Location": "/" + server.root})
                page = server.page_for(path)
                if page is None:
                    return self._send(404, "text/plain", b"not found")
                content_type, body = page
                self._send(200, content_type, body, server.page_headers.get(path))

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                self._record(body)
                parts = urlsplit(self.path)
                if parts.path == "/report":
                    try:
                        report = json.loads(body or b"null")
                    except ValueError:
                        report = {"unparsable": body.decode("utf-8", "replace")}
                    with server._lock:
                        server.reports.append(report)
                        server._lock.notify_all()
                    return self._send(204, "text/plain", b"")
                if parts.path == "/control":
                    query = parse_qs(parts.query)
                    if "drop_probes" in query:
                        server.drop_probes = query["drop_probes"][0] == "1"
                    return self._send(200, "application/json", b"{}")
                scripted = server.next_post_response(parts.path)
                if scripted is DROP:
                    return self._drop()
                if scripted is not None:
                    status, content_type, reply = scripted
                    return self._send(status, content_type, reply if isinstance(reply, bytes) else reply.encode())
                self._send(404, "text/plain", b"not found")

        self._server = ThreadingHTTPServer((self.host, self.port), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def open_gate(self, name):
        with self._lock:
            self.gates.add(name)

    def next_post_response(self, path):
        with self._lock:
            queue = self.post_responses.get(path)
            if not queue:
                return None
            return queue.pop(0) if len(queue) > 1 else queue[0]

    def requests_to(self, method, path):
        """The recorded requests of one method whose path, without its query, is `path`."""
        with self._lock:
            return [r for r in self.requests if r["method"] == method and urlsplit(r["path"]).path == path]

    # --- pages and reports ---------------------------------------------------------------------------------------
    def page_for(self, path):
        if path == "/" and self.root:
            path = "/" + self.root
        if path in self.pages:
            return self.pages[path]
        if self.pages_dir:
            candidate = os.path.normpath(os.path.join(self.pages_dir, path.lstrip("/")))
            if candidate.startswith(os.path.abspath(self.pages_dir)) and os.path.isfile(candidate):
                with open(candidate, "rb") as f:
                    body = f.read()
                kind = "text/html; charset=utf-8" if candidate.endswith(".html") else "text/javascript"
                return kind, body
        return None

    def wait_report(self, predicate, timeout):
        """Waits for a report that satisfies `predicate`; gives it, or None after `timeout` seconds."""
        import time
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for report in self.reports:
                    if predicate(report):
                        return report
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._lock.wait(left)


if __name__ == "__main__":
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    server = KovaServer(port, sys.argv[2] if len(sys.argv) > 2 else None).start()
    print(f"stand-in Kova server on http://127.0.0.1:{port}", flush=True)
    threading.Event().wait()
