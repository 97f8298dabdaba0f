#!/usr/bin/env bash
# Makes the example figures of the user guide in docs/ from fresh runs of the
# built program: the example run (signm=2 mu=9.5, built-in settings) with
# its number panel as chosen times and as a time x diameter map, and a
# 3 x 3 sweep of 60 s, as SVG (vector graphics, smaller than a PNG at
# 300 dpi); and the figures of the fit of docs/examples/obs.csv (PNG at
# 300 dpi) for docs/fitting.md, and the indices of the worked sensitivity
# analysis for docs/sensitivity.md (4,096 runs).
#   scripts/make-doc-figures.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
exe=$(realpath "${1:-build/release}")/ufpbox
[ -x "$exe" ] || { echo "make-doc-figures: no program $exe (build it first)" >&2; exit 2; }
work=$(mktemp -d -p /tmp ufpbox-docfig.XXXXXX)
trap 'rm -rf "$work"' EXIT
plot() { /usr/bin/python3 tools/ufpplot.py "$@" > /dev/null; }
"$exe" --signm 2 --mu 9.5 --netcdf --output-dir "$work/run" > /dev/null
plot "$work/run" --out docs/example-signm2-mu9.5.svg
plot "$work/run" --panel evolution --out docs/example-evolution-signm2-mu9.5.svg
"$exe" sweep --signm 1,2,3 --mu 5,9.5,12 --set ntraj=60 --jobs 3 --output-dir "$work/sweep" \
    > /dev/null
plot "$work/sweep" --out docs/example-sweep.svg
PYTHONPATH="$(dirname "$exe")/python" UFPBOX="$exe" /usr/bin/python3 -m ufpbox.ufpfit fit \
    docs/examples/obs.csv --free signm=0.5:4 --free mu=2:18 --output-dir "$work/fit" \
    > /dev/null
cp "$work/fit/fit_profiles.png" docs/fitting-profiles.png
cp "$work/fit/fit_compare.png" docs/fitting-compare.png
PYTHONPATH="$(dirname "$exe")/python" UFPBOX="$exe" /usr/bin/python3 -m ufpbox.ufpfit sensitivity \
    --vary signm=1.5:3 --vary mu=8.5:11 --vary an0=1e4:1e5:log --vary tempinit=283:303 \
    --vary dp1=1.5e-8:3.5e-8 --vary sigmag=1.4:1.9 --outputs number_below_10nm,mean_diameter \
    --times 60 --samples 512 --output-dir "$work/sa" > /dev/null
cp "$work/sa/indices.png" docs/sensitivity-example.png
echo "docs/example-signm2-mu9.5.svg docs/example-evolution-signm2-mu9.5.svg docs/example-sweep.svg" \
     "docs/fitting-profiles.png docs/fitting-compare.png docs/sensitivity-example.png"
