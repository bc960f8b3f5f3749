#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""How well quadrel-cli finds nuclei, against hand-made truth and against the textbook scikit-image pipeline.

Usage: segmentation.py [--cli build/cli/quadrel-cli] [--data ../shared/data] [--markdown]
                       [--setting NAME=OPTIONS]... [--no-synthetic]

Every picture with a truth image (FILE-truth.tif beside FILE.tif under --data) is segmented by each Quadrel
setting (quadrel-cli export-image --label --integer) and by the scikit-image pipeline a user would script
(Otsu, remove_small_objects, binary_fill_holes, Euclidean distance transform, peak_local_max, watershed), the
latter over a small grid of its parameters, of which the best per picture is reported. The scores are the
field's: predicted and true objects are matched one to one by intersection over union (Hungarian matching on
the IoU matrix), a match counts when IoU >= 0.5; F1 = 2TP / (2TP + FP + FN), and the mean IoU of the matches.

Besides the real pictures, a few synthetic fields of touching nuclei of known outline (round and elongated,
small and large, 8 and 16-bit, some with uneven illumination) are scored the same way, made with a fixed seed,
so that a setting is not judged on one picture alone. Needs Debian's python3-skimage, python3-scipy,
python3-tifffile.
"""
import argparse
import itertools
import os
import shlex
import subprocess
import sys
import tempfile

import numpy as np
import tifffile
from scipy import ndimage as ndi
from scipy.optimize import linear_sum_assignment
from skimage import filters, measure, morphology, segmentation
from skimage.feature import peak_local_max

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# The settings of quadrel-cli that are scored, by name. The first is the one documented for fluorescent nuclei.
DEFAULT_SETTINGS = [
    ("fluorescent nuclei", "--polarity auto --declump"),
    ("no declumping", "--polarity auto"),
    ("declumping by shape (depth 2 px)", "--polarity auto --declump --declump-by shape"),
]

# The grid the scikit-image pipeline is tried over: the smallest object kept (pixels), the least distance of
# two peaks, the side of the square footprint of the peak search (0: none).
SKIMAGE_MIN_SIZE = [0, 10, 30]
SKIMAGE_MIN_DISTANCE = [1, 2, 3, 5, 7]
SKIMAGE_FOOTPRINT = [0, 3, 5, 7, 9]


def score(pred, truth, threshold=0.5):
    """(tp, fp, fn, f1, mean IoU of the matches) of two label images."""
    pred = np.asarray(pred, dtype=np.int64)
    truth = np.asarray(truth, dtype=np.int64)
    _, pred = np.unique(pred, return_inverse=True)
    pred = pred.reshape(truth.shape)
    _, truth = np.unique(truth, return_inverse=True)
    truth = truth.reshape(pred.shape)
    np_, nt = pred.max() + 1, truth.max() + 1
    overlap = np.bincount((pred * nt + truth).ravel(), minlength=np_ * nt).reshape(np_, nt)
    area_p, area_t = overlap.sum(axis=1), overlap.sum(axis=0)
    overlap, area_p, area_t = overlap[1:, 1:], area_p[1:], area_t[1:]
    union = area_p[:, None] + area_t[None, :] - overlap
    iou = np.where(union > 0, overlap / np.maximum(union, 1), 0.0)
    n_pred, n_true = iou.shape
    tp, ious = 0, []
    if n_pred and n_true:
        rows, cols = linear_sum_assignment(-iou)
        matched = iou[rows, cols]
        good = matched >= threshold
        tp = int(good.sum())
        ious = matched[good]
    fp, fn = n_pred - tp, n_true - tp
    f1 = 2 * tp / (2 * tp + fp + fn) if (2 * tp + fp + fn) else 1.0
    return tp, fp, fn, f1, float(np.mean(ious)) if len(ious) else 0.0


def skimage_pipeline(img, bright, min_size, min_distance, footprint):
    """The textbook watershed of scikit-image on a grey picture."""
    t = filters.threshold_otsu(img)
    mask = img > t if bright else img < t
    if min_size:
        mask = morphology.remove_small_objects(mask, min_size)
    mask = ndi.binary_fill_holes(mask)
    dist = ndi.distance_transform_edt(mask)
    labels = measure.label(mask)
    kwargs = {"min_distance": min_distance, "labels": labels, "exclude_border": False}
    if footprint:
        kwargs["footprint"] = np.ones((footprint, footprint), dtype=bool)
    coords = peak_local_max(dist, **kwargs)
    markers = np.zeros(mask.shape, dtype=np.int32)
    markers[tuple(coords.T)] = np.arange(1, len(coords) + 1)
    return segmentation.watershed(-dist, markers, mask=mask)


def skimage_best(img, truth, bright):
    """The best score of the grid, and its parameters."""
    best = None
    for ms, md, fp in itertools.product(SKIMAGE_MIN_SIZE, SKIMAGE_MIN_DISTANCE, SKIMAGE_FOOTPRINT):
        s = score(skimage_pipeline(img, bright, ms, md, fp), truth)
        if best is None or s[3] > best[0][3]:
            best = (s, f"min_size={ms} min_distance={md} footprint={fp}")
    return best


def quadrel_labels(cli, path, options, workdir):
    out = os.path.join(workdir, "labels.tif")
    cmd = [cli, "export-image", path, out, "--label", "--integer"] + shlex.split(options)
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"segmentation.py: {' '.join(cmd)} failed: {r.stderr.strip()}")
    return tifffile.imread(out)


def synthetic_field(seed, size, radius, elongation, bits, uneven):
    """A field of touching nuclei of known outline: ellipses of random size, axis ratio and angle, each a little
    brighter or darker than the next, blurred, with shot noise; optionally under a broad illumination slope."""
    rng = np.random.default_rng(seed)
    truth = np.zeros((size, size), dtype=np.uint16)
    signal = np.zeros((size, size))
    yy, xx = np.mgrid[0:size, 0:size]
    n = 0
    for _ in range(4000):
        if n >= 0.55 * size * size / (np.pi * radius[1] ** 2) * 1.3:
            break
        r = rng.uniform(*radius)
        e = rng.uniform(1.0, elongation)
        a, b = r * np.sqrt(e), r / np.sqrt(e)
        cx, cy = rng.uniform(0, size), rng.uniform(0, size)
        th = rng.uniform(0, np.pi)
        u = (xx - cx) * np.cos(th) + (yy - cy) * np.sin(th)
        v = -(xx - cx) * np.sin(th) + (yy - cy) * np.cos(th)
        inside = (u / a) ** 2 + (v / b) ** 2 <= 1
        if not inside.any():
            continue
        # Nuclei may touch and overlap a little, as in a crowded field, but not hide one another.
        shared = inside & (truth > 0)
        if shared.sum() > 0.12 * inside.sum():
            continue
        n += 1
        inside &= truth == 0
        truth[inside] = n
        # Brighter in the middle, as the light of a thicker layer of a rounded nucleus, with some texture.
        thickness = np.sqrt(np.clip(1 - (u[inside] / a) ** 2 - (v[inside] / b) ** 2, 0, 1))
        signal[inside] = (rng.uniform(0.5, 1.0) * (0.45 + 0.55 * thickness) *
                          (1 + 0.15 * rng.standard_normal(inside.sum())))
    img = ndi.gaussian_filter(signal, 1.0)
    if uneven:
        img = img * (0.35 + 0.65 * (xx + yy) / (2 * size)) + 0.25 * (1 - (xx + yy) / (2 * size))
    img = img + 0.05
    # Shot noise of about 60 photons at the brightest, then the sample range of the camera.
    photons = 60.0
    top = 4095 if bits == 16 else 255
    counts = rng.poisson(img / img.max() * photons) / photons
    img = np.clip(np.round(counts * top * 0.9), 0, top).astype(np.uint16 if bits == 16 else np.uint8)
    # Objects that did not survive the painting (fully covered) are gone from the truth.
    ids = np.unique(truth)
    remap = np.zeros(int(truth.max()) + 1, dtype=np.uint16)
    remap[ids] = np.arange(len(ids))
    return img, remap[truth]


SYNTHETIC = [
    # name, seed, size, radius range, largest axis ratio, bits, uneven illumination
    ("synthetic small round 8-bit", 1, 256, (3.5, 6), 1.3, 8, False),
    ("synthetic medium mixed 16-bit", 2, 384, (6, 12), 2.0, 16, False),
    ("synthetic elongated 8-bit", 3, 384, (5, 10), 3.0, 8, False),
    ("synthetic large 16-bit", 4, 512, (10, 18), 1.6, 16, False),
]


def pictures(data, synthetic, workdir):
    """(name, path, truth, grey picture) of every picture with truth."""
    found = []
    for folder, _, files in sorted(os.walk(data)):
        for f in sorted(files):
            if not f.endswith("-truth.tif"):
                continue
            path = os.path.join(folder, f[: -len("-truth.tif")] + ".tif")
            if os.path.exists(path):
                found.append((os.path.relpath(path, data), path, tifffile.imread(os.path.join(folder, f)),
                              tifffile.imread(path)))
    if synthetic:
        for name, seed, size, radius, elong, bits, uneven in SYNTHETIC:
            img, truth = synthetic_field(seed, size, radius, elong, bits, uneven)
            path = os.path.join(workdir, name.replace(" ", "_") + ".tif")
            tifffile.imwrite(path, img)
            found.append((name, path, truth, img))
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cli", default=os.path.join(ROOT, "build", "cli", "quadrel-cli"))
    ap.add_argument("--data", default=os.path.join(ROOT, "..", "shared", "data"))
    ap.add_argument("--setting", action="append", default=[], metavar="NAME=OPTIONS",
                    help="score these quadrel-cli options instead of the usual settings")
    ap.add_argument("--no-synthetic", action="store_true", help="score the real pictures only")
    ap.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    args = ap.parse_args()
    settings = [tuple(s.split("=", 1)) for s in args.setting] or DEFAULT_SETTINGS
    if not os.path.exists(args.cli):
        sys.exit(f"segmentation.py: no {args.cli}: build quadrel-cli first")

    rows = []
    with tempfile.TemporaryDirectory() as workdir:
        found = pictures(args.data, not args.no_synthetic, workdir)
        if not found:
            sys.exit(f"segmentation.py: no picture with truth under {args.data}")
        for name, path, truth, img in found:
            ntrue = len(np.unique(truth)) - 1
            s, params = skimage_best(img, truth, bright=True)
            rows.append((name, ntrue, "scikit-image best (" + params + ")", s))
            for label, options in settings:
                rows.append((name, ntrue, f"quadrel {label}: `{options}`",
                             score(quadrel_labels(args.cli, path, options, workdir), truth)))
    if args.markdown:
        print("| picture | true | pipeline | found | TP | F1 | mean IoU |")
        print("|---|---:|---|---:|---:|---:|---:|")
        for name, ntrue, what, (tp, fp, fn, f1, miou) in rows:
            print(f"| {name} | {ntrue} | {what} | {tp + fp} | {tp} | {f1:.3f} | {miou:.3f} |")
    else:
        for name, ntrue, what, (tp, fp, fn, f1, miou) in rows:
            print(f"{name:32s} true={ntrue:4d} found={tp + fp:4d} tp={tp:4d} F1={f1:.3f} IoU={miou:.3f}  {what}")
    # The mean F1 of every pipeline over the pictures.
    by = {}
    for name, _, what, s in rows:
        key = "scikit-image best" if what.startswith("scikit-image") else what
        by.setdefault(key, []).append(s[3])
    print()
    for key, f1s in by.items():
        print(f"mean F1 {np.mean(f1s):.3f} over {len(f1s)} pictures: {key}")


if __name__ == "__main__":
    main()
