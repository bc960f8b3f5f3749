# SPDX-License-Identifier: BSD-3-Clause
"""quadrel-cli under an address-space limit: every run either prints the whole table with exit 0, or says
that memory ran out with exit 1. A short table with exit 0 is the fault this guards against.

Run by ctest as: memory_limit_check.py QUADREL_CLI MAKE_SAMPLE WORK_FOLDER
"""
import os
import resource
import shutil
import subprocess
import sys

CLI, MAKE_SAMPLE, WORK = sys.argv[1:4]
shutil.rmtree(WORK, ignore_errors=True)
os.makedirs(WORK)
picture = os.path.join(WORK, "big.png")
subprocess.run([MAKE_SAMPLE, picture, "2048", "9"], check=True)
full = subprocess.run([CLI, "measure", "-j", "1", "--features", "all", picture], capture_output=True, text=True)
assert full.returncode == 0 and full.stdout.count("\n") > 100, full.stderr

failures = []
# Below about 80 MB the loader itself cannot map the shared libraries.
for limit_mb in range(80, 400, 20):
    def limit(mb=limit_mb):
        resource.setrlimit(resource.RLIMIT_AS, (mb << 20, mb << 20))
    for command in (["measure", "-j", "1", "--features", "all", picture],
                    ["save", picture, os.path.join(WORK, "out.ddm")]):
        p = subprocess.run([CLI, *command], capture_output=True, text=True, preexec_fn=limit)
        if p.returncode == 0:
            if command[0] == "measure" and p.stdout != full.stdout:
                failures.append(f"{limit_mb} MB {command[0]}: exit 0 with a different table")
        elif p.returncode != 1 or "memory" not in p.stderr or not p.stderr.startswith("quadrel-cli: "):
            failures.append(f"{limit_mb} MB {command[0]}: exit {p.returncode}, {p.stderr.strip()!r}")
for f in failures:
    print("FAIL:", f)
print(f"{len(failures)} failed" if failures else "all memory-limit checks passed")
sys.exit(1 if failures else 0)
