# SPDX-License-Identifier: BSD-3-Clause
"""The automatic levels side by side with scikit-image's functions of the same names, on real pictures (the
shared microscope data beside the repository, skipped with a message when it is not there) and on synthetic
ones; and the polarity that --polarity auto finds.

The level is taken over the analysed area, the picture without its outer ring of pixels, so scikit-image is
given that part. Where the definitions differ, the comparison says how:
- The level is the last value of the lower class, as scikit-image's threshold is: dark objects are the values
  up to it, bright ones those above it (`image > t`).
- Li's rule ends on a real number between two values: the level is the value at or below it.
- An 8-bit picture is thresholded in the program's grey, (76 R + 149 G + 29 B) >> 8, which maps grey value v
  to (254 v) >> 8; scikit-image is given that grey.
- scikit-image 0.19 computes Yen's criterion in single precision, so two splits whose criteria differ by
  less than its rounding can swap; the test then checks that the program's split is the better in double.
- scikit-image 0.19 has no Huang or moments rule; those are checked against the direct forms of their
  definitions below, which try every split.
"""
from pathlib import Path

import numpy as np
import pytest
import tifffile
from PIL import Image

import quadrel

skimage_filters = pytest.importorskip("skimage.filters")

REPO = Path(__file__).resolve().parents[2]
DATA = REPO.parent / "shared" / "data" / "nuclei"


def program_grey(a):
    """The program's grey of an 8-bit grey picture."""
    return ((254 * a.astype(np.uint32)) >> 8).astype(np.uint8)


def trimmed_histogram(a):
    """Counts of every value from the smallest to the largest sample, and those values."""
    a = a.astype(np.int64).ravel()
    lo = a.min()
    return np.bincount(a - lo).astype(float), np.arange(lo, a.max() + 1)


def huang_reference(a):
    h, values = trimmed_histogram(a)
    x = np.arange(h.size, dtype=float)
    c = h.size - 1
    best, least = 0, np.inf
    for t in range(h.size - 1):
        lower, upper = h[: t + 1], h[t + 1:]
        if lower.sum() == 0 or upper.sum() == 0:
            continue
        m0 = (lower * x[: t + 1]).sum() / lower.sum()
        m1 = (upper * x[t + 1:]).sum() / upper.sum()
        mu = 1.0 / (1.0 + np.abs(x - np.where(x <= t, m0, m1)) / c)
        with np.errstate(divide="ignore", invalid="ignore"):
            s = np.where((mu > 0) & (mu < 1), -mu * np.log(mu) - (1 - mu) * np.log(1 - mu), 0.0)
        e = (h * s).sum()
        if e < least * (1 - 1e-12):
            best, least = t, e
    return values[best]


def moments_reference(a):
    h, values = trimmed_histogram(a)
    p = h / h.sum()
    x = np.arange(h.size, dtype=float)
    m1, m2, m3 = (p * x).sum(), (p * x**2).sum(), (p * x**3).sum()
    cd = m2 - m1 * m1
    c0 = (-m2 * m2 + m1 * m3) / cd
    c1 = (m1 * m2 - m3) / cd
    z0 = 0.5 * (-c1 - np.sqrt(c1 * c1 - 4 * c0))
    z1 = 0.5 * (-c1 + np.sqrt(c1 * c1 - 4 * c0))
    p0 = (z1 - m1) / (z1 - z0)
    # The first value whose count up to it reaches the share p0, to the nearest pixel.
    return values[np.argmax(np.cumsum(h) >= p0 * h.sum() - 0.5)]


def yen_criterion(a, level):
    h, values = trimmed_histogram(a)
    p = h / h.sum()
    i = int(level - values[0])
    p1 = p[: i + 1].sum()
    return np.log((p1 * (1 - p1)) ** 2 / ((p[: i + 1] ** 2).sum() * (p[i + 1:] ** 2).sum()))


def expected(method, a):
    if method == "li":
        return np.floor(skimage_filters.threshold_li(a))
    if method == "huang":
        return huang_reference(a)
    if method == "moments":
        return moments_reference(a)
    return getattr(skimage_filters, f"threshold_{method}")(a)


