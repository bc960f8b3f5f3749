# SPDX-License-Identifier: BSD-3-Clause
"""Quadrel from Python: count and measure cells in numpy arrays and picture files.

    import quadrel
    result = quadrel.analyse(img, bright=True)
    df = result.table.to_pandas()

The analysis is the one ``quadrel-cli measure`` runs, with the same options, defaults and checks: an
8-bit grey array gives the results of the same picture saved as an 8-bit file, a uint16 or float32 array
those of a deep TIFF of the same samples. The analysis runs without the GIL, so threads analyse in
parallel. ``python3 -m quadrel.batch`` runs the analysis of many files on Dask's distributed scheduler.
"""

from __future__ import annotations

import builtins
import errno
import importlib
import json
import numbers
import os
import re
import stat
import tempfile
import warnings as _warnings
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any, NamedTuple, Union

import numpy as np
import numpy.typing as npt

from . import _quadrel

__all__ = ["analyse", "open", "save", "features", "Result", "Table", "Feature", "AnalysisWarning"]

__version__: str = _quadrel.version().split()[-1]

#: A file name as the functions take it: text or a path object.
PathLike = Union[str, "os.PathLike[str]"]


class AnalysisWarning(UserWarning):
    """What an analysis warns of: a damaged part of a document, or a result that looks wrong (no cell at all,
    one cell over half the picture: the objects are likely brighter than the background)."""


class Feature(NamedTuple):
    """A feature of the catalogue, as ``quadrel-cli features`` lists it."""

    id: int
    name: str
    kind: str
    unit: str
    calibrated: bool
    definition: str


# The options of the analysis, as quadrel-cli's option table has them: Python's keyword is the option's name
# with "_" for "-". The defaults are the tool's: a keyword left out (or None) leaves the tool's default.
_TABLE = {name: (value_name, help_text, repeatable)
          for name, value_name, help_text, repeatable, _short in _quadrel.analysis_options()}
# What Python calls otherwise, and what a library call leaves to the command line.
_ALIASES = {"classes": "class", "rules": "rule"}
_NOT_FROM_PYTHON = {"timings", "max-pixels"}
_KEYWORDS = {name: next((k for k, v in _ALIASES.items() if v == name), name.replace("-", "_")) for name in _TABLE}

# "--min-size", "--page N", "--page all" in the tool's messages, said as Python says them.
_OPTION_IN_TEXT = re.compile(r"--([a-z][a-z0-9-]*)(?: ([A-Z][A-Z:]*|all)\b)?")
# The system's reasons (strerror) by their text: the tool ends a file's failure with them.
_ERRNO_OF = {os.strerror(code): code for code in sorted(errno.errorcode)}


def _python_words(text: str) -> str:
    def keyword(m: re.Match[str]) -> str:
        name, value = m.group(1), m.group(2)
        if name not in _KEYWORDS:
            return m.group(0)
        if value is None:
            return _KEYWORDS[name]
        return f"{_KEYWORDS[name]}={value!r}" if value == "all" else f"{_KEYWORDS[name]}={value}"

    # Python analyses one page at a time.
    return _OPTION_IN_TEXT.sub(keyword, text.replace(" or --page all", ""))


def _file_error(message: str, path: str, reason: str) -> Exception:
    """A file that could not be read or written: the OSError of the system's reason (FileNotFoundError,
    PermissionError, IsADirectoryError, ...) with the path as its ``filename``, or a ValueError when the
    file is there but holds no picture or document that can be read."""
    code = _ERRNO_OF.get(reason.rsplit(": ", 1)[-1])
    if code is not None:
        return OSError(code, _python_words(reason), path)
    return ValueError(_python_words(message))


@contextmanager
def _python_errors() -> Iterator[None]:
    """The extension's failures as Python's exceptions, in Python's words."""
    try:
        yield
    except _quadrel.UsageError as e:
        raise ValueError(_python_words(str(e))) from None
    except _quadrel.FileFailure as e:
        raise _file_error(*e.args) from None


def _warned(result: Result) -> Result:
    for w in result.warnings:
        _warnings.warn(f"{result._analysis.name}: {w}", AnalysisWarning, stacklevel=3)
    return result


