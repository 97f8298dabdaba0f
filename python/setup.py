"""pip install ./python: the package ufpbox with its compiled extension.

The extension is built by the project's own CMake build (the same sources,
flags and checks as the program: -ffp-contract=off, the vector paths, the
NetCDF library), run on the source tree that holds this folder; it needs
only what scripts/setup.sh installs (cmake, a C++ compiler, pybind11-dev,
python3-dev, the libraries), so that

    pip install --no-build-isolation --no-index ./python

works offline with Debian's setuptools.  The metadata (requirements,
commands, the xarray engine) is in pyproject.toml.  With
--no-build-isolation pip checks no build requirement, so before anything
starts this file names, in one line, the first piece missing from the
Python that runs it: wheel, pybind11, the Python headers, numpy, a C++
compiler, CMake.  UFPBOX_BUILD_JOBS sets the build's
parallel jobs (default: the processors this process may use).  The CMake build folder lies in
setuptools' build_temp (python/build/temp.*/cmake); one left there by an
install from another tree (this one copied with its python/build) is
removed and built afresh.  The commands ufpread, ufpplot and ufpfit are
installed with the package.
"""

import glob
import os
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def _importable(name):
    try:
        __import__(name)
    except ImportError:
        return False
    return True


def _has_bdist_wheel():
    # setuptools from 70.1 carries its own bdist_wheel; older ones need wheel.
    return _importable("setuptools.command.bdist_wheel") or _importable("wheel")


def _pybind11_cmake_dir():
    """The folder of pybind11's CMake package that find_package(pybind11)
    will find: from the pybind11 Python package where it is importable,
    otherwise one of the prefixes CMake searches (Debian's pybind11-dev puts
    it in /usr/lib/cmake/pybind11); None when there is none."""
    try:
        import pybind11
        return pybind11.get_cmake_dir()
    except (ImportError, AttributeError):
        pass
    prefixes = os.environ.get("CMAKE_PREFIX_PATH", "").split(os.pathsep)
    prefixes += [sys.prefix, sys.base_prefix, "/usr/local", "/usr"]
    for prefix in filter(None, prefixes):
        for pattern in ("lib/cmake/pybind11", "lib/*/cmake/pybind11", "share/cmake/pybind11",
                        "lib64/cmake/pybind11"):
            for found in glob.glob(os.path.join(prefix, pattern, "pybind11Config.cmake")):
                return os.path.dirname(found)
    return None


def _build_isolated():
    """True in pip's isolated build environment, where the runtime
    requirements are installed only after the build."""
    return any("pip-build-env-" in p for p in sys.path)


def _missing_piece():
    """The first piece the build of the extension needs that this Python or
    this machine lacks, as (what, how to get it); None when all are there."""
    debian = "/usr/bin/python3 (Debian python3-{0}) in a venv made with --system-site-packages"
    if not _has_bdist_wheel():
        return ("wheel (setuptools' bdist_wheel)",
                "pip install wheel, or use " + debian.format("wheel"))
    if _pybind11_cmake_dir() is None:
        return ("pybind11's CMake package", "Debian pybind11-dev, or pip install pybind11")
    include = sysconfig.get_paths().get("include") or ""
    if not os.path.isfile(os.path.join(include, "Python.h")):
        return (f"the Python headers (no Python.h in {include})", "Debian python3-dev")
    if not _build_isolated() and not _importable("numpy"):
        return ("numpy", "pip install numpy, or use " + debian.format("numpy"))
    compiler = os.environ.get("CXX", "c++").split()[0]
    if shutil.which(compiler) is None and (
            "CXX" in os.environ or not (shutil.which("g++") or shutil.which("clang++"))):
        return (f"a C++ compiler ({compiler} is not on PATH)", "Debian g++, or set CXX")
    if shutil.which("cmake") is None:
        return ("CMake (cmake is not on PATH)", "Debian cmake")
    return None


def _check_build_pieces():
    """Stops with one line naming the first missing piece, before pip or
    setuptools start a build that would fail later and less clearly."""
    quiet = {"sdist", "clean", "--help", "-h", "--help-commands", "--version", "--name"}
    commands = [a for a in sys.argv[1:] if not a.startswith("-") or a in quiet]
    if commands and all(c in quiet for c in commands):
        return
    missing = _missing_piece()
    if missing:
        what, how = missing
        sys.exit(f"ufpbox: cannot build the package with {sys.executable} "
                 f"(Python {sys.version.split()[0]}): {what} is missing; {how}")


def _cache_entry(cache, name):
    """The value of entry ``name`` of a CMakeCache.txt, or None."""
    with open(cache, encoding="utf-8", errors="replace") as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep and key.split(":")[0] == name:
                return value
    return None


def _own_build_folder(build):
    """Makes ``build`` a CMake build folder of this source tree: one whose
    cache names another tree or another folder (the build folder of an
    install from the tree this one was copied from) is removed, and CMake
    configures afresh."""
    cache = os.path.join(build, "CMakeCache.txt")
    if not os.path.exists(build):
        return
    same = lambda a, b: a is not None and os.path.realpath(a) == os.path.realpath(b)
    if os.path.isfile(cache) and same(_cache_entry(cache, "CMAKE_HOME_DIRECTORY"), ROOT) \
            and same(_cache_entry(cache, "CMAKE_CACHEFILE_DIR"), build):
        return
    home = _cache_entry(cache, "CMAKE_HOME_DIRECTORY") if os.path.isfile(cache) else None
    print(f"setup.py: {build} is not a build folder of {ROOT}"
          + (f" (its cache names the source tree {home})" if home else "")
          + "; building in it afresh", file=sys.stderr)
    shutil.rmtree(build)


class CMakeExtension(Extension):
    def __init__(self, name, target):
        super().__init__(name, sources=[])
        self.target = target


class CMakeBuild(build_ext):
    """Builds ufpbox._core with CMake and puts it where setuptools wants it."""

    def build_extension(self, ext):
        if not os.path.isfile(os.path.join(ROOT, "CMakeLists.txt")):
            raise RuntimeError(f"{ROOT} holds no CMakeLists.txt: ufpbox's Python package is "
                               "built from the source tree it lies in")
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        _own_build_folder(build)
        jobs = os.environ.get("UFPBOX_BUILD_JOBS", str(len(os.sched_getaffinity(0))))
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                        "-DBUILD_TESTING=OFF", "-DUFP_PYTHON=ON",
                        f"-DUFP_PYTHON_EXECUTABLE={sys.executable}",
                        f"-Dpybind11_DIR={_pybind11_cmake_dir()}"], check=True)
        subprocess.run(["cmake", "--build", build, "--target", ext.target, "-j", jobs],
                       check=True)
        built = os.path.join(build, "python", "ufpbox")
        so = [f for f in os.listdir(built) if f.startswith("_core") and f.endswith(".so")]
        if not so:
            raise RuntimeError(f"the CMake build made no ufpbox._core in {built} (is "
                               "pybind11-dev installed?)")
        dest = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copyfile(os.path.join(built, so[0]), dest)


_check_build_pieces()
setup(
    ext_modules=[CMakeExtension("ufpbox._core", "ufp_python")],
    cmdclass={"build_ext": CMakeBuild},
)
