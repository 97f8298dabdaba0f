#!/usr/bin/env bash
# pip install of the Python package into a fresh virtual environment (with
# the system's numpy, xarray, matplotlib and netCDF4), offline and without
# build isolation, from a copy of the source tree; then from another folder
# the one import gives the version, runs, readers, the xarray engine, the
# commands and the type information.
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
/usr/bin/python3 -m venv --system-site-packages "$work/venv" || die "python3 -m venv (python3-venv)"
UFPBOX_BUILD_JOBS=${UFPBOX_BUILD_JOBS:-4} "$work/venv/bin/pip" install --no-build-isolation \
    --no-index "$work/src/python" > "$work/pip.txt" 2>&1 || die "$(tail -30 "$work/pip.txt")"
mkdir "$work/elsewhere"
cd "$work/elsewhere"
"$exe" --signm 2 --mu 9.5 --set ntraj=60 --output-dir run > /dev/null || die "the program's run"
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
print("ok:", ufpbox.__version__, ufpbox.__file__)
PY
"$work/venv/bin/ufpread" run > summary.txt || die "ufpread: $(cat summary.txt)"
grep -q fort.209 summary.txt || die "ufpread summary: $(cat summary.txt)"
echo "ok: pip install into a fresh virtual environment"