class Table(dict[str, Any]):
    """A table as columns: a dict of numpy arrays by column name, in the tool's column order (the first
    column of ``stats``, ``Statistic``, is a list of names). ``units`` maps each feature column to the unit
    of its values ("\u00b5m\u00b2", "px", "\u00b0"; "" for values without one), as the tool's JSON
    ``units`` does."""

    units: dict[str, str]

    def __init__(self, columns: Any = (), units: dict[str, str] | None = None) -> None:
        super().__init__(columns)
        self.units = dict(units or {})

    def to_pandas(self) -> Any:
        """The table as a pandas DataFrame (pandas must be installed), with ``attrs["units"]``."""
        pandas: Any = importlib.import_module("pandas")

        frame = pandas.DataFrame({name: column for name, column in self.items()})
        frame.attrs["units"] = dict(self.units)
        return frame

    @property
    def row_count(self) -> int:
        return len(next(iter(self.values()))) if self else 0

    def __reduce__(self) -> tuple[Any, ...]:
        return (Table, (list(self.items()), self.units))

    def __repr__(self) -> str:
        return f"<quadrel.Table: {self.row_count} rows, columns {list(self)}>"


class _Stored:
    """An analysis as plain data, what a pickled Result carries: everything it shows, and the document, so
    that ``save`` writes what the original would have written."""

    def __init__(self, state: dict[str, Any]) -> None:
        self.state = state
        self.name: str = state["name"]
        self.warnings: list[str] = state["warnings"]
        self.cell_count: int = state["cell_count"]
        self.size: tuple[int, int] = tuple(state["size"])  # type: ignore[assignment]

    def labels(self) -> npt.NDArray[np.uint32]:
        return self.state["labels"]  # type: ignore[no-any-return]

    def description(self) -> str:
        return self.state["description"]  # type: ignore[no-any-return]

    def table(self) -> list[tuple[str, Any]]:
        return self.state["table"]  # type: ignore[no-any-return]

    def stats(self) -> list[tuple[str, Any]]:
        return self.state["stats"]  # type: ignore[no-any-return]

    def classes(self) -> dict[str, npt.NDArray[np.int64]]:
        return self.state["classes"]  # type: ignore[no-any-return]


def _document_bytes(analysis: Any) -> bytes:
    if isinstance(analysis, _Stored):
        return analysis.state["document"]  # type: ignore[no-any-return]
    with tempfile.TemporaryDirectory(prefix="quadrel-") as folder:
        path = os.path.join(folder, "result.ddm")
        with _python_errors():
            _quadrel.save(analysis, path, "document")
        with builtins.open(path, "rb") as f:
            return f.read()


def _restore(state: dict[str, Any]) -> Result:
    return Result(_Stored(state))


class Result:
    """One analysis: ``labels``, ``table``, ``stats``, ``classes``, ``threshold`` and ``calibration``.

    A result pickles (``pickle``, Dask, ``multiprocessing``) as plain data: the label image, the tables,
    the classes, the description, the warnings and the ``.ddm`` document, so that a result sent back from a
    worker shows and saves what the original does."""

    def __init__(self, analysis: Any, source: Any = None) -> None:
        self._analysis = analysis
        # The array the analysis may read in place stays alive with the result.
        self._source = source
        self._labels: npt.NDArray[np.uint32] | None = None
        self._table: Table | None = None
        self._stats: Table | None = None
        self._description: dict[str, Any] | None = None

    def _label_image(self) -> npt.NDArray[np.uint32]:
        if self._labels is None:
            labels = self._analysis.labels()
            labels.flags.writeable = False
            self._labels = labels
        return self._labels

    @property
    def labels(self) -> npt.NDArray[np.uint32]:
        """The label image: uint32, 0 background, cell n where the table's Id is 4278190080 + n. Each access
        gives a new, writable copy (napari and others paint on it); the result keeps its own."""
        return self._label_image().copy()

    @property
    def table(self) -> Table:
        """The feature table of the working cells: Id first, then the features in their order."""
        if self._table is None:
            self._table = Table(self._analysis.table(), self.units)
        return self._table

    @property
    def stats(self) -> Table:
        """The nine statistics of every feature over the working cells: Statistic first."""
        if self._stats is None:
            self._stats = Table(self._analysis.stats(), self.units)
        return self._stats

    @property
    def classes(self) -> dict[str, npt.NDArray[np.int64]]:
        """Every class by name with the Ids of its cells."""
        return dict(self._analysis.classes())

    def _described(self) -> dict[str, Any]:
        if self._description is None:
            self._description = json.loads(self._analysis.description())
        return self._description

    @property
    def threshold(self) -> dict[str, Any]:
        """How the cells were found: method (automatic with its level in sample units, the level_method that
        found it and the polarity asked for; manual with low and high; labels; or document) and the kind of
        objects thresholded ("dark" or "bright", the one the picture gave for polarity="auto")."""
        return self._described()["threshold"]  # type: ignore[no-any-return]

    @property
    def calibration(self) -> dict[str, Any]:
        """unit ("px" for a picture without calibration, or with unit="px"), pixels_per_unit_x,
        pixels_per_unit_y and where the calibration came from ("none" when the picture carries none)."""
        return self._described()["calibration"]  # type: ignore[no-any-return]

    @property
    def units(self) -> dict[str, str]:
        """The unit of every feature column by name: "mm\u00b2", "px", "\u00b0"; "" for values without one."""
        return dict(self._described()["units"])

    @property
    def cell_count(self) -> int:
        return int(self._analysis.cell_count)

    @property
    def warnings(self) -> list[str]:
        """What the analysis warned of (a damaged part of a document, say)."""
        return list(self._analysis.warnings)

    def __reduce__(self) -> tuple[Any, ...]:
        a = self._analysis
        state = a.state if isinstance(a, _Stored) else {
            "name": a.name, "warnings": list(a.warnings), "cell_count": int(a.cell_count), "size": tuple(a.size),
            "labels": self._label_image(), "description": a.description(), "table": list(a.table()),
            "stats": list(a.stats()), "classes": dict(a.classes()), "document": _document_bytes(a)}
        return (_restore, (state,))

    def __repr__(self) -> str:
        h, w = self._analysis.size
        return f"<quadrel.Result: {self._analysis.name}, {w} x {h} pixels, {self.cell_count} cells>"


