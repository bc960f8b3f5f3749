# SPDX-License-Identifier: BSD-3-Clause
"""Fixtures of the Python package's tests: quadrel-cli and make_sample from the build, and pictures made
once per session (synthetic cells as 8-bit grey, colour, 16-bit and float TIFFs)."""
import csv
import io
import os
import subprocess

import numpy as np
import pytest
import tifffile
from PIL import Image

CLI = os.environ.get("QUADREL_CLI", "")
MAKE_SAMPLE = os.environ.get("QUADREL_MAKE_SAMPLE", "")


def run_cli(*args, check_status=None, cwd=None):
    p = subprocess.run([CLI, *map(str, args)], capture_output=True, cwd=cwd)
    if check_status is not None:
        assert p.returncode == check_status, p.stderr.decode()
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def csv_rows(text):
    return list(csv.reader(io.StringIO(text)))


def tool_number(value):
    """A float32 or float64 as the tool prints it: the fewest digits that read back as the same number, fixed
    or scientific whichever is shorter (fixed on a tie), an integer with all its digits."""
    if not np.isfinite(value):
        return "nan" if np.isnan(value) else ("inf" if value > 0 else "-inf")
    if value == 0:
        return "-0" if np.signbit(value) else "0"
    sci = np.format_float_scientific(value, unique=True, trim="-", exp_digits=2)
    fixed = str(int(value)) if float(value).is_integer() else np.format_float_positional(value, unique=True,
                                                                                            trim="-")
    return fixed if len(fixed) <= len(sci) else sci


def table_rows(table):
    """A quadrel.Table as the tool writes its CSV rows: ids (and the whole Label) as integers, values as the
    floats they are."""
    names = list(table.keys())
    columns = list(table.values())
    rows = [names]
    for i in range(table.row_count):
        rows.append([str(int(columns[0][i]))] +
                    [str(int(c[i])) if n == "Label" else tool_number(np.float32(c[i]))
                     for n, c in zip(names[1:], columns[1:])])
    return rows


def deep_frame(seed, size=192, lo=106, hi=1653):
    """A 12-bit camera frame: bright discs of radii 5 to 14 on a dark noisy background."""
    rng = np.random.default_rng(seed)
    img = np.full((size, size), float(lo))
    yy, xx = np.mgrid[:size, :size]
    for i in range(4):
        for j in range(4):
            r = 5 + (i * 4 + j) % 10
            img[(yy - (24 + i * 46)) ** 2 + (xx - (24 + j * 46)) ** 2 <= r * r] = hi
    img += rng.normal(0, 12, img.shape)
    return np.clip(np.rint(img), 0, 4095).astype(np.uint16)


@pytest.fixture(scope="session")
def pictures(tmp_path_factory):
    """name -> (array, file of the same samples without a resolution)."""
    folder = tmp_path_factory.mktemp("pictures")
    subprocess.run([MAKE_SAMPLE, str(folder / "cells.png"), "256", "7"], check=True)
    rgb = np.asarray(Image.open(folder / "cells.png").convert("RGB"))
    grey = np.asarray(Image.fromarray(rgb).convert("L"))
    deep = 4095 - deep_frame(3)  # dark cells on a bright background, as the default looks for
    out = {"grey": grey, "rgb": rgb, "uint16": deep, "float32": (deep / 4095.0).astype(np.float32)}
    files = {}
    for name, a in out.items():
        if a.dtype == np.uint8:
            path = folder / f"{name}.png"
            Image.fromarray(a).save(path)
        else:
            path = folder / f"{name}.tif"
            tifffile.imwrite(path, a)
        files[name] = (a, path)
    return files
