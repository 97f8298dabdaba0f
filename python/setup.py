"""pip install ./python: the package ufpbox with its compiled extension.

The extension is built by the project's own CMake build (the same sources,
flags and checks as the program: -ffp-contract=off, the vector paths, the
NetCDF library), run on the source tree that holds this folder; it needs
only what scripts/setup.sh installs (cmake, a C++ compiler, pybind11-dev,
python3-dev, the libraries), so that

    pip install --no-build-isolation --no-index ./python

works offline with Debian's setuptools.  UFPBOX_BUILD_JOBS sets the build's
parallel jobs (default: the processors).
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
        "console_scripts": ["ufpread = ufpbox.ufpread:main", "ufpplot = ufpbox.ufpplot:main"],
        "xarray.backends": ["ufpbox = ufpbox.backend:UfpboxBackendEntrypoint"],
    },
    zip_safe=False,
)