def synthetic():
    rng = np.random.default_rng(26)
    shape = (96, 128)
    pictures = {}
    # Two classes far apart on a 16-bit scale, the bright one small (fluorescence).
    back = rng.normal(900, 60, shape)
    spots = rng.random(shape) < 0.12
    pictures["bimodal uint16"] = np.clip(np.where(spots, rng.normal(3200, 400, shape), back), 0, 65535).astype(np.uint16)
    # A peak with a long tail to the right, and its mirror: the triangle's line runs both ways.
    tail = rng.gamma(1.5, 12.0, shape) + 20
    pictures["long right tail uint8"] = np.clip(tail, 0, 255).astype(np.uint8)
    pictures["long left tail uint8"] = (255 - np.clip(tail, 0, 255)).astype(np.uint8)
    # Negative samples.
    pictures["int16 around zero"] = np.clip(rng.normal(-400, 300, shape) + 1500 * spots, -32768, 32767).astype(np.int16)
    # Three uneven classes in 8 bits with gaps between the values.
    three = rng.choice([30, 31, 90, 92, 200, 201, 203], size=shape, p=[0.3, 0.25, 0.1, 0.1, 0.1, 0.1, 0.05])
    pictures["sparse values uint8"] = three.astype(np.uint8)
    # Two values only.
    pictures["two values uint16"] = np.where(spots, 5000, 100).astype(np.uint16)
    return pictures


def real():
    if not DATA.exists():
        return {}
    return {"nuclei-256 (8-bit)": tifffile.imread(DATA / "nuclei-256.tif"),
            "bbbc022 nuclei channel (16-bit)": tifffile.imread(DATA / "bbbc022-3channel.tif")[0]}


METHODS = ["otsu", "li", "triangle", "yen", "huang", "moments"]


@pytest.mark.parametrize("kind", ["real", "synthetic"])
def test_each_level_is_scikit_images(kind):
    pictures = real() if kind == "real" else synthetic()
    if not pictures:
        pytest.skip(f"the shared microscope data is not at {DATA}")
    differ = []
    for name, a in pictures.items():
        grey = (program_grey(a) if a.dtype == np.uint8 else a)[1:-1, 1:-1]
        for method in METHODS:
            level = quadrel.analyse(a, method=method, polarity="bright", features="Area").threshold["level"]
            want = expected(method, grey)
            if level == want:
                continue
            if method == "yen" and yen_criterion(grey, level) >= yen_criterion(grey, want):
                continue
            differ.append(f"{name}, {method}: {level}, scikit-image {want}")
    assert not differ


def test_binned_samples_split_as_scikit_image_splits_the_same_bins():
    # Float samples are counted in 4096 bins from the smallest to the largest sample (of the whole picture);
    # the level is the lower edge of its bin. scikit-image is given those bins with their lower edges (its own
    # histogram of a float picture has 256 bins, and would split elsewhere).
    rng = np.random.default_rng(7)
    a = rng.gamma(2.0, 0.1, (80, 90)).astype(np.float32)
    a[rng.random(a.shape) < 0.1] += 1.5
    lo, hi = float(a.min()), float(a.max())
    width = (hi - lo) / 4096
    inner = a[1:-1, 1:-1].astype(np.float64).ravel()
    bins = np.clip(np.floor((inner - lo) / width), 0, 4095).astype(np.int64)
    counts = np.bincount(bins, minlength=4096).astype(float)
    edges = lo + np.arange(4096) * width
    for method in ["otsu", "yen"]:
        level = quadrel.analyse(a, method=method, polarity="bright", features="Area").threshold["level"]
        want = getattr(skimage_filters, f"threshold_{method}")(hist=(counts, edges))
        # The JSON level has 9 significant digits: far finer than a bin.
        assert round((level - lo) / width) == round((want - lo) / width), method


def test_two_values_split_between_them():
    # A clean two-valued picture: the rules put the level on the lower value (the triangle just above the peak,
    # as scikit-image's does), and the bright objects are the squares alone (were the level's value with them,
    # the background would be one object).
    a = np.full((30, 30), 100, np.uint16)
    a[5:10, 5:10] = a[15:20, 12:18] = 5000
    for method in METHODS:
        r = quadrel.analyse(a, method=method, polarity="bright", features="Area")
        assert r.threshold["level"] == expected(method, a[1:-1, 1:-1]) == (101 if method == "triangle" else 100)
        assert (r.cell_count, r.table["Area"].sum()) == (2, 55), method


