#!/usr/bin/env bash
# A run of 120 s with one process on ends with "Run completed", exit status 0
# and finite values in every record of its five blocks, and the process does
# what it should: the direction and size of its effect against estimates
# worked by hand and against the reference run without it
# (process_effects.py, one row of its table per CASE).
#   processes_run.sh UFPBOX PYTHON REFDIR CASE [ufpbox options...]
set -euo pipefail
exe=$1; py=$2; ref=$3; case_name=$4; shift 4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cd "$work"
signm=2 mu=9.5 "$exe" "$@" > console.txt
[ "$(tail -n 1 console.txt)" = " Run completed" ] || { echo "no Run completed"; exit 1; }
[ "$(wc -l < fort.209)" -eq 75 ] || { echo "fort.209 has $(wc -l < fort.209) lines"; exit 1; }
[ "$(wc -l < fort.229)" -eq 5 ] || { echo "fort.229 has $(wc -l < fort.229) lines"; exit 1; }
if grep -l -E 'NaN|Infinity' fort.209 fort.229; then echo "non-finite values"; exit 1; fi
awk '{ if (length($0) != 325) { print "bad line length " length($0); exit 1 } }' fort.209
"$py" "$here/process_effects.py" "$case_name" "$work" "$ref"
