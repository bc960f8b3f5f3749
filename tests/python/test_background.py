# SPDX-License-Identifier: BSD-3-Clause
"""Background subtraction and local thresholds side by side with scikit-image, and on uneven illumination.

Where the definitions agree the results must be equal:
- --background R is the top-hat over a square of side 2R + 1: for bright objects scikit-image's white_tophat
  with that square; for dark ones the sample minus the closing plus the closing's largest value (the black
  top-hat turned back into a picture of dark objects).
- --local-threshold niblack|sauvola is threshold_niblack / threshold_sauvola over the same window; dark objects
  are the samples below the level. Bright objects are found on the picture turned over within its range
  (lowest + highest - sample), as both rules were made for dark ink. Sauvola's R is half of 0 to 255 on an
  8-bit picture (scikit-image's default there) and half of the plane's sample range on a deeper one (which
  scikit-image is given). An 8-bit grey picture is thresholded in its grey levels as they are. The threshold
  clears the picture's outer ring, which is left out of the comparison.
"""
import os
import subprocess

import numpy as np
import pytest
import tifffile
from PIL import Image
from scipy import ndimage as ndi

import quadrel

skimage_filters = pytest.importorskip("skimage.filters")
from skimage import morphology  # noqa: E402

CLI = os.environ.get("QUADREL_CLI", "quadrel-cli")


def textured(seed, dtype, top):
    """Bright and dark blobs on a sloping background with noise."""
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:96, 0:128]
    img = 0.2 + 0.5 * xx / 128 + 0.1 * np.sin(yy / 9.0)
    for _ in range(25):
        cy, cx, r = rng.uniform(0, 96), rng.uniform(0, 128), rng.uniform(2, 6)
        img[(yy - cy) ** 2 + (xx - cx) ** 2 <= r * r] += rng.choice([-0.15, 0.25])
    img = img + rng.normal(0, 0.02, img.shape)
    return np.clip(np.round(img / img.max() * top), 0, top).astype(dtype)


@pytest.mark.parametrize("bright", [True, False])
def test_background_is_the_top_hat_of_a_square(tmp_path, bright):
    a = textured(1, np.uint8, 255)
    src, out = tmp_path / "in.tif", tmp_path / "out.png"
    tifffile.imwrite(src, a)
    polarity = "--bright" if bright else "--dark"
    subprocess.run([CLI, "export-image", str(src), str(out), polarity, "--background", "4"], check=True)
    got = np.asarray(Image.open(out))
    if got.ndim == 3:
        got = got[..., 0]
    square = morphology.square(9)
    if bright:
        want = morphology.white_tophat(a, square)
    else:
        closing = morphology.closing(a, square).astype(int)
        want = (a.astype(int) - closing + closing.max()).astype(np.uint8)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("rule", ["niblack", "sauvola"])
@pytest.mark.parametrize("deep", [False, True])
@pytest.mark.parametrize("bright", [False, True])
def test_local_thresholds_are_scikit_images(rule, deep, bright):
    a = textured(2, np.uint16, 4000) if deep else textured(2, np.uint8, 255)
    window, k = 15, 0.2 if rule == "sauvola" else 0.5
    labels = quadrel.analyse(a, local_threshold=rule, local_window=window, local_k=k, min_size=0,
                             polarity="bright" if bright else "dark").labels
    grey = a.astype(float)
    lo, hi = (float(a.min()), float(a.max())) if deep else (0.0, 255.0)
    turned = lo + hi - grey if bright else grey
    if rule == "sauvola":
        level = skimage_filters.threshold_sauvola(turned, window_size=window, k=k, r=0.5 * (hi - lo))
    else:
        level = skimage_filters.threshold_niblack(turned, window_size=window, k=k)
    want = turned < level
    got = np.asarray(labels) > 0
    inner = (slice(1, -1), slice(1, -1))
    # Sums of the window in a different order can put a sample sitting on its level on either side.
    differ = np.count_nonzero(got[inner] != want[inner])
    assert differ <= 2, f"{differ} pixels differ"


