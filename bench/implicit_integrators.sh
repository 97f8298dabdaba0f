#!/usr/bin/env bash
# Wall time, steps and error of the implicit condensation integrators
# (integrator = 1, linearised backward Euler; 2, BDF through CVODE) against
# the explicit sub-steps, for the pairs (2, 9.5), (1, 6) and (2, 18), all runs
# one after the other in one session on one CPU (full runs of 120 s).
#   bench/implicit_integrators.sh [UFPBOX]   (default: build/release/ufpbox)
# CPU=N picks the CPU (default 13).  Prints a Markdown table: for each run
# the wall time and steps of the condensation solver, and the errors as
# maxima over t = 60..120 s and boxes 1-2 against the explicit run at the
# built-in cflcoe (bench/implicit_errors.py: bin = total mass of a bin,
# relative; comp = component mass of a bin over the bin's mass).  The
# explicit run is no converged reference (bench/integrator_accuracy.py
# measures every integrator against one): on (2, 9.5) and (1, 6) these
# differences are mostly its own error.  The wall time of an implicit run is the best of three runs
# without --netcdf (the NetCDF file, written for the error table by a run
# of its own, costs about 0.02 s per run in the library's start-up, more
# than the implicit solvers' own time on (2, 18); a sweep or a fit keeps its
# records in memory); the explicit runs are timed with it (0.04 % of their
# time).  Needs python3 with netCDF4 and numpy (Debian python3-netcdf4).
set -euo pipefail
cd "$(dirname "$0")/.."
exe=$(realpath "${1:-build/release/ufpbox}")
cpu=${CPU:-13}
py=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() {  # name signm mu settings...
  local name=$1 signm=$2 mu=$3
  shift 3
  local sets=()
  for x in "$@"; do sets+=(--set "$x"); done
  taskset -c "$cpu" "$exe" --signm "$signm" --mu "$mu" "${sets[@]}" --netcdf \
      --output-dir "$work/$name" > /dev/null
}
best_wall() {  # name signm mu settings...: the best wall time of three runs without NetCDF
  local name=$1 signm=$2 mu=$3 best="" t
  shift 3
  local sets=()
  for x in "$@"; do sets+=(--set "$x"); done
  for _ in 1 2 3; do
    taskset -c "$cpu" "$exe" --signm "$signm" --mu "$mu" "${sets[@]}" \
        --output-dir "$work/$name-timed" > /dev/null
    t=$(field "$work/$name-timed" wall)
    best=$($py -c 'import sys; print(min(float(x) for x in sys.argv[1:] if x))' "$t" "$best")
  done
  rm -rf "$work/$name-timed"
  echo "$best"
}
field() {  # folder key: a number of the manifest
  $py -c 'import json,sys; j=json.load(open(sys.argv[1]+"/ufpbox-run.json"));
print(j["wall_time_s"] if sys.argv[2]=="wall" else j["substeps"]["main"])' "$1" "$2"
}

echo "| pair | run | wall time (s) | steps | speed-up | bin-mass error | component error |"
echo "|---|---|---|---|---|---|---|"
for pair in "2 9.5" "1 6" "2 18"; do
  read -r s m <<< "$pair"
  tag="$s-$m"
  run "$tag-explicit" "$s" "$m"
  ref=$work/$tag-explicit
  tref=$(field "$ref" wall)
  echo "| ($s, $m) | explicit, cflcoe 0.9 | $tref | $(field "$ref" steps) | 1 | - | - |"
  runs=()
  if [ "$m" != 18 ]; then runs+=("explicit, cflcoe 0.45:cflcoe=0.45" "explicit, cflcoe 0.225:cflcoe=0.225"); fi
  for integ in 1 2; do
    for tol in 1e-4 1e-5 1e-6; do runs+=("integrator $integ, itol $tol:integrator=$integ itol=$tol"); done
  done
  for r in "${runs[@]}"; do
    label=${r%%:*}
    read -r -a sets <<< "${r#*:}"
    name="$tag-$(echo "${r#*:}" | tr ' =' '__')"
    run "$name" "$s" "$m" "${sets[@]}"
    t=$(field "$work/$name" wall)
    case $label in integrator*) t=$(best_wall "$name" "$s" "$m" "${sets[@]}") ;; esac
    read -r eb ec <<< "$($py bench/implicit_errors.py "$work/$name/ufpbox.nc" "$ref/ufpbox.nc")"
    speed=$($py -c "import sys; print('%.0f' % (float(sys.argv[1]) / max(float(sys.argv[2]), 1e-3)))" "$tref" "$t")
    echo "| ($s, $m) | $label | $t | $(field "$work/$name" steps) | $speed | $eb | $ec |"
  done
  if [ "$m" != 18 ]; then
    # the explicit scheme against itself, and the implicit runs against its
    # finest run
    read -r eb ec <<< "$($py bench/implicit_errors.py "$work/$tag-cflcoe_0.45/ufpbox.nc" "$ref/ufpbox.nc")"
    echo "| ($s, $m) | explicit cflcoe 0.45 against 0.9 | | | | $eb | $ec |"
    for r in integrator_1_itol_1e-4 integrator_2_itol_1e-5; do
      read -r eb ec <<< "$($py bench/implicit_errors.py "$work/$tag-$r/ufpbox.nc" \
                                                         "$work/$tag-cflcoe_0.225/ufpbox.nc")"
      echo "| ($s, $m) | ${r//_/ } against explicit cflcoe 0.225 | | | | $eb | $ec |"
    done
  fi
done
