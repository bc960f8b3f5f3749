# SPDX-License-Identifier: BSD-3-Clause
"""The extension module of the Python package, built by CMake for pip (pyproject.toml holds the rest).

CMake builds the target quadrel_python alone (no desktop program, tests or benchmarks) in a folder of its
own, build/pip (setuptools' files in its folder setuptools), which later installs reuse. CMAKE_ARGS adds
options to its configuration (a compiler launcher, say); CMAKE_BUILD_PARALLEL_LEVEL sets the jobs;
QUADREL_PIP_BUILD_DIR names another folder."""
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
# Inside CMake's usual build folder, not beside the sources (setuptools' default is ./build itself).
BUILD_DIR = Path(os.environ.get("QUADREL_PIP_BUILD_DIR") or ROOT / "build" / "pip").resolve()
BUILD_BASE = str(BUILD_DIR / "setuptools")


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    m = re.search(r"project\(\s*Quadrel\s+VERSION\s+([0-9][0-9.]*)", text)
    if not m:
        sys.exit("setup.py: no project(Quadrel VERSION ...) in CMakeLists.txt")
    return m.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        folder = BUILD_DIR
        extra = shlex.split(os.environ.get("CMAKE_ARGS", ""))
        configure = ["cmake", "-S", str(ROOT), "-B", str(folder), f"-DPython_EXECUTABLE={sys.executable}",
                     "-DCMAKE_BUILD_TYPE=Release", "-DQUADREL_BUILD_PYTHON=ON", "-DQUADREL_BUILD_GUI=OFF",
                     "-DQUADREL_BUILD_TESTS=OFF", "-DQUADREL_BUILD_BENCH=OFF"]
        if not (folder / "CMakeCache.txt").exists() and shutil.which("ninja") and \
                not any(a.startswith("-G") for a in extra) and "CMAKE_GENERATOR" not in os.environ:
            configure += ["-G", "Ninja"]
        subprocess.run(configure + extra, check=True)
        subprocess.run(["cmake", "--build", str(folder), "--target", "quadrel_python"], check=True)
        built = folder / "python" / "quadrel" / Path(self.get_ext_filename(ext.name)).name
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


Path(BUILD_BASE).mkdir(parents=True, exist_ok=True)
setup(
    version=project_version(),
    ext_modules=[Extension("quadrel._quadrel", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
)
