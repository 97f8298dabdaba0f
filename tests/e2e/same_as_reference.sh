#!/usr/bin/env bash
# A full run must reproduce the reference files byte for byte (17-digit
# records) and the reference console text.
#   same_as_reference.sh UFPBOX REFDIR [ufpbox options...]
set -euo pipefail
exe=$1; ref=$2; shift 2
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cd "$work"
signm=2 mu=9.5 "$exe" --full-precision "$@" > console.txt
status=0
for f in "$ref"/*; do
  name=$(basename "$f")
  if ! cmp -s "$f" "$name"; then
    echo "differs from the reference: $name"; diff "$f" "$name" | head -n 6; status=1
  fi
done
exit $status
