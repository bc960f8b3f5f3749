#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""The reference pipeline Quadrel is timed against: what a user would script with OpenCV for the same job.

Usage: opencv_pipeline.py IMAGE

Decodes the picture, makes it grey, thresholds it automatically (Otsu, dark objects), clears the one-pixel
frame, labels the objects 8-connected with their statistics, then traces every outline and measures it
(moments, perimeter, fitted ellipse, convex hull, smallest rotated rectangle, first Hu moment). Prints one
line with the object count and the time of each phase. Needs Debian's python3-opencv.
"""
import sys
import time

import cv2


def main(path):
    t0 = time.perf_counter()
    img = cv2.imread(path, cv2.IMREAD_COLOR)
    if img is None:
        sys.exit(f"opencv_pipeline.py: {path}: cannot decode")
    t1 = time.perf_counter()
    grey = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)
    _, mask = cv2.threshold(grey, 0, 255, cv2.THRESH_BINARY_INV + cv2.THRESH_OTSU)
    mask[0, :] = 0
    mask[-1, :] = 0
    mask[:, 0] = 0
    mask[:, -1] = 0
    t2 = time.perf_counter()
    n, _labels, _stats, _centroids = cv2.connectedComponentsWithStats(mask, connectivity=8, ltype=cv2.CV_32S)
    t3 = time.perf_counter()
    contours, _ = cv2.findContours(mask, cv2.RETR_LIST, cv2.CHAIN_APPROX_NONE)
    rows = []
    for c in contours:
        m = cv2.moments(c)
        perimeter = cv2.arcLength(c, True)
        if len(c) >= 5:
            cv2.fitEllipse(c)
        cv2.convexHull(c)
        cv2.minAreaRect(c)
        rows.append((m["m00"], perimeter, cv2.HuMoments(m).ravel()[0]))
    t4 = time.perf_counter()
    print(f"objects={n - 1} contours={len(contours)} threads={cv2.getNumThreads()} decode={t1 - t0:.3f}s "
          f"threshold={t2 - t1:.3f}s label+stats={t3 - t2:.3f}s contours+shape={t4 - t3:.3f}s total={t4 - t0:.3f}s")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: opencv_pipeline.py IMAGE")
    main(sys.argv[1])
