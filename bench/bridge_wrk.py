#!/usr/bin/env python3
"""Requests per second of the bridge against a bare cpp-httplib server giving the same bytes, under wrk.

Usage: bridge_wrk.py BUILD_DIR [BEFORE_BUILD_DIR]. Both servers run in one process (bench/bridge_http_servers);
every combination of connection count and path is measured on both, taking turns, and the medians are compared.
With an earlier build, its bridge is measured in the same turns and printed beside ours. The target is the bridge
at 0.9x the bare server's rate or better. Knobs: KOVA_BENCH_WRK_SECONDS (10), KOVA_BENCH_WRK_ROUNDS (3),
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


def start_servers(build, home):
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))
    proc = subprocess.Popen([os.path.join(build, "bench", "bridge_http_servers")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    return proc, json.loads(proc.stdout.readline())


def main():
    builds = {"bridge": sys.argv[1] if len(sys.argv) > 1 else "build"}
    if len(sys.argv) > 2:
        builds["before"] = sys.argv[2]
    if not shutil.which("wrk"):
        print("  note: wrk is missing (scripts/install-deps.sh test installs it)")
        return
    for build in builds.values():
        servers = os.path.join(build, "bench", "bridge_http_servers")
        if not os.access(servers, os.X_OK):
            print(f"  note: missing {servers}: build it first")
            return
    seconds = int(os.environ.get("KOVA_BENCH_WRK_SECONDS", "10"))
    rounds = int(os.environ.get("KOVA_BENCH_WRK_ROUNDS", "3"))
    threads = int(os.environ.get("KOVA_BENCH_WRK_THREADS", "4"))
    connection_counts = [int(c) for c in os.environ.get("KOVA_BENCH_WRK_CONNECTIONS", "8 64").split()]

    homes = []
    running = []
    try:
        servers = {}
        for side, build in builds.items():
            homes.append(tempfile.mkdtemp(prefix="kova-bench-wrk-"))
            proc, ports = start_servers(build, homes[-1])
            running.append(proc)
            servers[side] = (ports["bridge"], ports["token"])
            if side == "bridge":
                servers["bare"] = (ports["bare"], ports["token"])
        sides = list(servers)
        rows = []
        for connections in connection_counts:
            for path, label in (("/health", "GET /health"), ("/kova-bridge/health", "GET /kova-bridge/health, token")):
                rates = {name: [] for name in sides}
                for round_number in range(rounds):
                    # Taking turns in a changing order spreads any drift of the machine over every side.
                    order = sides[round_number % len(sides):] + sides[:round_number % len(sides)]
                    for name in order:
                        port, token = servers[name]
                        rate = requests_per_second(port, path, token, connections, seconds, threads)
                        if rate is not None:
                            rates[name].append(rate)
                medians = {name: statistics.median(rates[name]) if rates[name] else None for name in sides}
                rows.append((f"{label}, -t{threads} -c{connections}", medians, rates))
    finally:
        for proc in running:
            proc.stdin.close()
            proc.wait(timeout=60)
        for home in homes:
            shutil.rmtree(home, ignore_errors=True)

    print(f"\nBridge requests/s under wrk ({seconds} s per run, median of {rounds} runs per side taking turns, "
          f"{os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f})")
    show = lambda v: "-" if v is None else f"{v:,.0f}"
    ratio = lambda a, b: f"{a / b:.2f}x" if a and b else "-"
    before = "before" in sides
    print(f"  {'measure':48} {'bridge':>10}" + (f" {'before':>10}" if before else "") + f" {'bare':>10} {'ratio':>7}"
          + (f" {'before':>7} {'vs before':>9}" if before else "") + "  target")
    for label, medians, rates in rows:
        ours, base = medians["bridge"], medians["bare"]
        status = "n/a" if not ours or not base else ("met" if ours / base >= TARGET else "MISSED")
        line = f"  {label:48} {show(ours):>10}"
        if before:
            line += f" {show(medians['before']):>10}"
        line += f" {show(base):>10} {ratio(ours, base):>7}"
        if before:
            line += f" {ratio(medians['before'], base):>7} {ratio(ours, medians['before']):>9}"
        print(line + f"  >= {TARGET:.1f}x {status}")
        print("    runs: " + "; ".join(f"{name} {' '.join(f'{r:,.0f}' for r in rates[name])}" for name in sides))


if __name__ == "__main__":
    main()
