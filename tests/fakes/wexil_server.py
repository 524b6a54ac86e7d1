"""The fake `wexil server --host tcp://127.0.0.1:PORT` (run through the fake `wexil`): the local coding-agent server's
HTTP interface under /v1, with an event stream per workspace and scripted modes.

Files, in the folder FAKE_WEXIL_SERVER_DIR when it is set:
  servers.jsonl   one line {"pid", "port"} per server, once it listens
  requests.jsonl  one line per request: {"method", "path" (with /v1 and query), "body", "content_type", "pid", "port"}
  streams.jsonl   {"event": "opened" | "closed", "path", "pid"} for every event stream
  writes.jsonl    {"n", "first_ns", "last_ns"} after a bench push (the fake's own write times)
  control.json    the modes, read again on every request (a missing file means the defaults)
FAKE_WEXIL_SERVER_MODE may hold the same JSON object; control.json wins where both set a key.

Modes:
  exit: N              exit at once with status N, before listening
  health: N            status of GET /health (default 200); health_after: seconds of 503 before it turns healthy
  workspace_id: T      the id every new workspace gets (default "ws-1", "ws-2", ... one per folder path)
  init_fail: N         the first N agent initialisations answer 500 {"message": "agent busy"}
  replies: {"METHOD /path": {"status": N, "body": T, "content_type": T, "delay": S}}  fixed answers (after S
                       seconds); the path is without /v1 and may name the ids as {ws} and {session}
                       (e.g. "POST /workspaces/{ws}/agent")
  head_delay: S        seconds before the event stream sends its head
  script: [steps]      what an accepted prompt pushes to the workspace's streams (default: a short answer):
                         {"event": OBJECT}  written as "data: " + JSON + two line feeds
                         {"raw": TEXT}      written as it is
                         {"sleep": S}       a pause
                         {"close": true}    the stream ends (the connection is closed)
                       Texts "$RUN_ID" and "$SESSION_ID" anywhere in a step are replaced by the prompt's ids.
  chunk: N             every write is cut into chunks of N bytes with a short pause between them
  crlf: true           every line feed written is a carriage return and a line feed
  before_reply: true   the script is written to the streams before the prompt is answered
  bench: N             instead of the script: N message updates as fast as possible, then the run's completion; each
                       update adds " <seq>:<time_ns>" to the text of a message that changes every bench_message (100)
                       updates; bench_rate: updates per second instead of as fast as possible
"""

import json
import os
import queue
import re
import select
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

DIR = os.environ.get("FAKE_WEXIL_SERVER_DIR")
_file_lock = threading.Lock()


def record(name, entry):
    if not DIR:
        return
    with _file_lock:
        with open(os.path.join(DIR, name), "a") as f:
            f.write(json.dumps(entry) + "\n")


def control():
    modes = {}
    try:
        modes.update(json.loads(os.environ.get("FAKE_WEXIL_SERVER_MODE") or "{}"))
    except ValueError:
        pass
    if DIR:
        try:
            with open(os.path.join(DIR, "control.json")) as f:
                modes.update(json.load(f))
        except (OSError, ValueError):
            pass
    return modes


def default_script():
    def message(text):
        return {"event": {"type": "message", "payload": {"payload": {
            "id": "m1", "session_id": "$SESSION_ID", "role": "assistant",
            "parts": [{"type": "text", "data": {"text": text}}]}}}}
    return [message("Hel"), message("Hello"),
            {"event": {"type": "run_complete", "payload": {"payload": {
                "run_id": "$RUN_ID", "session_id": "$SESSION_ID", "error": ""}}}}]


def substitute(value, run_id, session_id):
    if isinstance(value, str):
        return value.replace("$RUN_ID", run_id).replace("$SESSION_ID", session_id)
    if isinstance(value, list):
        return [substitute(v, run_id, session_id) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v, run_id, session_id) for k, v in value.items()}
    return value


CLOSE = ("close",)


