"""pip install ./python: the package ufpbox with its compiled extension.

The extension is built by the project's own CMake build (the same sources,
flags and checks as the program: -ffp-contract=off, the vector paths, the
NetCDF library), run on the source tree that holds this folder; it needs
only what scripts/setup.sh installs (cmake, a C++ compiler, pybind11-dev,
python3-dev, the libraries), so that

    pip install --no-build-isolation --no-index ./python

works offline with Debian's setuptools.  UFPBOX_BUILD_JOBS sets the build's
parallel jobs (default: the processors).  The CMake build folder lies in
setuptools' build_temp (python/build/temp.*/cmake); one left there by an
install from another tree (this one copied with its python/build) is
removed and built afresh.  The commands ufpread, ufpplot and ufpfit are
installed with the package.
"""

import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def _version():
    scope = {}
    with open(os.path.join(HERE, "ufpbox", "_version.py")) as f:
        exec(f.read(), scope)
    return scope["__version__"]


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
        jobs = os.environ.get("UFPBOX_BUILD_JOBS", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                        "-DBUILD_TESTING=OFF", "-DUFP_PYTHON=ON",
                        f"-DUFP_PYTHON_EXECUTABLE={sys.executable}"], check=True)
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


setup(
    name="ufpbox",
    version=_version(),
    description="Box model of ultrafine particles in a street canyon: runs, readers, figures",
    license="MIT",
    python_requires=">=3.8",
    packages=["ufpbox"],
    package_data={"ufpbox": ["py.typed", "*.pyi"]},
    ext_modules=[CMakeExtension("ufpbox._core", "ufp_python")],
    cmdclass={"build_ext": CMakeBuild},
    install_requires=["numpy", "xarray"],
    extras_require={"plots": ["matplotlib"], "netcdf": ["netCDF4"]},
    entry_points={
        "console_scripts": ["ufpread = ufpbox.ufpread:main", "ufpplot = ufpbox.ufpplot:main",
                            "ufpfit = ufpbox.ufpfit:main"],
        "xarray.backends": ["ufpbox = ufpbox.backend:UfpboxBackendEntrypoint"],
    },
    zip_safe=False,
)
