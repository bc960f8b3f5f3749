# SPDX-License-Identifier: BSD-3-Clause
"""quadrel.analyse, open, save and features against quadrel-cli on the same pictures."""
import json
import os
import pickle
import shutil
import subprocess
import sys
import tempfile
import threading

import numpy as np
import pytest
import tifffile

import quadrel
from conftest import csv_rows, run_cli, table_rows, tool_number

KINDS = ["grey", "rgb", "uint16", "float32"]

# Option sets as Python takes them and as the tool takes them.
THRESHOLDS = {"grey": (0, 120), "rgb": (0, 120), "uint16": (0, 3200), "float32": (0.0, 0.78)}
CASES = {
    "defaults": ({}, []),
    "bright": ({"bright": True}, ["--bright"]),
    "threshold": (None, None),  # per kind, below
    "gaussian+holes": ({"gaussian": 5, "fill_holes": True}, ["--gaussian", "5", "--fill-holes"]),
    "cleaning": ({"remove_border": True, "border_size": 3, "min_size": 30},
                 ["--remove-border", "--border-size", "3", "--min-size", "30"]),
    "pixel size": ({"pixel_size": "0.65um", "unit": "um"}, ["--pixel-size", "0.65um", "--unit", "um"]),
}


def case(kind, name):
    if name == "threshold":
        lo, hi = THRESHOLDS[kind]
        return {"threshold": (lo, hi)}, ["--threshold", f"{lo}:{hi}"]
    return CASES[name]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", list(CASES))
def test_tables_equal_the_tool(pictures, kind, name):
    array, path = pictures[kind]
    kwargs, args = case(kind, name)
    result = quadrel.analyse(array, features="all", **kwargs)
    _, out, _ = run_cli("measure", "--features", "all", *args, path, check_status=0)
    expected = csv_rows(out)
    assert len(expected) > (5 if name == "defaults" else 1), "the fixture should hold cells"
    assert table_rows(result.table) == expected
    assert result.cell_count == len(expected) - 1


@pytest.mark.parametrize("kind", KINDS)
def test_threshold_and_calibration_equal_the_tool(pictures, kind):
    array, path = pictures[kind]
    result = quadrel.analyse(array, pixel_size=0.002)
    _, out, _ = run_cli("measure", "--format", "json", "--pixel-size", "0.002", path, check_status=0)
    block = json.loads(out)[0]
    assert result.threshold == block["threshold"]
    assert result.calibration == block["calibration"]
    # Deep pictures are thresholded in sample units: the level lies within the samples.
    if kind in ("uint16", "float32"):
        assert array.min() < result.threshold["level"] < array.max()


@pytest.mark.parametrize("kind", KINDS)
def test_stats_and_classes_equal_the_tool(pictures, kind):
    array, path = pictures[kind]
    result = quadrel.analyse(array, features=["Area", "Perimeter(PC)", "FeretMax"])
    _, out, _ = run_cli("stats", "-f", "Area,Perimeter(PC),FeretMax", path, check_status=0)
    rows = csv_rows(out)
    mine = [list(result.stats)] + [
        [result.stats["Statistic"][i]] + [tool_number(result.stats[c][i]) for c in list(result.stats)[1:]]
        for i in range(len(result.stats["Statistic"]))]
    assert mine == rows
    _, out, _ = run_cli("classes", "--format", "json", path, check_status=0)
    classes = {c["Class"]: c["Cells"] for c in json.loads(out)[0]["classes"]}
    assert {k: list(v) for k, v in result.classes.items()} == classes


def test_open_equals_the_tool(pictures, tmp_path):
    # A file with its own resolution: the calibration comes from it, as in the tool.
    for path in [pictures["rgb"][1].parent / "cells.png", pictures["uint16"][1]]:
        result = quadrel.open(path, features="all", fill_holes=True)
        _, out, _ = run_cli("measure", "-f", "all", "--fill-holes", path, check_status=0)
        assert table_rows(result.table) == csv_rows(out)
    result = quadrel.open(pictures["rgb"][1].parent / "cells.png")
    assert result.calibration["source"] == "PNG resolution"


