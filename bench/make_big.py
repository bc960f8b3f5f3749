#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""The benchmark picture: an N x N synthetic microscope image of dark elliptic cells (a fifth of them with a
bright hole) on a bright noisy background, RGB, 254 dots per inch.

Usage: make_big.py N OUT.png [SEED]

The same size and seed give the same pixels every time, so every tool is timed on the same work. Each cell
is drawn inside its own 50 x 50 window, so memory stays at a few bytes per pixel. Needs Debian's
python3-numpy and python3-pil.
"""
import sys

import numpy as np
from PIL import Image


def make(n, path, seed=7, cells=None):
    rng = np.random.default_rng(seed)
    img = np.full((n, n), 200.0)
    cells = cells or n * n // 3000
    for _ in range(cells):
        cx, cy = rng.uniform(0, n, 2)
        a, b = rng.uniform(4, 22, 2)
        t = rng.uniform(0, np.pi)
        x0, x1 = int(max(cx - 25, 0)), int(min(cx + 25, n))
        y0, y1 = int(max(cy - 25, 0)), int(min(cy + 25, n))
        # Pixel coordinates relative to the centre, the window's only.
        X = np.arange(x0, x1)[None, :] - cx
        Y = np.arange(y0, y1)[:, None] - cy
        u = X * np.cos(t) + Y * np.sin(t)
        v = -X * np.sin(t) + Y * np.cos(t)
        r = (u / a) ** 2 + (v / b) ** 2
        window = img[y0:y1, x0:x1]
        # The level is drawn for every cell, even one whose window holds no pixel of it, so that the
        # random sequence, and so every later cell, stays the same.
        window[r <= 1] = rng.uniform(40, 110)
        if rng.random() < 0.2:
            window[r <= 0.15] = 200
    img += rng.normal(0, 12, img.shape)
    img = np.clip(img, 0, 255).astype(np.uint8)
    rgb = np.stack([img, (img * 0.9).astype(np.uint8), img], -1)
    Image.fromarray(rgb).save(path, dpi=(254, 254))


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: make_big.py N OUT.png [SEED]")
    make(int(sys.argv[1]), sys.argv[2], int(sys.argv[3]) if len(sys.argv) == 4 else 7)
