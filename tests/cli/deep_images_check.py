# SPDX-License-Identifier: BSD-3-Clause
"""quadrel-cli on deep pictures written by other programs (tifffile, PIL), checked against numpy and
scipy.ndimage: cell counts, areas, densities, pages, channels and pixel sizes.

Run by ctest as: deep_images_check.py QUADREL_CLI WORK_FOLDER
"""
import csv
import io
import os
import subprocess
import sys

import numpy as np
import tifffile
from PIL import Image
from scipy import ndimage

CLI, WORK = sys.argv[1], sys.argv[2]
os.makedirs(WORK, exist_ok=True)
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(*args):
    p = subprocess.run([CLI, *args], capture_output=True, text=True)
    return p.returncode, p.stdout, p.stderr


def table(text):
    return list(csv.DictReader(io.StringIO(text)))


def frame(seed, lo=106, hi=1653, size=256):
    """A 12-bit camera frame: 25 bright discs of radii 6 to 15 on a dark noisy background."""
    rng = np.random.default_rng(seed)
    img = np.full((size, size), float(lo))
    yy, xx = np.mgrid[:size, :size]
    for i in range(5):
        for j in range(5):
            r = 6 + (i * 5 + j) % 10
            img[(yy - (25 + i * 50)) ** 2 + (xx - (25 + j * 50)) ** 2 <= r * r] = hi
    img += rng.normal(0, 12, img.shape)
    return np.clip(np.rint(img), 0, 4095).astype(np.uint16)


def expected(img, lo, hi):
    """Cells of the threshold [lo, hi], 8-connected, outer ring cleared, at least 9 pixels."""
    mask = (img >= lo) & (img <= hi)
    mask[0, :] = mask[-1, :] = mask[:, 0] = mask[:, -1] = False
    lab, n = ndimage.label(mask, structure=np.ones((3, 3)))
    cells = []
    for k in range(1, n + 1):
        m = lab == k
        if m.sum() >= 9:
            cells.append((int(m.sum()), int(img[m].astype(np.int64).sum())))
    return sorted(cells)


def measured(out):
    rows = table(out)
    return sorted((int(float(r["Area"])), int(float(r["Density"]))) for r in rows)


a = frame(1)
tifffile.imwrite(f"{WORK}/frame12.tif", a)
Image.fromarray(a).save(f"{WORK}/frame12.png")
exp = expected(a, 600, 65535)
check(len(exp) == 25, "the fixture has 25 cells")
for name in ("frame12.tif", "frame12.png"):
    code, out, err = run("measure", "--features", "Area,Density", "--threshold", "600:65535", f"{WORK}/{name}")
    check(code == 0 and err == "", f"{name}: exit 0 and no message ({code}, {err!r})")
    check(measured(out) == exp, f"{name}: cells and densities of the 16-bit samples")
    # The automatic threshold finds the same cells on the native histogram.
    code, out, err = run("measure", "--bright", "--features", "Area,Density", f"{WORK}/{name}")
    check(measured(out) == exp, f"{name}: automatic threshold on the native histogram")

# A stack: no silent first page; every page on its own with a Page column.
pages = [frame(s) for s in range(5)]
tifffile.imwrite(f"{WORK}/stack.tif", np.stack(pages))
code, out, err = run("measure", f"{WORK}/stack.tif")
check(code == 1 and "5 pages: choose one with --page N or --page all" in err, f"stack without a page: {err!r}")
code, out, err = run("measure", "--page", "all", "--features", "Area,Density", "--threshold", "600:65535", f"{WORK}/stack.tif")
rows = table(out)
check(code == 0 and rows and "Page" in rows[0], "--page all has a Page column")
for p in range(5):
    got = sorted((int(float(r["Area"])), int(float(r["Density"]))) for r in rows if r["Page"] == str(p + 1))
    check(got == expected(pages[p], 600, 65535), f"stack page {p + 1}")
code, out, err = run("measure", "--page", "4", "--features", "Area,Density", "--threshold", "600:65535", f"{WORK}/stack.tif")
check(measured(out) == expected(pages[3], 600, 65535), "--page 4")

# Three 16-bit channels, contiguous, planar and as an OME-TIFF with a pixel size.
chans = [frame(10), frame(11, hi=900), frame(12, hi=3000)]
tifffile.imwrite(f"{WORK}/rgb_contig.tif", np.stack(chans, -1), photometric="rgb")
tifffile.imwrite(f"{WORK}/rgb_planar.tif", np.stack(chans), photometric="rgb", planarconfig="separate")
tifffile.imwrite(f"{WORK}/three.ome.tif", np.stack(chans), ome=True,
                 metadata={"axes": "CYX", "PhysicalSizeX": 0.65, "PhysicalSizeY": 0.65})