def test_labels_are_the_table_cells(pictures):
    array, _ = pictures["grey"]
    result = quadrel.analyse(array, min_size=40)
    labels = result.labels
    assert labels.dtype == np.uint32 and labels.shape == array.shape
    ids = result.table["Id"] - 4278190080
    assert sorted(np.unique(labels[labels > 0])) == sorted(ids)
    # Areas are pixel counts on an uncalibrated picture; cells below the minimum size are background.
    counts = np.bincount(labels.ravel())
    assert [counts[i] for i in ids] == list(result.table["Area"])


def test_labels_in_and_out(pictures, tmp_path):
    array, path = pictures["uint16"]
    first = quadrel.analyse(array, features="all")
    # The label array of one analysis measures the same cells again, as int64 (scikit-image's) too.
    for labels in (first.labels, first.labels.astype(np.int64)):
        again = quadrel.analyse(array, features="all", labels=labels)
        assert table_rows(again.table) == table_rows(first.table)
        assert again.threshold["method"] == "labels"
    # Saved as integers, they are what the tool takes with --labels.
    quadrel.save(first, tmp_path / "labels.tif", labels=True)
    assert np.array_equal(tifffile.imread(tmp_path / "labels.tif"), first.labels)
    from_file = quadrel.analyse(array, features="all", labels=tmp_path / "labels.tif")
    _, out, _ = run_cli("measure", "-f", "all", "--labels", tmp_path / "labels.tif", path, check_status=0)
    assert table_rows(from_file.table) == csv_rows(out) == table_rows(first.table)


@pytest.mark.parametrize("kind", KINDS)
def test_saved_document_is_the_tools(pictures, tmp_path, kind):
    array, path = pictures[kind]
    result = quadrel.analyse(array, features="all", fill_holes=True, min_size=20)
    doc = tmp_path / f"{kind}.ddm"
    quadrel.save(result, doc)
    run_cli("save", "--fill-holes", "--min-size", "20", path, tmp_path / "tool.ddm", check_status=0)
    _, out, _ = run_cli("measure", "-f", "all", doc, check_status=0)
    _, tool, _ = run_cli("measure", "-f", "all", tmp_path / "tool.ddm", check_status=0)
    assert csv_rows(out) == csv_rows(tool)
    assert table_rows(quadrel.open(doc, features="all").table) == csv_rows(out)
    assert np.array_equal(quadrel.open(doc).labels, result.labels)
    if kind in ("uint16", "float32"):
        quadrel.save(result, tmp_path / f"{kind}.tif")
        assert np.array_equal(tifffile.imread(tmp_path / f"{kind}.tif"), array)


def layouts(a):
    """The same picture in memory laid out otherwise: padded rows, every other sample, Fortran order,
    rows upside down, big-endian samples."""
    h, w = a.shape[:2]
    padded = np.zeros((h, w + 5) + a.shape[2:], a.dtype)
    padded[:, 2:2 + w] = a
    sparse = np.zeros((2 * h, 2 * w) + a.shape[2:], a.dtype)
    sparse[::2, ::2] = a
    flipped = np.ascontiguousarray(a[::-1])
    out = {"padded rows": padded[:, 2:2 + w], "every other sample": sparse[::2, ::2],
           "fortran": np.asfortranarray(a), "rows reversed": flipped[::-1]}
    if a.dtype.itemsize > 1:
        out["big-endian"] = a.astype(a.dtype.newbyteorder(">"))
    return out


@pytest.mark.parametrize("kind", KINDS)
def test_layouts_give_the_results_of_a_contiguous_copy(pictures, kind):
    array, _ = pictures[kind]
    expected = quadrel.analyse(array, features="all")
    for name, view in layouts(array).items():
        assert np.array_equal(view, array), name
        got = quadrel.analyse(view, features="all")
        assert table_rows(got.table) == table_rows(expected.table), name
        assert np.array_equal(got.labels, expected.labels), name


BAD_ARRAYS = [
    ("4-D", np.zeros((4, 4, 3, 2), np.uint8), "not 4-D"),
    ("1-D", np.zeros(16, np.uint8), "not 1-D"),
    ("complex", np.zeros((8, 8), np.complex64), "complex samples"),
    ("empty", np.zeros((0, 8), np.uint8), "the array is empty"),
    ("1 x 1", np.zeros((1, 1), np.uint8), "1 x 1 pixels"),
    ("2 rows", np.zeros((2, 50), np.uint16), "2 x 50 pixels"),
    ("int64 beyond int32", np.full((8, 8), 1 << 40), "int64 samples beyond the range of int32"),
    ("uint64 beyond uint32", np.full((8, 8), 1 << 40, np.uint64), "uint64 samples beyond the range of uint32"),
    ("float64 beyond float32", np.full((8, 8), 1e300), "float64 samples beyond the range of float32"),
    ("object", np.array([[object()] * 3] * 3), "not object"),
    ("16-bit colour", np.zeros((8, 8, 3), np.uint16), "choose a plane with axis=2 and page=N or channel=N"),
    ("stack", np.zeros((5, 8, 8), np.uint8), "choose a plane with axis=0 and page=N or channel=N"),
]


