#!/usr/bin/env bash
# The BDF condensation integrator (integrator = 2) against a converged
# reference, the same integrator at itol 1e-8, over full runs of 120 s
# (errors as maxima over t = 60..120 s and boxes 1-2,
# bench/implicit_errors.py):
#   bdf_accuracy.sh UFPBOX SOURCE_DIR CASE
# CASE is one of
#   volatile  on (2, 18): the bin-mass error is below 1e-4 at itol 1e-5 (its
#             fall as the tolerance tightens is tested over the first
#             seconds, BdfCondensation.ConvergesToTheExplicitSchemeOnAVolatilePair)
#   builtin   on (2, 9.5): the BDF run at itol 1e-6 is within 1e-5 of the
#             reference, a hundred times closer than the explicit sub-steps
#             at cflcoe 0.225, whose error is below that at the built-in
#             cflcoe (the explicit scheme converges toward the reference)
set -euo pipefail
exe=$(realpath "$1")
src=$(realpath "$2")
case_name=$3
here=$(dirname "$(realpath "$0")")
source "$here/case_lib.sh" ufpbox-bdf-accuracy
py=/usr/bin/python3

run() {  # name signm mu settings...
  local name=$1 signm=$2 mu=$3
  shift 3
  local sets=()
  for x in "$@"; do sets+=(--set "$x"); done
  "$exe" --signm "$signm" --mu "$mu" "${sets[@]}" --netcdf --output-dir "$work/$name" > /dev/null \
      2> "$work/$name.err" || die "$name: $(cat "$work/$name.err")"
}
bin_error() {  # run reference: the bin-mass error
  "$py" "$src/bench/implicit_errors.py" "$work/$1/ufpbox.nc" "$work/$2/ufpbox.nc" | cut -d' ' -f1
}
less() { "$py" -c 'import sys; sys.exit(0 if float(sys.argv[1]) < float(sys.argv[2]) else 1)' "$1" "$2"; }

case $case_name in
volatile)
  run reference 2 18 integrator=2 itol=1e-8
  run bdf 2 18 integrator=2 itol=1e-5
  e=$(bin_error bdf reference)
  echo "itol 1e-5: bin-mass error $e"
  less "$e" 1e-4 || die "bin-mass error $e at itol 1e-5"
  ;;
builtin)
  run reference 2 9.5 integrator=2 itol=1e-8
  run explicit 2 9.5
  run quarter 2 9.5 cflcoe=0.225
  run bdf 2 9.5 integrator=2 itol=1e-6
  e_explicit=$(bin_error explicit reference)
  e_quarter=$(bin_error quarter reference)
  e=$(bin_error bdf reference)
  echo "against the reference: explicit $e_explicit, cflcoe 0.225 $e_quarter, BDF itol 1e-6 $e"
  less "$e" 1e-5 || die "BDF error $e at itol 1e-6 is not below 1e-5"
  less "$e_quarter" "$e_explicit" || die "the explicit error $e_quarter at cflcoe 0.225 is not below $e_explicit at 0.9"
  less "$(python3 -c "print($e * 100)")" "$e_quarter" ||
    die "BDF error $e is not a hundred times below the explicit $e_quarter"
  ;;
*) die "unknown case" ;;
esac
