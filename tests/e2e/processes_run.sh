#!/usr/bin/env bash
# A run with the given settings ends with "Run completed", exit status 0 and
# finite values in every record of its five blocks.
#   processes_run.sh UFPBOX [ufpbox options...]
set -euo pipefail
exe=$1; shift
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cd "$work"
signm=2 mu=9.5 "$exe" "$@" > console.txt
[ "$(tail -n 1 console.txt)" = " Run completed" ] || { echo "no Run completed"; exit 1; }
[ "$(wc -l < fort.209)" -eq 75 ] || { echo "fort.209 has $(wc -l < fort.209) lines"; exit 1; }
[ "$(wc -l < fort.229)" -eq 5 ] || { echo "fort.229 has $(wc -l < fort.229) lines"; exit 1; }
if grep -l -E 'NaN|Infinity' fort.209 fort.229; then echo "non-finite values"; exit 1; fi
awk '{ if (length($0) != 325) { print "bad line length " length($0); exit 1 } }' fort.209