@pytest.mark.parametrize("name,array,message", BAD_ARRAYS, ids=[b[0] for b in BAD_ARRAYS])
def test_bad_arrays_raise_value_error(name, array, message):
    with pytest.raises(ValueError, match=message):
        quadrel.analyse(array)


# In Python's words: the keyword, never the tool's "--option".
BAD_OPTIONS = [
    ({"gaussian": 2}, "^gaussian takes a size from 3 to 19"),
    ({"gaussian": 5.5}, "^gaussian needs a whole number"),
    ({"threshold": (300, 400)}, "^threshold needs whole grey levels 0 <= LO <= HI <= 255 on an 8-bit picture"),
    ({"threshold": (9, 3)}, "^threshold needs LO <= HI"),
    ({"threshold": 5}, r"threshold takes \(low, high\)"),
    ({"features": ["Area", "Nope"]}, "no feature is called 'Nope'"),
    ({"unit": "km"}, "^unit takes mm, inch, um or px, not 'km'$"),
    ({"border_size": -1}, "^border_size cannot be negative"),
    ({"min_size": float("nan")}, "^min_size needs a number"),
    ({"pixel_size": -1}, "^pixel_size takes a positive length"),
    ({"page": 2}, "page chooses a plane of a 3-D array along axis=N"),
    ({"axis": 0, "page": 1}, "axis chooses a plane of a 3-D array, not of a 2-D one"),
    ({"labels": np.zeros((5, 5), np.uint16)}, "the label image is 5 x 5 pixels, the picture 64 x 64"),
    ({"labels": np.zeros((64, 64), np.float32)}, "labels are whole numbers"),
    ({"labels": np.full((64, 64), -1)}, "labels are whole numbers from 0"),
]


@pytest.mark.parametrize("kwargs,message", BAD_OPTIONS, ids=[str(b[0])[:40] for b in BAD_OPTIONS])
def test_bad_options_raise_value_errors_in_pythons_words(kwargs, message):
    picture = np.full((64, 64), 200, np.uint8)
    picture[20:40, 20:40] = 10
    with pytest.raises(ValueError, match=message) as e:
        quadrel.analyse(picture, **kwargs)
    assert "--" not in str(e.value)


def broadcast(shape, dtype=np.uint8):
    """An array of any size with one sample of memory behind it, as numpy.broadcast_to makes them."""
    return np.broadcast_to(np.zeros(1, dtype), shape)


LIMITED = [
    ("300 000 000 x 3", {"image": broadcast((300_000_000, 3))}, "300000000 x 3 pixels, more than the limit of 268435456"),
    ("17 000 x 17 000", {"image": broadcast((17_000, 17_000))}, "17000 x 17000 pixels, more than the limit"),
    ("big-endian, converted after the check", {"image": broadcast((17_000, 17_000), ">u2")}, "more than the limit"),
    ("colour", {"image": broadcast((17_000, 17_000, 3))}, "more than the limit"),
    ("labels", {"image": np.zeros((64, 64), np.uint8), "labels": broadcast((17_000, 17_000), np.int64)},
     "more than the limit"),
    ("max_pixels", {"image": np.zeros((64, 64), np.uint8), "max_pixels": 4095}, "limit of 4095 pixels"),
    ("max_pixels 0", {"image": np.zeros((64, 64), np.uint8), "max_pixels": 0}, "max_pixels takes a whole number"),
    ("max_pixels 1.5", {"image": np.zeros((64, 64), np.uint8), "max_pixels": 1.5}, "max_pixels takes a whole number"),
]


@pytest.mark.parametrize("name,kwargs,message", LIMITED, ids=[c[0] for c in LIMITED])
def test_arrays_beyond_the_pixel_limit_are_refused_before_they_are_copied(name, kwargs, message):
    with pytest.raises(ValueError, match=message):
        quadrel.analyse(**kwargs)


