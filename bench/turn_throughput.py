"""Throughput and latency of a streamed local-project turn, from the fake `wexil server` to the listening page.

The real app runs with a page of http://127.0.0.1:3000 that holds an active project. The fake server pushes a turn of
KOVA_BENCH_TURN_UPDATES (10,000) message updates as fast as it can, then the same turn paced at each rate of a sweep;
each update carries the time it was written, and the page notes when its handler saw the packet (on the fake's clock,
calibrated over loopback). Beside it, in the same run, the same push to a plain socket reader: the rate the fake can
write at all.

Run under a private display, D-Bus session and network namespace:
    tests/e2e/with_display.sh python3 bench/turn_throughput.py [BUILD_DIR]
The figures are printed, never judged: a missed target does not fail anything."""

import http.server
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build")
APP = os.path.join(BUILD, "kova-desktop")
FAKE_WEXIL = os.path.join(ROOT, "tests", "fakes", "wexil")
UPDATES = int(os.environ.get("KOVA_BENCH_TURN_UPDATES", "10000"))
RUNS = int(os.environ.get("KOVA_BENCH_TURN_RUNS", "3"))
# Updates per assistant message: every update re-sends the whole message so far, as the agent does.
PER_MESSAGE = int(os.environ.get("KOVA_BENCH_TURN_MESSAGE_UPDATES", "100"))
# The paced pushes of each run, in updates per second: the latency the pipeline adds at each rate, which stays under
# LATENCY_TARGET_MS up to TARGET_RATE and may grow with a backlog beyond it.
PACED_RATES = [float(r) for r in os.environ.get("KOVA_BENCH_TURN_PACED_RATES", "5000,10000,20000,40000").split(",")]
TARGET_RATE = 20000
LATENCY_TARGET_MS = 2
TIMEOUT = 120
KEY = "bench"