def test_one_value_gives_that_value_and_every_method_is_reported():
    a = np.full((20, 30), 1234, np.uint16)
    a[0, :] = 7  # outside the analysed area
    for method in ["intermeans"] + METHODS:
        t = quadrel.analyse(a, method=method, features="Area").threshold
        assert t["level_method"] == method
        if method != "intermeans":
            assert t["level"] == 1234


def test_bright_objects_start_at_the_level_and_dark_ones_end_there():
    # Squares of 60 and 61 on rows of 10 and 11: Otsu splits after 11.
    a = np.full((40, 40), 10, np.uint16)
    a[::2, :] = 11
    a[5:8, 5:8] = 60
    a[20:23, 20:23] = 61
    assert skimage_filters.threshold_otsu(a) == 11
    inner = (slice(1, -1), slice(1, -1))  # the outer ring is cleared
    bright = quadrel.analyse(a, method="otsu", polarity="bright", features="Area", min_size=1)
    assert bright.threshold["level"] == 11
    # The level is the last value of the lower class: bright objects start above it, dark ones end on it.
    assert bright.table["Area"].sum() == (a > 11)[inner].sum()
    dark = quadrel.analyse(a, method="otsu", features="Area", min_size=1)
    assert dark.threshold["objects"] == "dark"
    assert dark.table["Area"].sum() == (a <= 11)[inner].sum()


def test_intermeans_stays_the_default():
    a = synthetic()["bimodal uint16"]
    default = quadrel.analyse(a, features="Area,XCenter")
    named = quadrel.analyse(a, method="intermeans", polarity="dark", features="Area,XCenter")
    assert default.threshold["level"] == named.threshold["level"]
    assert default.threshold["level_method"] == "intermeans" and default.threshold["polarity"] == "dark"
    assert np.array_equal(default.labels, named.labels)


def test_auto_polarity_finds_bright_nuclei_and_keeps_dark_cells_dark(tmp_path):
    pictures = dict(real())
    pictures["synthetic bright spots"] = synthetic()["bimodal uint16"]
    for name, a in pictures.items():
        t = quadrel.analyse(a, polarity="auto", features="Area").threshold
        assert (t["objects"], t["polarity"]) == ("bright", "auto"), name
        # The same picture inverted holds dark objects.
        inverted = (np.iinfo(a.dtype).max - a).astype(a.dtype)
        assert quadrel.analyse(inverted, polarity="auto", features="Area").threshold["objects"] == "dark", name
    sample = np.array(Image.open(REPO / "resources" / "sample.png").convert("RGB"))
    for method in ["intermeans"] + METHODS:
        r = quadrel.analyse(sample, polarity="auto", method=method, features="Area")
        assert r.threshold["objects"] == "dark", method
    # The document's default stays dark objects, whatever the picture.
    assert quadrel.analyse(real().get("nuclei-256 (8-bit)", pictures["synthetic bright spots"]),
                           features="Area").threshold["objects"] == "dark"


def test_auto_polarity_follows_the_edge_when_objects_are_most_of_the_picture():
    # Bright cells of 5 x 5 a pixel apart cover 56 % of the picture; the dark background holds all of the edge.
    a = np.full((40, 40), 20, np.uint8)
    for y in range(2, 38, 6):
        for x in range(2, 38, 6):
            a[y:y + 5, x:x + 5] = 200
    assert (a == 200).mean() > 0.5
    t = quadrel.analyse(a, polarity="auto", features="Area").threshold
    assert t["objects"] == "bright"
    assert quadrel.analyse(255 - a, polarity="auto", features="Area").threshold["objects"] == "dark"


def test_bad_names_are_refused_in_the_options_words():
    with pytest.raises(ValueError, match="^method takes intermeans, otsu, li, triangle, yen, huang or moments"):
        quadrel.analyse(np.zeros((8, 8), np.uint8), method="kittler")
    with pytest.raises(ValueError, match="^polarity takes dark, bright or auto, not 'grey'"):
        quadrel.analyse(np.zeros((8, 8), np.uint8), polarity="grey")
