"""CPU time the idle app spends per minute with the connectivity watcher running (run inside
tests/e2e/with_display.sh, which gives a display, a D-Bus session and a private network namespace)."""

import os
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
SECONDS = float(os.environ.get("KOVA_BENCH_IDLE_SECONDS", "60"))
TICKS = os.sysconf("SC_CLK_TCK")


class Root(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        body = b"<!DOCTYPE html><html><body>idle</body></html>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def tree(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(parent, []).append(int(entry))
            except OSError:
                pass
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / TICKS


server = ThreadingHTTPServer(("127.0.0.1", 3000), Root)
threading.Thread(target=server.serve_forever, daemon=True).start()
home = tempfile.mkdtemp(prefix="kova-idle-")
os.makedirs(os.path.join(home, ".config", "kova-desktop"))
with open(os.path.join(home, ".config", "kova-desktop", "config.json"), "w") as f:
    f.write('{"server_url": "http://127.0.0.1:3000"}')
env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
           XDG_DATA_HOME=os.path.join(home, ".local", "share"), XDG_CACHE_HOME=os.path.join(home, ".cache"))
app = subprocess.Popen([os.path.join(BUILD, "kova-desktop")], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
time.sleep(10)  # start-up and the first page are not idle time
before = cpu_seconds(tree(app.pid))
time.sleep(SECONDS)
used = cpu_seconds(tree(app.pid)) - before
app.terminate()
app.wait(timeout=20)
per_minute = used * 60.0 / SECONDS
print(f"idle CPU with the watcher running: {per_minute:.2f} s per minute (target: under 0.5 s) "
      f"over {SECONDS:.0f} s, {len(tree(os.getpid()))} processes in this tree")