def _number(value: Any, what: str) -> str:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ValueError(f"{what} takes a number, not {value!r}")
    if isinstance(value, numbers.Integral):
        return str(int(value))
    return repr(float(value))


def _option_text(name: str, value_name: str, value: Any, keyword: str) -> str:
    if isinstance(value, os.PathLike):
        return str(os.fspath(value))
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


# Options that name files every analysis reads: a file that is not there is the caller's mistake, raised as
# the OSError it is before any work.
_FILE_OPTIONS = ("roi", "labels", "rule")


def _check_readable(keyword: str, path: str) -> None:
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except OSError as e:
        raise OSError(e.errno, f"{keyword}: cannot open: {e.strerror}", path) from None
    try:
        if stat.S_ISDIR(os.fstat(fd).st_mode):
            raise IsADirectoryError(errno.EISDIR, f"{keyword}: cannot open: {os.strerror(errno.EISDIR)}", path)
    finally:
        os.close(fd)


def _options(where: str, options: dict[str, Any]) -> dict[str, list[str]]:
    """The keyword arguments as quadrel-cli's options, so the tool's parser checks them and its messages
    apply."""
    o: dict[str, list[str]] = {}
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
    for name in _FILE_OPTIONS:
        for path in o.get(name, []):
            if "\0" not in path:  # refused by the extension in its own words
                _check_readable(_KEYWORDS[name], path)
    return o


def _options_doc() -> str:
    lines = []
    for name, (value_name, help_text, repeatable) in _TABLE.items():
        if name in _NOT_FROM_PYTHON:
            continue
        kind = "True" if not value_name else value_name + (" (one or several)" if repeatable else "")
        lines.append(f"    {_KEYWORDS[name]}={kind}: {_python_words(help_text)}")
    return "\n".join(lines)


def _label_array(labels: Any, limit: int) -> npt.NDArray[Any]:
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


def _max_pixels(value: Any) -> int:
    if value is None:
        return int(_quadrel.default_max_pixels())
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 1:
        raise ValueError(f"max_pixels takes a whole number of pixels from 1, not {value!r}")
    return int(value)


def _plane_index(value: Any, keyword: str, count: int, axis: int) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or not 1 <= int(value) <= count:
        raise ValueError(f"{keyword} takes a number from 1 to {count} (the length of axis {axis}), not {value!r}")
    return int(value) - 1


