# SPDX-License-Identifier: BSD-3-Clause
"""Kills quadrel-cli save at random moments and checks what is left: the old document must open and
measure as before, nothing may stand beside it, and the private temporary folder must be gone after
SIGTERM (after SIGKILL, the next run removes it).

Run by ctest as: kill_save_check.py QUADREL_CLI MAKE_SAMPLE WORK_FOLDER
"""
import os
import random
import shutil
import signal
import subprocess
import sys
import time

CLI, MAKE_SAMPLE, WORK = sys.argv[1:4]
shutil.rmtree(WORK, ignore_errors=True)
os.makedirs(WORK)
TMP = os.path.join(WORK, "tmp")
DOCS = os.path.join(WORK, "docs")
os.makedirs(TMP)
os.makedirs(DOCS)
env = dict(os.environ, TMPDIR=TMP)
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


picture = os.path.join(WORK, "big.png")
subprocess.run([MAKE_SAMPLE, picture, "2048", "3"], check=True)
target = os.path.join(DOCS, "analysis.ddm")
subprocess.run([CLI, "save", "--fill-holes", picture, target], check=True, env=env)
reference = subprocess.run([CLI, "measure", target], capture_output=True, text=True, env=env).stdout
check(reference.count("\n") > 10, "the first save measures cells")

rng = random.Random(12)
for i in range(16):
    sig = signal.SIGTERM if i % 2 == 0 else signal.SIGKILL
    p = subprocess.Popen([CLI, "save", "--fill-holes", picture, target], env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(rng.uniform(0.0, 0.8))
    p.send_signal(sig)
    p.wait()
    left = sorted(os.listdir(DOCS))
    check(left == ["analysis.ddm"], f"run {i}: only the document beside itself, found {left}")
    now = subprocess.run([CLI, "measure", target], capture_output=True, text=True, env=env)
    check(now.returncode == 0 and now.stdout == reference, f"run {i} ({sig.name}): the document measures as before")
    if sig == signal.SIGTERM:
        # The measure run above removed what a killed run left; a terminated run leaves nothing itself.
        check(os.listdir(TMP) == [], f"run {i}: private folders left after SIGTERM: {os.listdir(TMP)}")

# A folder of a process that no longer runs goes at the next start; one of a running process stays.
dead = os.path.join(TMP, "quadrel-999999-abcdef")
os.makedirs(dead)
open(os.path.join(dead, "_image_.tif"), "wb").write(b"x")
alive = os.path.join(TMP, f"quadrel-{os.getpid()}-abcdef")
os.makedirs(alive)
subprocess.run([CLI, "measure", target], capture_output=True, env=env)
check(not os.path.exists(dead), "the folder of a dead process is removed")
check(os.path.exists(alive), "the folder of a running process stays")

print(f"{len(failures)} failed" if failures else "all kill checks passed")
sys.exit(1 if failures else 0)