def test_max_pixels_raises_and_lowers_the_limit():
    picture = np.full((64, 64), 200, np.uint8)
    picture[20:40, 20:40] = 10
    assert quadrel.analyse(picture, max_pixels=64 * 64).cell_count == 1


def test_an_array_beyond_the_available_memory_is_a_memory_error():
    # The address space of a child process is limited to what it maps plus 256 MB; a broadcast 8000 x 8000
    # array takes no memory itself, but its analysis would need about 550 MB.
    script = """
import resource
import numpy as np
import quadrel
with open("/proc/self/statm") as f:
    mapped = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + (256 << 20), resource.RLIM_INFINITY))
try:
    quadrel.analyse(np.broadcast_to(np.zeros(1, np.uint8), (8000, 8000)))
except MemoryError as e:
    print("MemoryError:", e)
"""
    p = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert "MemoryError: the array (8000 x 8000 pixels) needs about 550 MB to analyse, but only" in p.stdout, \
        p.stdout + p.stderr
    assert "of memory are available" in p.stdout


def test_a_path_with_a_nul_is_refused(tmp_path):
    picture = np.full((64, 64), 200, np.uint8)
    picture[20:40, 20:40] = 10
    result = quadrel.analyse(picture)
    calls = [
        lambda: quadrel.save(result, tmp_path / "x\0.ddm"),
        lambda: quadrel.save(result, str(tmp_path / "x\0.png")),
        lambda: quadrel.save(result, tmp_path / "x\0.tif", labels=True),
        lambda: quadrel.open(tmp_path / "x\0.png"),
        lambda: quadrel.analyse(picture, roi=tmp_path / "r\0.xml"),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="NUL character"):
            call()
    assert list(tmp_path.iterdir()) == []


def test_file_errors_are_oserrors_with_the_file_name(tmp_path):
    # The OSError of the system's reason, with errno and filename set as Python's own file functions set them.
    picture = np.full((64, 64), 200, np.uint8)
    picture[20:40, 20:40] = 10
    result = quadrel.analyse(picture)
    cases = [
        (lambda: quadrel.open("nope.png"), FileNotFoundError, "nope.png", "cannot open: No such file or directory"),
        (lambda: quadrel.open(tmp_path / "nope.ddm"), FileNotFoundError, str(tmp_path / "nope.ddm"), "cannot open"),
        (lambda: quadrel.open(tmp_path), IsADirectoryError, str(tmp_path), "cannot open: Is a directory"),
        (lambda: quadrel.analyse(picture, roi=tmp_path / "nope.xml"), FileNotFoundError, str(tmp_path / "nope.xml"),
         "roi: cannot open: No such file or directory"),
        (lambda: quadrel.analyse(picture, labels=tmp_path / "nope.tif"), FileNotFoundError,
         str(tmp_path / "nope.tif"), "labels: cannot open"),
        (lambda: quadrel.save(result, tmp_path / "no-such-folder" / "x.ddm"), FileNotFoundError,
         str(tmp_path / "no-such-folder" / "x.ddm"), "cannot write in its folder: No such file or directory"),
        (lambda: quadrel.save(result, tmp_path / "no-such-folder" / "x.tif", labels=True), FileNotFoundError,
         str(tmp_path / "no-such-folder" / "x.tif"), "No such file or directory"),
    ]
    for call, kind, filename, reason in cases:
        with pytest.raises(kind) as e:
            call()
        assert e.value.filename == filename and reason in e.value.strerror, e.value
        # The path once, as the filename: not in the reason again.
        assert filename not in e.value.strerror
    assert list(tmp_path.iterdir()) == []


def test_a_file_that_is_no_picture_is_a_value_error_in_the_tools_words(tmp_path):
    (tmp_path / "bad.png").write_bytes(b"not a picture")
    code, _, err = run_cli("measure", tmp_path / "bad.png")
    with pytest.raises(ValueError) as e:
        quadrel.open(tmp_path / "bad.png")
    assert f"quadrel-cli: {e.value}\n" == err and code == 1


