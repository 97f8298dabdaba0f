#!/usr/bin/python3
"""Source-tree launcher of ``ufpbox.ufpfit`` (fits need the compiled module).

Takes the build tree's package (build/release/python, where CMake puts the
extension ufpbox._core beside copies of python/ufpbox) when it is built, else
the source tree's python/ (enough for nothing but ``--help``); UFPBOX_PYTHON
names another folder holding the package.
"""
import os
import sys

_root = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir))
_build = os.environ.get("UFPBOX_PYTHON") or os.path.join(_root, "build", "release", "python")
_pkg = os.path.join(_build, "ufpbox")
_built = os.path.isdir(_pkg) and any(n.startswith("_core") for n in os.listdir(_pkg))
sys.path.insert(0, _build if _built else os.path.join(_root, "python"))
from ufpbox import ufpfit  # noqa: E402

if __name__ == "__main__":
    sys.exit(ufpfit.main())
sys.modules[__name__] = ufpfit
