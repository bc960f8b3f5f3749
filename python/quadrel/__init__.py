"""Quadrel from Python: count and measure cells in numpy arrays and picture files.

    import quadrel
    result = quadrel.analyse(img, bright=True)
    df = result.table.to_pandas()

The analysis is the one ``quadrel-cli measure`` runs, with the same options, defaults and messages: an
8-bit grey array gives the results of the same picture saved as an 8-bit file, a uint16 or float32 array
those of a deep TIFF of the same samples. The analysis runs without the GIL, so threads analyse in
parallel. ``python3 -m quadrel.batch`` runs the analysis of many files on Dask's distributed scheduler.
"""

import json
import numbers
import os
from collections import namedtuple

import numpy as np

from . import _quadrel

__all__ = ["analyse", "open", "save", "features", "Result", "Table", "Feature"]
__version__ = _quadrel.version().split()[-1]

Feature = namedtuple("Feature", "id name kind unit calibrated definition")


class Table(dict):
    """A table as columns: a dict of numpy arrays by column name, in the tool's column order."""

    def to_pandas(self):
        """The table as a pandas DataFrame (pandas must be installed)."""
        import pandas

        return pandas.DataFrame({name: column for name, column in self.items()})

    @property
    def row_count(self):
        return len(next(iter(self.values()))) if self else 0

    def __repr__(self):
        return f"<quadrel.Table: {self.row_count} rows, columns {list(self)}>"


class Result:
    """One analysis: ``labels``, ``table``, ``stats``, ``classes``, ``threshold`` and ``calibration``."""

    def __init__(self, analysis, source=None):
        self._analysis = analysis
        # The array the analysis may read in place stays alive with the result.
        self._source = source
        self._labels = None
        self._table = None
        self._stats = None
        self._description = None

    @property
    def labels(self):
        """The label image: uint32, 0 background, cell n where the table's Id is 4278190080 + n."""
        if self._labels is None:
            self._labels = self._analysis.labels()
            self._labels.flags.writeable = False
        return self._labels

    @property
    def table(self):
        """The feature table of the working cells: Id first, then the features in their order."""
        if self._table is None:
            self._table = Table(self._analysis.table())
        return self._table

    @property
    def stats(self):
        """The nine statistics of every feature over the working cells: Statistic first."""
        if self._stats is None:
            self._stats = Table(self._analysis.stats())
        return self._stats

    @property
    def classes(self):
        """Every class by name with the Ids of its cells."""
        return self._analysis.classes()

    def _described(self):
        if self._description is None:
            self._description = json.loads(self._analysis.description())
        return self._description

    @property
    def threshold(self):
        """How the cells were found: method (automatic with its level in sample units, manual with low and
        high, labels, or document) and the kind of objects."""
        return self._described()["threshold"]

    @property
    def calibration(self):
        """unit, pixels_per_unit_x, pixels_per_unit_y and where the calibration came from."""
        return self._described()["calibration"]

    @property
    def cell_count(self):
        return self._analysis.cell_count

    @property
    def warnings(self):
        """What the analysis warned of (a damaged part of a document, say)."""
        return list(self._analysis.warnings)

    def __repr__(self):
        h, w = self._analysis.size
        return f"<quadrel.Result: {self._analysis.name}, {w} x {h} pixels, {self.cell_count} cells>"


def _number(value, what):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ValueError(f"{what} takes a number, not {value!r}")
    if isinstance(value, numbers.Integral):
        return str(int(value))
    return repr(float(value))


def _options(*, bright=False, threshold=None, gaussian=None, fill_holes=False, remove_border=False,
             border_size=None, min_size=None, roi=None, pixel_size=None, unit=None, features="default",
             magnification=None, classes=None, rules=None, page=None, channel=None,
             labels=None, strict=False, declump=False, declump_depth=None, declump_by=None):
    """The options as quadrel-cli takes them, so the tool's parser checks them and its messages apply."""
    o = {}
    if bright:
        o["bright"] = [""]
    if threshold is not None:
        try:
            lo, hi = threshold
        except (TypeError, ValueError):
            raise ValueError(f"threshold takes (low, high), not {threshold!r}") from None
        o["threshold"] = [_number(lo, "threshold") + ":" + _number(hi, "threshold")]
    if gaussian is not None:
        o["gaussian"] = [_number(gaussian, "gaussian")]
    if fill_holes:
        o["fill-holes"] = [""]
    if declump:
        o["declump"] = [""]
    if declump_depth is not None:
        o["declump-depth"] = [_number(declump_depth, "declump_depth")]
    if declump_by is not None:
        o["declump-by"] = [str(declump_by)]
    if remove_border:
        o["remove-border"] = [""]
    if border_size is not None:
        o["border-size"] = [_number(border_size, "border_size")]
    if min_size is not None:
        o["min-size"] = [_number(min_size, "min_size")]
    if roi is not None:
        o["roi"] = [os.fspath(roi)]
    if magnification is not None:
        o["magnification"] = [_number(magnification, "magnification")]
    if pixel_size is not None:
        # A number is in millimetres, as --pixel-size without a unit; "0.65um" names its unit.
        o["pixel-size"] = [pixel_size if isinstance(pixel_size, str) else _number(pixel_size, "pixel_size") + "mm"]
    if unit is not None:
        o["unit"] = [str(unit)]
    if features is not None:
        o["features"] = [features if isinstance(features, str) else ",".join(str(f) for f in features)]
    if classes:
        o["class"] = [classes] if isinstance(classes, str) else [str(c) for c in classes]
    if rules:
        o["rule"] = [os.fspath(rules)] if isinstance(rules, (str, os.PathLike)) else [os.fspath(r) for r in rules]
    if page is not None:
        o["page"] = [_number(page, "page")]
    if channel is not None:
        o["channel"] = [_number(channel, "channel")]
    if labels is not None:
        o["labels"] = [os.fspath(labels)]
    if strict:
        o["strict"] = [""]
    return o


