#!/usr/bin/env python3
"""Requests per second of the bridge against a bare cpp-httplib server giving the same bytes, under wrk.

Usage: bridge_wrk.py BUILD_DIR. Both servers run in one process (bench/bridge_http_servers); every combination of
connection count and path is measured on both, the two alternating, and the medians are compared. The target is
the bridge at 0.9x the bare server's rate or better. Knobs: KOVA_BENCH_WRK_SECONDS (10), KOVA_BENCH_WRK_ROUNDS (3),
KOVA_BENCH_WRK_THREADS (4), KOVA_BENCH_WRK_CONNECTIONS ("8 64").
"""

import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

TARGET = 0.9


def requests_per_second(port, path, token, connections, seconds, threads):
    argv = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "-H", f"Authorization: Bearer {token}",
            f"http://127.0.0.1:{port}{path}"]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60)
    found = re.search(r"Requests/sec:\s+([0-9.]+)", done.stdout)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", done.stdout)
    if not found or errors:
        sys.stderr.write(done.stdout + done.stderr)
        return None
    return float(found.group(1))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    servers = os.path.join(build, "bench", "bridge_http_servers")
    if not shutil.which("wrk"):
        print("  note: wrk is missing (scripts/install-deps.sh test installs it)")
        return
    if not os.access(servers, os.X_OK):
        print(f"  note: missing {servers}: build it first")
        return
    seconds = int(os.environ.get("KOVA_BENCH_WRK_SECONDS", "10"))
    rounds = int(os.environ.get("KOVA_BENCH_WRK_ROUNDS", "3"))
    threads = int(os.environ.get("KOVA_BENCH_WRK_THREADS", "4"))
    connection_counts = [int(c) for c in os.environ.get("KOVA_BENCH_WRK_CONNECTIONS", "8 64").split()]

    home = tempfile.mkdtemp(prefix="kova-bench-wrk-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))
    proc = subprocess.Popen([servers], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=env, text=True)
    try:
        ports = json.loads(proc.stdout.readline())
        rows = []
        for connections in connection_counts:
            for path, label in (("/health", "GET /health"), ("/kova-bridge/health", "GET /kova-bridge/health, token")):
                rates = {"bridge": [], "bare": []}
                for round_number in range(rounds):
                    # Alternating the order spreads any drift of the machine over both sides.
                    order = ("bridge", "bare") if round_number % 2 == 0 else ("bare", "bridge")
                    for name in order:
                        rate = requests_per_second(ports[name], path, ports["token"], connections, seconds, threads)
                        if rate is not None:
                            rates[name].append(rate)
                ours = statistics.median(rates["bridge"]) if rates["bridge"] else None
                base = statistics.median(rates["bare"]) if rates["bare"] else None
                rows.append((f"{label}, -t{threads} -c{connections}", ours, base, rates))
    finally:
        proc.stdin.close()
        proc.wait(timeout=60)
        shutil.rmtree(home, ignore_errors=True)

    print(f"\nBridge requests/s under wrk ({seconds} s per run, median of {rounds} alternating runs per side, "
          f"{os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f})")
    print(f"  {'measure':48} {'bridge':>10} {'bare':>10} {'ratio':>7}  target")
    for label, ours, base, rates in rows:
        ratio = ours / base if ours and base else None
        status = "n/a" if ratio is None else ("met" if ratio >= TARGET else "MISSED")
        show = lambda v: "-" if v is None else f"{v:,.0f}"
        print(f"  {label:48} {show(ours):>10} {show(base):>10} {'-' if ratio is None else f'{ratio:.2f}x':>7}  "
              f">= {TARGET:.1f}x {status}")
        print(f"    runs: bridge {' '.join(f'{r:,.0f}' for r in rates['bridge'])}; "
              f"bare {' '.join(f'{r:,.0f}' for r in rates['bare'])}")


if __name__ == "__main__":
    main()
