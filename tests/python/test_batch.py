# SPDX-License-Identifier: BSD-3-Clause
"""python3 -m quadrel.batch on a LocalCluster against quadrel-cli on the same files."""
import os
import pty
import shutil
import subprocess
import sys

import numpy as np
import pytest
import tifffile

from conftest import MAKE_SAMPLE, deep_frame, run_cli


def batch(*args, cwd, stderr=subprocess.PIPE, timeout=240):
    return subprocess.run([sys.executable, "-m", "quadrel.batch", *map(str, args)], cwd=cwd, stdout=subprocess.PIPE,
                          stderr=stderr, timeout=timeout)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """Pictures, a 16-bit TIFF, a file that is no picture and a list that also names a missing file."""
    d = tmp_path_factory.mktemp("batch")
    names = []
    for seed in range(1, 9):
        subprocess.run([MAKE_SAMPLE, str(d / f"cells {seed}.png"), "192", str(seed)], check=True)
        names.append(f"cells {seed}.png")
    tifffile.imwrite(d / "deep.tif", 4095 - deep_frame(5))
    (d / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n broken")
    names[3:3] = ["deep.tif", "missing.png", "broken.png"]
    (d / "list.txt").write_text("\n".join(names) + "\n")
    return d


def failures(stderr, program):
    return sorted(line for line in stderr.decode().splitlines() if line.startswith(program + ": "))


@pytest.mark.parametrize("fmt", ["csv", "json"])
def test_table_and_failures_are_the_tools(folder, tmp_path, fmt):
    opts = ["-f", "all", "--fill-holes", "--min-size", "12", "--format", fmt]
    code, _, err = run_cli("measure", *opts, "--files-from", "list.txt", "-o", tmp_path / "tool", cwd=folder)
    p = batch(*opts, "--files-from", "list.txt", "-o", tmp_path / "batch", "-j", "2", cwd=folder)
    assert (tmp_path / "batch").read_bytes() == (tmp_path / "tool").read_bytes()
    assert code == p.returncode == 1
    tool = [line.replace("quadrel-cli: ", "quadrel.batch: ", 1) for line in failures(err.encode(), "quadrel-cli")]
    assert failures(p.stderr, "quadrel.batch") == tool
    assert len(tool) == 2 and "missing.png: cannot open: No such file or directory" in tool[1]
    # Nothing is left beside the table.
    assert sorted(os.listdir(tmp_path)) == ["batch", "tool"]


def test_units_header_is_the_tools(folder, tmp_path):
    # The pictures carry 10 pixels per millimetre, deep.tif no calibration: under a header in mm its rows
    # would lie, so it fails as the missing and the broken file do.
    opts = ["-f", "Area,FeretMax,Orientation", "--header", "units"]
    code, _, err = run_cli("measure", *opts, "--files-from", "list.txt", "-o", tmp_path / "tool", cwd=folder)
    p = batch(*opts, "--files-from", "list.txt", "-o", tmp_path / "batch", "-j", "2", cwd=folder)
    assert (tmp_path / "batch").read_bytes() == (tmp_path / "tool").read_bytes()
    assert code == p.returncode == 1
    tool = [line.replace("quadrel-cli: ", "quadrel.batch: ", 1) for line in failures(err.encode(), "quadrel-cli")]
    assert failures(p.stderr, "quadrel.batch") == tool
    assert any("deep.tif: its lengths are in px, the header's in mm" in line for line in tool), tool
    lines = (tmp_path / "tool").read_text(encoding="utf-8").splitlines()
    assert lines[0] == "Id,File,Area (mm\u00b2),FeretMax (mm),Orientation (\u00b0)"
    assert not any("deep.tif" in line for line in lines)


def test_output_dir_resumes_like_the_tool(folder, tmp_path):
    (tmp_path / "tool").mkdir()
    run_cli("measure", "-f", "Area,FeretMax", "--files-from", "list.txt", "--output-dir", tmp_path / "tool",
            cwd=folder)
    (tmp_path / "mine").mkdir()
    p = batch("-f", "Area,FeretMax", "--files-from", "list.txt", "--output-dir", tmp_path / "mine", cwd=folder)
    assert p.returncode == 1
    # The tables, without the tool's hidden record of the options that made them.
    tables = sorted(t for t in os.listdir(tmp_path / "tool") if not t.startswith("."))
    assert len(tables) == 9 and sorted(t for t in os.listdir(tmp_path / "mine") if not t.startswith(".")) == tables
    for t in tables:
        assert (tmp_path / "mine" / t).read_bytes() == (tmp_path / "tool" / t).read_bytes(), t

    # Resume: a table that is there stays as it is, a missing one is made; on a terminal a progress line
    # shows.
    (tmp_path / "mine" / "cells 1.png.csv").write_text("kept\n")
    (tmp_path / "mine" / "cells 2.png.csv").unlink()
    main, tty = pty.openpty()
    try:
        p = batch("-f", "Area,FeretMax", "--files-from", "list.txt", "--output-dir", tmp_path / "mine",
                  "--skip-done", "-v", cwd=folder, stderr=tty)
        os.close(tty)
        tty = None
        shown = b""
        while True:
            try:
                chunk = os.read(main, 65536)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(main)
        if tty is not None:
            os.close(tty)
    assert p.returncode == 1
    assert (tmp_path / "mine" / "cells 1.png.csv").read_text() == "kept\n"
    assert (tmp_path / "mine" / "cells 2.png.csv").read_bytes() == (tmp_path / "tool" / "cells 2.png.csv").read_bytes()
    text = shown.decode()
    assert "\x1b[K[11/11] cells 8.png" in text
    assert "cells 1.png: skipped" in text and "quadrel.batch: missing.png: cannot open" in text

    # The batch keeps the tool's record of the options that made each table: what the tool made with the
    # same options is skipped, what other columns would change is made again.
    def record(folder):
        made = {}
        for line in (folder / ".quadrel-cli-tables").read_text(encoding="utf-8").splitlines():
            name, _, settings = line.partition("\t")
            made[name] = settings
        return {name: settings for name, settings in made.items() if settings}
    assert record(tmp_path / "mine") == record(tmp_path / "tool")
    p = batch("-f", "Area,FeretMax", "--files-from", "list.txt", "--output-dir", tmp_path / "tool", "--skip-done",
              "-v", cwd=folder)
    assert p.stderr.count(b"skipped") == 9, p.stderr
    p = batch("-f", "Area", "--files-from", "list.txt", "--output-dir", tmp_path / "tool", "--skip-done",
              cwd=folder)
    assert p.stderr.count(b"was made by another command, options or columns: made again") == 9, p.stderr
    assert (tmp_path / "tool" / "cells 2.png.csv").read_text().splitlines()[0] == "Id,File,Area"
    assert record(tmp_path / "tool") != record(tmp_path / "mine")


USAGE = [
    (["--gaussian", "2", "a.png"], "--gaussian takes a size from 3 to 19"),
    (["--bright", "--dark", "a.png"], "--bright and --dark exclude each other"),
    (["-f", "Nope", "a.png"], "no feature is called 'Nope'"),
    (["--skip-done", "a.png"], "--skip-done needs --output-dir"),
    (["-o", "x.csv", "--output-dir", ".", "a.png"], "--output and --output-dir exclude each other"),
    ([], "no input"),
    (["--output-dir", ".", "a/x.png", "b/x.png"], "would both write x.png.csv"),
    (["--roi", "none.xml", "a.png"], "--roi none.xml: cannot open: No such file or directory"),
    (["--labels", ".", "a.png"], "--labels .: cannot open: Is a directory"),
]


@pytest.mark.parametrize("args,message", USAGE, ids=[m for _, m in USAGE])
def test_usage_errors_exit_2_before_anything_is_written(tmp_path, args, message):
    p = batch(*args, cwd=tmp_path, timeout=60)
    assert p.returncode == 2
    assert message in p.stderr.decode()
    assert os.listdir(tmp_path) == []


def test_a_batch_without_rows_keeps_the_old_table(folder, tmp_path):
    out = tmp_path / "cells.csv"
    out.write_text("old table\n")
    p = batch("-j", "1", "-o", out, folder / "missing.png", folder / "broken.png", cwd=tmp_path)
    assert p.returncode == 1
    assert len(failures(p.stderr, "quadrel.batch")) == 2
    assert out.read_text() == "old table\n"
    assert os.listdir(tmp_path) == ["cells.csv"]


def test_dask_keeps_quiet_without_verbose(folder, tmp_path):
    # A worker folder left behind by a killed run: Dask purges it and says so at INFO level, which a batch
    # shows with -v only. Warnings and errors would still show.
    def stale_worker_folder():
        space = tmp_path / "dask-worker-space"
        (space / "worker-stale").mkdir(parents=True, exist_ok=True)
        (space / "worker-stale.dirlock").touch()

    env = {**os.environ, "TMPDIR": str(tmp_path)}
    env.pop("DASK_LOGGING__DISTRIBUTED", None)
    for verbose in (False, True):
        stale_worker_folder()
        p = subprocess.run([sys.executable, "-m", "quadrel.batch", "-j", "1", *(["-v"] if verbose else []),
                            "cells 1.png", "cells 2.png", "-o", tmp_path / "cells.csv"], cwd=folder, env=env,
                           capture_output=True, timeout=240)
        assert p.returncode == 0, p.stderr.decode()
        lines = p.stderr.decode().splitlines()
        if verbose:
            assert any("distributed.diskutils - INFO - Found stale lock file" in line for line in lines), lines
            assert sum(line.startswith("quadrel.batch: cells ") for line in lines) == 2, lines
        else:
            assert lines == []


def test_results_come_back_from_dask_workers(folder):
    # client.map(quadrel.open, paths): the results travel back from the worker processes pickled.
    import quadrel
    from distributed import Client

    from quadrel.batch import local_cluster

    paths = [str(folder / f"cells {seed}.png") for seed in (1, 2, 3)]
    with local_cluster(1) as cluster, Client(cluster) as client:
        results = client.gather(client.map(quadrel.open, paths, features="all", fill_holes=True))
        missing = client.submit(quadrel.open, str(folder / "missing.png"))
        with pytest.raises(FileNotFoundError):
            missing.result()
    for path, result in zip(paths, results):
        here = quadrel.open(path, features="all", fill_holes=True)
        assert repr(result) == repr(here)
        assert list(result.table) == list(here.table)
        assert all(np.array_equal(result.table[c], here.table[c]) for c in here.table)
        assert np.array_equal(result.labels, here.labels) and result.calibration == here.calibration
