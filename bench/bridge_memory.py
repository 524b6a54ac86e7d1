#!/usr/bin/env python3
"""Memory of the bridge under a burst of listings of a large lead file, this build beside an earlier one.

Usage: bridge_memory.py BUILD_DIR [BEFORE_BUILD_DIR]. Each build's bench/bridge_http_servers (the bridge as the
application starts it) runs in a data home of its own holding a lead file of about 15 MB; 64 clients ask for
GET /kova-bridge/leads at once and read their answers to the end. Printed per build: resident memory before the
burst, its peak (VmHWM) and what is left 20 s after the burst. Targets: a peak under 1 GiB, and 20 s later within
400 MiB of where it started. Knobs: KOVA_BENCH_MEMORY_MB (15), KOVA_BENCH_MEMORY_CLIENTS (64),
KOVA_BENCH_MEMORY_SETTLE (20, seconds).
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

PEAK_TARGET_MIB = 1024
SETTLED_TARGET_MIB = 400


def lead_file(size_mb):
    leads = []
    text_size = 0
    n = 0
    while text_size < size_mb * 1_000_000:
        lead = {"id": f"00000000-0000-4000-8000-{n:012d}", "created_at": "1718000000",
                "updated_at": str(1718000000 + n), "company": f"Company {n} GmbH",
                "role_title": "Head of Revenue Operations", "source_url": f"https://jobs.example.com/postings/{n}",
                "niche": "logistics software", "pain_signals": ["hiring three SDRs this quarter", "manual CRM hygiene"],
                "tools": ["HubSpot", "Notion"],
                "fit_notes": "Fast-growing team, recently raised a Series B, outbound heavy.",
                "contact_route": f"linkedin: /in/someone-{n}", "score": n % 101, "status": "new"}
        leads.append(lead)
        text_size += 600
        n += 1
    return json.dumps(leads, indent=2)


def memory_mib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    return None


def listing(port, token, sizes, index):
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        s.sendall(b"GET /kova-bridge/leads HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer "
                  + token.encode() + b"\r\n\r\n")
        total = 0
        while chunk := s.recv(1 << 20):
            total += len(chunk)
        sizes[index] = total


def measure(build, text, clients, settle):
    servers = os.path.join(build, "bench", "bridge_http_servers")
    if not os.access(servers, os.X_OK):
        return None, f"missing {servers}: build it first"
    home = tempfile.mkdtemp(prefix="kova-bench-memory-")
    data = os.path.join(home, "data")
    folder = os.path.join(data, "kova-desktop", "kova-bridge")
    os.makedirs(folder)
    with open(os.path.join(folder, "leads.json"), "w") as f:
        f.write(text)
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=data)
    proc = subprocess.Popen([servers], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=env, text=True)
    try:
        ports = json.loads(proc.stdout.readline())
        time.sleep(1)
        start = memory_mib(proc.pid, "VmRSS")
        sizes = [0] * clients
        threads = [threading.Thread(target=listing, args=(ports["bridge"], ports["token"], sizes, i))
                   for i in range(clients)]
        begun = time.monotonic()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        burst = time.monotonic() - begun
        peak = memory_mib(proc.pid, "VmHWM")
        time.sleep(settle)
        settled = memory_mib(proc.pid, "VmRSS")
        answered = sum(1 for size in sizes if size > len(text) // 2)
        return {"start": start, "peak": peak, "settled": settled, "burst": burst, "answered": answered}, None
    finally:
        proc.stdin.close()
        proc.wait(timeout=60)
        shutil.rmtree(home, ignore_errors=True)


def main():
    builds = {"ours": sys.argv[1] if len(sys.argv) > 1 else "build"}
    if len(sys.argv) > 2:
        builds["before"] = sys.argv[2]
    size_mb = int(os.environ.get("KOVA_BENCH_MEMORY_MB", "15"))
    clients = int(os.environ.get("KOVA_BENCH_MEMORY_CLIENTS", "64"))
    settle = int(os.environ.get("KOVA_BENCH_MEMORY_SETTLE", "20"))
    text = lead_file(size_mb)
    results = {}
    for side, build in builds.items():
        results[side], note = measure(build, text, clients, settle)
        if note:
            print(f"  note: {note}")

    print(f"\nBridge memory: {clients} concurrent listings of a {len(text) / 1e6:.1f} MB lead file "
          f"(resident MiB; {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f})")
    print(f"  {'build':8} {'start':>8} {'peak':>8} {f'{settle} s after':>12} {'burst s':>8} {'answered':>9}  target")
    for side, found in results.items():
        if not found:
            continue
        met = found["peak"] < PEAK_TARGET_MIB and found["settled"] - found["start"] < SETTLED_TARGET_MIB
        print(f"  {side:8} {found['start']:8.0f} {found['peak']:8.0f} {found['settled']:12.0f} {found['burst']:8.1f} "
              f"{found['answered']:>5}/{clients:<3}  peak < {PEAK_TARGET_MIB} MiB, settled < start + "
              f"{SETTLED_TARGET_MIB} MiB: {'met' if met else 'MISSED'}")


if __name__ == "__main__":
    main()
