# SPDX-License-Identifier: BSD-3-Clause
"""A batch on a scheduler and two worker processes on loopback loses a worker to SIGKILL halfway and still
returns every row, equal to quadrel-cli's table. Every wait is bounded and every process is stopped."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

from conftest import MAKE_SAMPLE, run_cli

LIMIT = 120  # seconds for any one wait


def wait_for(what, condition, limit=LIMIT):
    end = time.monotonic() + limit
    while not condition():
        if time.monotonic() > end:
            raise TimeoutError(f"{what} did not happen within {limit} s")
        time.sleep(0.1)


def stop(processes):
    for p in processes:
        if p.poll() is None:
            p.terminate()
    for p in processes:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout=10)


def test_batch_survives_a_worker_killed_halfway(tmp_path):
    from distributed import Client

    import quadrel.batch

    # 40 pictures of 1024 x 1024 (four kinds, copied), so the batch runs long enough to be cut in two.
    for seed in range(4):
        subprocess.run([MAKE_SAMPLE, str(tmp_path / f"kind{seed}.png"), "1024", str(seed + 11)], check=True)
    names = []
    for i in range(40):
        names.append(f"p{i:02}.png")
        shutil.copy(tmp_path / f"kind{i % 4}.png", tmp_path / names[-1])
    (tmp_path / "list.txt").write_text("\n".join(names) + "\n")
    options = ["-f", "all", "--fill-holes"]
    run_cli("measure", *options, "--files-from", "list.txt", "-j", "1", "-o", "tool.csv", cwd=tmp_path,
            check_status=0)

    scheduler_file = tmp_path / "scheduler.json"
    logs = open(tmp_path / "cluster.log", "wb")
    processes = []
    client = None
    try:
        processes.append(subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
             "--no-dashboard", "--scheduler-file", str(scheduler_file)], stdout=logs, stderr=logs))
        wait_for("the scheduler file", lambda: scheduler_file.exists() and scheduler_file.stat().st_size > 0)
        address = json.loads(scheduler_file.read_text())["address"]
        assert address.startswith("tcp://127.0.0.1:")
        for n in range(2):
            # No nanny: the worker is the one process, and a killed one stays dead.
            processes.append(subprocess.Popen(
                [sys.executable, "-m", "distributed.cli.dask_worker", address, "--nthreads", "1", "--no-nanny",
                 "--no-dashboard", "--host", "127.0.0.1", "--name", f"worker-{n}"], stdout=logs, stderr=logs))
        client = Client(address, timeout=LIMIT)
        client.wait_for_workers(2, timeout=LIMIT)
        pids = client.run(os.getpid)
        assert len(pids) == 2

        killed = {}

        def kill_halfway(index, ok):
            if len(killed) or index < 10:
                return
            busy = [w for w, keys in client.processing().items() if keys]
            victim = busy[0] if busy else sorted(pids)[0]
            killed["worker"] = victim
            killed["had tasks"] = bool(busy)
            os.kill(pids[victim], signal.SIGKILL)

        files = [(name, str(tmp_path / name)) for name in names]
        batch_options = {"features": ["all"], "fill-holes": [""]}
        start = time.monotonic()
        status = quadrel.batch.run(files, batch_options, output=str(tmp_path / "batch.csv"), client=client,
                                   on_outcome=kill_halfway)
        assert time.monotonic() - start < 4 * LIMIT
        assert killed and killed["had tasks"], "the worker was killed while it had work"
        victim_process = next(p for p in processes[1:] if p.pid == pids[killed["worker"]])
        assert victim_process.wait(timeout=LIMIT) == -signal.SIGKILL
        wait_for("the scheduler to drop the dead worker", lambda: len(client.scheduler_info()["workers"]) == 1)
        assert status == 0
        assert (tmp_path / "batch.csv").read_bytes() == (tmp_path / "tool.csv").read_bytes()
    finally:
        if client is not None:
            client.close(timeout=10)
        stop(processes)
        logs.close()
