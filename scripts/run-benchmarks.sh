#!/usr/bin/env bash
# Whole-program benchmarks of the app, each beside the same figure of a bare webview measured in the same run, then
# a short pass of the Google Benchmark executables. A missed target is printed as such and never fails the run.
# Usage: scripts/run-benchmarks.sh [BUILD_DIR]   (default: build)
#
# Knobs: KOVA_BENCH_STARTS (7), KOVA_BENCH_CALLS (2000), KOVA_BENCH_EVENTS (100000), KOVA_BENCH_RUNS (3),
# KOVA_BENCH_MIN_TIME (0.05, seconds per Google Benchmark case).
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_arg="${1:-build}"
if [[ "$build_arg" != /* && ! -d "$build_arg" && -d "$root/$build_arg" ]]; then build_arg="$root/$build_arg"; fi
build="$(cd "$build_arg" 2>/dev/null && pwd)" || { echo "no build directory at $build_arg"; exit 0; }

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
STARTS = int(os.environ.get("KOVA_BENCH_STARTS", "7"))
CALLS = int(os.environ.get("KOVA_BENCH_CALLS", "2000"))
EVENTS = int(os.environ.get("KOVA_BENCH_EVENTS", "100000"))
RUNS = int(os.environ.get("KOVA_BENCH_RUNS", "3"))
BURSTS = 5
SETTLE_SECONDS = 2.0
START_TIMEOUT = 60
READY_LINE = "[nav-debug] page_load webview=main event=Finished"
PAGES_DIR = os.path.join(ROOT, "bench", "bench-pages")
STAND_IN = "http://127.0.0.1:3000"

APP = os.path.join(BUILD, "kova-desktop")
BASELINE = os.path.join(BUILD, "bench", "webview_baseline")
BRIDGE = os.path.join(BUILD, "bench", "bridge_roundtrip")
notes = []


def executable(path):
    if os.access(path, os.X_OK):
        return True
    notes.append(f"missing {os.path.relpath(path, BUILD)}: build it first (cmake --build {BUILD})")
    return False


def private_env(home):
    env = dict(os.environ)
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local", "share"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_RUNTIME_DIR=os.path.join(home, "runtime"), TMPDIR=os.path.join(home, "tmp"), LANG="C.UTF-8")
    for key in ("XDG_RUNTIME_DIR", "TMPDIR"):
        os.makedirs(env[key], mode=0o700, exist_ok=True)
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


def start_once(argv):
    """Exec to the first load-finished line, in ms, and the PSS of the whole process tree SETTLE_SECONDS later."""
    home = tempfile.mkdtemp(prefix="kova-bench-")
    env = private_env(home)
    stamp = []
    seen = threading.Event()
    started = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)

    def read_stderr():
        # Keeps draining after the line so a chatty process never blocks on a full pipe.
        for raw in proc.stderr:
            if not stamp and READY_LINE in raw.decode("utf-8", "replace"):
                stamp.append(time.monotonic())
                seen.set()
        seen.set()

    threading.Thread(target=read_stderr, daemon=True).start()
    seen.wait(START_TIMEOUT)
    result = None
    pids = []
    if stamp:
        time.sleep(SETTLE_SECONDS)
        pids = process_tree(proc.pid)
        memory = [memory_kib(pid) for pid in pids]
        result = ((stamp[0] - started) * 1000.0, sum(m[0] for m in memory) / 1024.0, len(pids),
                  sum(m[1] for m in memory) / 1024.0)
    else:
        pids = process_tree(proc.pid)
        notes.append(f"{os.path.basename(argv[0])} printed no load-finished line within {START_TIMEOUT} s")
    stop(proc, pids)
    shutil.rmtree(home, ignore_errors=True)
    return result


def run_json(argv, timeout=400):
    home = tempfile.mkdtemp(prefix="kova-bench-")
    try:
        done = subprocess.run(argv, env=private_env(home), stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout, start_new_session=True)
    except subprocess.TimeoutExpired:
        notes.append(f"{os.path.basename(argv[0])} timed out")
        return None
    finally:
        shutil.rmtree(home, ignore_errors=True)
    for line in done.stdout.decode("utf-8", "replace").splitlines():
        line = line.strip()
        if line.startswith("{"):
            report = json.loads(line)
            if report.get("error"):
                notes.append(f"{os.path.basename(argv[0])}: the page failed: {report['error']}")
                return None
            return report
    notes.append(f"{os.path.basename(argv[0])} reported nothing (exit {done.returncode}): "
                 + done.stderr.decode("utf-8", "replace")[-400:].strip())
    return None


class IsolatedPages(http.server.SimpleHTTPRequestHandler):
    """Serves the bench pages cross-origin isolated: only then does performance.now() step finely enough (20 us
    instead of 1 ms) to time single round trips."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=PAGES_DIR, **kwargs)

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


# --- start-up and memory -------------------------------------------------------------------------------------------
load_before = os.getloadavg()[0]
startups = {"ours": [], "baseline": []}
commands = {}
if executable(APP):
    commands["ours"] = [APP, "--debug"]
if executable(BASELINE):
    commands["baseline"] = [BASELINE]
for name, argv in commands.items() if STARTS > 0 else ():
    start_once(argv)  # warms the page cache and font caches; not counted
for rep in range(STARTS):
    # Alternating the order spreads any drift of the machine over both sides.
    order = ["ours", "baseline"] if rep % 2 == 0 else ["baseline", "ours"]
    for name in order:
        if name in commands:
            result = start_once(commands[name])
            if result:
                startups[name].append(result)

# --- bridge round trips and events ---------------------------------------------------------------------------------
server = http.server.ThreadingHTTPServer(("127.0.0.1", 3000), IsolatedPages)
threading.Thread(target=server.serve_forever, daemon=True).start()
bridge_runs, echo_runs, fetch_runs, builtin_runs, builtin_echo_runs = [], [], [], [], []
for _ in range(RUNS):
    if os.access(BRIDGE, os.X_OK):
        report = run_json([BRIDGE, "--page", STAND_IN + "/bridge.html", "--calls", str(CALLS), "--events", str(EVENTS),
                           "--bursts", str(BURSTS)])
        if report:
            bridge_runs.append(report)
    if os.access(BASELINE, os.X_OK):
        report = run_json([BASELINE, "--echo", str(CALLS), STAND_IN + "/echo.html"])
        if report:
            echo_runs.append(report)
        # The same fetch the bridge makes, answered by a bare scheme handler: the transport's share of the cost.
        report = run_json([BASELINE, "--echo", str(CALLS), STAND_IN + "/echo.html?via=fetch"])
        if report:
            fetch_runs.append(report)
# The built-in origin only gets a 1 ms timer step, so from there only the mean of many calls is worth printing.
if executable(BRIDGE):
    report = run_json([BRIDGE, "--calls", str(CALLS), "--events", "1000", "--bursts", "1"])
    if report:
        builtin_runs.append(report)
if os.access(BASELINE, os.X_OK):
    report = run_json([BASELINE, "--echo", str(CALLS)])
    if report:
        builtin_echo_runs.append(report)
server.shutdown()

# --- the table -----------------------------------------------------------------------------------------------------
def build_type():
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip() or "(none)"
    except OSError:
        pass
    return "unknown"


def rt(runs, key):
    return median([r["roundtrip"][key] for r in runs])


rows = []


def row(label, ours, base, unit, fmt, target=None, higher_is_better=False):
    ratio = ours / base if ours is not None and base else None
    status = ""
    if target is not None:
        value = ours if higher_is_better else ratio
        if value is None:
            status = "n/a"
        else:
            status = "met" if (value >= target if higher_is_better else value <= target) else "MISSED"
    show = lambda v: "-" if v is None else (fmt.format(v) + " " + unit)
    goal = "" if target is None else (f">= {target:,.0f} {unit}" if higher_is_better else f"<= {target:.2f}x")
    rows.append((label, show(ours), show(base), "-" if ratio is None else f"{ratio:.2f}x", goal, status))


ours_start = [s[0] for s in startups["ours"]]
base_start = [s[0] for s in startups["baseline"]]
ours_pss = [s[1] for s in startups["ours"]]
base_pss = [s[1] for s in startups["baseline"]]
row("start-up: exec to first load finished", median(ours_start), median(base_start), "ms", "{:.1f}", 1.10)
row("memory: PSS of the process tree", median(ours_pss), median(base_pss), "MiB", "{:.1f}", 1.10)
# PSS shares library pages with every other process mapping them, so other webview programs on the machine move it;
# the private part does not move with them.
row("memory: private (USS) of the process tree", median([s[3] for s in startups["ours"]]),
    median([s[3] for s in startups["baseline"]]), "MiB", "{:.1f}")
row("bridge round trip p50 (vs raw echo)", rt(bridge_runs, "p50_ms"), rt(echo_runs, "p50_ms"), "ms", "{:.3f}", 1.50)
row("bridge round trip p99 (vs raw echo)", rt(bridge_runs, "p99_ms"), rt(echo_runs, "p99_ms"), "ms", "{:.3f}")
row("bridge round trip mean, remote page", rt(bridge_runs, "mean_ms"), rt(echo_runs, "mean_ms"), "ms", "{:.3f}")
row("bridge p50 vs bare fetch on kova scheme", rt(bridge_runs, "p50_ms"), rt(fetch_runs, "p50_ms"), "ms", "{:.3f}")
row("bridge p99 vs bare fetch on kova scheme", rt(bridge_runs, "p99_ms"), rt(fetch_runs, "p99_ms"), "ms", "{:.3f}")
row("bridge round trip mean, built-in page", rt(builtin_runs, "mean_ms"), rt(builtin_echo_runs, "mean_ms"), "ms",
    "{:.3f}")
bursts = [r["events"]["p50_ms"] for r in bridge_runs]
rate = EVENTS / (median(bursts) / 1000.0) if bursts else None
row(f"host->page events/s ({EVENTS:,} to one listener)", rate, None, "ev/s", "{:,.0f}", 50000, True)

print()
print(f"Whole-program benchmarks  (build: {BUILD}, CMAKE_BUILD_TYPE={build_type()})")
print(f"  start-up and memory: median of {STARTS} starts each, after one uncounted warm-up start; PSS summed over "
      f"every process of the tree {SETTLE_SECONDS:.0f} s after the line")
print(f"  bridge: median over {RUNS} runs of {CALLS} sequential calls (after 200 untimed), page on {STAND_IN} "
      f"served cross-origin isolated; events: median of {BURSTS} bursts per run")
print(f"  machine: {os.cpu_count()} CPUs, load average {load_before:.1f} at the start and {os.getloadavg()[0]:.1f} at the "
      "end (other work on the machine moves every figure)")
print()
headers = ("measure", "ours", "baseline", "ratio", "target", "")
widths = [max(len(str(r[i])) for r in rows + [headers]) for i in range(len(headers))]
line = lambda cells: "  ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w) for i, (c, w) in
                               enumerate(zip(cells, widths))).rstrip()
print(line(headers))
print(line(["-" * w for w in widths]))
for r in rows:
    print(line(r))
print()
if startups["ours"] or startups["baseline"]:
    for name in ("ours", "baseline"):
        figures = startups[name]
        if figures:
            print(f"  {name:8} start-ups ms: " + " ".join(f"{s[0]:.0f}" for s in figures)
                  + "   PSS MiB: " + " ".join(f"{s[1]:.0f}" for s in figures)
                  + f"   processes: {figures[-1][2]}")
for name, runs in (("ours", bridge_runs), ("raw echo", echo_runs), ("fetch", fetch_runs)):
    if runs:
        step = median([r["roundtrip"].get("timer_step_ms") for r in runs])
        print(f"  {name:8} round-trip p50 per run ms: " + " ".join(f"{r['roundtrip']['p50_ms']:.3f}" for r in runs)
              + f"   timer step {step * 1000:.0f} us")
if bridge_runs:
    batches = [n for r in bridge_runs for n in r["events"].get("batches", [])]
    emit_ms = [t for r in bridge_runs for t in r.get("host_emit_ms", [])]
    print("  ours     event burst p50 per run ms: " + " ".join(f"{r['events']['p50_ms']:.0f}" for r in bridge_runs)
          + f"   deliveries per burst: {median(batches):.0f} (~{EVENTS / median(batches):.0f} events each)"
          + f"   host emit loop: {median(emit_ms):.0f} ms"
          + "   out of order: " + str(sum(r["events"].get("out_of_order", 0) for r in bridge_runs)))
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
python3 "$root/bench/bridge_wrk.py" "$build" || echo "the bridge throughput benchmark stopped early (exit $?)"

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