def _plane(a: npt.NDArray[Any], axis: Any, options: dict[str, Any]) -> npt.NDArray[Any]:
    """The plane of a stack or of a picture of channels that ``axis`` with ``page`` or ``channel`` chooses,
    as a view where numpy makes one."""
    page, channel = options.pop("page", None), options.pop("channel", None)
    if axis is None:
        if page is not None or channel is not None:
            raise ValueError(f"{'page' if page is not None else 'channel'} chooses a plane of a 3-D array along "
                             "axis=N (0 for pages or channels first); a file's pages and channels are chosen by "
                             "quadrel.open")
        if a.ndim == 3 and not (a.dtype == np.uint8 and a.shape[2] in (3, 4)):
            stack_axis = int(np.argmin(a.shape))
            raise ValueError(f"a {a.shape[0]} x {a.shape[1]} x {a.shape[2]} {a.dtype} array is a stack or a "
                             f"picture of channels: choose a plane with axis={stack_axis} and page=N or channel=N "
                             "(counting from 1)")
        return a
    if isinstance(axis, bool) or not isinstance(axis, numbers.Integral):
        raise ValueError(f"axis takes an axis number, not {axis!r}")
    if a.ndim != 3:
        raise ValueError(f"axis chooses a plane of a 3-D array, not of a {a.ndim}-D one")
    if not -3 <= int(axis) <= 2:
        raise ValueError(f"axis takes 0, 1 or 2 (or -1 to -3) for a 3-D array, not {axis}")
    axis = int(axis) % 3
    if page is not None and channel is not None:
        raise ValueError("page and channel both choose the plane along axis: give one of them")
    count = a.shape[axis]
    if page is None and channel is None:
        if count != 1:
            raise ValueError(f"axis {axis} holds {count} planes: choose one with page=N or channel=N (counting "
                             "from 1)")
        index = 0
    else:
        index = _plane_index(page if page is not None else channel, "page" if page is not None else "channel",
                             count, axis)
    plane: npt.NDArray[Any] = a[(slice(None),) * axis + (index,)]
    return plane


