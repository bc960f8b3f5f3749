# SPDX-License-Identifier: BSD-3-Clause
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
import warnings as _warnings
import numbers
import os
from collections import namedtuple

import numpy as np

from . import _quadrel

__all__ = ["analyse", "open", "save", "features", "Result", "Table", "Feature", "AnalysisWarning"]


class AnalysisWarning(UserWarning):
    """What an analysis warns of: a damaged part of a document, or a result that looks wrong (no cell at all,
    one cell over half the picture: the objects are likely brighter than the background)."""


def _warned(result):
    for w in result.warnings:
        _warnings.warn(f"{result._analysis.name}: {w}", AnalysisWarning, stacklevel=3)
    return result
__version__ = _quadrel.version().split()[-1]

Feature = namedtuple("Feature", "id name kind unit calibrated definition")


class Table(dict):
    """A table as columns: a dict of numpy arrays by column name, in the tool's column order. ``units`` maps
    each feature column to the unit of its values ("\u00b5m\u00b2", "px", "\u00b0"; "" for values without
    one), as the tool's JSON ``units`` does."""

    def __init__(self, columns=(), units=None):
        super().__init__(columns)
        self.units = dict(units or {})

    def to_pandas(self):
        """The table as a pandas DataFrame (pandas must be installed), with ``attrs["units"]``."""
        import pandas

        frame = pandas.DataFrame({name: column for name, column in self.items()})
        frame.attrs["units"] = dict(self.units)
        return frame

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
            self._table = Table(self._analysis.table(), self.units)
        return self._table

    @property
    def stats(self):
        """The nine statistics of every feature over the working cells: Statistic first."""
        if self._stats is None:
            self._stats = Table(self._analysis.stats(), self.units)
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
        """How the cells were found: method (automatic with its level in sample units, the level_method that
        found it and the polarity asked for; manual with low and high; labels; or document) and the kind of
        objects thresholded ("dark" or "bright", the one the picture gave for polarity="auto")."""
        return self._described()["threshold"]

    @property
    def calibration(self):
        """unit ("px" for a picture without calibration, or with unit="px"), pixels_per_unit_x,
        pixels_per_unit_y and where the calibration came from ("none" when the picture carries none)."""
        return self._described()["calibration"]

    @property
    def units(self):
        """The unit of every feature column by name: "mm\u00b2", "px", "\u00b0"; "" for values without one."""
        return dict(self._described()["units"])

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


# The options of the analysis, as quadrel-cli's option table has them: Python's keyword is the option's name
# with "_" for "-". The defaults are the tool's: a keyword left out (or None) leaves the tool's default.
_TABLE = {name: (value_name, help_text, repeatable)
          for name, value_name, help_text, repeatable, _short in _quadrel.analysis_options()}
# What Python calls otherwise, and what a library call leaves to the command line.
_ALIASES = {"classes": "class", "rules": "rule"}
_NOT_FROM_PYTHON = {"timings", "max-pixels"}


def _option_text(name, value_name, value, keyword):
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    if value_name == "LO:HI":
        try:
            lo, hi = value
        except (TypeError, ValueError):
            raise ValueError(f"{keyword} takes (low, high), not {value!r}") from None
        return _number(lo, keyword) + ":" + _number(hi, keyword)
    if value_name == "LIST" and not isinstance(value, str):
        return ",".join(str(v) for v in value)
    if name == "pixel-size" and not isinstance(value, str):
        # A number is in millimetres, as --pixel-size without a unit; "0.65um" names its unit.
        return _number(value, keyword) + "mm"
    if isinstance(value, str):
        return value
    return _number(value, keyword)


def _options(where, options):
    """The keyword arguments as quadrel-cli's options, so the tool's parser checks them and its messages
    apply."""
    o = {}
    for keyword, value in options.items():
        name = _ALIASES.get(keyword, keyword.replace("_", "-"))
        if name not in _TABLE or name in _NOT_FROM_PYTHON:
            raise TypeError(f"{where}() got an unexpected keyword argument {keyword!r}")
        if value is None or value is False:
            continue
        value_name, _, repeatable = _TABLE[name]
        if not value_name:
            if value is not True:
                raise ValueError(f"{keyword} is True or False, not {value!r}")
            o[name] = [""]
        elif repeatable:
            values = [value] if isinstance(value, (str, os.PathLike)) else list(value)
            o[name] = [_option_text(name, value_name, v, keyword) for v in values]
        else:
            o[name] = [_option_text(name, value_name, value, keyword)]
    return o