def test_choices_a_file_needs_are_value_errors_in_pythons_words(tmp_path):
    tifffile.imwrite(tmp_path / "channels.tif", np.zeros((32, 32, 4), np.uint16), photometric="minisblack",
                     planarconfig="contig")
    tifffile.imwrite(tmp_path / "pages.tif", np.zeros((3, 32, 32), np.uint8), photometric="minisblack",
                     metadata={"axes": "ZYX"}, imagej=True)
    cases = [
        ({}, "channels.tif: 4 channels: choose one with channel=N$"),
        ({"channel": 9}, "channels.tif: there is no channel 9"),
        ({"page": 0}, "^page takes a page number from 1"),
        ({"page": "all"}, "^open takes one page: choose it with page=N$"),
    ]
    for kwargs, message in cases:
        with pytest.raises(ValueError, match=message):
            quadrel.open(tmp_path / "channels.tif", **kwargs)
    with pytest.raises(ValueError, match="pages.tif: 3 pages: choose one with page=N$"):
        quadrel.open(tmp_path / "pages.tif")
    assert quadrel.open(tmp_path / "pages.tif", page=2).calibration["unit"] == "px"


PERMISSION_SCRIPT = """
import os, sys
import numpy as np
import quadrel
folder = sys.argv[1]
picture = np.full((64, 64), 200, np.uint8)
picture[20:40, 20:40] = 10
result = quadrel.analyse(picture)
for call in (lambda: quadrel.open(os.path.join(folder, "secret.png")),
             lambda: quadrel.analyse(picture, roi=os.path.join(folder, "secret.png")),
             lambda: quadrel.save(result, os.path.join(folder, "x.ddm")),
             lambda: quadrel.save(result, os.path.join(folder, "x.png"))):
    try:
        call()
        print("no error")
    except Exception as e:
        print(type(e).__name__, e.errno, e.filename == os.path.join(folder, os.path.basename(e.filename)))
"""


def test_files_one_may_not_read_or_write_are_permission_errors(pictures):
    # A folder and a file of this user's that another user may not write or read. Run as root, the check runs
    # as the user nobody, for whom the permissions hold.
    folder = tempfile.mkdtemp(prefix="quadrel-permissions-")
    try:
        os.chmod(folder, 0o755)
        secret = os.path.join(folder, "secret.png")
        shutil.copy(pictures["grey"][1], secret)
        os.chmod(secret, 0o000)
        user = {}
        if os.geteuid() == 0:
            user = {"user": 65534, "group": 65534, "extra_groups": []}
        else:
            os.chmod(folder, 0o555)
        env = {**os.environ, "PYTHONPATH": os.path.dirname(os.path.dirname(quadrel.__file__))}
        try:
            p = subprocess.run([sys.executable, "-c", PERMISSION_SCRIPT, folder], capture_output=True, text=True,
                               env=env, timeout=120, **user)
        except PermissionError as e:
            pytest.skip(f"cannot run a process as another user: {e}")
        if "ModuleNotFoundError" in p.stderr:
            pytest.skip("the user nobody cannot read the build folder")
        assert p.stdout.splitlines() == ["PermissionError 13 True"] * 4, p.stdout + p.stderr
    finally:
        os.chmod(folder, 0o755)
        shutil.rmtree(folder)


def test_changed_array_is_not_saved_as_analysed(tmp_path):
    frame = np.ascontiguousarray(np.tile(np.arange(64, dtype=np.uint16) * 50, (64, 1)))
    result = quadrel.analyse(frame)
    quadrel.save(result, tmp_path / "before.ddm")
    frame[10, 10] += 1
    with pytest.raises(ValueError, match="the array changed after the analysis"):
        quadrel.save(result, tmp_path / "after.ddm")
    assert not (tmp_path / "after.ddm").exists()


def test_features_list_the_tools_and_the_table_columns(pictures):
    # One catalogue: the tool's list, Python's list and the columns of features="all" name the same features.
    for unit, shown in (("mm", "mm\u00b2"), ("um", "\u00b5m\u00b2")):
        _, out, _ = run_cli("features", "--unit", unit, check_status=0)
        rows = csv_rows(out)
        listed = [[str(f.id), f.name, f.kind, f.unit, "yes" if f.calibrated else "no", f.definition]
                  for f in quadrel.features(unit)]
        assert listed == rows[1:]
        assert next(f.unit for f in quadrel.features(unit) if f.name == "Area") == shown
    columns = list(quadrel.analyse(pictures["grey"][0], features="all").table)
    assert columns == ["Id"] + [f.name for f in quadrel.features()]
    with pytest.raises(ValueError, match="unit takes mm, inch, um or px"):
        quadrel.features("cm")


