#!/usr/bin/env bash
# A sweep of 8 pairs on up to 8 threads (at least 2, no more than the CPUs
# this process may use) writes into each pair's folder byte for
# byte the files and the console text of the single run with that pair, with
# its manifest, and indexes them in sweep.json; with --layout flat the same
# files side by side in one folder.  Its standard output stays empty.
#   sweep_matches_single_runs.sh UFPBOX
set -euo pipefail
exe=$1
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
opts=(--set ntraj=60 --full-precision)
jobs=$(nproc)   # the CPUs of this process's affinity mask
jobs=$((jobs > 8 ? 8 : jobs < 2 ? 2 : jobs))

# mu as a comma list with a range inside and a value kept as written (+12).
if ! "$exe" sweep --signm 1,2 --mu 5.5,7:9:2,+12 --jobs "$jobs" --output-dir "$work/sweep" \
     "${opts[@]}" > "$work/stdout.txt" 2> "$work/progress.txt"; then
  echo "the sweep failed:"; cat "$work/progress.txt"; exit 1
fi
[ ! -s "$work/stdout.txt" ] || { echo "the sweep wrote to standard output"; exit 1; }
grep -q '^ufpbox sweep: 8/8 pairs done' "$work/progress.txt" || { echo "no 8/8 line"; exit 1; }
grep -q '^ufpbox sweep: all 8 pairs done in ' "$work/progress.txt" || { echo "no summary"; exit 1; }
"$exe" sweep --signm 1,2 --mu 5.5,7:9:2,+12 --jobs "$jobs" --output-dir "$work/flat" --layout flat \
    "${opts[@]}" 2> "$work/progress-flat.txt" ||
  { echo "the flat sweep failed:"; cat "$work/progress-flat.txt"; exit 1; }

# The single runs, each its own process in its own folder, as a user would
# start them.
status=0
pids=()
for s in 1 2; do
  for m in 5.5 7 9 +12; do
    mkdir -p "$work/single/$s/$m"
    (cd "$work/single/$s/$m" && exec env signm=$s mu=$m "$exe" "${opts[@]}" > console.txt) & pids+=($!)
  done
done
for p in "${pids[@]}"; do wait "$p" || { echo "a single run failed"; exit 1; }; done

for s in 1 2; do
  for m in 5.5 7 9 +12; do
    one=$work/single/$s/$m
    pair=$work/sweep/signm=$s/mu=$m
    files=$(cd "$one" && ls fort.* console.txt | tr '\n' ' ')
    [ "$(cd "$pair" && ls fort.* console.txt | tr '\n' ' ')" = "$files" ] ||
      { echo "signm=$s mu=$m: the sweep wrote $(ls "$pair")"; status=1; continue; }
    for f in $files; do
      cmp -s "$one/$f" "$pair/$f" || { echo "differs from the single run: signm=$s mu=$m $f"; status=1; }
    done
    (cd "$one" && ls fort.*) | while read -r f; do
      cmp -s "$one/$f" "$work/flat/$f" || { echo "flat layout differs: $f"; exit 1; }
    done || status=1
    grep -q '"status": "completed"' "$pair/ufpbox-run.json" || { echo "signm=$s mu=$m: manifest"; status=1; }
    grep -q "\"folder\": \"signm=$s/mu=$m\"" "$work/sweep/sweep.json" || { echo "index lacks $s $m"; status=1; }
  done
done
[ "$(grep -c '"status": "completed"' "$work/sweep/sweep.json")" -eq 8 ] || { echo "index statuses"; status=1; }
exit $status
