# SPDX-License-Identifier: BSD-3-Clause
"""cmake --install puts the package where the interpreter looks: Debian's Python searches /usr/lib/python3/
dist-packages and /usr/local/lib/python3.X/dist-packages; any other prefix gets the folder Python would use
there. The prefix is the one given when installing, as cpack gives /usr."""
import os
import subprocess
import sys

import pytest

BUILD = os.environ.get("QUADREL_BUILD_DIR", "")
SITE = f"lib/python{sys.version_info[0]}.{sys.version_info[1]}/dist-packages"


@pytest.mark.parametrize("prefix,folder,searched", [
    ("/usr", "lib/python3/dist-packages", True),
    ("/usr/local", SITE, True),
    ("/opt/quadrel", SITE, False),
])
def test_installed_where_the_interpreter_looks(tmp_path, prefix, folder, searched):
    if not os.path.exists(os.path.join(BUILD, "python", "cmake_install.cmake")):
        pytest.skip("QUADREL_BUILD_DIR names no build with the Python package")
    root = tmp_path / "root"
    p = subprocess.run(["cmake", f"-DCMAKE_INSTALL_PREFIX={prefix}", "-P",
                        os.path.join(BUILD, "python", "cmake_install.cmake")],
                       env={**os.environ, "DESTDIR": str(root)}, capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    installed = f"{prefix}/{folder}"
    names = sorted(os.listdir(f"{root}{installed}/quadrel"))
    assert {"__init__.py", "batch.py", "_tasks.py", "py.typed", "_quadrel.pyi"} <= set(names), names
    assert any(n.startswith("_quadrel.") and n.endswith(".so") for n in names), names
    # Nothing anywhere else.
    everything = [os.path.relpath(os.path.join(d, f), root) for d, _, files in os.walk(root) for f in files]
    assert all(("/" + f).startswith(installed + "/quadrel/") for f in everything), everything
    path = subprocess.run(["/usr/bin/python3", "-c", "import sys; print('\\n'.join(sys.path))"],
                          env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"}, capture_output=True,
                          text=True).stdout.split()
    if searched:
        assert installed in path, path
    env = {**os.environ, "PYTHONPATH": f"{root}{installed}"}
    p = subprocess.run([sys.executable, "-c", "import quadrel; print(quadrel.__file__)"], env=env, cwd="/",
                       capture_output=True, text=True)
    assert p.stdout.strip() == f"{root}{installed}/quadrel/__init__.py", p.stderr
