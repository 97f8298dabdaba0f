#!/usr/bin/env bash
# Makes the example figures of the user guide in docs/ from fresh runs of the
# built program: the example run (signm=2 mu=9.5, built-in settings) with
# its number panel as chosen times and as a time x diameter map, and a
# 3 x 3 sweep of 60 s.  PNG at 100 dpi, small enough for the repository
# (ufpplot's own default is 300 dpi).
#   scripts/make-doc-figures.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
exe=$(realpath "${1:-build/release}")/ufpbox
[ -x "$exe" ] || { echo "make-doc-figures: no program $exe (build it first)" >&2; exit 2; }
work=$(mktemp -d -p /tmp ufpbox-docfig.XXXXXX)
trap 'rm -rf "$work"' EXIT
plot() { /usr/bin/python3 tools/ufpplot.py "$@" --dpi 100 > /dev/null; }
"$exe" --signm 2 --mu 9.5 --netcdf --output-dir "$work/run" > /dev/null
plot "$work/run" --out docs/example-signm2-mu9.5.png
plot "$work/run" --panel evolution --out docs/example-evolution-signm2-mu9.5.png
"$exe" sweep --signm 1,2,3 --mu 5,9.5,12 --set ntraj=60 --jobs 3 --output-dir "$work/sweep" \
    > /dev/null 2>&1
plot "$work/sweep" --out docs/example-sweep.png
echo "docs/example-signm2-mu9.5.png docs/example-evolution-signm2-mu9.5.png docs/example-sweep.png"
