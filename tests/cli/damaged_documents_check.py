# SPDX-License-Identifier: BSD-3-Clause
"""Documents with damage at random places, opened by quadrel-cli: every run either measures (exit 0) or
says why it cannot with exit 1, and every line on stderr is the tool's own ("quadrel-cli: FILE: REASON"):
no library messages, and a compound file is never called an unknown image format.

Run by ctest as: damaged_documents_check.py QUADREL_CLI MAKE_SAMPLE WORK_FOLDER
"""
import os
import random
import shutil
import subprocess
import sys

CLI, MAKE_SAMPLE, WORK = sys.argv[1:4]
shutil.rmtree(WORK, ignore_errors=True)
os.makedirs(WORK)
picture = os.path.join(WORK, "cells.png")
subprocess.run([MAKE_SAMPLE, picture, "256", "4"], check=True)
good = os.path.join(WORK, "good.ddm")
subprocess.run([CLI, "save", picture, good], check=True)
data = open(good, "rb").read()
rng = random.Random(7)
failures = []
bad = os.path.join(WORK, "bad.ddm")
for i in range(150):
    b = bytearray(data)
    for _ in range(rng.randint(1, 8)):
        # Half the damage in the header and the first directory sectors, where it matters most.
        # The 8-byte signature stays: without it the file is no longer recognisable as a document at all.
        p = rng.randrange(8, len(b)) if rng.random() < 0.5 else rng.randrange(8, min(len(b), 2048))
        b[p] = rng.randrange(256)
    open(bad, "wb").write(b)
    r = subprocess.run([CLI, "measure", bad], capture_output=True, text=True, errors="replace", timeout=60)
    foreign = [l for l in r.stderr.splitlines() if not l.startswith("quadrel-cli: ")]
    if foreign:
        failures.append(f"variant {i}: lines not of the tool: {foreign[:2]}")
    if r.returncode not in (0, 1):
        failures.append(f"variant {i}: exit {r.returncode}")
    if "unknown image format" in r.stderr:
        failures.append(f"variant {i}: {r.stderr.strip()}")
    if "\ufffd" in r.stderr:
        failures.append(f"variant {i}: raw bytes of the file in the message: {r.stderr.strip()!r}")
    if r.returncode == 1 and r.stderr.count("\n") != 1:
        failures.append(f"variant {i}: {r.stderr!r}")
for f in failures:
    print("FAIL:", f)
print(f"{len(failures)} failed" if failures else "all damaged-document checks passed")
sys.exit(1 if failures else 0)
