#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""The 16-bit benchmark pictures of the decoders: an N x N synthetic cell picture (dark elliptic cells, a fifth
with a bright hole, on a bright noisy background) as a 12-bit camera frame in 16-bit samples, written as

    OUT_tiled_deflate.tif   256 x 256 tiles, Adobe Deflate (tifffile, zlib level 6)
    OUT_strips_deflate.tif  strips, Adobe Deflate with the horizontal predictor (tifffile)
    OUT_strips_lzw.tif      strips, LZW (Pillow through libtiff)

Usage: make_deep_tiffs.py N OUT [SEED]

The same size and seed give the same samples every time. The picture is drawn in bands of rows and each cell
inside its own 50 x 50 window, so memory stays at a few bytes per pixel. Needs Debian's python3-numpy,
python3-tifffile and python3-pil.
"""
import sys

import numpy as np
import tifffile
from PIL import Image


def make(n, seed=7):
    rng = np.random.default_rng(seed)
    img = np.full((n, n), 200 * 16, dtype=np.uint16)
    for _ in range(n * n // 3000):
        cx, cy = rng.uniform(0, n, 2)
        a, b = rng.uniform(4, 22, 2)
        t = rng.uniform(0, np.pi)
        x0, x1 = int(max(cx - 25, 0)), int(min(cx + 25, n))
        y0, y1 = int(max(cy - 25, 0)), int(min(cy + 25, n))
        X = np.arange(x0, x1)[None, :] - cx
        Y = np.arange(y0, y1)[:, None] - cy
        u = X * np.cos(t) + Y * np.sin(t)
        v = -X * np.sin(t) + Y * np.cos(t)
        r = (u / a) ** 2 + (v / b) ** 2
        window = img[y0:y1, x0:x1]
        # Drawn for every cell, so that the random sequence stays the same whatever the window holds.
        window[r <= 1] = int(rng.uniform(40, 110) * 16)
        if rng.random() < 0.2:
            window[r <= 0.15] = 200 * 16
    band = 512
    for y in range(0, n, band):
        rows = img[y:y + band].astype(np.int32) + rng.normal(0, 12 * 16, (min(band, n - y), n)).astype(np.int32)
        img[y:y + band] = np.clip(rows, 0, 4095)
    return img


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: make_deep_tiffs.py N OUT [SEED]")
    n, out = int(sys.argv[1]), sys.argv[2]
    img = make(n, int(sys.argv[3]) if len(sys.argv) == 4 else 7)
    tifffile.imwrite(out + "_tiled_deflate.tif", img, tile=(256, 256), compression="zlib")
    tifffile.imwrite(out + "_strips_deflate.tif", img, compression="zlib", predictor=True, rowsperstrip=16)
    Image.fromarray(img).save(out + "_strips_lzw.tif", compression="tiff_lzw")


if __name__ == "__main__":
    main()
