#!/usr/bin/env bash
# cmake --install into an empty prefix, then the installed program, reader
# and plotter run from another folder, and the installed package imports.
#   install.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
work=$(mktemp -d -p /tmp ufpbox-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
die() { echo "FAIL (install): $*" >&2; exit 1; }
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > "$work/install.txt" || die "$(cat "$work/install.txt")"
for f in bin/ufpbox bin/ufpread bin/ufpplot bin/ufpfit share/doc/ufpbox/README.md share/doc/ufpbox/CITATION.cff; do
    [ -e "$prefix/$f" ] || die "$f not installed: $(cd "$prefix" && find . -type f | sort)"
done
site=$(sed -n 's/^-- Python package ufpbox: //p' "$work/install.txt")
[ -f "$site/__init__.py" ] && [ -f "$site/ufpread.py" ] || die "no package at '$site'"
mkdir "$work/elsewhere"
cd "$work/elsewhere"
"$prefix/bin/ufpbox" --version | grep -q '^ufpbox [0-9.]* (commit ' || die "--version"
"$prefix/bin/ufpbox" --signm 2 --mu 9.5 --set ntraj=0 --output-dir run > console.txt || die "the run"
"$prefix/bin/ufpread" run > summary.txt || die "ufpread: $(cat summary.txt)"
grep -q 'fort.209' summary.txt || die "ufpread summary: $(cat summary.txt)"
"$prefix/bin/ufpplot" run > /dev/null || die "ufpplot"
[ -s run/ufp_2_9.5.png ] || die "no figure: $(ls run)"
"$prefix/bin/ufpfit" --help | grep -q 'ufpfit' || die "ufpfit --help"
PYTHONPATH=$(dirname "$site") /usr/bin/python3 -c '
import ufpbox, sys, xarray
ds = ufpbox.open_run("run")
assert ds.number.shape[0] == 1, ds.number.shape
assert ufpbox.__file__.startswith(sys.argv[1]), ufpbox.__file__
# The engine of the installed distribution, and its version.
engined = xarray.open_dataset("run", engine="ufpbox")
assert engined.number.shape == ds.number.shape, engined.number.shape
from importlib.metadata import entry_points, version
assert version("ufpbox") == ufpbox.__version__, (version("ufpbox"), ufpbox.__version__)
# The commands of the distribution are those of pip install: each loads.
scripts = {e.name: e for e in entry_points(group="console_scripts") if e.value.startswith("ufpbox.")}
assert sorted(scripts) == ["ufpfit", "ufpplot", "ufpread"], sorted(scripts)
for e in scripts.values():
    assert callable(e.load()), e
' "$site" || die "the installed package"
echo "ok: installed into $prefix, package in $site"