class State:
    def __init__(self, port):
        self.port = port
        self.lock = threading.Lock()
        self.workspaces = {}  # path -> id
        self.sessions = 0
        self.inits = 0
        self.healthy_at = None
        self.streams = {}  # workspace id -> list of queues


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Each event goes out when it is written, not when the kernel has gathered enough to send.
    disable_nagle_algorithm = True
    state = None

    def log_message(self, *args):
        pass

    # --- plumbing --------------------------------------------------------------------------------------------------
    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _record(self, body):
        record("requests.jsonl", {"method": self.command, "path": self.path, "body": body.decode("utf-8", "replace"),
                                  "content_type": self.headers.get("Content-Type"), "pid": os.getpid(),
                                  "port": self.state.port})

    def _send(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else (body if isinstance(body, str) else json.dumps(body)).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def _route(self, path):
        """The route key ("POST /workspaces/{ws}/agent") and the ids found in the path."""
        parts = path.split("/")
        ids = {}
        shape = []
        for i, part in enumerate(parts):
            if i >= 2 and parts[i - 1] == "workspaces" and part:
                ids["ws"] = part
                shape.append("{ws}")
            elif i >= 2 and parts[i - 1] == "sessions" and part:
                ids["session"] = part
                shape.append("{session}")
            else:
                shape.append(part)
        return self.command + " " + "/".join(shape), ids

    def _scripted(self, modes, path, route):
        replies = modes.get("replies") or {}
        reply = replies.get(self.command + " " + path) or replies.get(route)
        if reply is None:
            return False
        time.sleep(float(reply.get("delay", 0)))
        self._send(reply.get("status", 200), reply.get("body", ""), reply.get("content_type", "application/json"))
        return True

    def _handle(self):
        body = self._body() if self.command in ("POST", "DELETE", "PUT") else b""
        self._record(body)
        modes = control()
        parts = urlsplit(self.path)
        if not parts.path.startswith("/v1/"):
            return self._send(404, {"message": "not found"})
        path = parts.path[3:]
        route, ids = self._route(path)
        if route == "GET /health":
            return self._health(modes)
        if self._scripted(modes, path, route):
            return
        if route == "POST /workspaces":
            return self._workspace(modes, body)
        if route == "POST /workspaces/{ws}/agent/init":
            with self.state.lock:
                self.state.inits += 1
                failing = self.state.inits <= int(modes.get("init_fail", 0))
            return self._send(500, {"message": "agent busy"}) if failing else self._send(200, {})
        if route == "POST /workspaces/{ws}/sessions":
            with self.state.lock:
                self.state.sessions += 1
                number = self.state.sessions
            return self._send(200, {"id": f"sess-{number}", "title": "Dravik"})
        if route == "GET /workspaces/{ws}/events":
            return self._events(modes, ids["ws"])
        if route == "POST /workspaces/{ws}/agent":
            return self._prompt(modes, ids["ws"], body)
        if route == "POST /workspaces/{ws}/agent/sessions/{session}/cancel":
            return self._send(200, {})
        if route == "DELETE /workspaces/{ws}/sessions/{session}":
            return self._send(204, b"")
        self._send(404, {"message": "no route " + route})

    do_GET = _handle
    do_POST = _handle
    do_DELETE = _handle

    # --- routes ----------------------------------------------------------------------------------------------------
    def _health(self, modes):
        status = int(modes.get("health", 200))
        after = modes.get("health_after")
        if after is not None:
            with self.state.lock:
                if self.state.healthy_at is None:
                    self.state.healthy_at = time.monotonic() + float(after)
                if time.monotonic() < self.state.healthy_at:
                    status = 503
        self._send(status, {"ok": status == 200})

    def _workspace(self, modes, body):
        request = json.loads(body or b"{}")
        with self.state.lock:
            folder = request.get("path")
            if folder not in self.state.workspaces:
                self.state.workspaces[folder] = modes.get("workspace_id") or f"ws-{len(self.state.workspaces) + 1}"
            workspace = self.state.workspaces[folder]
        self._send(200, {"id": workspace, "path": folder})

    def _events(self, modes, workspace):
        feed = queue.Queue()
        with self.state.lock:
            self.state.streams.setdefault(workspace, []).append(feed)
        record("streams.jsonl", {"event": "opened", "path": self.path, "pid": os.getpid()})
        try:
            time.sleep(float(modes.get("head_delay", 0)))
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.flush()
            self._pump(feed, modes)
        except OSError:
            pass
        finally:
            with self.state.lock:
                self.state.streams[workspace].remove(feed)
            self.close_connection = True
            record("streams.jsonl", {"event": "closed", "path": self.path, "pid": os.getpid()})

    def _client_gone(self):
        readable, _, _ = select.select([self.connection], [], [], 0)
        if not readable:
            return False
        try:
            return self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def _write(self, data, modes):
        if modes.get("crlf"):
            data = data.replace(b"\n", b"\r\n")
        step = int(modes.get("chunk", 0))
        if step <= 0:
            self.wfile.write(data)
            self.wfile.flush()
            return
        for at in range(0, len(data), step):
            self.wfile.write(data[at:at + step])
            self.wfile.flush()
            time.sleep(0.002)

    def _pump(self, feed, modes):
        while True:
            try:
                item = feed.get(timeout=0.2)
            except queue.Empty:
                if self._client_gone():
                    return
                continue
            try:
                kind = item[0]
                if kind == "close":
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                if kind == "sleep":
                    time.sleep(item[1])
                elif kind == "bytes":
                    self._write(item[1], modes)
                elif kind == "bench":
                    self._bench(*item[1:])
            finally:
                feed.task_done()

    def _bench(self, count, per_message, rate, run_id, session_id):
        text = ""
        first = last = 0
        started = time.monotonic()
        for seq in range(count):
            if rate > 0:
                pause = started + seq / rate - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
            if seq % per_message == 0:
                text = ""
            stamp = time.time_ns()
            text += f" {seq}:{stamp}"
            event = {"type": "message", "payload": {"payload": {
                "id": f"m{seq // per_message}", "session_id": session_id, "role": "assistant",
                "parts": [{"type": "text", "data": {"text": text}}]}}}
            self.wfile.write(b"data: " + json.dumps(event).encode() + b"\n\n")
            self.wfile.flush()
            last = stamp
            if seq == 0:
                first = stamp
        done = {"type": "run_complete", "payload": {"payload": {"run_id": run_id, "session_id": session_id,
                                                                "error": ""}}}
        self.wfile.write(b"data: " + json.dumps(done).encode() + b"\n\n")
        self.wfile.flush()
        record("writes.jsonl", {"n": count, "first_ns": first, "last_ns": last})

    def _prompt(self, modes, workspace, body):
        try:
            request = json.loads(body)
        except ValueError:
            return self._send(400, {"message": "bad prompt"})
        run_id = str(request.get("run_id", ""))
        session_id = str(request.get("session_id", ""))
        items = []
        if modes.get("bench"):
            items.append(("bench", int(modes["bench"]), int(modes.get("bench_message", 100)),
                          float(modes.get("bench_rate", 0)), run_id, session_id))
        else:
            for step in substitute(modes.get("script", default_script()), run_id, session_id):
                if "event" in step:
                    items.append(("bytes", b"data: " + json.dumps(step["event"]).encode() + b"\n\n"))
                elif "raw" in step:
                    items.append(("bytes", step["raw"].encode()))
                elif "sleep" in step:
                    items.append(("sleep", float(step["sleep"])))
                elif step.get("close"):
                    items.append(CLOSE)
        with self.state.lock:
            feeds = list(self.state.streams.get(workspace, []))
        if modes.get("before_reply"):
            for feed in feeds:
                for item in items:
                    feed.put(item)
            for feed in feeds:
                feed.join()
            return self._send(200, {"accepted": True})
        self._send(200, {"accepted": True})
        for feed in feeds:
            for item in items:
                feed.put(item)


def main(args):
    modes = control()
    if "exit" in modes:
        return int(modes["exit"])
    if len(args) != 2 or args[0] != "--host":
        sys.stderr.write("fake wexil server: usage: wexil server --host tcp://127.0.0.1:PORT\n")
        return 64
    match = re.fullmatch(r"tcp://127\.0\.0\.1:(\d+)", args[1])
    if not match:
        sys.stderr.write("fake wexil server: only tcp://127.0.0.1:PORT is served\n")
        return 64
    port = int(match.group(1))
    Handler.state = State(port)
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    record("servers.jsonl", {"pid": os.getpid(), "port": port})
    sys.stdout.write(f"fake wexil server listening on 127.0.0.1:{port}\n")
    sys.stdout.flush()
    sys.stderr.write("fake wexil server: stderr reaches the log too\n")
    sys.stderr.flush()
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
