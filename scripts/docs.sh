#!/usr/bin/env bash
# Builds the documentation site into build/docs/html with every Sphinx
# warning an error: the user guide (docs/*.md), the Python API from the
# docstrings, the commands' own --help and the tutorial, which runs first
# (nbclient, kernel /usr/bin/python3 with the build's package on PYTHONPATH)
# so that the site shows its real output.  Brings the build's program and
# Python package up to date first (the target programs), unless --no-build
# (the CTest docs_site: a build while other tests run the program would
# relink it under them).
#   docs.sh [--no-build] [BUILD_DIR [OUT_DIR]]   (default build/release, build/docs)
set -euo pipefail
cd "$(dirname "$0")/.."
build_first=1
[ "${1:-}" = "--no-build" ] && { build_first=0; shift; }
build=$(realpath "${1:-build/release}")
out=${2:-build/docs}
[ -f "$build/CMakeCache.txt" ] ||
    { echo "docs.sh: $build is not a CMake build folder (cmake --preset release first)" >&2; exit 2; }
[ $build_first -eq 0 ] || cmake --build "$build" --target programs -j "${UFP_JOBS:-$(nproc)}" > /dev/null
ls "$build"/python/ufpbox/_core*.so > /dev/null 2>&1 ||
    { echo "docs.sh: the build $build has no Python module (pybind11-dev, python3-dev)" >&2; exit 2; }
export UFPBOX="$build/ufpbox" UFPBOX_PYTHONPATH="$build/python"
export PYTHONPATH="$build/python"
# The pages are copied to build/docs/src, where the tutorial is run, so
# that the source tree keeps its notebook without outputs.
rm -rf "$out/src"
mkdir -p "$out"
cp -r docs "$out/src"
if [ -f "$out/src/tutorial.ipynb" ]; then
  echo "docs.sh: running the tutorial"
  /usr/bin/python3 scripts/run_notebook.py "$out/src/tutorial.ipynb"
fi
/usr/bin/python3 -m sphinx -W --keep-going -q -b html -d "$out/doctrees" "$out/src" "$out/html"
echo "docs.sh: the site is $out/html/index.html"
