# SPDX-License-Identifier: BSD-3-Clause
"""The numbers against scikit-image on a real picture with hand-made labels (the shared microscope data beside
the repository; skipped with a message when it is not there)."""
from pathlib import Path

import numpy as np
import pytest
import tifffile

import quadrel

DATA = Path(__file__).resolve().parents[2].parent / "shared" / "data" / "nuclei"
skimage_measure = pytest.importorskip("skimage.measure")

pytestmark = pytest.mark.skipif(not (DATA / "nuclei-256-truth.tif").exists(),
                                reason=f"the shared microscope data is not at {DATA}")


@pytest.fixture(scope="module")
def nuclei():
    image = tifffile.imread(DATA / "nuclei-256.tif")
    truth = tifffile.imread(DATA / "nuclei-256-truth.tif").astype(np.int32)
    features = ["Area", "XCenter", "YCenter", "Perimeter", "ShapeFactor", "Eccentricity", "FeretMax", "CaliperMax",
                "MajorAxis", "PerimeterCrofton"]
    result = quadrel.analyse(image, labels=truth, features=features)
    props = {p.label: p for p in skimage_measure.regionprops(truth)}
    table = result.table
    rows = [{name: table[name][i] for name in list(table)} for i in range(len(table["Id"]))]
    return rows, props, truth


def test_every_hand_labelled_nucleus_is_measured_whole(nuclei):
    rows, props, truth = nuclei
    # Nuclei on the picture's edge keep their outer pixels; signed labels are taken.
    assert sorted(int(r["Id"]) - 0xFF000000 for r in rows) == sorted(props)
    on_edge = 0
    for r in rows:
        p = props[int(r["Id"]) - 0xFF000000]
        assert r["Area"] == p.area
        assert r["XCenter"] == pytest.approx(p.centroid[1], abs=1e-3)
        assert r["YCenter"] == pytest.approx(p.centroid[0], abs=1e-3)
        minr, minc, maxr, maxc = p.bbox
        on_edge += minr == 0 or minc == 0 or maxr == truth.shape[0] or maxc == truth.shape[1]
    assert on_edge > 0, "the picture should have nuclei on its edge"


def test_shape_features_agree_with_scikit_image(nuclei):
    rows, props, _ = nuclei
    perimeter, feret = [], []
    for r in rows:
        p = props[int(r["Id"]) - 0xFF000000]
        # No cell is rounder than a disc.
        assert r["ShapeFactor"] <= 1.0 + 1e-6
        perimeter.append(r["Perimeter"] / p.perimeter_crofton)
        feret.append(r["FeretMax"] / p.feret_diameter_max)
        # The ratio of the principal moments, the same quantity as scikit-image's eccentricity.
        assert r["Eccentricity"] == pytest.approx(np.sqrt(1 - p.eccentricity ** 2), abs=1e-4)
        # The pixel squares' extent is at least the one of their outline at half a pixel.
        assert r["CaliperMax"] >= p.feret_diameter_max - 1e-3
        # The axes of the pixel squares' moments: those of the centres plus a twelfth of a pixel per axis.
        assert r["MajorAxis"] == pytest.approx(4 * np.sqrt(p.inertia_tensor_eigvals[0] + 1 / 12), rel=1e-4)
    assert 0.98 < np.median(perimeter) < 1.04 and min(perimeter) > 0.95 and max(perimeter) < 1.08
    assert 1.0 <= np.median(feret) < 1.06 and min(feret) >= 0.99 and max(feret) < 1.12
