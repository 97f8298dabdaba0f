#!/usr/bin/env bash
# pip install of the Python package into a fresh virtual environment (with
# the system's numpy, xarray, matplotlib and netCDF4), offline and without
# build isolation, from a copy of the source tree; then from another folder
# the one import gives the version, runs, readers, the xarray engine (a run
# folder and a run's ufpbox.nc), the commands ufpread, ufpplot and ufpfit and
# their python -m forms, and the type information.  Last, a copy of that
# tree made after the install (its python/build holds the first tree's CMake
# build folder) installs too: its build starts afresh.
# Before that, the installs that cannot work stop at once with one line
# naming the first missing piece: a venv without the system's packages (no
# wheel), then with wheel but no numpy, no C++ compiler on PATH, no CMake;
# and a venv of another python3 on PATH (a pyenv one, say) where that one
# lacks wheel or numpy.
#   pip_install.sh SOURCE_DIR UFPBOX
set -euo pipefail
src=$(realpath "$1")
exe=$(realpath "$2")
work=$(mktemp -d -p /tmp ufpbox-pip.XXXXXX)
trap 'rm -rf "$work"' EXIT
die() { echo "FAIL (pip install): $*" >&2; exit 1; }
mkdir "$work/src"
tar -C "$src" --exclude=./build --exclude=./run --exclude=./.git --exclude=./python/build \
    --exclude='*.egg-info' --exclude=__pycache__ -cf - . | tar -C "$work/src" -xf -

# expect_refusal WHAT PIP [ENV...]: that install fails within seconds, and
# the one line of setup.py names WHAT.
expect_refusal() {
  local what=$1 pip=$2 start out
  shift 2
  start=$SECONDS
  if out=$(env "$@" "$pip" install --no-build-isolation --no-index "$work/src/python" 2>&1); then
    die "an install without $what succeeded"
  fi
  grep -q "ufpbox: cannot build the package with .*: $what.* is missing; " <<<"$out" ||
      die "the install without $what did not say so in one line: $(tail -20 <<<"$out")"
  [ $((SECONDS - start)) -lt 60 ] || die "the install without $what took $((SECONDS - start)) s to fail"
  [ ! -d "$work/src/python/build" ] || die "the install without $what started a build"
}
/usr/bin/python3 -m venv "$work/bare" || die "python3 -m venv (python3-venv)"
mkdir "$work/pieces" "$work/cxx-only"
ln -s "$(/usr/bin/python3 -c 'import os, wheel; print(os.path.dirname(wheel.__file__))')" "$work/pieces/"
ln -s "$(command -v c++)" "$work/cxx-only/c++"
if "$work/bare/bin/python" -c 'import setuptools.command.bdist_wheel' 2>/dev/null; then
  echo "skip: this setuptools has its own bdist_wheel (the case of a missing wheel)"
else
  expect_refusal wheel "$work/bare/bin/pip"
fi
expect_refusal numpy "$work/bare/bin/pip" PYTHONPATH="$work/pieces"
system=$(/usr/bin/python3 -c 'import numpy, os; print(os.path.dirname(os.path.dirname(numpy.__file__)))')
expect_refusal "a C++ compiler" "$work/bare/bin/pip" PYTHONPATH="$work/pieces:$system" \
    PATH="$work/bare/bin" CXX=c++
expect_refusal CMake "$work/bare/bin/pip" PYTHONPATH="$work/pieces:$system" PATH="$work/cxx-only"
other=$(command -v python3 || true)
if [ -n "$other" ] && [ "$(realpath "$other")" != "$(realpath /usr/bin/python3)" ] &&
    "$other" -c 'import sys; sys.exit(not (3, 9) <= sys.version_info[:2] <= (3, 11))' &&
    ! "$other" -c 'import numpy, wheel' 2>/dev/null; then
  "$other" -m venv --system-site-packages "$work/other" || die "$other -m venv"
  piece=numpy
  "$work/other/bin/python" -c 'import wheel' 2>/dev/null || piece=wheel
  expect_refusal "$piece" "$work/other/bin/pip"
  echo "ok: $other ($("$other" --version 2>&1)) refused in one line: no $piece"
fi
echo "ok: installs without a piece they need refused in one line"

/usr/bin/python3 -m venv --system-site-packages "$work/venv" || die "python3 -m venv (python3-venv)"
UFPBOX_BUILD_JOBS=${UFPBOX_BUILD_JOBS:-4} "$work/venv/bin/pip" install --no-build-isolation \
    --no-index "$work/src/python" > "$work/pip.txt" 2>&1 || die "$(tail -30 "$work/pip.txt")"
mkdir "$work/elsewhere"
cd "$work/elsewhere"
"$exe" --signm 2 --mu 9.5 --set ntraj=60 --output-dir run > /dev/null || die "the program's run"
"$exe" --signm 2 --mu 9.5 --set ntraj=60 --netcdf --output-dir ncrun > /dev/null ||
    die "the program's run with --netcdf"
