"""Stand-ins for a local Ollama server and a local LM Studio server, on 127.0.0.1.

Run: python3 local_models.py [--ollama PORT] [--lmstudio PORT] [--record FILE] [--control FILE]
A server runs for each port given (0: any free port). The first line of standard output is a JSON object with the
ports listening: {"ollama": P, "lmstudio": P}.

Routes, answered in the shapes of the real servers around the members the app reads:
  ollama    GET /api/tags               {"models": [{"name", "model", "modified_at", "size", "digest", "details"}]}
            POST /api/chat              {"model", "created_at", "message": {"role", "content"}, "done": true, ...};
                                        a model not in the list: 404
                                        {"error": "model \"m\" not found, try pulling it first"}
  lmstudio  GET /v1/models              {"object": "list", "data": [{"id", "object", "owned_by"}]}
            POST /v1/chat/completions   {"id", "object", "created", "model", "choices": [{"index", "message",
                                        "finish_reason"}], "usage"}
Any other target: 404.

The record file gets one JSON line per request, written before the answer: {"server", "method", "target" (the raw
request target), "content_type", "body"}.

The control file, read afresh for every request, is a JSON object keyed by "<server> <path>" (for example
"ollama /api/chat"); each value scripts that route:
  "models": [...]      the items of the model list (default: one model of the server's own)
  "reply": TEXT        the chat reply's content (default: "Hello from <model>")
  "status": N          the status, with the usual body
  "body": TEXT         this raw body instead of the usual one
  "head_delay": S      wait S seconds before the head
  "trickle": S         send the body one byte every S seconds (Content-Length of the whole)
  "close": true        close the connection without answering
  "mib": N             a well-formed JSON body of N MiB
  "redirect": true     301 to the same path on this server
"""

import argparse
import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that give up (a time-out, a body past their cap) are what the tests script.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)


DEFAULT_MODELS = {
    "ollama": [{"name": "llama3.2:3b", "model": "llama3.2:3b", "modified_at": "2025-01-20T10:12:31.123456789Z",
                "size": 2019393189, "digest": "a80c4f17acd55265feec403c7aef86be0c25983ab279d83f3bcd3abbcb5b8b72",
                "details": {"parent_model": "", "format": "gguf", "family": "llama", "families": ["llama"],
                            "parameter_size": "3.2B", "quantization_level": "Q4_K_M"}}],
    "lmstudio": [{"id": "qwen2.5-7b-instruct", "object": "model", "owned_by": "organization_owner"}],
}


class LocalModels:
    def __init__(self, record_path=None, control_path=None):
        self.record_path = record_path
        self.control_path = control_path
        self._lock = threading.Lock()
        self.servers = {}

    def control(self, route):
        if not self.control_path:
            return {}
        try:
            with open(self.control_path) as f:
                return json.load(f).get(route, {})
        except (OSError, ValueError):
            return {}

    def record(self, entry):
        if not self.record_path:
            return
        with self._lock, open(self.record_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def start(self, name, port):
        models = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                self.handle_route("GET", b"")

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                self.handle_route("POST", self.rfile.read(length))

            def handle_route(self, method, body):
                # The request line as sent: self.path has a leading "//" folded into "/".
                target = self.requestline.split(" ")[1]
                models.record({"server": name, "method": method, "target": target,
                               "content_type": self.headers.get("Content-Type"),
                               "body": body.decode("utf-8", "replace")})
                route = f"{name} {self.path}"
                mode = models.control(route)
                if mode.get("close"):
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                if mode.get("head_delay"):
                    time.sleep(mode["head_delay"])
                if mode.get("redirect"):
                    return self.answer(301, b"", [("Location", self.path)])
                status, payload = self.usual(method, route, body, mode)
                if "status" in mode:
                    status = mode["status"]
                if "body" in mode:
                    payload = mode["body"].encode()
                if "mib" in mode:
                    payload = b'{"pad":"' + b"x" * (mode["mib"] * 1024 * 1024) + b'"}'
                self.answer(status, payload, trickle=mode.get("trickle"))

            def usual(self, method, route, body, mode):
                listed = mode.get("models", DEFAULT_MODELS[name])
                if route == "ollama /api/tags" and method == "GET":
                    return 200, json.dumps({"models": listed}).encode()
                if route == "lmstudio /v1/models" and method == "GET":
                    return 200, json.dumps({"object": "list", "data": listed}).encode()
                if method != "POST" or route not in ("ollama /api/chat", "lmstudio /v1/chat/completions"):
                    return 404, b"404 page not found"
                try:
                    request = json.loads(body)
                    model = request["model"]
                except (ValueError, KeyError, TypeError):
                    return 400, json.dumps({"error": "invalid request"}).encode()
                reply = mode.get("reply", f"Hello from {model}")
                if name == "ollama":
                    known = [m.get("name") for m in models.control("ollama /api/tags").get("models",
                                                                                         DEFAULT_MODELS["ollama"])]
                    if model not in known:
                        return 404, json.dumps({"error": f'model "{model}" not found, try pulling it first'}).encode()
                    return 200, json.dumps({
                        "model": model, "created_at": "2025-01-20T10:15:02.5Z",
                        "message": {"role": "assistant", "content": reply}, "done_reason": "stop", "done": True,
                        "total_duration": 512000000, "eval_count": 12}).encode()
                return 200, json.dumps({
                    "id": "chatcmpl-fake", "object": "chat.completion", "created": 1737367502, "model": model,
                    "choices": [{"index": 0, "message": {"role": "assistant", "content": reply}, "logprobs": None,
                                 "finish_reason": "stop"}],
                    "usage": {"prompt_tokens": 9, "completion_tokens": 3, "total_tokens": 12}}).encode()

            def answer(self, status, payload, headers=(), trickle=None):
                self.send_response(status)
                self.send_header("Content-Type", "application/json; charset=utf-8")
                self.send_header("Content-Length", str(len(payload)))
                for header in headers:
                    self.send_header(*header)
                self.end_headers()
                try:
                    if trickle:
                        for i in range(len(payload)):
                            self.wfile.write(payload[i:i + 1])
                            self.wfile.flush()
                            time.sleep(trickle)
                    else:
                        self.wfile.write(payload)
                except OSError:
                    self.close_connection = True

        server = QuietServer(("127.0.0.1", port), Handler)
        self.servers[name] = server
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server.server_address[1]


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="stand-in Ollama and LM Studio servers")
    parser.add_argument("--ollama", type=int, default=None)
    parser.add_argument("--lmstudio", type=int, default=None)
    parser.add_argument("--record", default=None)
    parser.add_argument("--control", default=None)
    args = parser.parse_args()
    stand_in = LocalModels(args.record, args.control)
    ports = {}
    for name in ("ollama", "lmstudio"):
        port = getattr(args, name)
        if port is not None:
            ports[name] = stand_in.start(name, port)
    print(json.dumps(ports), flush=True)
    threading.Event().wait()
