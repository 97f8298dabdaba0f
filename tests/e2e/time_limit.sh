#!/usr/bin/env bash
# A run of the established chain longer than the model-time limit ends at
# 3601 s with status 0, its last block at 3600 s, no "Run completed" and a
# note on standard error.  (With legacy_chain=1 the
# main solver runs only up to the hand-over step, so the caller may raise
# `handover` past 3600.)
#   time_limit.sh UFPBOX [ufpbox options...]
set -euo pipefail
exe=$1; shift
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cd "$work"
status=0
signm=2 mu=9.5 "$exe" --set ntraj=3700 "$@" > console.txt 2> err.txt || status=$?
[ $status -eq 0 ] || { echo "exit status $status"; exit 1; }
grep -q '^ufpbox: note: the established chain (legacy_chain=1) stops at its time limit' err.txt \
    || { echo "no note of the time limit: $(cat err.txt)"; exit 1; }
if grep -q 'Run completed' console.txt; then echo "Run completed printed"; exit 1; fi
# 1 initial block + 178 marks (60, 80, ..., 3600)
[ "$(wc -l < fort.229)" -eq 179 ] || { echo "fort.229 has $(wc -l < fort.229) records"; exit 1; }
last=$(tail -n 1 fort.229 | cut -c 235-247)
[ "$last" = "   0.3600E+04" ] || { echo "last block at '$last'"; exit 1; }