for name in ("rgb_contig.tif", "rgb_planar.tif", "three.ome.tif"):
    code, out, err = run("measure", f"{WORK}/{name}")
    check(code == 1 and "3 channels: choose one with --channel N" in err, f"{name} without a channel: {err!r}")
    for c in range(3):
        # Areas in pixels: the OME file's own 0.65 um pixels are checked below.
        code, out, err = run("measure", "--channel", str(c + 1), "--pixel-size", "1mm", "--features", "Area,Density",
                             "--threshold", "500:65535", f"{WORK}/{name}")
        check(measured(out) == expected(chans[c], 500, 65535), f"{name} channel {c + 1}")

# Physical pixel sizes: OME and ImageJ in micrometres.
code, out, err = run("measure", "--channel", "1", "--unit", "um", "--features", "Area", "--threshold", "600:65535",
                     f"{WORK}/three.ome.tif")
areas = sorted(float(r["Area"]) for r in table(out))
ref = sorted(c[0] * 0.65 * 0.65 for c in expected(chans[0], 600, 65535))
check(len(areas) == len(ref) and all(abs(x - y) < 1e-3 * y for x, y in zip(areas, ref)), "OME areas in um^2")
tifffile.imwrite(f"{WORK}/ij.tif", a, imagej=True, resolution=(1 / 0.65, 1 / 0.65), metadata={"unit": "micron"})
code, out, err = run("info", f"{WORK}/ij.tif", f"{WORK}/three.ome.tif", f"{WORK}/stack.tif")
info = {os.path.basename(r["File"]): r for r in table(out)}
check(info["ij.tif"]["Calibration"] == "ImageJ" and abs(float(info["ij.tif"]["PixelWidth"]) - 0.65) < 1e-6
      and info["ij.tif"]["PixelUnit"] == "um", f"ImageJ pixel size: {info.get('ij.tif')}")
check(info["three.ome.tif"]["Calibration"] == "OME" and info["three.ome.tif"]["Channels"] == "3", "OME info")
check(info["stack.tif"]["Pages"] == "5" and info["stack.tif"]["SampleType"] == "uint16"
      and int(info["stack.tif"]["Maximum"]) == int(max(p.max() for p in pages)), f"stack info {info.get('stack.tif')}")
code, out, err = run("measure", "--pixel-size", "2.5nm", "--unit", "um", "--features", "Area", "--threshold",
                     "600:65535", f"{WORK}/ij.tif")
areas = sorted(float(r["Area"]) for r in table(out))
ref = sorted(c[0] * 0.0025 * 0.0025 for c in expected(a, 600, 65535))
check(all(abs(x - y) < 1e-6 * y for x, y in zip(areas, ref)), "--pixel-size overrides the file")

# Float samples, and the native samples written back out.
f = (a.astype(np.float32) / 4095.0)
tifffile.imwrite(f"{WORK}/float.tif", f)
code, out, err = run("measure", "--features", "Area,Density", "--threshold", f"{600 / 4095.0}:10", f"{WORK}/float.tif")
got = sorted((int(float(r["Area"])), float(r["Density"])) for r in table(out))
mask_cells = expected(a, 600, 65535)
check([g[0] for g in got] == [c[0] for c in mask_cells], "float cells")
check(all(abs(g[1] - c[1] / 4095.0) < 1e-4 * g[1] for g, c in zip(got, mask_cells)), "float densities")
code, out, err = run("export-image", f"{WORK}/frame12.tif", f"{WORK}/back.tif")
back = tifffile.imread(f"{WORK}/back.tif")
check(code == 0 and back.dtype == np.uint16 and np.array_equal(back, a), "export-image writes the 16-bit samples")
code, out, err = run("export-image", "--label", "--integer", "--threshold", "600:65535", f"{WORK}/frame12.tif",
                     f"{WORK}/labels.tif")
labels = tifffile.imread(f"{WORK}/labels.tif")
check(code == 0 and labels.dtype == np.uint16 and len(np.unique(labels)) == 26, "integer label image")
code, out, err = run("measure", "--labels", f"{WORK}/labels.tif", "--features", "Area,Density", f"{WORK}/frame12.tif")
check(code == 0 and measured(out) == exp, f"--labels measures the given cells ({err!r})")

print(f"{len(failures)} failed" if failures else "all deep-image checks passed")
sys.exit(1 if failures else 0)
