#!/usr/bin/env bash
# Without --jobs a sweep runs as many pairs at a time as the processors this
# process may use (its affinity mask), not every processor of the machine.
#   sweep_default_jobs.sh UFPBOX
set -euo pipefail
exe=$1
command -v taskset >/dev/null || { echo "skipped: no taskset"; exit 77; }
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cpu=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')   # one processor this process may use
for cpus in "$cpu" all; do
  if [ "$cpus" = all ]; then want=$(nproc); run=(); else want=1; run=(taskset -c "$cpus"); fi
  [ "$want" -le 3 ] || want=3   # no more threads than pairs
  "${run[@]}" "$exe" sweep --signm 1,2,3 --mu 5 --set ntraj=0 --output-dir "$work/$cpus" \
      2> "$work/err.txt" || { cat "$work/err.txt"; exit 1; }
  head -n 1 "$work/err.txt" | grep -q " on $want threads\?," ||
      { echo "CPUs $cpus: expected $want threads: $(head -n 1 "$work/err.txt")"; exit 1; }
done
echo "ok"
