# SPDX-License-Identifier: BSD-3-Clause
"""pip install of the source tree into a fresh virtual environment, offline, with Debian's build tools: the
package imports there, names the project's version in its metadata and type-checks under mypy --strict."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("QUADREL_SOURCE_DIR") or Path(__file__).resolve().parents[2])
VERSION = os.environ.get("QUADREL_VERSION", "")


def clean_env(**extra):
    # Not the build tree's package: the venv's own.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}
    env.update(extra)
    return env


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A virtual environment seeing Debian's packages (numpy), with quadrel pip-installed from the sources."""
    for module, package in (("venv", "python3-venv"), ("ensurepip", "python3-venv"), ("setuptools", "python3-setuptools"),
                            ("wheel", "python3-wheel")):
        probe = subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True)
        if probe.returncode:
            pytest.skip(f"pip install needs Python's {module} (Debian's {package})")
    folder = tmp_path_factory.mktemp("venv") / "env"
    made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(folder)], capture_output=True,
                          text=True, timeout=300)
    if made.returncode:
        pytest.skip(f"cannot make a virtual environment: {made.stderr.strip()}")
    python = folder / "bin" / "python"
    env = clean_env(CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "1"))
    p = subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index", "--quiet",
                        str(SOURCE)], capture_output=True, text=True, env=env, timeout=3600)
    assert p.returncode == 0, p.stdout + p.stderr
    return python


def test_pip_installs_a_package_that_imports_with_its_metadata(venv):
    script = textwrap.dedent("""
        import importlib.metadata, os, sys
        import numpy as np
        import quadrel
        assert quadrel.__file__.startswith(sys.prefix + os.sep), quadrel.__file__
        folder = os.path.dirname(quadrel.__file__)
        assert os.path.exists(os.path.join(folder, "py.typed")) and os.path.exists(os.path.join(folder, "_quadrel.pyi"))
        meta = importlib.metadata.metadata("quadrel")
        print(importlib.metadata.version("quadrel"), quadrel.__version__, meta["License"],
              importlib.metadata.requires("quadrel")[0])
        picture = np.full((32, 32), 200, np.uint8)
        picture[8:20, 8:20] = 10
        print(quadrel.analyse(picture).cell_count)
    """)
    p = subprocess.run([str(venv), "-c", script], capture_output=True, text=True, env=clean_env(), cwd="/",
                       timeout=120)
    assert p.returncode == 0, p.stderr
    assert p.stdout.split() == [VERSION, VERSION, "BSD-3-Clause", "numpy", "1"]


EXAMPLE = '''
import numpy as np
import numpy.typing as npt

import quadrel


def areas(image: npt.NDArray[np.uint16]) -> list[float]:
    result: quadrel.Result = quadrel.analyse(image, bright=True, fill_holes=True, pixel_size="0.65um")
    labels: npt.NDArray[np.uint32] = result.labels
    units: dict[str, str] = result.units
    level: object = result.threshold["level"]
    print(labels.shape, units, level, result.cell_count + 1, result.warnings)
    quadrel.save(result, "cells.ddm", labels=False)
    return [float(a) for a in result.table["Area"]]


first: quadrel.Feature = quadrel.features("um")[0]
name: str = first.name
again: quadrel.Result = quadrel.open("cells.ddm", features="all", page=1)
print(areas(np.zeros((8, 8), np.uint16)), name, again.table.units, quadrel.__version__)
'''


def test_the_installed_package_type_checks_under_mypy_strict(venv, tmp_path):
    if subprocess.run([str(venv), "-c", "import mypy"], capture_output=True, env=clean_env()).returncode:
        pytest.skip("mypy is not installed (Debian's python3-mypy)")
    (tmp_path / "example.py").write_text(EXAMPLE)
    (tmp_path / "wrong.py").write_text("import quadrel\nn: str = quadrel.analyse([[0]]).cell_count\n")
    mypy = [str(venv), "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull]
    p = subprocess.run(mypy + ["example.py"], capture_output=True, text=True, env=clean_env(), cwd=tmp_path,
                       timeout=600)
    assert p.returncode == 0, p.stdout + p.stderr
    # The annotations are read, not ignored: a wrong type is found.
    p = subprocess.run(mypy + ["wrong.py"], capture_output=True, text=True, env=clean_env(), cwd=tmp_path, timeout=600)
    assert p.returncode == 1 and 'expression has type "int", variable has type "str"' in p.stdout, p.stdout