def test_pandas(pictures):
    df = quadrel.analyse(pictures["grey"][0], bright=False).table.to_pandas()
    assert list(df.columns)[0] == "Id" and len(df) > 5
    assert df["Id"].dtype == np.int64


def test_threads_analyse_at_once_with_the_results_of_one_after_the_other(pictures):
    arrays = [pictures[k][0] for k in KINDS] * 2
    expected = [table_rows(quadrel.analyse(a, features="all").table) for a in arrays]
    got = [None] * len(arrays)

    def work(i):
        got[i] = table_rows(quadrel.analyse(arrays[i], features="all").table)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(arrays))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == expected


def test_the_gil_is_released_while_analysing():
    # With a switch interval of minutes, the main thread runs again only when the worker thread lets the
    # GIL go: it does inside the analysis, or else only once the analysis is over.
    picture = np.zeros((1024, 1024), np.uint16)
    picture[::16, :] = 4000
    picture[:, ::16] = 4000
    state = {"done": False}
    started = threading.Event()

    def work():
        started.set()
        quadrel.analyse(picture, features="all")
        state["done"] = True

    old = sys.getswitchinterval()
    sys.setswitchinterval(600)
    try:
        t = threading.Thread(target=work)
        t.start()
        started.wait()
        done_when_woken = state["done"]
        t.join()
    finally:
        sys.setswitchinterval(old)
    assert state["done"]
    assert not done_when_woken


def test_declumping_is_the_tools_or_refused(pictures):
    array, path = pictures["grey"]
    if "declump" in {o[0] for o in quadrel._quadrel.analysis_options()}:
        result = quadrel.analyse(array, features="all", declump=True)
        _, out, _ = run_cli("measure", "-f", "all", "--declump", path, check_status=0)
        assert table_rows(result.table) == csv_rows(out)
    else:
        # Never a silent analysis without it.
        with pytest.raises(ValueError, match="no option --declump"):
            quadrel.analyse(array, declump=True)


def test_keywords_are_the_tools_options(pictures):
    # Every option of the tool's table is a keyword (with "_" for "-"); its default is the tool's.
    image = pictures["grey"][0]
    default = quadrel.analyse(image).table
    assert table_rows(quadrel.analyse(image, min_size=None, remove_border=False).table) == table_rows(default)
    _, out, _ = run_cli("measure", "--min-size", "30", "--border-size", "2", "--remove-border",
                        "--declump", "--declump-by", "shape", "--declump-depth", "1", pictures["grey"][1],
                        check_status=0)
    table = quadrel.analyse(image, min_size=30, border_size=2, remove_border=True, declump=True, declump_by="shape",
                            declump_depth=1).table
    assert table_rows(table) == csv_rows(out)
    with pytest.raises(TypeError, match="unexpected keyword argument 'min_sise'"):
        quadrel.analyse(image, min_sise=30)
    with pytest.raises(ValueError, match="^min_size needs a number"):
        quadrel.analyse(image, min_size="big")
    with pytest.raises(ValueError, match="fill_holes is True or False"):
        quadrel.analyse(image, fill_holes="yes")
    assert "min_size=S" in quadrel.analyse.__doc__ and "classes=NAME (one or several)" in quadrel.analyse.__doc__


def test_a_result_that_looks_wrong_warns():
    # Bright squares on black, analysed as dark objects: the background is one cell, and Python says so.
    frame = np.zeros((60, 60), np.uint8)
    frame[10:20, 10:20] = 200
    frame[35:50, 30:45] = 200
    with pytest.warns(quadrel.AnalysisWarning, match=r"objects brighter than the background\? bright=True"):
        result = quadrel.analyse(frame)
    assert any("% of the analysed area" in w for w in result.warnings)
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert quadrel.analyse(frame, bright=True).cell_count == 2


def test_labels_hold_exactly_the_tables_cells(pictures):
    image = pictures["grey"][0]
    for options in ({}, {"min_size": 60}, {"min_size": 60, "remove_border": True}):
        result = quadrel.analyse(image, **options)
        ids = set(int(i) - 4278190080 for i in result.table["Id"])
        assert set(np.unique(result.labels)) - {0} == ids, options


UNIT_FEATURES = ["Label", "Area", "Perimeter", "XCenter", "Orientation", "Eccentricity"]


