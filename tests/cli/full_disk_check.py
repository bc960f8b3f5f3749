# SPDX-License-Identifier: BSD-3-Clause
"""quadrel-cli save onto a full disk: a small file system (tmpfs, mounted in a private mount namespace)
holds an older document. The save says that the disk is full and names the file (escaped), exits 1, and
leaves the older document byte for byte as it was with nothing beside it; a full temporary folder is said
the same way. Skipped (exit 77) where no private mount namespace can be had.

Run by ctest as: full_disk_check.py QUADREL_CLI MAKE_SAMPLE WORK_FOLDER
"""
import os
import shutil
import subprocess
import sys

CLI, MAKE_SAMPLE, WORK = sys.argv[1:4]
DISK = os.path.join(WORK, "disk")
DISK_SIZE = 256 << 10

if sys.argv[4:] != ["inside"]:
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(DISK)
    if subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode != 0:
        print("skipped: no private mount namespace here")
        sys.exit(77)
    script = 'mount -t tmpfs -o size="$1" none "$2" && shift 2 && exec "$@"'
    inside = [sys.executable, os.path.abspath(__file__), CLI, MAKE_SAMPLE, WORK, "inside"]
    sys.exit(subprocess.run(["unshare", "-rm", "sh", "-c", script, "sh", str(DISK_SIZE), DISK, *inside]).returncode)

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def errors(p):
    """stderr without the analysis's warnings."""
    return "".join(line for line in p.stderr.splitlines(True) if ": warning: " not in line)


def save(picture, target, tmp=WORK):
    return subprocess.run([CLI, "save", picture, target], capture_output=True, text=True,
                          env=dict(os.environ, TMPDIR=tmp))


small, big = os.path.join(WORK, "small.png"), os.path.join(WORK, "big.png")
subprocess.run([MAKE_SAMPLE, small, "64", "3"], check=True)
subprocess.run([MAKE_SAMPLE, big, "1024", "3"], check=True)
reference = os.path.join(WORK, "reference.ddm")
check(save(big, reference).returncode == 0, "the big picture saves where there is room")
check(os.path.getsize(reference) > 2 * DISK_SIZE, "the big picture's document is larger than the disk")

old = os.path.join(DISK, "old.ddm")
check(save(small, old).returncode == 0, "the small picture saves on the small disk")
with open(old, "rb") as f:
    before = f.read()

# Over the older document, and as a new file whose name holds an escape sequence.
for target, shown in ((old, old), (os.path.join(DISK, "new\x1b[2J.ddm"), os.path.join(DISK, "new\\x1b[2J.ddm"))):
    p = save(big, target)
    check(p.returncode == 1, f"{shown!r}: exit {p.returncode}")
    check(errors(p) == f"quadrel-cli: {big}: {shown}: cannot write: the disk is full\n", f"{shown!r}: {p.stderr!r}")
    with open(old, "rb") as f:
        check(f.read() == before, f"{shown!r}: the older document is unchanged")
    check(os.listdir(DISK) == ["old.ddm"], f"{shown!r}: nothing beside the older document: {os.listdir(DISK)}")

# The temporary folder on the full disk: the items cannot even be prepared.
elsewhere = os.path.join(WORK, "elsewhere.ddm")
p = save(big, elsewhere, tmp=DISK)
text = errors(p)
check(p.returncode == 1, f"full temporary folder: exit {p.returncode}")
check(text.startswith(f"quadrel-cli: {big}: {elsewhere}: cannot prepare the ") and
      f" in the temporary folder {DISK}/" in text and text.endswith(": the disk is full\n"),
      f"full temporary folder: {p.stderr!r}")
check(not os.path.exists(elsewhere), "full temporary folder: no document")
check(os.listdir(DISK) == ["old.ddm"], f"full temporary folder: nothing left in it: {os.listdir(DISK)}")

print(f"{len(failures)} failed" if failures else "all full-disk checks passed")
sys.exit(1 if failures else 0)