version=$("$exe" --version | sed -n 's/^ufpbox \([^ ]*\) .*/\1/p')
"$work/venv/bin/python" - "$work/venv" "$version" <<'PY' || die "the installed package"
import os, sys
import xarray as xr
import ufpbox
venv, version = sys.argv[1:3]
assert ufpbox.__file__.startswith(venv), ufpbox.__file__
assert ufpbox.__version__ == version, (ufpbox.__version__, version)
here = os.path.dirname(ufpbox.__file__)
for f in ("py.typed", "_core.pyi"):
    assert os.path.isfile(os.path.join(here, f)), f
ds = ufpbox.run(2, 9.5, {"ntraj": 60})
text = xr.open_dataset("run", engine="ufpbox")
assert ds.number.sizes == {"time": 2, "box": 2, "bin": 15}, ds.number.sizes
assert text.number.sizes == {"time": 2, "box": 1, "bin": 15}, text.number.sizes
assert abs(float(ds.number.sel(box=1).isel(time=-1).sum())
           - float(text.number.isel(time=-1).sum())) < 1e-3 * float(text.number.sum())
assert callable(ufpbox.open_sweep) and callable(ufpbox.ufpplot.make_figure)
# The registered engine takes a run's folder and its ufpbox.nc alike.
folder = xr.open_dataset("ncrun", engine="ufpbox")
path = xr.open_dataset("ncrun/ufpbox.nc", engine="ufpbox")
assert folder.identical(path) and folder.attrs["run_status"] == "completed", folder.attrs
print("ok:", ufpbox.__version__, ufpbox.__file__)
PY
"$work/venv/bin/ufpread" run > summary.txt || die "ufpread: $(cat summary.txt)"
grep -q fort.209 summary.txt || die "ufpread summary: $(cat summary.txt)"
# The three commands, installed and as python -m ufpbox.NAME.
for name in ufpread ufpplot ufpfit; do
  [ -x "$work/venv/bin/$name" ] || die "the install has no command $name"
  "$work/venv/bin/$name" --help > help.txt 2>&1 || die "$name --help: $(cat help.txt)"
  grep -q '^usage: ' help.txt || die "$name --help printed no usage: $(cat help.txt)"
  "$work/venv/bin/python" -m "ufpbox.$name" --help > help.txt 2>&1 ||
      die "python -m ufpbox.$name --help: $(cat help.txt)"
  grep -q '^usage: ' help.txt || die "python -m ufpbox.$name --help printed no usage: $(cat help.txt)"
done
"$work/venv/bin/python" -m ufpbox.ufpread run > summary.txt || die "python -m ufpbox.ufpread: $(cat summary.txt)"
grep -q fort.209 summary.txt || die "python -m ufpbox.ufpread summary: $(cat summary.txt)"
printf 'time,10,20,40\n0,1000,2000,500\n60,900,1800,450\n' > obs.csv
"$work/venv/bin/ufpfit" compare ncrun obs.csv > compare.txt 2>&1 || die "ufpfit compare: $(cat compare.txt)"
[ -s ncrun/compare.json ] || die "ufpfit compare wrote no ncrun/compare.json: $(cat compare.txt)"
echo "ok: pip install into a fresh virtual environment"

# A copy of the tree made after that in-tree install: its python/build holds
# the CMake build folder whose cache names the first tree.
cp -a "$work/src" "$work/copy"
caches=("$work"/copy/python/build/temp.*/cmake/CMakeCache.txt)
[ -f "${caches[0]}" ] || die "the install left no CMake build folder in python/build (the case of a stale one)"
grep -q "^CMAKE_HOME_DIRECTORY:INTERNAL=$work/src\$" "${caches[0]}" ||
    die "the copied build folder does not name the first tree: $(grep CMAKE_HOME_DIRECTORY "${caches[0]}")"
UFPBOX_BUILD_JOBS=${UFPBOX_BUILD_JOBS:-4} "$work/venv/bin/pip" install -v --no-build-isolation \
    --no-index --no-deps --force-reinstall "$work/copy/python" > "$work/pip-copy.txt" 2>&1 ||
    die "from the copied tree: $(grep -m3 -A4 'CMake Error' "$work/pip-copy.txt" ||
                                  grep -v '^ *\[' "$work/pip-copy.txt" | tail -30)"
grep -q "is not a build folder of $work/copy" "$work/pip-copy.txt" ||
    die "the stale build folder was not named: $(grep -i cmake "$work/pip-copy.txt" | head)"
grep -q "^CMAKE_HOME_DIRECTORY:INTERNAL=$work/copy\$" "${caches[0]}" ||
    die "the copy's build folder does not belong to the copy: $(grep CMAKE_HOME_DIRECTORY "${caches[0]}")"
"$work/venv/bin/python" -c "import ufpbox; ds = ufpbox.run(2, 9.5, {'ntraj': 60}); print(ds.sizes)" \
    > copy.txt 2>&1 || die "the package installed from the copy: $(cat copy.txt)"
echo "ok: pip install from a copied tree builds afresh"
