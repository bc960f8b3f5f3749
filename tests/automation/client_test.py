#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Drives the automation interface of a running Quadrel document with real D-Bus clients (dbus-python and
gdbus). Usage: client_test.py PICTURE QUADREL_CLI WORKDIR"""
import os
import subprocess
import sys
import time
import traceback

import dbus

picture, cli, work = sys.argv[1], sys.argv[2], sys.argv[3]
bus = dbus.SessionBus()
obj = bus.get_object("Quadrel.Document", "/Document")
q = dbus.Interface(obj, "Quadrel.IQuadrel")
props = dbus.Interface(obj, "org.freedesktop.DBus.Properties")
results = []


def check(name):
    def wrap(fn):
        try:
            fn()
            results.append((name, None))
        except Exception:  # noqa: BLE001 - every failure is reported by name
            results.append((name, traceback.format_exc()))
        return fn
    return wrap


def cli_table(*args):
    out = subprocess.run([cli, *args], check=True, capture_output=True, text=True).stdout
    return [line.split(",") for line in out.strip().splitlines()]


# The features of the catalogue, as the command-line tool lists them.
feature_count = len(cli_table("features")) - 1


@check("introspection describes the interface")
def _():
    xml = dbus.Interface(obj, "org.freedesktop.DBus.Introspectable").Introspect()
    assert '<interface name="Quadrel.IQuadrel">' in xml, xml
    for m in ("GetImage", "GetLabelImage", "GetROI", "GetSelectedFeatures", "GetSelFeatures", "LoadROI", "GetFeatures"):
        assert f'name="{m}"' in xml, m
    assert 'value="GetImage_ToFile"' in xml and 'value="GetROI_ToFile"' in xml


# The program itself (not the bare document host) takes files handed over and runs steps in the background.
program = os.environ.get("QUADREL_TEST_PROGRAM") == "1"
instance = dbus.Interface(obj, "Quadrel.Instance")


def dbus_error(call):
    try:
        call()
    except dbus.DBusException as e:
        return e.get_dbus_name(), e.get_dbus_message()
    raise AssertionError("no error")


def shown_size(name):
    """The size of the picture the program holds now, read back through a file it writes."""
    from PIL import Image
    path = os.path.join(work, name)
    assert bool(q.GetImage(path))
    return Image.open(path).size


if program:
    @check("OpenFile answers at once and refuses what it cannot open, naming why")
    def _():
        notes = os.path.join(work, "notes.png")
        with open(notes, "w") as f:
            f.write("these are notes, not a picture")
        empty = os.path.join(work, "empty.png")
        open(empty, "w").close()
        fifo = os.path.join(work, "pipe.png")
        os.mkfifo(fifo)
        long_path = "/" + "x" * 5_000 + "/cells.png"
        huge = "/" + "x" * 10_000_000 + "/cells.png"
        cases = (
            (os.path.join(work, "missing.png"), "org.freedesktop.DBus.Error.FileNotFound", "no such file"),
            (work, "org.freedesktop.DBus.Error.InvalidArgs", "a folder"),
            (fifo, "org.freedesktop.DBus.Error.InvalidArgs", "not a regular file"),
            (empty, "org.freedesktop.DBus.Error.InvalidArgs", "empty"),
            (notes, "org.freedesktop.DBus.Error.InvalidArgs", "neither a picture"),
            (long_path, "org.freedesktop.DBus.Error.FileNotFound", "cells.png"),
            (huge, "org.freedesktop.DBus.Error.InvalidArgs", "longer than 65536 characters"),
        )
        before = shown_size("before-refusals.png")
        for path, name, words in cases:
            got, message = dbus_error(lambda: instance.OpenFile(path, timeout=30))
            assert got == name, (path[:80], got, message)
            assert words in message and len(message) < 1000, message[:300]
        # Nothing was opened, and the program goes on answering.
        assert shown_size("after-refusals.png") == before
        assert len(props.Get("Quadrel.IQuadrel", "AllFeatures")) == feature_count

    @check("a file that fails while it is decoded is reported in the window, never in the call")
    def _():
        broken = os.path.join(work, "broken.png")
        with open(picture, "rb") as f:
            data = f.read()
        with open(broken, "wb") as f:
            f.write(data[:24] + bytes(200))
        before = shown_size("before-broken.png")
        assert bool(instance.OpenFile(broken, timeout=30))
        # The failure is shown without waiting for anyone: every later call is answered.
        for i in range(20):
            assert len(props.Get("Quadrel.IQuadrel", "AllFeatures", timeout=10)) == feature_count
            time.sleep(0.05)
        assert shown_size("after-broken.png") == before

    @check("while a step runs, changes are refused with its name and reading calls answer")
    def _():
        from PIL import Image, ImageDraw
        import random
        big = os.path.join(work, "big.png")
        image = Image.effect_noise((3000, 3000), 30).point(lambda v: v // 4 + 160)
        draw = ImageDraw.Draw(image)
        rng = random.Random(3)
        for _ in range(1500):
            x, y, r = rng.randrange(3000), rng.randrange(3000), rng.randrange(6, 20)
            draw.ellipse((x - r, y - r, x + r, y + r), fill=40)
        image.save(big, compress_level=1)
        # A template that fails to load changes nothing: when idle the call answers false; during the step
        # it is refused before the file is even read.
        template = os.path.join(work, "busy.xml")
        with open(template, "w") as f:
            f.write("<Library><Region>")

        def open_when_idle(path):
            for _ in range(600):
                try:
                    return bool(instance.OpenFile(path))
                except dbus.DBusException as e:
                    assert e.get_dbus_name() == "Quadrel.Error.Busy", e.get_dbus_name()
                    time.sleep(0.1)
            raise AssertionError("the program stayed busy")

        refused, answered, ended, open_refused = [], 0, False, 0
        for attempt in range(3):
            assert open_when_idle(big if attempt % 2 == 0 else picture)
            deadline = time.time() + 60
            while time.time() < deadline:
                try:
                    assert not bool(q.LoadROI(template, 1.0))
                    if refused:
                        ended = True
                        break
                except dbus.DBusException as e:
                    assert e.get_dbus_name() == "Quadrel.Error.Busy", e.get_dbus_name()
                    refused.append(e.get_dbus_message())
                    # Reading calls keep answering meanwhile, and a file handed over is refused too.
                    assert len(props.Get("Quadrel.IQuadrel", "AllFeatures")) == feature_count
                    answered += 1
                    try:
                        instance.OpenFile(picture)
                    except dbus.DBusException as e:
                        assert e.get_dbus_name() == "Quadrel.Error.Busy", e.get_dbus_name()
                        open_refused += 1
                    # else the step ended just now and the picture is opened next, which is where this
                    # check ends anyway.
                time.sleep(0.005)
            if refused:
                break
        assert refused and answered and ended and open_refused, (refused[:1], answered, ended, open_refused)
        assert '"Opening ' in refused[0] and "LoadROI" in refused[0], refused[0]
        # Back to the picture the other checks compare with (nothing was changed, so nothing is asked).
        want = Image.open(picture).size
        if shown_size("now.png") != want:
            assert open_when_idle(picture)
        deadline = time.time() + 60
        while shown_size("reopened.png") != want and time.time() < deadline:
            time.sleep(0.1)
        assert shown_size("reopened.png") == want


@check("AllFeatures lists every feature in identifier order")
def _():
    names = [str(n) for n in props.Get("Quadrel.IQuadrel", "AllFeatures")]
    # The catalogue the command-line tool lists, in the same order.
    assert names == [row[1] for row in cli_table("features")[1:]], names[:5]
    assert names[0] == "Label" and names[1] == "Area" and names[61] == "Kurtosis(Y)", names[:3]


@check("GetDummy and GetSelFeatures")
def _():
    assert list(props.Get("Quadrel.IQuadrel", "GetDummy")) == []
    assert list(q.GetSelFeatures(dbus.Int32(3))) == ["This is a new std::string"]
    assert q.GetSelectedFeatures(dbus.Array([1, 2], signature="i", variant_level=1)) is not None
    assert bool(q.GetSelectedFeatures(dbus.Array([1, 2], signature="i", variant_level=1)))
    assert not bool(q.GetSelectedFeatures(dbus.Int32(5, variant_level=1)))


@check("images are written by extension, like the command-line export")
def _():
    for member, option, ext in (("GetImage", None, ".png"), ("GetLabelImage", "--label", ".tif"), ("GetROI", "--roi-mask", ".bmp")):
        got = os.path.join(work, member + ext)
        want = os.path.join(work, member + "-cli" + ext)
        assert bool(getattr(q, member)(got)), member
        subprocess.run([cli, "export-image"] + ([option] if option else []) + [picture, want], check=True)
        assert open(got, "rb").read() == open(want, "rb").read(), member
    assert not bool(q.GetImage(os.path.join(work, "x.nosuchformat")))
    ddm = os.path.join(work, "image.DDM")
    assert bool(q.GetImage(ddm))
    assert open(ddm, "rb").read(8) == b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"


@check("the written image holds the source pixels")
def _():
    # PIL reads the files independently of the program; without it this check cannot be made, which is a
    # failure, not a pass.
    from PIL import Image
    got = os.path.join(work, "pixels.bmp")
    assert bool(q.GetImage(got))
    a = Image.open(picture).convert("RGB")
    b = Image.open(got).convert("RGB")
    assert a.size == b.size and a.tobytes() == b.tobytes()


@check("the region mask and the cell areas agree with values the program did not compute")
def _():
    from PIL import Image
    width, height = Image.open(picture).size
    # Opening a picture sets the region to the image less a one-pixel frame.
    mask = os.path.join(work, "mask-opened.png")
    assert bool(q.GetROI(mask))
    m = Image.open(mask).convert("L")
    assert m.size == (width, height)
    histogram = m.histogram()
    assert histogram[255] == (width - 2) * (height - 2), histogram[255]
    assert histogram[0] == width * height - (width - 2) * (height - 2), histogram[0]
    assert m.getpixel((0, 0)) == 0 and m.getpixel((1, 1)) == 255 and m.getpixel((width - 1, height - 1)) == 0
    # The labels written as a picture: every cell's area in pixels is the count of its label's pixels.
    labels = os.path.join(work, "labels-count.tif")
    assert bool(q.GetLabelImage(labels))
    counts = {}
    for r, g, b, _ in Image.open(labels).convert("RGBA").getdata():
        if (r, g, b) != (0, 0, 0):
            label = 0xFF000000 | r << 16 | g << 8 | b
            counts[label] = counts.get(label, 0) + 1
    table = cli_table("measure", "--features", "Area", picture)
    assert table[0][:2] == ["Id", "Area"], table[0]
    rows = [(int(row[0]), float(row[1])) for row in table[1:]]
    assert rows and all(label in counts for label, _ in rows)
    # One calibration for all cells: area / pixel count is the same number for every cell.
    scale = rows[0][1] / counts[rows[0][0]]
    for label, area in rows:
        assert abs(area - counts[label] * scale) <= 1e-6 * area, (label, area, counts[label], scale)


@check("GetFeatures of all cells equals the command-line table")
def _():
    values = [float(v) for v in q.GetFeatures("_all_cells_", "Area")]
    table = cli_table("measure", "--features", "Area", picture)
    expected = [float(row[1]) for row in table[1:]]
    assert len(values) == len(expected) > 0, (len(values), len(expected))
    for a, b in zip(values, expected):
        assert abs(a - b) <= 1e-6 * max(1.0, abs(b)), (a, b)


@check("unknown features give the empty result, unknown classes an error")
def _():
    assert list(q.GetFeatures("_all_cells_", "area")) == []
    try:
        q.GetFeatures("no such class", "Area")
        raise AssertionError("no error")
    except dbus.DBusException as e:
        assert e.get_dbus_name() == "org.freedesktop.DBus.Error.InvalidArgs", e.get_dbus_name()
        assert "no such class" in e.get_dbus_message()


@check("LoadROI changes the cells inside the region")
def _():
    before = len(q.GetFeatures("_inside_ROI_", "Area"))
    template = os.path.join(work, "quarter.xml")
    with open(template, "w") as f:
        f.write("<Library><Region><Type>rectangle</Type><Location><X>-6</X><Y>-6</Y></Location>"
                "<Size><Width>12</Width><Height>12</Height></Size></Region></Library>")
    assert bool(q.LoadROI(template, 1.0))
    after = len(q.GetFeatures("_inside_ROI_", "Area"))
    assert 0 < after < before, (before, after)
    broken = os.path.join(work, "broken.xml")
    with open(broken, "w") as f:
        f.write("<Library><Region>")
    assert not bool(q.LoadROI(broken, 1.0))
    assert len(q.GetFeatures("_inside_ROI_", "Area")) == after


@check("arguments of the wrong type are refused and the program goes on")
def _():
    def raw(method, signature, args):
        # Bypasses the proxy's introspection, which would coerce or refuse the arguments client-side.
        return lambda: bus.call_blocking("Quadrel.Document", "/Document", "Quadrel.IQuadrel", method, signature, args)

    for call in (raw("GetImage", "i", (4,)), raw("LoadROI", "s", ("x.xml",)), raw("GetFeatures", "sd", ("a", 1.0))):
        try:
            call()
            raise AssertionError("no error")
        except dbus.DBusException as e:
            assert e.get_dbus_name() in ("org.freedesktop.DBus.Error.InvalidArgs",), e.get_dbus_name()
    assert len(props.Get("Quadrel.IQuadrel", "AllFeatures")) == feature_count


@check("a 70 MB argument is refused at once and the program goes on answering; bad names are quoted short")
def _():
    big = "c" * 70_000_000
    invalid = "org.freedesktop.DBus.Error.InvalidArgs"
    for call in (lambda: q.GetFeatures(big, "Area", timeout=60), lambda: props.Get(big, "AllFeatures", timeout=60),
                 lambda: q.GetImage(big, timeout=60), lambda: q.GetFeatures("_all_cells_", big, timeout=60),
                 lambda: q.LoadROI(big, 1.0, timeout=60)):
        name, message = dbus_error(call)
        assert name == invalid and "longer than 65536 characters" in message, (name, message[:300])
    dbus.Interface(obj, "org.freedesktop.DBus.Peer").Ping(timeout=10)
    assert len(props.Get("Quadrel.IQuadrel", "AllFeatures", timeout=10)) == feature_count
    name, message = dbus_error(lambda: q.GetFeatures("k" * 60_000, "Area", timeout=10))
    assert (name, message) == (invalid, "there is no class '" + "k" * 80 + "...'"), (name, message[:300])
    _, message = dbus_error(lambda: props.Get("Quadrel.IQuadrel", "p" * 60_000, timeout=10))
    assert message == "p" * 80 + "...", message[:300]


@check("gdbus reaches the same members")
def _():
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "Quadrel.Document", "--object-path", "/Document",
                          "--method", "Quadrel.IQuadrel.GetImage", os.path.join(work, "gdbus.png")],
                         check=True, capture_output=True, text=True).stdout.strip()
    assert out == "(true,)", out
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "Quadrel.Document", "--object-path", "/Document",
                          "--method", "org.freedesktop.DBus.Properties.Get", "Quadrel.IQuadrel", "GetDummy"],
                         check=True, capture_output=True, text=True).stdout.strip()
    assert out == "(<<@av []>>,)", out


failed = [(n, e) for n, e in results if e]
for name, err in results:
    print(("ok   " if not err else "FAIL ") + name)
    if err:
        print(err)
print(f"{len(results) - len(failed)} passed, {len(failed)} failed")
sys.exit(1 if failed else 0)
