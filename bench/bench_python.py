#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Speed of the Python package quadrel.

usage: PYTHONPATH=build/python /usr/bin/python3 bench/bench_python.py [--build build] [--part single|threads|dask|all]
       [--runs 3] [--count 300] [--size 1024] [--work DIR]

single:  quadrel.analyse (every feature) on a 4096 x 4096 array in memory against quadrel-cli's analysis
         after decoding (--timings) of the same picture as a PNG file; medians of --runs runs.
threads: the 4096 x 4096 array analysed 4 times one after the other, then by two Python threads at once.
dask:    python3 -m quadrel.batch's run() on --count pictures of --size (30 made with make_sample, the
         others copies) on the LocalCluster quadrel.batch makes, of 1 and of 2 workers, timed without the
         cluster's start; the tables must equal quadrel-cli's. The batch gives each worker its share of the
         cores, so a lone worker analyses on both; with QUADREL_THREADS=1 in the environment every worker
         analyses on one thread, which shows the scaling of the workers alone.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from PIL import Image

import quadrel


def make_pictures(make, work, count, size, distinct=30):
    """`count` picture files: `distinct` made with make_sample, the others copies of them."""
    paths = [os.path.join(work, f"cells{i:04d}-{size}.png") for i in range(count)]
    made = paths[:distinct]
    missing = [(i, p) for i, p in enumerate(made) if not os.path.exists(p)]
    if missing:
        print(f"making {len(missing)} pictures of {size} x {size} in {work}", file=sys.stderr)
        with ThreadPoolExecutor(os.cpu_count()) as pool:
            list(pool.map(lambda ip: subprocess.run([make, ip[1], str(size), str(ip[0] + 1)], check=True,
                                                    stdout=subprocess.DEVNULL), missing))
    for i, p in enumerate(paths[distinct:], distinct):
        if not os.path.exists(p):
            shutil.copy(made[i % len(made)], p)
    return paths


def big_picture(a, make):
    big = os.path.join(a.work, "big4096.png")
    if not os.path.exists(big):
        shared = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "bench", "make_big.py")
        if os.path.exists(shared):
            subprocess.run([sys.executable, shared, "4096", big], check=True)
        else:
            subprocess.run([make, big, "4096", "1"], check=True, stdout=subprocess.DEVNULL)
    img = Image.open(big)
    return big, np.asarray(img.convert("L") if img.mode == "L" else img.convert("RGB"))


def single(a, cli, make):
    big, array = big_picture(a, make)
    cli_times, py_times, table_times = [], [], []
    for _ in range(a.runs):
        p = subprocess.run([cli, "measure", "-f", "all", "--timings", big], capture_output=True, text=True, check=True)
        cli_times.append(float(p.stderr.split("analysis=")[1].split("s")[0]))
        cells_cli = int(p.stderr.split("cells=")[1].split()[0])
        t0 = time.perf_counter()
        r = quadrel.analyse(array, features="all")
        t1 = time.perf_counter()
        _ = r.table
        t2 = time.perf_counter()
        py_times.append(t1 - t0)
        table_times.append(t2 - t0)
        assert r.cell_count == cells_cli, (r.cell_count, cells_cli)
    c, p, t = (statistics.median(x) for x in (cli_times, py_times, table_times))
    print(f"4096 x 4096 {array.dtype} {'x'.join(map(str, array.shape))}, {r.cell_count} cells, every feature, "
          f"medians of {a.runs} runs")
    print("| quadrel-cli analysis after decoding | quadrel.analyse | ratio | quadrel.analyse + .table | ratio |")
    print("|---|---|---|---|---|")
    print(f"| {c:.3f} s | {p:.3f} s | {p / c:.2f} | {t:.3f} s | {t / c:.2f} |")


def threads(a, make):
    _, array = big_picture(a, make)
    arrays = [array] * 4
    quadrel.analyse(array, features="all")
    rows = []
    for _ in range(a.runs):
        t0 = time.perf_counter()
        for x in arrays:
            quadrel.analyse(x, features="all")
        t1 = time.perf_counter()
        with ThreadPoolExecutor(2) as pool:
            list(pool.map(lambda x: quadrel.analyse(x, features="all"), arrays))
        t2 = time.perf_counter()
        rows.append((t1 - t0, t2 - t1))
    print("4 analyses of the 4096 x 4096 array, every feature")
    print("| run | one after the other | two threads | speed-up |")
    print("|---|---|---|---|")
    for i, (s, t) in enumerate(rows):
        print(f"| {i + 1} | {s:.2f} s | {t:.2f} s | {s / t:.2f} |")


def dask(a, cli, make):
    from distributed import Client

    import quadrel.batch

    paths = make_pictures(make, a.work, a.count, a.size)
    files = [(p, p) for p in paths]
    listfile = os.path.join(a.work, "list-python.txt")
    with open(listfile, "w") as f:
        f.write("".join(p + "\n" for p in paths))
    tool = os.path.join(a.work, "tool.csv")
    subprocess.run([cli, "measure", "-f", "all", "-q", "--files-from", listfile, "-o", tool], check=True)
    with open(tool, "rb") as f:
        expected = f.read()
    options = {"features": ["all"]}
    results = {}
    for workers in (1, 2):
        # The cluster quadrel.batch makes without --scheduler: -j workers sharing the cores.
        with quadrel.batch.local_cluster(workers) as cluster, Client(cluster) as client:
            out = os.path.join(a.work, f"dask-{workers}.csv")
            quadrel.batch.run(files[:4], options, output=out, client=client)  # the workers import quadrel
            times = []
            for _ in range(a.runs):
                t0 = time.perf_counter()
                status = quadrel.batch.run(files, options, output=out, client=client)
                times.append(time.perf_counter() - t0)
                with open(out, "rb") as f:
                    same = f.read() == expected
                if status != 0 or not same:
                    sys.exit(f"the batch on {workers} workers failed or differs from quadrel-cli's table")
            results[workers] = times
    print(f"{a.count} pictures of {a.size} x {a.size}, every feature, tables equal to quadrel-cli's")
    print("| run | 1 worker | 2 workers | throughput 2 / 1 |")
    print("|---|---|---|---|")
    for r in range(a.runs):
        t1, t2 = results[1][r], results[2][r]
        print(f"| {r + 1} | {t1:.1f} s ({a.count / t1:.1f}/s) | {t2:.1f} s ({a.count / t2:.1f}/s) | {t1 / t2:.2f} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--part", default="all", choices=["single", "threads", "dask", "all"])
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--size", type=int, default=1024)
    ap.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "quadrel-bench-python"))
    a = ap.parse_args()
    cli = os.path.join(a.build, "cli", "quadrel-cli")
    make = os.path.join(a.build, "tools", "make_sample")
    os.makedirs(a.work, exist_ok=True)
    if a.part in ("single", "all"):
        single(a, cli, make)
    if a.part in ("threads", "all"):
        threads(a, make)
    if a.part in ("dask", "all"):
        dask(a, cli, make)
    return 0


if __name__ == "__main__":
    sys.exit(main())