def uneven_field():
    """A grid of 36 bright discs on an illumination that triples from left to right."""
    yy, xx = np.mgrid[0:256, 0:256]
    img = 20 + 180 * xx / 256.0
    for cy in range(20, 256, 40):
        for cx in range(20, 256, 40):
            img[(yy - cy) ** 2 + (xx - cx) ** 2 <= 64] += 40
    img = ndi.gaussian_filter(img, 1) + np.random.default_rng(5).normal(0, 2, img.shape)
    return img


def discs_found(labels):
    """How many of the 36 discs are cells of their own, of about their area (201 pixels)."""
    labels = np.asarray(labels)
    found = {labels[cy, cx] for cy in range(20, 256, 40) for cx in range(20, 256, 40)} - {0}
    return sum(1 for v in found if 150 <= np.count_nonzero(labels == v) <= 260)


@pytest.mark.parametrize("deep", [False, True])
def test_uneven_illumination_defeats_one_level_but_not_the_background_or_the_window(deep):
    img = uneven_field()
    a = np.clip(img * 16, 0, 65535).astype(np.uint16) if deep else np.clip(img, 0, 255).astype(np.uint8)
    assert discs_found(quadrel.analyse(a, bright=True).labels) < 10
    assert discs_found(quadrel.analyse(a, bright=True, background=15).labels) == 36
    assert discs_found(quadrel.analyse(a, polarity="auto", background=15).labels) == 36
    assert discs_found(quadrel.analyse(a, bright=True, local_threshold="niblack", local_window=41).labels) == 36


def test_lengths_need_a_calibration_and_bad_values_are_refused(tmp_path):
    a = np.clip(uneven_field(), 0, 255).astype(np.uint8)
    with pytest.raises(Exception, match="no calibration"):
        quadrel.analyse(a, bright=True, background="10um")
    src = tmp_path / "in.tif"
    tifffile.imwrite(src, a)
    # 0.5 um pixels: 7.5 um is a radius of 15 pixels.
    r = subprocess.run([CLI, "measure", str(src), "--bright", "--background", "7.5um", "--pixel-size", "0.5um",
                        "-v", "-f", "Area"], capture_output=True, text=True, check=True)
    assert "36 cells" in r.stderr
    # A minimum size as an area: 50 um2 of 0.25 um2 pixels is 200 pixels, which drops about half of the discs
    # (about 201 pixels each), as --min-size 200 does; a saved document keeps it in pixels.
    def cells(*options):
        r = subprocess.run([CLI, "measure", *options, "-v", "-f", "Area"], capture_output=True, text=True, check=True)
        return r.stderr.rsplit("; ", 1)[1].strip()
    by_pixels = cells(str(src), "--bright", "--background", "15", "--min-size", "200")
    assert by_pixels not in ("36 cells", "0 cells")
    area = [str(src), "--bright", "--background", "15", "--min-size", "50um2", "--pixel-size", "0.5um"]
    assert cells(*area) == by_pixels
    subprocess.run([CLI, "save", *area[:1], str(tmp_path / "a.ddm"), *area[1:]], check=True)
    assert cells(str(tmp_path / "a.ddm")) == by_pixels
    r = subprocess.run([CLI, "measure", str(src), "--min-size", "50um2"], capture_output=True, text=True)
    assert r.returncode == 1 and "no calibration" in r.stderr
    for options, says in [(["--background", "0"], "--background needs a radius above 0"),
                          (["--background", "far"], "--background takes a radius"),
                          (["--local-threshold", "otsu"], "--local-threshold takes niblack or sauvola"),
                          (["--local-window", "9"], "set up --local-threshold"),
                          (["--local-threshold", "sauvola", "--local-window", "2"], "3 pixels or more"),
                          (["--local-threshold", "sauvola", "--threshold", "1:9"], "exclude each other")]:
        r = subprocess.run([CLI, "measure", str(src)] + options, capture_output=True, text=True)
        assert r.returncode == 2, options
        assert says in r.stderr, r.stderr