def test_units_follow_the_calibration(pictures, tmp_path):
    array, path = pictures["uint16"]
    # An array carries no calibration: pixels, in the table's units and in pandas' attrs.
    plain = quadrel.analyse(array, features=UNIT_FEATURES)
    assert plain.calibration["unit"] == "px" and plain.calibration["source"] == "none"
    px = {"Label": "", "Area": "px\u00b2", "Perimeter": "px", "XCenter": "px", "Orientation": "\u00b0",
          "Eccentricity": ""}
    assert plain.units == px
    assert plain.table.units == px and plain.table.to_pandas().attrs["units"] == px
    assert plain.stats.to_pandas().attrs["units"] == px
    # The Label is the whole label value, the Id.
    assert np.array_equal(plain.table["Label"], plain.table["Id"].astype(np.float64))

    # A unit without a pixel size: still pixels, and a warning that says why.
    with pytest.warns(quadrel.AnalysisWarning, match="no calibration: lengths are in px, not \u00b5m"):
        asked = quadrel.analyse(array, features=UNIT_FEATURES, unit="um")
    assert asked.units == px and np.array_equal(asked.table["Area"], plain.table["Area"])

    # A pixel size calibrates; unit="px" measures in pixels all the same.
    given = quadrel.analyse(array, features=UNIT_FEATURES, pixel_size="0.5um", unit="um")
    assert given.calibration["unit"] == "um"
    assert given.units["Area"] == "\u00b5m\u00b2" and given.units["XCenter"] == "px"
    assert np.array_equal(given.table["Area"], (plain.table["Area"] * 0.25).astype(np.float32))
    forced = quadrel.analyse(array, features=UNIT_FEATURES, pixel_size="0.5um", unit="px")
    assert forced.units == px and np.array_equal(forced.table["Area"], plain.table["Area"])

    # Files: a TIFF tifffile wrote with a resolution in micrometres, and the same samples without one.
    calibrated = tmp_path / "calibrated.tif"
    tifffile.imwrite(calibrated, array, resolution=(2.0, 2.0), imagej=True, metadata={"unit": "um"})
    from_tiff = quadrel.open(calibrated, features=UNIT_FEATURES, unit="um")
    assert from_tiff.calibration["unit"] == "um" and from_tiff.calibration["source"] == "ImageJ"
    assert from_tiff.units["Area"] == "\u00b5m\u00b2"
    assert np.array_equal(from_tiff.table["Area"], given.table["Area"])
    assert quadrel.open(path, features=UNIT_FEATURES).units == px


def test_results_pickle_with_everything_they_show(pictures, tmp_path):
    # What a Dask worker or a multiprocessing pool sends back: every view of the result, and the files it
    # saves, equal the original's.
    array, _ = pictures["uint16"]
    result = quadrel.analyse(array, features="all", fill_holes=True, pixel_size="0.5um", unit="um")
    again = pickle.loads(pickle.dumps(result))
    assert repr(again) == repr(result) and again.cell_count == result.cell_count > 5
    assert table_rows(again.table) == table_rows(result.table) and again.table.units == result.table.units
    assert list(again.stats) == list(result.stats)
    assert all(np.array_equal(again.stats[c], result.stats[c], equal_nan=c != "Statistic") for c in result.stats)
    assert np.array_equal(again.labels, result.labels)
    assert {k: list(v) for k, v in again.classes.items()} == {k: list(v) for k, v in result.classes.items()}
    assert (again.threshold, again.calibration, again.units, again.warnings) == \
        (result.threshold, result.calibration, result.units, result.warnings)
    for name, kwargs in (("doc.ddm", {}), ("labels.tif", {"labels": True}), ("picture.tif", {})):
        quadrel.save(result, tmp_path / f"original-{name}", **kwargs)
        quadrel.save(again, tmp_path / f"restored-{name}", **kwargs)
    original, restored = (quadrel.open(tmp_path / f"{w}-doc.ddm", features="all") for w in ("original", "restored"))
    assert table_rows(restored.table) == table_rows(original.table)
    assert np.array_equal(restored.labels, result.labels)
    assert np.array_equal(tifffile.imread(tmp_path / "restored-labels.tif"), result.labels)
    assert np.array_equal(tifffile.imread(tmp_path / "restored-picture.tif"), array)
    # Restored twice, and a Table alone, still the same.
    assert table_rows(pickle.loads(pickle.dumps(again)).table) == table_rows(result.table)
    table = pickle.loads(pickle.dumps(result.table))
    assert isinstance(table, quadrel.Table) and table.units == result.table.units