def _label_array(labels):
    a = np.asarray(labels)
    if a.dtype.kind not in "ui":
        raise ValueError(f"labels are whole numbers (0 background), not {a.dtype}")
    if a.dtype in (np.uint8, np.uint16, np.uint32) and a.dtype.isnative:
        return a
    if a.size and (a.min() < 0 or a.max() > 0xFFFFFFFF):
        raise ValueError("labels are whole numbers from 0 to 4294967295")
    return a.astype(np.uint32)


def analyse(image, *, bright=False, threshold=None, gaussian=None, fill_holes=False, remove_border=False,
            border_size=1, min_size=9, roi=None, pixel_size=None, unit="mm", features="default", declump=False,
            labels=None, magnification=None, classes=None, rules=None, declump_depth=None, declump_by=None):
    """Analyses a picture held in a numpy array, as ``quadrel-cli measure`` analyses a file of it.

    image: 2-D uint8 (grey), uint16, int16, int8, uint32 or float32 (deep: thresholds in sample units),
    or height x width x 3 uint8 (colour). Arrays whose rows are contiguous are read in place.
    bright: objects brighter than the background (default: darker). threshold: (low, high) instead of the
    automatic level. gaussian: smooth with the Gaussian filter of this size (3 to 19) and threshold again.
    fill_holes, remove_border, border_size, min_size: the cleaning. declump, declump_depth, declump_by:
    split touching cells, where this build's quadrel-cli has --declump (else ValueError).
    roi: a region template file.
    pixel_size: millimetres per pixel, or a text with its unit ("0.65um"). unit: "mm", "inch" or "um".
    features: "default", "all" or feature names. labels: cells made elsewhere, as an array of whole numbers
    of the picture's size or a label image file. classes: measure the cells of these classes; rules:
    class rule files whose classes are added.

    Raises ValueError for a bad array or option (with quadrel-cli's words), RuntimeError when the
    analysis fails, MemoryError when memory runs out.
    """
    a = np.asarray(image)
    if a.dtype.byteorder == ">" and a.dtype.itemsize > 1:
        a = a.astype(a.dtype.newbyteorder("="))
    label_array = None
    label_file = None
    if labels is not None:
        if isinstance(labels, (str, os.PathLike)):
            label_file = labels
        else:
            label_array = _label_array(labels)
    opts = _options(bright=bright, threshold=threshold, gaussian=gaussian, fill_holes=fill_holes,
                    remove_border=remove_border, border_size=border_size, min_size=min_size, roi=roi,
                    pixel_size=pixel_size, unit=unit, features=features, magnification=magnification,
                    classes=classes, rules=rules, labels=label_file, declump=declump,
                    declump_depth=declump_depth, declump_by=declump_by)
    return Result(_quadrel.analyse_array(a, opts, "array", label_array), source=(a, label_array))


def open(path, *, page=None, channel=None, bright=False, threshold=None, gaussian=None, fill_holes=False,
         remove_border=None, border_size=None, min_size=None, roi=None, pixel_size=None, unit="mm",
         features="default", declump=False, labels=None, magnification=None, classes=None, rules=None,
         strict=False, declump_depth=None, declump_by=None):
    """Opens a picture file or a ``.ddm`` document and analyses it exactly as ``quadrel-cli measure FILE``
    does (the same options; page and channel count from 1). A document keeps its own cells and cleaning
    settings unless the options say otherwise. Raises RuntimeError with the tool's message ("FILE: REASON")
    when the file cannot be opened."""
    opts = _options(bright=bright, threshold=threshold, gaussian=gaussian, fill_holes=fill_holes,
                    remove_border=remove_border, border_size=border_size, min_size=min_size, roi=roi,
                    pixel_size=pixel_size, unit=unit, features=features, magnification=magnification,
                    classes=classes, rules=rules, page=page, channel=channel,
                    labels=labels, strict=strict, declump=declump, declump_depth=declump_depth,
                    declump_by=declump_by)
    return Result(_quadrel.open_file(os.fspath(path), opts))


def save(result, path, *, labels=False, roi_mask=False):
    """Saves an analysis: ``.ddm`` writes the document (the picture, its cells and the region; opening it
    again measures the same), any other extension the picture (.png, .tif, .bmp, .jpg; deep samples as
    TIFF). labels=True writes the label image as 16 or 32-bit integers (TIFF), roi_mask=True the mask of
    the region of interest. The file is replaced only when it was written whole."""
    if not isinstance(result, Result):
        raise TypeError("save takes the result of quadrel.analyse or quadrel.open")
    if labels and roi_mask:
        raise ValueError("labels and roi_mask exclude each other")
    path = os.fspath(path)
    what = "labels" if labels else "roi-mask" if roi_mask else (
        "document" if path.lower().endswith(".ddm") else "image")
    _quadrel.save(result._analysis, path, what)


def features(unit="mm"):
    """Every feature of the catalogue, in identifier order: its identifier, name, kind (length, area, ratio,
    ...), the unit its values are in when lengths are measured in ``unit`` ("mm", "inch" or "um"; "px" for
    lengths in pixels, empty for values without a unit), whether it follows the calibration, and a one-line
    definition. The same list as ``quadrel-cli features`` and the columns of ``features="all"``."""
    names = {"mm": "mm", "inch": "inch", "um": "\u00b5m", "\u00b5m": "\u00b5m", "micron": "\u00b5m"}
    if unit not in names:
        raise ValueError(f"unit takes mm, inch or um, not {unit!r}")
    return [Feature(*f) for f in _quadrel.features(names[unit])]
