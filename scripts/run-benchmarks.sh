#!/usr/bin/env bash
# Whole-program benchmarks of the app, each beside the same figure of a bare webview measured in the same run, then
# a short pass of the Google Benchmark executables. A missed target is printed as such and never fails the run.
# Usage: scripts/run-benchmarks.sh [BUILD_DIR]   (default: build)
#
# Knobs: KOVA_BENCH_STARTS (7), KOVA_BENCH_CALLS (2000), KOVA_BENCH_EVENTS (100000), KOVA_BENCH_RUNS (3),
# KOVA_BENCH_MIN_TIME (0.05, seconds per Google Benchmark case).
# KOVA_BENCH_BEFORE=BUILD_DIR also measures the app, bridge_roundtrip and the HTTP bridge (its requests per second and
# its memory) of an earlier build in the same run, taking turns with this one, and prints them in a "before" column.
# KOVA_BENCH_WHOLE_ONLY=1 stops after the whole-program table.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_arg="${1:-build}"
if [[ "$build_arg" != /* && ! -d "$build_arg" && -d "$root/$build_arg" ]]; then build_arg="$root/$build_arg"; fi
build="$(cd "$build_arg" 2>/dev/null && pwd)" || { echo "no build directory at $build_arg"; exit 0; }
if [[ -n "${KOVA_BENCH_BEFORE:-}" ]]; then
  before="$(cd "$KOVA_BENCH_BEFORE" 2>/dev/null && pwd)" || { echo "no build directory at $KOVA_BENCH_BEFORE"; exit 0; }
  export KOVA_BENCH_BEFORE="$before"
fi

if [[ "${KOVA_BENCH_DRIVER:-}" == 1 ]]; then
  # Inside the private display, D-Bus session and network namespace: every whole-program measurement.
  exec python3 - "$root" "$build" <<'PY'
import http.server
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT, BUILD = sys.argv[1], sys.argv[2]
BEFORE = os.environ.get("KOVA_BENCH_BEFORE") or None
STARTS = int(os.environ.get("KOVA_BENCH_STARTS", "7"))
CALLS = int(os.environ.get("KOVA_BENCH_CALLS", "2000"))
EVENTS = int(os.environ.get("KOVA_BENCH_EVENTS", "100000"))
RUNS = int(os.environ.get("KOVA_BENCH_RUNS", "3"))
BURSTS = 5
SETTLE_SECONDS = 2.0
START_TIMEOUT = 60
LOAD_LINE = "[nav-debug] page_load webview=main event=Finished payload_url="
PAGES_DIR = os.path.join(ROOT, "bench", "bench-pages")
STAND_IN = "http://127.0.0.1:3000"
SERVER_PAGE = STAND_IN + "/"
# About the size of the server's first page, so the second load does real parsing and layout.
SERVER_PAGE_BYTES = 30 * 1024

BASELINE = os.path.join(BUILD, "bench", "webview_baseline")
notes = []


def executable(path):
    if os.access(path, os.X_OK):
        return True
    notes.append(f"missing {path}: build it first (cmake --build {os.path.dirname(os.path.dirname(path))} "
                 f"--target {os.path.basename(path)})")
    return False


# The builds measured: ours, and the earlier one when asked for.
SIDES = {"ours": BUILD}
if BEFORE:
    SIDES["before"] = BEFORE
APPS = {side: os.path.join(d, "kova-desktop") for side, d in SIDES.items()}
BRIDGES = {side: os.path.join(d, "bench", "bridge_roundtrip") for side, d in SIDES.items()}


def private_env(home, server_url=None):
    env = dict(os.environ)
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local", "share"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_RUNTIME_DIR=os.path.join(home, "runtime"), TMPDIR=os.path.join(home, "tmp"), LANG="C.UTF-8")
    for key in ("XDG_RUNTIME_DIR", "TMPDIR"):
        os.makedirs(env[key], mode=0o700, exist_ok=True)
    if server_url:
        # How a user points the app at a server: its own config file, as the end-to-end tests do.
        config_dir = os.path.join(env["XDG_CONFIG_HOME"], "kova-desktop")
        os.makedirs(config_dir, exist_ok=True)
        with open(os.path.join(config_dir, "config.json"), "w") as f:
            json.dump({"server_url": server_url}, f)
    return env


def children_by_parent():
    tree = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name sits in parentheses and may hold spaces or parentheses itself.
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        tree.setdefault(ppid, []).append(int(name))
    return tree


def process_tree(pid):
    tree, out, todo = children_by_parent(), [], [pid]
    while todo:
        current = todo.pop()
        out.append(current)
        todo.extend(tree.get(current, []))
    return out


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def memory_kib(pid):
    """PSS and private (USS) kB of one process."""
    pss = private = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                    private += int(line.split()[1])
    except OSError:
        pass
    return pss, private


def stop(proc, pids):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    # The next start must not share the machine with this one's helper processes.
    deadline = time.monotonic() + 10
    for pid in pids:
        while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
            time.sleep(0.02)
        if os.path.exists(f"/proc/{pid}"):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def start_once(name, argv, server_url=None):
    """Exec to the first page's load-finished and to the server page's, in ms, and the PSS and USS of the whole
    process tree SETTLE_SECONDS after the server page."""
    home = tempfile.mkdtemp(prefix="kova-bench-")
    env = private_env(home, server_url)
    stamps = {}
    second = threading.Event()
    started = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)

    def read_stderr():
        # Keeps draining after the lines so a chatty process never blocks on a full pipe.
        for raw in proc.stderr:
            text = raw.decode("utf-8", "replace")
            at = text.find(LOAD_LINE)
            if at < 0:
                continue
            now = time.monotonic()
            stamps.setdefault("first", now)
            if text[at + len(LOAD_LINE):].startswith(SERVER_PAGE) and "server" not in stamps:
                stamps["server"] = now
                second.set()
        second.set()

    threading.Thread(target=read_stderr, daemon=True).start()
    second.wait(START_TIMEOUT)
    result = None
    if "server" in stamps:
        time.sleep(SETTLE_SECONDS)
        pids = process_tree(proc.pid)
        memory = [memory_kib(pid) for pid in pids]
        # Which process holds the difference: the UI process, the web process or the network process.
        by_process = {}
        for pid, m in zip(pids, memory):
            name = "ui" if pid == proc.pid else process_name(pid)
            by_process[name] = by_process.get(name, 0.0) + m[0] / 1024.0
        result = {"first_ms": (stamps["first"] - started) * 1000.0, "server_ms": (stamps["server"] - started) * 1000.0,
                  "pss_mib": sum(m[0] for m in memory) / 1024.0, "uss_mib": sum(m[1] for m in memory) / 1024.0,
                  "processes": len(pids), "by_process": by_process}
    else:
        pids = process_tree(proc.pid)
        seen = "its first page only" if "first" in stamps else "no page"
        notes.append(f"{name}: {seen} finished loading within {START_TIMEOUT} s (no {SERVER_PAGE} load line)")
    stop(proc, pids)
    shutil.rmtree(home, ignore_errors=True)
    return result


def run_json(name, argv, timeout=400):
    home = tempfile.mkdtemp(prefix="kova-bench-")
    try:
        done = subprocess.run(argv, env=private_env(home), stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout, start_new_session=True)
    except subprocess.TimeoutExpired:
        notes.append(f"{name} timed out")
        return None
    finally:
        shutil.rmtree(home, ignore_errors=True)
    for line in done.stdout.decode("utf-8", "replace").splitlines():
        line = line.strip()
        if line.startswith("{"):
            report = json.loads(line)
            if report.get("error"):
                notes.append(f"{name}: the page failed: {report['error']}")
                return None
            return report
    notes.append(f"{name} reported nothing (exit {done.returncode}): "
                 + done.stderr.decode("utf-8", "replace")[-400:].strip())
    return None


def server_page():
    paragraph = ("<p>Kova keeps the conversation, the projects and the tools of a team in one place; this paragraph "
                 "stands in for the text of the server's first page.</p>\n")
    body = paragraph * (SERVER_PAGE_BYTES // len(paragraph))
    return ("<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Kova</title>\n"
            "<style>body { font-family: sans-serif; margin: 2em; }</style></head>\n<body>\n<h1>Kova</h1>\n"
            + body + "</body>\n</html>\n").encode()


SERVER_PAGE_BODY = server_page()


class StandIn(http.server.SimpleHTTPRequestHandler):
    """The server the app starts on ("/"), and the bench pages, served cross-origin isolated: only then does
    performance.now() step finely enough (20 us instead of 1 ms) to time single round trips."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=PAGES_DIR, **kwargs)

    def server_root(self, with_body):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(SERVER_PAGE_BODY)))
        self.send_header("Cache-Control", "no-store")
        super().end_headers()
        if with_body:
            self.wfile.write(SERVER_PAGE_BODY)

    def do_GET(self):
        if self.path.split("?", 1)[0] == "/":
            return self.server_root(True)
        return super().do_GET()

    def do_HEAD(self):
        if self.path.split("?", 1)[0] == "/":
            return self.server_root(False)
        return super().do_HEAD()

    def end_headers(self):
        self.send_header("Cross-Origin-Opener-Policy", "same-origin")
        self.send_header("Cross-Origin-Embedder-Policy", "require-corp")
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_message(self, *args):
        pass


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def turns(names, rep):
    """The order of one round: rotated each time, so any drift of the machine falls on every side alike."""
    shift = rep % len(names) if names else 0
    return names[shift:] + names[:shift]


class ReusingServer(http.server.ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True


load_before = os.getloadavg()
server = ReusingServer(("127.0.0.1", 3000), StandIn)
threading.Thread(target=server.serve_forever, daemon=True).start()

# --- start-up and memory: bootstrap page, then the server page -----------------------------------------------------
starts = {}
if executable(BASELINE):
    # The fair floor of the app's two-step start: the same first page, then the server page 500 ms after its load.
    starts["baseline"] = ([BASELINE, "--then", SERVER_PAGE], None)
    # The same with one call per page through an isolated-world relay: what the bridge's transport costs any view.
    starts["floor"] = ([BASELINE, "--then", SERVER_PAGE, "--relay"], None)
for side, app in APPS.items():
    if executable(app):
        starts[side] = ([app, "--debug"], STAND_IN)
startups = {name: [] for name in starts}
for name, (argv, url) in starts.items() if STARTS > 0 else ():
    start_once(name, argv, url)  # warms the page cache and font caches; not counted
for rep in range(STARTS):
    for name in turns(list(starts), rep):
        argv, url = starts[name]
        result = start_once(name, argv, url)
        if result:
            startups[name].append(result)

# --- bridge round trips and events ---------------------------------------------------------------------------------
page_args = ["--calls", str(CALLS), "--events", str(EVENTS), "--bursts", str(BURSTS)]
remote = {}
if executable(BASELINE):
    remote["baseline"] = [BASELINE, "--echo", str(CALLS), STAND_IN + "/echo.html"]
    # Where the bridge's time goes: the call as JSON text, then the bridge's transport bare (an isolated-world relay).
    remote["text"] = [BASELINE, "--echo", str(CALLS), STAND_IN + "/echo.html?via=text"]
    remote["relay"] = [BASELINE, "--echo", str(CALLS), STAND_IN + "/echo.html?via=relay"]
    # The floor of an asynchronous command: an echo answered from a worker thread, its reply back on the main thread.
    remote["async"] = [BASELINE, "--echo", str(CALLS), STAND_IN + "/echo.html?via=async"]
for side, bridge in BRIDGES.items():
    if executable(bridge):
        remote[side] = [bridge, "--page", STAND_IN + "/bridge.html"] + page_args
bridge_runs = {name: [] for name in remote}
for rep in range(RUNS):
    for name in turns(list(remote), rep):
        report = run_json(name, remote[name])
        if report:
            bridge_runs[name].append(report)
# The built-in origin only gets a 1 ms timer step, so from there only the mean of many calls is worth printing.
builtin = {}
if os.access(BASELINE, os.X_OK):
    builtin["baseline"] = [BASELINE, "--echo", str(CALLS)]
for side, bridge in BRIDGES.items():
    if os.access(bridge, os.X_OK):
        builtin[side] = [bridge, "--calls", str(CALLS), "--events", "1000", "--bursts", "1"]
builtin_runs = {name: [] for name in builtin}
for name in builtin:
    report = run_json(name, builtin[name])
    if report:
        builtin_runs[name].append(report)
server.shutdown()

# --- the table -----------------------------------------------------------------------------------------------------
def build_type(directory):
    try:
        with open(os.path.join(directory, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip() or "(none)"
    except OSError:
        pass
    return "unknown"


def figure(runs, section, key):
    return median([r.get(section, {}).get(key) for r in runs])


def start_figure(name, key):
    return median([s[key] for s in startups.get(name, [])])


COLUMNS = list(SIDES)  # "ours", then "before" when measured
rows = []


def row(label, values, unit, fmt, target=None, higher_is_better=False):
    """values: side -> figure, with "baseline" for the yardstick. The status is ours against the target."""
    base = values.get("baseline")
    show = lambda v: "-" if v is None else (fmt.format(v) + " " + unit)
    ratio = lambda v: None if v is None or not base else v / base
    cells = [label]
    for side in reversed(COLUMNS):
        cells.append(show(values.get(side)))
    cells.append(show(base))
    for side in reversed(COLUMNS):
        r = ratio(values.get(side))
        cells.append("-" if r is None else f"{r:.2f}x")
    status = ""
    if target is not None:
        value = values.get("ours") if higher_is_better else ratio(values.get("ours"))
        if value is None:
            status = "n/a"
        else:
            # Figures are medians of a timer with 20 us steps, so a ratio on the target can come out a rounding
            # error above it; it is judged as printed.
            value = round(value, 2) if not higher_is_better else value
            status = "met" if (value >= target if higher_is_better else value <= target) else "MISSED"
    goal = "" if target is None else (f">= {target:,.0f} {unit}" if higher_is_better else f"<= {target:.2f}x")
    rows.append(cells + [goal, status])


def each(fn):
    return {name: fn(name) for name in ["baseline"] + COLUMNS}


rt = lambda section, key: each(lambda n: figure(bridge_runs.get(n, []), "roundtrip" if n == "baseline" else section, key))
row("sync command round trip p50 (vs raw echo)", rt("roundtrip", "p50_ms"), "ms", "{:.3f}", 1.20)
row("sync command round trip p99 (vs raw echo)", rt("roundtrip", "p99_ms"), "ms", "{:.3f}", 1.50)
row("sync command round trip mean", rt("roundtrip", "mean_ms"), "ms", "{:.3f}")
relay = lambda key: dict(rt("roundtrip", key), baseline=figure(bridge_runs.get("relay", []), "roundtrip", key))
row("sync command p50 vs bare isolated-world relay", relay("p50_ms"), "ms", "{:.3f}")
row("sync command p99 vs bare isolated-world relay", relay("p99_ms"), "ms", "{:.3f}")
row("async command round trip p50 (vs raw echo)", rt("roundtrip_async", "p50_ms"), "ms", "{:.3f}", 1.30)
row("async command round trip p99 (vs raw echo)", rt("roundtrip_async", "p99_ms"), "ms", "{:.3f}")
bare_async = lambda key: dict(rt("roundtrip_async", key), baseline=figure(bridge_runs.get("async", []), "roundtrip", key))
row("async command p50 vs bare worker-thread echo", bare_async("p50_ms"), "ms", "{:.3f}")
row("async command p99 vs bare worker-thread echo", bare_async("p99_ms"), "ms", "{:.3f}")
row("sync round trip mean, built-in page",
    each(lambda n: figure(builtin_runs.get(n, []), "roundtrip", "mean_ms")), "ms", "{:.3f}")
row("exec -> bootstrap page load finished", each(lambda n: start_figure(n, "first_ms")), "ms", "{:.1f}", 1.05)
row("exec -> server page load finished", each(lambda n: start_figure(n, "server_ms")), "ms", "{:.1f}", 1.00)
row("PSS of the process tree, two pages", each(lambda n: start_figure(n, "pss_mib")), "MiB", "{:.1f}", 1.05)
row("PSS vs a bare view making one relay call a page",
    dict(each(lambda n: start_figure(n, "pss_mib")), baseline=start_figure("floor", "pss_mib")), "MiB", "{:.1f}")
# PSS shares library pages with every other process mapping them, so other webview programs on the machine move it;
# the private part does not move with them.
row("private (USS) of the process tree", each(lambda n: start_figure(n, "uss_mib")), "MiB", "{:.1f}")


def event_rate(name):
    bursts = [r["events"]["p50_ms"] for r in bridge_runs.get(name, []) if r.get("events")]
    return EVENTS / (median(bursts) / 1000.0) if bursts else None


row(f"host->page events/s ({EVENTS:,} to one listener)",
    {name: event_rate(name) for name in COLUMNS}, "ev/s", "{:,.0f}", 450000, True)

print()
print("Whole-program benchmarks")
for side in COLUMNS:
    print(f"  {side:8} build: {SIDES[side]} (CMAKE_BUILD_TYPE={build_type(SIDES[side])})")
print(f"  baseline: {BASELINE}, a bare WebKitWebView with a raw script-message echo")
print(f"  start-up and memory: median of {STARTS} starts each, taking turns, after one uncounted warm-up start; the "
      f"app shows its bootstrap page and moves on to {SERVER_PAGE} (a {len(SERVER_PAGE_BODY) // 1024} KB page of the "
      f"stand-in); PSS summed over every process of the tree {SETTLE_SECONDS:.0f} s after the server page")
print(f"  round trips: median over {RUNS} runs (taking turns) of each run's figure over {CALLS} sequential calls "
      f"(after 200 untimed), each kind among calls of its own kind, page on {STAND_IN} served cross-origin "
      f"isolated; events: median of {BURSTS} bursts per run")
load_after = os.getloadavg()
print(f"  machine: {os.cpu_count()} CPUs, load average (1/5/15 min) "
      + "/".join(f"{v:.1f}" for v in load_before) + " at the start and "
      + "/".join(f"{v:.1f}" for v in load_after) + " at the end (other work on the machine moves every figure)")
print()
headers = (["measure"] + list(reversed(COLUMNS)) + ["baseline"] + [f"{side}/base" for side in reversed(COLUMNS)]
           + ["target", "ours"])
widths = [max(len(str(r[i])) for r in rows + [headers]) for i in range(len(headers))]
line = lambda cells: "  ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w) for i, (c, w) in
                               enumerate(zip(cells, widths))).rstrip()
print(line(headers))
print(line(["-" * w for w in widths]))
for r in rows:
    print(line(r))
print()
for name in ["baseline", "floor"] + COLUMNS:
    figures = startups.get(name, [])
    if figures:
        print(f"  {name:8} starts, bootstrap ms: " + " ".join(f"{s['first_ms']:.0f}" for s in figures)
              + "   server page ms: " + " ".join(f"{s['server_ms']:.0f}" for s in figures)
              + "   PSS MiB: " + " ".join(f"{s['pss_mib']:.0f}" for s in figures)
              + f"   processes: {figures[-1]['processes']}   PSS MiB by process: "
              + ", ".join(f"{proc} {median([s['by_process'].get(proc) for s in figures]):.1f}"
                          for proc in sorted(figures[-1]["by_process"])))
for name in ["baseline", "text", "relay", "async"] + COLUMNS:
    runs = bridge_runs.get(name, [])
    if runs:
        step = median([r["roundtrip"].get("timer_step_ms") for r in runs])
        text = (f"  {name:8} sync p50 per run ms: " + " ".join(f"{r['roundtrip']['p50_ms']:.3f}" for r in runs))
        if any(r.get("roundtrip_async") for r in runs):
            text += "   async p50: " + " ".join(f"{r['roundtrip_async']['p50_ms']:.3f}" for r in runs
                                                if r.get("roundtrip_async"))
        print(text + f"   timer step {step * 1000:.0f} us")
for name in COLUMNS:
    runs = [r for r in bridge_runs.get(name, []) if r.get("events")]
    if runs:
        batches = [n for r in runs for n in r["events"].get("batches", [])]
        emit_ms = [t for r in runs for t in r.get("host_emit_ms", [])]
        print(f"  {name:8} event burst p50 per run ms: " + " ".join(f"{r['events']['p50_ms']:.0f}" for r in runs)
              + f"   deliveries per burst: {median(batches):.0f} (~{EVENTS / median(batches):.0f} events each)"
              + f"   host emit loop: {median(emit_ms):.0f} ms"
              + "   out of order: " + str(sum(r["events"].get("out_of_order", 0) for r in runs)))
    errors = sorted({r["async_error"] for r in bridge_runs.get(name, []) if r.get("async_error")})
    for error in errors:
        notes.append(f"{name}: no asynchronous command figure: {error}")
echo_p50 = figure(bridge_runs.get("baseline", []), "roundtrip", "p50_ms")
if echo_p50:
    steps = [("raw echo", echo_p50), ("echo of JSON text", figure(bridge_runs.get("text", []), "roundtrip", "p50_ms")),
             ("isolated-world relay", figure(bridge_runs.get("relay", []), "roundtrip", "p50_ms"))]
    steps += [(f"{side} sync command", figure(bridge_runs.get(side, []), "roundtrip", "p50_ms")) for side in COLUMNS]
    print("  p50 step by step: " + ";  ".join(f"{label} {value:.3f} ms ({value / echo_p50:.2f}x)"
                                               for label, value in steps if value is not None))
for note in notes:
    print("  note: " + note)
PY
fi

if [[ -x "$root/tests/e2e/with_display.sh" ]]; then
  # The session bus and the accessibility services it starts chatter on both streams; none of it is a figure.
  KOVA_BENCH_DRIVER=1 "$root/tests/e2e/with_display.sh" "$0" "$build" 2>&1 | grep -v -e '^dbus-daemon' -e 'SpiRegistry' ||
    echo "the whole-program benchmarks stopped early (exit $?)"
else
  echo "tests/e2e/with_display.sh is missing: no whole-program benchmarks"
fi
[[ "${KOVA_BENCH_WHOLE_ONLY:-}" == 1 ]] && exit 0

echo
echo "Google Benchmark executables (briefly):"
found=0
for exe in "$build"/bench/*_bench; do
  [[ -x "$exe" ]] || continue
  found=1
  echo "== $(basename "$exe")"
  "$exe" --benchmark_min_time="${KOVA_BENCH_MIN_TIME:-0.05}" 2>&1 || echo "$(basename "$exe") stopped early (exit $?)"
done
[[ $found == 1 ]] || echo "none built in $build/bench"

# --- the bridge's HTTP throughput against a bare cpp-httplib server (bench/bridge_wrk.py) ----------------------------
# Knobs: KOVA_BENCH_WRK_SECONDS (10), KOVA_BENCH_WRK_ROUNDS (3), KOVA_BENCH_WRK_CONNECTIONS ("8 64").
python3 "$root/bench/bridge_wrk.py" "$build" ${KOVA_BENCH_BEFORE:+"$KOVA_BENCH_BEFORE"} ||
  echo "the bridge throughput benchmark stopped early (exit $?)"

# --- the bridge's memory under a burst of large listings (bench/bridge_memory.py) -------------------------------------
# Knobs: KOVA_BENCH_MEMORY_MB (15), KOVA_BENCH_MEMORY_CLIENTS (64), KOVA_BENCH_MEMORY_SETTLE (20).
python3 "$root/bench/bridge_memory.py" "$build" ${KOVA_BENCH_BEFORE:+"$KOVA_BENCH_BEFORE"} ||
  echo "the bridge memory benchmark stopped early (exit $?)"

# --- the bridge's lead and queue routes beside the file work they cannot avoid (bench/bridge_leads.cpp) -------------
# Knobs: KOVA_BENCH_LEAD_ROUNDS (21), KOVA_BENCH_QUEUE_POSTS (400), KOVA_BENCH_QUEUE_ROUNDS (3).
if [[ -x "$build/bench/bridge_leads" ]]; then
  "$build/bench/bridge_leads" || echo "the lead routes benchmark stopped early (exit $?)"
fi

# --- the bridge's browser panel routes in the real app (bench/bridge_panel.py) -----------------------------------------
# Knobs: KOVA_BENCH_PANEL_ROUNDS (300).
if [[ -x "$root/tests/e2e/with_display.sh" ]]; then
  "$root/tests/e2e/with_display.sh" python3 "$root/bench/bridge_panel.py" "$build" 2>&1 |
    grep -v -e '^dbus-daemon' -e 'SpiRegistry' || echo "the panel routes benchmark stopped early (exit $?)"
fi

# --- local-project turn throughput (bench/turn_throughput.py) ---------------------------------------------------------
# The fake coding-agent server streams a turn to a page of the real app, in a display and network namespace of its own.
# Knobs: KOVA_BENCH_TURN_UPDATES (10000), KOVA_BENCH_TURN_RUNS (3), KOVA_BENCH_TURN_MESSAGE_UPDATES (100),
# KOVA_BENCH_TURN_PACED_RATES (the paced sweep in updates per second, comma-separated: 5000,10000,20000,40000).
if [[ -x "$root/tests/e2e/with_display.sh" ]]; then
  "$root/tests/e2e/with_display.sh" python3 "$root/bench/turn_throughput.py" "$build" 2>&1 |
    grep -v -e '^dbus-daemon' -e 'SpiRegistry' -e '^---*$' || echo "the turn throughput benchmark stopped early (exit $?)"
fi
exit 0
