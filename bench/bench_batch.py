#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Batch throughput of quadrel-cli: N synthetic 1024 x 1024 PNG pictures, all 62 features, -j 1 against -j 2.

usage: bench/bench_batch.py [--build build] [--count 300] [--size 1024] [--runs 2] [--work DIR]

Peak memory is the largest sum, over the tool and its worker processes, of their proportional set sizes
(/proc/PID/smaps_rollup, sampled every 10 ms): pages the workers share with each other count once.
The tables of both runs must be byte-identical.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree(pid):
    """The process and its descendants."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return out


def run(cli, jobs, listfile, out):
    start = time.monotonic()
    proc = subprocess.Popen([cli, "measure", "-f", "all", "-q", "-j", str(jobs), "--files-from", listfile,
                             "-o", out])
    peak = 0
    while proc.poll() is None:
        peak = max(peak, sum(pss_kib(p) for p in tree(proc.pid)))
        time.sleep(0.01)
    elapsed = time.monotonic() - start
    if proc.returncode != 0:
        sys.exit(f"quadrel-cli -j {jobs} failed with {proc.returncode}")
    return elapsed, peak


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--size", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "quadrel-bench-batch"))
    a = ap.parse_args()
    cli = os.path.join(a.build, "cli", "quadrel-cli")
    make = os.path.join(a.build, "tools", "make_sample")
    os.makedirs(a.work, exist_ok=True)
    paths = [os.path.join(a.work, f"cells{i:04d}-{a.size}.png") for i in range(a.count)]
    missing = [(i, p) for i, p in enumerate(paths) if not os.path.exists(p)]
    if missing:
        print(f"making {len(missing)} pictures of {a.size} x {a.size} in {a.work}", file=sys.stderr)
        with ThreadPoolExecutor(os.cpu_count()) as pool:
            list(pool.map(lambda ip: subprocess.run([make, ip[1], str(a.size), str(ip[0] + 1)], check=True,
                                                    stdout=subprocess.DEVNULL), missing))
    listfile = os.path.join(a.work, "list.txt")
    with open(listfile, "w") as f:
        f.write("".join(p + "\n" for p in paths))

    results = {1: [], 2: []}
    for r in range(a.runs):
        for jobs in (1, 2):
            results[jobs].append(run(cli, jobs, listfile, os.path.join(a.work, f"cells-j{jobs}.csv")))
    with open(os.path.join(a.work, "cells-j1.csv"), "rb") as f1, open(os.path.join(a.work, "cells-j2.csv"), "rb") as f2:
        same = f1.read() == f2.read()
    rows = sum(1 for _ in open(os.path.join(a.work, "cells-j1.csv"))) - 1
    print(f"{a.count} pictures of {a.size} x {a.size}, all 62 features, {rows} cells, {os.cpu_count()} cores; "
          f"tables identical: {same}")
    print("| run | -j 1 | -j 2 | throughput -j 2 / -j 1 | peak memory -j 1 | peak memory -j 2 | memory ratio |")
    print("|---|---|---|---|---|---|---|")
    for r in range(a.runs):
        (t1, m1), (t2, m2) = results[1][r], results[2][r]
        print(f"| {r + 1} | {t1:.1f} s ({a.count / t1:.1f}/s) | {t2:.1f} s ({a.count / t2:.1f}/s) | {t1 / t2:.2f} "
              f"| {m1 / 1024:.0f} MB | {m2 / 1024:.0f} MB | {m2 / m1:.2f} |")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