def _options_doc():
    lines = []
    for name, (value_name, help_text, repeatable) in _TABLE.items():
        if name in _NOT_FROM_PYTHON:
            continue
        keyword = next((k for k, v in _ALIASES.items() if v == name), name.replace("-", "_"))
        kind = "True" if not value_name else value_name + (" (one or several)" if repeatable else "")
        lines.append(f"    {keyword}={kind}: {help_text}")
    return "\n".join(lines)


def _label_array(labels, limit):
    a = np.asarray(labels)
    if a.ndim >= 2:
        _quadrel.check_array_limits(a.shape[0], a.shape[1], limit)
    if a.dtype.kind not in "ui":
        raise ValueError(f"labels are whole numbers (0 background), not {a.dtype}")
    if a.dtype in (np.uint8, np.uint16, np.uint32) and a.dtype.isnative:
        return a
    if a.size and (a.min() < 0 or a.max() > 0xFFFFFFFF):
        raise ValueError("labels are whole numbers from 0 to 4294967295")
    return a.astype(np.uint32)


def _max_pixels(value):
    if value is None:
        return _quadrel.default_max_pixels()
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 1:
        raise ValueError(f"max_pixels takes a whole number of pixels from 1, not {value!r}")
    return int(value)


def analyse(image, *, labels=None, max_pixels=None, **options):
    """Analyses a picture held in a numpy array, as ``quadrel-cli measure`` analyses a file of it.

    image: 2-D uint8 (grey), uint16, int16, int8, uint32 or float32 (deep: thresholds in sample units),
    or height x width x 3 uint8 (colour). Arrays whose rows are contiguous are read in place.
    labels: cells made elsewhere, as an array of whole numbers of the picture's size or a label image file.

    The options are those of ``quadrel-cli measure`` (listed below), a keyword for each: ``--min-size 20``
    is ``min_size=20``, a switch such as ``--fill-holes`` is ``fill_holes=True``; ``threshold=(low, high)``,
    ``features`` a text or a list of names, ``classes`` and ``rules`` one or several. A keyword left out
    takes the tool's default. ``pixel_size`` as a number is in millimetres.

    max_pixels: the largest picture analysed, as ``--max-pixels`` (None: the tool's default, 16384 x 16384).
    A larger array, or one whose analysis needs more memory than is available, is refused before anything
    of it is copied.

    Raises ValueError for a bad array or option (with quadrel-cli's words) or an array above max_pixels,
    TypeError for an unknown keyword, RuntimeError when the analysis fails, MemoryError when memory runs out
    or would not suffice.

    Options:
    """
    a = np.asarray(image)
    limit = _max_pixels(max_pixels)
    # Before the conversions below copy anything.
    if a.ndim >= 2:
        _quadrel.check_array_limits(a.shape[0], a.shape[1], limit)
    if a.dtype.byteorder == ">" and a.dtype.itemsize > 1:
        a = a.astype(a.dtype.newbyteorder("="))
    label_array = None
    if labels is not None:
        if isinstance(labels, (str, os.PathLike)):
            options["labels"] = labels
        else:
            label_array = _label_array(labels, limit)
    opts = _options("analyse", options)
    return _warned(Result(_quadrel.analyse_array(a, opts, "array", label_array, limit), source=(a, label_array)))


def open(path, **options):
    """Opens a picture file or a ``.ddm`` document and analyses it exactly as ``quadrel-cli measure FILE``
    does, with the options of ``analyse`` (page and channel count from 1). A document keeps its own cells
    and cleaning settings unless the options say otherwise. Raises RuntimeError with the tool's message
    ("FILE: REASON") when the file cannot be opened."""
    return _warned(Result(_quadrel.open_file(os.fspath(path), _options("open", options))))


analyse.__doc__ += _options_doc() + "\n"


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
    ...), the unit its values are in when lengths are measured in ``unit`` ("mm", "inch", "um" or "px"; "px"
    for lengths in pixels, empty for values without a unit), whether it follows the calibration, and a
    one-line definition. The same list as ``quadrel-cli features`` and the columns of ``features="all"``."""
    names = {"mm": "mm", "inch": "inch", "um": "\u00b5m", "\u00b5m": "\u00b5m", "micron": "\u00b5m", "px": "px",
             "pixel": "px"}
    if unit not in names:
        raise ValueError(f"unit takes mm, inch, um or px, not {unit!r}")
    return [Feature(*f) for f in _quadrel.features(names[unit])]