PAGE = r"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>turn bench</title></head><body><script>
const KEY = 'bench';
function post(path, data) {
  return fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(data) });
}
async function gate(name) {
  while ((await fetch('/gate/' + name, { cache: 'no-store' })).status !== 200) {
    await new Promise(function (r) { setTimeout(r, 50); });
  }
}
// The fake's clock (ns since the epoch) as ms on our performance.now() scale, from the round trip with least delay.
async function calibrate() {
  let best = null;
  for (let i = 0; i < 40; i++) {
    const t0 = performance.now();
    const server = await (await fetch('/clock', { cache: 'no-store' })).text();
    const t1 = performance.now();
    const serverMs = Number(server.slice(0, -6)) + Number(server.slice(-6)) / 1e6;
    if (!best || t1 - t0 < best.rtt) best = { rtt: t1 - t0, offset: serverMs - (t0 + t1) / 2 };
  }
  return best;
}
let seen = [];
let closed = null;
function wait_closed() {
  return new Promise(function (resolve) {
    const check = setInterval(function () { if (closed) { clearInterval(check); resolve(closed); } }, 5);
  });
}
async function run(content) {
  seen = [];
  closed = null;
  const answer = await window.__KOVA__.core.invoke('send_local_project_message', { sessionKey: KEY, content: content });
  return { answer: answer, end: await wait_closed() };
}
async function main() {
  await window.__KOVA__.event.listen('dravik-local-project-stream:' + KEY, function (e) {
    const at = performance.now();
    const p = e.payload;
    if (p.kind === 'packet' && p.packet.type === 'agent_message_chunk') {
      seen.push([at, p.packet.content.text]);
    } else if (p.kind !== 'packet') {
      closed = p;
    }
  });
  const warm = await run('warm up');
  await post('/report', { kind: 'ready', end: warm.end, isolated: self.crossOriginIsolated });
  for (let run_no = 0; ; run_no++) {
    await gate('run' + run_no);
    const clock = await calibrate();
    const result = await run('bench');
    const latencies = [];
    let first = null, last = null;
    for (const [at, text] of seen) {
      const onServerClock = at + clock.offset;
      for (const token of text.trim().split(' ')) {
        const stamp = token.split(':')[1];
        const written = Number(stamp.slice(0, -6)) + Number(stamp.slice(-6)) / 1e6;
        latencies.push(onServerClock - written);
        if (first === null) first = written;
      }
      last = onServerClock;
    }
    await post('/report', { kind: 'run' + run_no, end: result.end, packets: seen.length, latencies: latencies,
                            first_written_ms: first, last_seen_ms: last, rtt_ms: clock.rtt });
  }
}
main().catch(function (e) { post('/report', { kind: 'ready', error: String(e) }); });
</script></body></html>
"""


class Site:
    """The stand-in Kova server: the bench page served cross-origin isolated (for a fine performance.now()), the
    fake's wall clock, gates and reports."""

    def __init__(self):
        self.reports = []
        self.gates = set()
        self.cond = threading.Condition()
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Head and body are separate writes; without this the clock's round trip waits on a delayed ACK.
            disable_nagle_algorithm = True

            def log_message(self, *args):
                pass

            def send(self, status, body, kind="text/plain"):
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.send_header("Cross-Origin-Opener-Policy", "same-origin")
                self.send_header("Cross-Origin-Embedder-Policy", "require-corp")
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path == "/":
                    return self.send(200, PAGE.encode(), "text/html; charset=utf-8")
                if self.path == "/clock":
                    return self.send(200, str(time.time_ns()).encode())
                if self.path.startswith("/gate/"):
                    with site.cond:
                        return self.send(200 if self.path[6:] in site.gates else 404, b"")
                self.send(404, b"")

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                if self.path == "/report":
                    with site.cond:
                        site.reports.append(json.loads(body))
                        site.cond.notify_all()
                return self.send(204, b"")

        class Server(http.server.ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                # The app is stopped with its fetches open; a reset connection then is not worth a traceback.
                if not isinstance(sys.exc_info()[1], ConnectionError):
                    super().handle_error(request, client_address)

        self.server = Server(("127.0.0.1", 3000), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def open(self, name):
        with self.cond:
            self.gates.add(name)

    def report(self, kind, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for r in self.reports:
                    if r.get("kind") == kind:
                        return r
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)


def lines(path):
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def http_json(port, method, path, body):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/v1{path}", data=json.dumps(body).encode(), method=method,
                                 headers={"Content-Type": "application/json"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(req, timeout=30) as reply:
        return json.loads(reply.read() or b"null")


def plain_reader(port, workspace, fake_dir):
    """The same push to a socket that only counts blocks: (updates per second the fake wrote, as the reader saw it)."""
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(f"GET /v1/workspaces/{workspace}/events?client_id=plain HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    buffered = b""
    while b"\r\n\r\n" not in buffered:
        buffered += sock.recv(65536)
    buffered = buffered.split(b"\r\n\r\n", 1)[1]
    before = len(lines(os.path.join(fake_dir, "writes.jsonl")))
    http_json(port, "POST", f"/workspaces/{workspace}/agent", {"prompt": "plain", "run_id": "plain", "session_id": "plain"})
    blocks = buffered.count(b"\n\n")
    while blocks < UPDATES + 1:
        data = sock.recv(1 << 20)
        if not data:
            break
        blocks += data.count(b"\n\n")
    read_done_ns = time.time_ns()
    sock.close()
    deadline = time.monotonic() + 10
    while len(lines(os.path.join(fake_dir, "writes.jsonl"))) <= before and time.monotonic() < deadline:
        time.sleep(0.01)
    write = lines(os.path.join(fake_dir, "writes.jsonl"))[-1]
    return (UPDATES - 1) / ((write["last_ns"] - write["first_ns"]) / 1e9), UPDATES / ((read_done_ns - write["first_ns"]) / 1e9)


def set_control(fake_dir, modes):
    with open(os.path.join(fake_dir, "control.json.tmp"), "w") as f:
        json.dump(modes, f)
    os.replace(os.path.join(fake_dir, "control.json.tmp"), os.path.join(fake_dir, "control.json"))


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def main():
    if not os.access(APP, os.X_OK):
        print(f"turn throughput: no {APP}; build it first")
        return
    home = tempfile.mkdtemp(prefix="kova-turn-bench-")
    fake_dir = os.path.join(home, "fake")
    project = os.path.join(home, "project")
    os.makedirs(fake_dir)
    os.makedirs(project)
    entry = {"id": "bench", "name": "project", "path": project, "connected_at": "2026-01-01T00:00:00.000Z",
             "last_opened_at": "2026-01-01T00:00:00.000Z"}
    config_dir = os.path.join(home, ".config", "kova-desktop")
    os.makedirs(config_dir)
    with open(os.path.join(config_dir, "config.json"), "w") as f:
        json.dump({"server_url": "http://127.0.0.1:3000", "local_project": entry, "local_projects": [entry]}, f)
    env = dict(os.environ)
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_DATA_HOME=os.path.join(home, ".local"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"), TMPDIR=os.path.join(home, "tmp"), LANG="C.UTF-8",
               KOVA_WEXIL_BIN=FAKE_WEXIL, FAKE_WEXIL_SERVER_DIR=fake_dir)
    os.makedirs(env["TMPDIR"])
    site = Site()
    app = subprocess.Popen([APP], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, start_new_session=True)
    notes = []
    results = []
    try:
        ready = site.report("ready")
        if not ready or ready.get("error") or ready["end"].get("kind") != "done":
            print(f"turn throughput: the page did not get going: {ready}")
            return
        if not ready.get("isolated"):
            notes.append("the page is not cross-origin isolated: its clock steps coarsely")
        server = lines(os.path.join(fake_dir, "servers.jsonl"))[-1]
        # A workspace of its own, so the plain reader never shares the fan-out with the app's stream.
        workspace = http_json(server["port"], "POST", "/workspaces", {"client_id": "plain", "path": project + "-plain"})["id"]
        gate = 0
        for run in range(RUNS):
            set_control(fake_dir, {"bench": UPDATES, "bench_message": PER_MESSAGE})
            plain_written, plain_read = plain_reader(server["port"], workspace, fake_dir)
            figures = {"plain_written": plain_written, "plain_read": plain_read}
            for label, rate in [("full", 0)] + [(rate, rate) for rate in PACED_RATES]:
                set_control(fake_dir, {"bench": UPDATES, "bench_message": PER_MESSAGE, "bench_rate": rate})
                before = len(lines(os.path.join(fake_dir, "writes.jsonl")))
                site.open(f"run{gate}")
                report = site.report(f"run{gate}")
                gate += 1
                if not report or report["end"].get("kind") != "done":
                    notes.append(f"run {run} ({label}): the turn did not finish: {report and report.get('end')}")
                    break
                write = lines(os.path.join(fake_dir, "writes.jsonl"))[before]
                latencies = report["latencies"]
                figures[label] = {
                    "packets": report["packets"],
                    "page_rate": report["packets"] / ((report["last_seen_ms"] - report["first_written_ms"]) / 1000.0),
                    "p50": percentile(latencies, 0.50),
                    "p99": percentile(latencies, 0.99),
                    "min": min(latencies),
                    "written": (UPDATES - 1) / ((write["last_ns"] - write["first_ns"]) / 1e9),
                    "rtt": report["rtt_ms"],
                }
            else:
                results.append(figures)
    finally:
        try:
            os.killpg(app.pid, signal.SIGTERM)
            app.wait(timeout=15)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            os.killpg(app.pid, signal.SIGKILL)
            app.wait()
        # The app kills its server at exit; one it could not reach is not left running either.
        for entry in lines(os.path.join(fake_dir, "servers.jsonl")):
            try:
                os.killpg(entry["pid"], signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        site.server.shutdown()
        shutil.rmtree(home, ignore_errors=True)

    print()
    print(f"Local-project turn: {UPDATES:,} message updates ({PER_MESSAGE} per message), median of {len(results)} runs")
    if results:
        med = lambda *keys: statistics.median(r[keys[0]] if len(keys) == 1 else r[keys[0]][keys[1]] for r in results)
        verdict = lambda ok: "met" if ok else "MISSED"
        rows = [
            ("pushed as fast as the fake can:", "", "", "", ""),
            ("  packets delivered to the page", f"{med('full', 'page_rate'):,.0f} packets/s", "", ">= 5,000 packets/s",
             verdict(med("full", "page_rate") >= 5000)),
            ("  added latency p50 / p99, fake write -> page handler",
             f"{med('full', 'p50'):.3f} ms", f"{med('full', 'p99'):.3f} ms", "", ""),
            ("  fake's write rate, streaming to the app", f"{med('full', 'written'):,.0f} updates/s", "", "", ""),
            ("  fake's write rate, streaming to a plain reader", f"{med('plain_written'):,.0f} updates/s", "", "baseline",
             ""),
            ("  plain reader, first write to last block read", f"{med('plain_read'):,.0f} updates/s", "", "baseline", ""),
            ("paced (fake's rate -> delivered, added latency p50, p99):", "", "", "", ""),
        ]
        for rate in PACED_RATES:
            target = rate <= TARGET_RATE
            rows.append((f"  {rate:,.0f}/s (written {med(rate, 'written'):,.0f}/s)",
                         f"{med(rate, 'page_rate'):,.0f} packets/s", f"p50 {med(rate, 'p50'):.3f} ms",
                         f"p99 {med(rate, 'p99'):.3f} ms", f"p50 < {LATENCY_TARGET_MS} ms: "
                         + verdict(med(rate, "p50") < LATENCY_TARGET_MS) if target else ""))
        widths = [max(len(r[i]) for r in rows) for i in range(5)]
        for r in rows:
            print("  " + "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths))).rstrip())
        lowest = min(min(r[label]["min"] for label in ["full"] + PACED_RATES) for r in results)
        print(f"  lowest latency seen {lowest:.3f} ms (a negative one would mean a bad clock calibration); "
              f"calibration round trip {min(r['full']['rtt'] for r in results):.3f} ms")
        print("  as fast as it can, the fake writes faster than the app takes the updates in (each is parsed whole, "
              "then delivered into the page), so that latency is mostly the wait in the queue; the paced rows "
              "up to the target rate are the pipeline's own")
    for note in notes:
        print("  note: " + note)


if __name__ == "__main__":
    main()