def test_labels_are_a_writable_copy(pictures):
    result = quadrel.analyse(pictures["grey"][0])
    labels = result.labels
    assert labels.flags.writeable and labels.flags.owndata
    before = labels.copy()
    labels[:] = 7  # as napari paints
    assert np.array_equal(result.labels, before)


def _cells(result):
    return table_rows(result.table)


def test_arrays_converted_as_documented(pictures):
    grey = pictures["grey"][0]
    deep = pictures["uint16"][0]
    rgb = pictures["rgb"][0]
    # bool: 8-bit grey with True 255, the True pixels bright objects.
    mask = grey < 120
    assert _cells(quadrel.analyse(mask, bright=True)) == \
        _cells(quadrel.analyse(mask.astype(np.uint8) * 255, bright=True))
    assert quadrel.analyse(mask, bright=True).cell_count > 5
    # float64 and float16 as float32, int64 as int32, uint64 as uint32 (values that fit).
    as_float = (deep / 4095.0)
    assert _cells(quadrel.analyse(as_float, features="all")) == \
        _cells(quadrel.analyse(as_float.astype(np.float32), features="all"))
    assert _cells(quadrel.analyse(as_float.astype(np.float16))) == \
        _cells(quadrel.analyse(as_float.astype(np.float16).astype(np.float32)))
    assert _cells(quadrel.analyse(deep.astype(np.int64))) == _cells(quadrel.analyse(deep.astype(np.int32)))
    assert _cells(quadrel.analyse(deep.astype(np.uint64))) == _cells(quadrel.analyse(deep.astype(np.uint32)))
    assert _cells(quadrel.analyse(deep.astype(np.int32), features="all")) == \
        _cells(quadrel.analyse(deep, features="all"))
    assert _cells(quadrel.analyse(deep.tolist())) == _cells(quadrel.analyse(deep.astype(np.int32)))
    # RGBA: the colour, the alpha left out, whatever it holds.
    rgba = np.dstack([rgb, np.arange(rgb.shape[1], dtype=np.uint8)[None, :].repeat(rgb.shape[0], 0)])
    assert _cells(quadrel.analyse(rgba, features="all")) == _cells(quadrel.analyse(rgb, features="all"))


def test_axis_chooses_the_plane_of_a_stack_or_of_channels(pictures):
    deep = pictures["uint16"][0]
    other = np.ascontiguousarray(deep[::-1])
    stack = np.stack([other, deep, other])         # (Z, H, W)
    channels_last = np.moveaxis(stack, 0, -1)       # (H, W, C)
    expected = _cells(quadrel.analyse(deep, features="all"))
    assert _cells(quadrel.analyse(stack, axis=0, page=2, features="all")) == expected
    assert _cells(quadrel.analyse(stack, axis=0, channel=2, features="all")) == expected
    assert _cells(quadrel.analyse(channels_last, axis=2, channel=2, features="all")) == expected
    assert _cells(quadrel.analyse(channels_last, axis=-1, channel=2, features="all")) == expected
    assert _cells(quadrel.analyse(stack[1:2], axis=0)) == _cells(quadrel.analyse(deep))  # a single plane
    # A colour picture's channel as grey.
    rgb = pictures["rgb"][0]
    assert _cells(quadrel.analyse(rgb, axis=2, channel=1)) == _cells(quadrel.analyse(np.ascontiguousarray(rgb[..., 0])))
    refused = [
        ({"axis": 0}, "axis 0 holds 3 planes: choose one with page=N or channel=N"),
        ({"axis": 0, "page": 4}, r"page takes a number from 1 to 3 \(the length of axis 0\), not 4"),
        ({"axis": 0, "channel": 0}, "channel takes a number from 1 to 3"),
        ({"axis": 0, "page": 1, "channel": 1}, "page and channel both choose the plane"),
        ({"axis": 3, "page": 1}, "axis takes 0, 1 or 2"),
        ({"axis": "z", "page": 1}, "axis takes an axis number"),
        ({"page": 1}, "page chooses a plane of a 3-D array along axis=N"),
        ({}, "3 x 192 x 192 uint16 array is a stack or a picture of channels: choose a plane with axis=0"),
    ]
    for kwargs, message in refused:
        with pytest.raises(ValueError, match=message):
            quadrel.analyse(stack, **kwargs)
