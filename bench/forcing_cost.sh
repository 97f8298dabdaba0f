#!/usr/bin/env bash
# What a forcing file costs a run (integrator = 2, the built-in pair 2, 9.5,
# 120 outer steps), each figure the best wall time of five whole-process runs
# on one CPU:
#   read   a 10,000-row file of constant columns against the same --set
#          values (the same model work: the difference is reading, checking
#          and looking the values up at every step); target under 50 ms
#   ramp   a 10,000-row temperature ramp 298 -> 288 K against the unforced
#          run (the BDF steps start afresh at every step whose temperature
#          changes); target under 2x
#   bench/forcing_cost.sh [UFPBOX]   (default: build/release/ufpbox; CPU=N, default 13)
set -euo pipefail
cd "$(dirname "$0")/.."
exe=$(realpath "${1:-build/release/ufpbox}")
cpu=${CPU:-13}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
common=(--signm 2 --mu 9.5 --set integrator=2 --set ntraj=120)

# 10,000 rows over the run's 120 s: constant, and the ramp.
awk 'BEGIN { print "time,tempinit,pamb,vent,emission_scale,ws";
             for (k = 0; k < 10000; k++) printf "%.6f,298,102930,14.7,1,1.5\n", k * 120 / 9999 }' \
    > "$work/constant.csv"
awk 'BEGIN { print "time,tempinit";
             for (k = 0; k < 10000; k++) printf "%.6f,%.6f\n", k * 120 / 9999, 298 - 10 * k / 9999 }' \
    > "$work/ramp.csv"

best() {  # the best wall time in ms of five runs of ufpbox with these options
    local best="" t0 t1 ms
    for _ in 1 2 3 4 5; do
        t0=$(date +%s%N)
        taskset -c "$cpu" "$exe" "$@" --output-dir "$work/out" > /dev/null 2>&1
        t1=$(date +%s%N)
        ms=$(( (t1 - t0) / 1000 ))
        if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
    done
    awk -v us="$best" 'BEGIN { printf "%.1f", us / 1000 }'
}

set_run=$(best "${common[@]}" --set tempinit=298 --set pamb=102930 --set vent=14.7 \
    --set emission_scale=1 --set ws=1.5)
file_run=$(best "${common[@]}" --forcing "$work/constant.csv")
plain=$(best "${common[@]}")
ramp=$(best "${common[@]}" --forcing "$work/ramp.csv")
echo "| run | best of 5, ms |"
echo "|---|---|"
echo "| constant --set values | $set_run |"
echo "| the same from a 10,000-row file | $file_run |"
echo "| unforced | $plain |"
echo "| 10,000-row ramp 298 -> 288 K | $ramp |"
awk -v a="$set_run" -v b="$file_run" -v p="$plain" -v r="$ramp" 'BEGIN {
    printf "\nreading the file adds %.1f ms (target < 50); the ramp takes %.2fx the unforced run (target < 2)\n",
           b - a, r / p }'
