"""The browser panel routes of the bridge beside an authenticated GET /kova-bridge/health, in the real app.

The app runs with a page of http://127.0.0.1:3000 in its main window; once the panel is open, rounds alternate a
health request, a navigate (between two local pages) and a toggle, all on one kept-alive connection, and the p50 of
each is compared with health's; once back to back, once 20 ms apart (so that no request waits behind the loading and
drawing its predecessor started). The target is 3x or less. Run under a private display, D-Bus session and network
namespace:
    tests/e2e/with_display.sh python3 bench/bridge_panel.py [BUILD_DIR]
Knobs: KOVA_BENCH_PANEL_ROUNDS (300). The figures are printed, never judged: a missed target fails nothing."""

import http.client
import http.server
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build")
APP = os.path.join(BUILD, "kova-desktop")
ROUNDS = int(os.environ.get("KOVA_BENCH_PANEL_ROUNDS", "300"))
TARGET = 3.0
# Requests back to back, and paced so that none waits behind the loading and drawing the previous one started in
# the main loop.
PAUSES = (("back to back", 0.0), ("20 ms apart", 0.02))
STARTED = re.compile(r"\[KOVA LOCAL CONTROL\] Server started on 127\.0\.0\.1:(\d+)")
PAGE = b"<!DOCTYPE html><html><head><meta charset='utf-8'></head><body style='background:#eee'>panel</body></html>"


class QuietServer(http.server.ThreadingHTTPServer):
    # A panel page left for the next one drops its connection; that is no error of the benchmark's.
    def handle_error(self, request, client_address):
        pass


class Pages(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


def main():
    if not os.access(APP, os.X_OK):
        print(f"  note: missing {APP}: build it first")
        return
    pages = QuietServer(("127.0.0.1", 3000), Pages)
    threading.Thread(target=pages.serve_forever, daemon=True).start()
    home = tempfile.mkdtemp(prefix="kova-bench-panel-")
    config_dir = os.path.join(home, ".config", "kova-desktop")
    os.makedirs(config_dir)
    with open(os.path.join(config_dir, "config.json"), "w") as f:
        json.dump({"server_url": "http://127.0.0.1:3000"}, f)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local", "share"), XDG_CACHE_HOME=os.path.join(home, ".cache"))
    log_path = os.path.join(home, "app.log")
    log = open(log_path, "wb")
    proc = subprocess.Popen([APP], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)
    try:
        found = None
        deadline = time.monotonic() + 90
        while found is None and time.monotonic() < deadline:
            with open(log_path, "rb") as f:
                found = STARTED.search(f.read().decode("utf-8", "replace"))
            time.sleep(0.1)
        if found is None:
            print("  note: the bridge did not start within 90 s")
            return
        with open(os.path.join(home, ".local", "share", "kova-desktop", "kova-desktop-bridge.json")) as f:
            descriptor = json.load(f)
        port, token = descriptor["port"], descriptor["token"]
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)

        def call(method, path, body=None, pause=0.0):
            headers = {"Authorization": "Bearer " + token}
            if body is not None:
                headers["Content-Type"] = "application/json"
            time.sleep(pause)
            started = time.perf_counter()
            conn.request(method, path, body=body, headers=headers)
            reply = conn.getresponse()
            reply.read()
            elapsed = (time.perf_counter() - started) * 1000.0
            if reply.status != 200:
                raise RuntimeError(f"{method} {path}: {reply.status}")
            return elapsed

        call("POST", "/kova-bridge/browser/open", '{"url":"http://127.0.0.1:3000/one"}')
        time.sleep(2)
        results = []
        for label, pause in PAUSES:
            times = {"health": [], "navigate": [], "toggle": [], "close": [], "open": []}
            for n in range(ROUNDS):
                times["health"].append(call("GET", "/kova-bridge/health", pause=pause))
                target = "http://127.0.0.1:3000/" + ("two" if n % 2 == 0 else "one")
                times["navigate"].append(call("POST", "/kova-bridge/browser/navigate", json.dumps({"url": target}),
                                              pause))
                toggle = call("POST", "/kova-bridge/browser/toggle", "{}", pause)
                times["toggle"].append(toggle)
                times["close" if n % 2 == 0 else "open"].append(toggle)
            results.append((label, times))
        conn.close()
    finally:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(timeout=20)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        log.close()
        pages.shutdown()
        shutil.rmtree(home, ignore_errors=True)

    print(f"Browser panel routes beside GET /kova-bridge/health in the app ({ROUNDS} alternating rounds each, p50)")
    for label, times in results:
        health = statistics.median(times["health"])
        print(f"  {label}: GET /kova-bridge/health, token {health:.3f} ms")
        for name in ("navigate", "toggle"):
            p50 = statistics.median(times[name])
            ratio = p50 / health
            print(f"    POST /kova-bridge/browser/{name:9} {p50:7.3f} ms  {ratio:5.2f}x  "
                  f"{'met' if ratio <= TARGET else 'MISSED'} (target <= {TARGET:.0f}x)")
        print(f"    (toggle p50 when it closes {statistics.median(times['close']):.3f} ms, when it opens "
              f"{statistics.median(times['open']):.3f} ms)")

if __name__ == "__main__":
    main()