def _picture_array(a: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """The array as a picture the analysis reads, converted where the documented conversion applies:
    bool as 8-bit grey (True 255, False 0), float64 and float16 as float32, int64 and uint64 as int32 and
    uint32 when the values fit, height x width x 4 uint8 (RGBA) as its colour without the alpha."""
    if a.dtype.byteorder == ">" and a.dtype.itemsize > 1:
        a = a.astype(a.dtype.newbyteorder("="))
    kind, size = a.dtype.kind, a.dtype.itemsize
    if a.ndim == 3 and a.dtype == np.uint8 and a.shape[2] == 4:
        return a[:, :, :3]
    if kind == "b":
        return a.astype(np.uint8) * np.uint8(255)
    if kind == "f" and size in (2, 8):
        if size == 8 and a.size:
            finite = a[np.isfinite(a)]
            if finite.size and np.abs(finite).max() > np.finfo(np.float32).max:
                raise ValueError("float64 samples beyond the range of float32 (3.4e38) cannot be analysed: scale "
                                 "them first")
        return a.astype(np.float32)
    if kind in "iu" and size == 8:
        target = np.int32 if kind == "i" else np.uint32
        info = np.iinfo(target)
        if a.size and (a.min() < info.min or a.max() > info.max):
            raise ValueError(f"{a.dtype} samples beyond the range of {np.dtype(target)} cannot be analysed: scale "
                             "them first")
        return a.astype(target)
    return a


def analyse(image: npt.ArrayLike, *, labels: npt.ArrayLike | PathLike | None = None, axis: int | None = None,
            max_pixels: int | None = None, **options: Any) -> Result:
    """Analyses a picture held in a numpy array, as ``quadrel-cli measure`` analyses a file of it.

    image: 2-D uint8 (grey), uint16, int16, int8, uint32, int32 or float32 (deep: thresholds in sample
    units), or height x width x 3 uint8 (colour). Arrays whose rows are contiguous are read in place.
    Converted first: bool as 8-bit grey (True 255, False 0: the True pixels are bright objects, so give
    bright=True), float64 and float16 as float32, int64 and uint64 as int32 and uint32 (values beyond
    those are a ValueError), height x width x 4 uint8 (RGBA) as its colour, the alpha left out.
    axis: for a 3-D stack or picture of channels, the axis of its planes (0 for (C, H, W) or (Z, H, W),
    2 for (H, W, C)); page=N or channel=N (from 1) chooses the plane. A 3-D array other than colour needs it.
    labels: cells made elsewhere, as an array of whole numbers of the picture's size or a label image file.

    The options are those of ``quadrel-cli measure`` (listed below), a keyword for each: ``--min-size 20``
    is ``min_size=20``, a switch such as ``--fill-holes`` is ``fill_holes=True``; ``threshold=(low, high)``,
    ``features`` a text or a list of names, ``classes`` and ``rules`` one or several. A keyword left out
    takes the tool's default. ``pixel_size`` as a number is in millimetres.

    max_pixels: the largest picture analysed, as ``--max-pixels`` (None: the tool's default, 16384 x 16384).
    A larger array, or one whose analysis needs more memory than is available, is refused before anything
    of it is copied.

    Raises ValueError for a bad array or option or an array above max_pixels, TypeError for an unknown
    keyword, FileNotFoundError, PermissionError (OSErrors) for a file an option names that cannot be read,
    MemoryError when memory runs out or would not suffice.

    Options:
    """
    a = np.asarray(image)
    limit = _max_pixels(max_pixels)
    # Before the conversions below copy anything.
    if a.ndim >= 2:
        _quadrel.check_array_limits(a.shape[0], a.shape[1], limit)
    a = _picture_array(_plane(a, axis, options))
    label_array = None
    if labels is not None:
        if isinstance(labels, (str, os.PathLike)):
            options["labels"] = labels
        else:
            label_array = _label_array(labels, limit)
    opts = _options("analyse", options)
    with _python_errors():
        analysis = _quadrel.analyse_array(a, opts, "array", label_array, limit)
    return _warned(Result(analysis, source=(a, label_array)))


def open(path: PathLike, **options: Any) -> Result:
    """Opens a picture file or a ``.ddm`` document and analyses it exactly as ``quadrel-cli measure FILE``
    does, with the options of ``analyse`` (page and channel count from 1). A document keeps its own cells
    and cleaning settings unless the options say otherwise.

    Raises the OSError of the system's reason (FileNotFoundError, PermissionError, IsADirectoryError, ...,
    with ``filename``) when the file cannot be read, ValueError when it holds no picture or document that can
    be read (``"FILE: REASON"`` in the tool's words) or for a bad option."""
    opts = _options("open", options)
    with _python_errors():
        analysis = _quadrel.open_file(os.fspath(path), opts)
    return _warned(Result(analysis))


analyse.__doc__ = (analyse.__doc__ or "") + _options_doc() + "\n"


def save(result: Result, path: PathLike, *, labels: bool = False, roi_mask: bool = False) -> None:
    """Saves an analysis: ``.ddm`` writes the document (the picture, its cells and the region; opening it
    again measures the same), any other extension the picture (.png, .tif, .bmp, .jpg; deep samples as
    TIFF). labels=True writes the label image as 16 or 32-bit integers (TIFF), roi_mask=True the mask of
    the region of interest. The file is replaced only when it was written whole.

    Raises the OSError of the system's reason (FileNotFoundError for a missing folder, PermissionError,
    ...) when the file cannot be written, ValueError for a deep array that changed since its analysis."""
    if not isinstance(result, Result):
        raise TypeError("save takes the result of quadrel.analyse or quadrel.open")
    if labels and roi_mask:
        raise ValueError("labels and roi_mask exclude each other")
    path = os.fspath(path)
    what = "labels" if labels else "roi-mask" if roi_mask else (
        "document" if path.lower().endswith(".ddm") else "image")
    analysis = result._analysis
    with _python_errors():
        if isinstance(analysis, _Stored):
            if what == "document":
                _quadrel.write_file_replacing(path, analysis.state["document"])
                return
            # The other files come from the document, opened again.
            with tempfile.TemporaryDirectory(prefix="quadrel-") as folder:
                document = os.path.join(folder, "result.ddm")
                _quadrel.write_file_replacing(document, analysis.state["document"])
                _quadrel.save(_quadrel.open_file(document, {}), path, what)
            return
        _quadrel.save(analysis, path, what)


def features(unit: str = "mm") -> list[Feature]:
    """Every feature of the catalogue, in identifier order: its identifier, name, kind (length, area, ratio,
    ...), the unit its values are in when lengths are measured in ``unit`` ("mm", "inch", "um" or "px"; "px"
    for lengths in pixels, empty for values without a unit), whether it follows the calibration, and a
    one-line definition. The same list as ``quadrel-cli features`` and the columns of ``features="all"``."""
    names = {"mm": "mm", "inch": "inch", "um": "\u00b5m", "\u00b5m": "\u00b5m", "micron": "\u00b5m", "px": "px",
             "pixel": "px"}
    if unit not in names:
        raise ValueError(f"unit takes mm, inch, um or px, not {unit!r}")
    return [Feature(*f) for f in _quadrel.features(names[unit])]
