#!/usr/bin/env bash
# With park on and ntraj=2400 the second stage writes 31 blocks to units 94,
# 98 and 99 at 1800, 1820, ..., 2400 s.
#   second_stage.sh UFPBOX [ufpbox options...]
set -euo pipefail
exe=$1; shift
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cd "$work"
signm=2 mu=9.5 "$exe" --set park=1 --set ntraj=2400 "$@" > console.txt
[ "$(tail -n 1 console.txt)" = " Run completed" ] || { echo "no Run completed"; exit 1; }
check() {  # file records length
  [ "$(wc -l < "$1")" -eq "$2" ] || { echo "$1 has $(wc -l < "$1") records, not $2"; exit 1; }
  awk -v n="$3" '{ if (length($0) != n) { print FILENAME ": line " NR " has length " length($0); exit 1 } }' "$1"
}
check fort.94 465 312
check fort.98 465 325
check fort.99 31 715
times=$(cut -c 703-715 fort.99 | tr -d ' ' | tr '\n' ' ')
expect=$(for t in $(seq 1800 20 2400); do printf '0.%dE+04 ' "$t"; done)
[ "$times" = "$expect" ] || { echo "block times: $times"; exit 1; }
if grep -l -E 'NaN|Infinity' fort.94 fort.98 fort.99; then echo "non-finite values"; exit 1; fi
