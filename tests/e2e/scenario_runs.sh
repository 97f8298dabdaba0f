#!/usr/bin/env bash
# Runs that follow a scenario, end to end with real files:
#   emission_scale   0 gives the bytes of emission off; 2 doubles the emitted
#                    number and every component's emitted mass in the
#                    budget exactly (all processes on, the other terms move)
#   output_interval  a 1 s interval over 120 s: 121 records, those at 60, 80,
#                    100, 120 s byte for byte the established marks' records;
#                    the manifest lists the times and the Python reader uses
#                    them; the second stage follows the interval
#   long_run         a 3-hour run (ntraj 10800, integrator 2) ends at 10800 s
#                    with status completed; the established chain stops at
#                    3601 s and says so on standard error
#   forcing_constant a forcing file of constant columns gives the bytes of the
#                    same --set values (console text, every fort.N); the
#                    manifest records the file (path, size, SHA-256)
#   forcing_steps    a temperature step to 273 K at 0 s gives the bytes of a
#                    273 K run; 298 -> 273 K at 60 s gives those of the 298 K
#                    run up to 60 s, and afterwards the particles keep more
#                    mass (lower vapour pressures, Clausius-Clapeyron); the
#                    NetCDF file holds the forced temperature and C* in time
#   forcing_integrators  after a step 298 -> 273 K at 60 s the BDF integrator
#                    (which starts its steps afresh there) agrees with the
#                    explicit sub-steps as closely as without the step
#   forcing_refused  a table of bad forcing files: each is named with its
#                    line and column, exit status 2, nothing written
#   forcing_passed_on  a run file's `forcing` key (from the run file's folder)
#                    and --print-config read back give the bytes of --forcing;
#                    a sweep over emission_scale and its job list pass the
#                    file on; --resume refuses a file that changed
#   scenario_runs.sh UFPBOX PYTHON CASE
set -euo pipefail
exe=$(realpath "$1"); py=$2; case_name=$3
package=$(realpath "$(dirname "$0")/../../python")
# shellcheck source=case_lib.sh
source "$(dirname "$0")/case_lib.sh" ufpbox-scenario
cd "$work"
run() {  # run FOLDER ARGS...: a run that must complete
    local dir=$1; shift
    "$exe" --signm 2 --mu 9.5 "$@" --output-dir "$dir" > "$dir.out" 2> "$dir.err" \
        || die "$dir: exit status $? ($(cat "$dir.err"))"
    [ "$(tail -n 1 "$dir.out")" = " Run completed" ] || die "$dir: no Run completed"
}

case "$case_name" in
emission_scale)
    all=(--set ufp_emiss=1 --set ufp=1 --set advecufp=1 --set gasexch=1 --set deposition=1
         --set coagulation=1 --set integrator=2 --set ntraj=60)
    run off "${all[@]}" --set ufp_emiss=0
    run zero "${all[@]}" --set emission_scale=0
    run one "${all[@]}"
    run two "${all[@]}" --set emission_scale=2
    for f in fort.209 fort.229; do
        cmp off/$f zero/$f || die "emission_scale=0 differs from emission off in $f"
        cmp -s one/$f two/$f && die "emission_scale=2 leaves $f unchanged"
    done
    "$py" - <<'EOF' || die "budgets: see above"
import json
def box1(d):
    return json.load(open(f"{d}/ufpbox-run.json"))["budget"]["boxes"][0]
one, two, zero = box1("one"), box1("two"), box1("zero")
assert one["number"]["emitted"] > 0 and zero["number"]["emitted"] == 0
assert two["number"]["emitted"] == 2 * one["number"]["emitted"], (one["number"], two["number"])
e1 = one["particle_mass_by_component"]["emitted"]
e2 = two["particle_mass_by_component"]["emitted"]
assert all(b == 2 * a for a, b in zip(e1, e2)) and sum(e1) > 0, (e1, e2)
assert two["relative_residual"]["particle_mass"] < 1e-10, two["relative_residual"]
EOF
    # The established chain has no scale: anything but 1 is refused first.
    status=0
    "$exe" --signm 2 --mu 9.5 --set legacy_chain=1 --set ufp_emiss=1 --set emission_scale=2 \
        --output-dir legacy > legacy.out 2> legacy.err || status=$?
    [ $status -eq 2 ] || die "legacy_chain=1 with emission_scale=2: exit status $status"
    grep -q 'emission_scale: must be 1 when legacy_chain = 1' legacy.err || die "$(cat legacy.err)"
    [ ! -e legacy ] && [ ! -s legacy.out ] || die "a refused run wrote something"
    ;;
output_interval)
    common=(--set integrator=2 --set ufp_emiss=1 --set coagulation=1)
    run marks "${common[@]}"
    run every "${common[@]}" --set output_interval=1
    [ "$(wc -l < every/fort.229)" -eq 121 ] || die "fort.229: $(wc -l < every/fort.229) records"
    [ "$(wc -l < every/fort.209)" -eq $((121 * 15)) ] || die "fort.209 records"
    # Block k of the marks (t = 0, 60, 80, 100, 120) is block t of the interval run.
    k=0
    for t in 0 60 80 100 120; do
        cmp <(sed -n "$((k + 1))p" marks/fort.229) <(sed -n "$((t + 1))p" every/fort.229) \
            || die "gas record at $t s"
        cmp <(sed -n "$((15 * k + 1)),$((15 * k + 15))p" marks/fort.209) \
            <(sed -n "$((15 * t + 1)),$((15 * t + 15))p" every/fort.209) \
            || die "distribution block at $t s"
        k=$((k + 1))
    done
    cmp <(head -c 1000000 marks.out) <(head -c 1000000 every.out) || die "console text differs"
    run stage2 --set condensation=0 --set park=1 --set handover=5 --set tcond=5 --set ntraj=20 \
        --set output_interval=5
    PYTHONPATH=$package "$py" - <<'EOF' || die "manifest times: see above"
import json, warnings
import numpy as np
import ufpbox
m = json.load(open("every/ufpbox-run.json"))
for f in m["files"]:
    assert f["times"] == [float(t) for t in range(121)], f["times"]
ds = ufpbox.open_run("every")
assert list(ds.time.values) == list(range(121)), ds.time.values
marks = ufpbox.open_run("marks")
assert np.array_equal(ds.number.sel(time=marks.time).values, marks.number.values)
s = json.load(open("stage2/ufpbox-run.json"))
times = {f["name"]: f["times"] for f in s["files"]}
assert times["fort.209"] == [0.0, 5.0], times  # the main stage ends at the hand-over
for n in ("fort.94", "fort.98", "fort.99"):
    assert times[n] == [5.0, 10.0, 15.0, 20.0], times
assert list(ufpbox.open_run("stage2", "second").time.values) == [5, 10, 15, 20]
EOF
    # Refused: not a whole number of steps, and under the established chain.
    for bad in "output_interval=1.5" "output_interval=-1" "output_interval=1|legacy_chain=1"; do
        args=()
        IFS='|' read -ra sets <<< "$bad"
        for s in "${sets[@]}"; do args+=(--set "$s"); done
        status=0
        "$exe" --signm 2 --mu 9.5 "${args[@]}" --output-dir refused > r.out 2> r.err || status=$?
        [ $status -eq 2 ] || die "$bad: exit status $status"
        grep -q 'bad value .* for output_interval' r.err || die "$bad: $(cat r.err)"
        [ ! -e refused ] || die "$bad: output written"
    done
    ;;
long_run)
    run long --set integrator=2 --set ntraj=10800 --set output_interval=600
    "$py" - <<'EOF' || die "manifest: see above"
import json
m = json.load(open("long/ufpbox-run.json"))
assert m["status"] == "completed" and m["exit_status"] == 0, m["status"]
for f in m["files"]:
    assert f["times"] == [600.0 * k for k in range(19)], f["times"]
EOF
    [ "$(tail -n 1 long/fort.229 | cut -c 235-247)" = "   0.1080E+05" ] || die "last block"
    # Past 3601 s at the established marks: the last record at 3600 s.
    run marks --set condensation=0 --set ntraj=3700
    [ "$(wc -l < marks/fort.229)" -eq 179 ] || die "marks: $(wc -l < marks/fort.229) records"
    status=0
    "$exe" --signm 2 --mu 9.5 --set condensation=0 --set legacy_chain=1 --set handover=4000 \
        --set ntraj=3700 --output-dir legacy > legacy.out 2> legacy.err || status=$?
    [ $status -eq 0 ] || die "legacy: exit status $status"
    grep -q 'Run completed' legacy.out && die "legacy: Run completed"
    grep -q '^ufpbox: note: the established chain (legacy_chain=1) stops at its time limit, model time 3601 s (outer step 3601 of 3700)' \
        legacy.err || die "legacy: $(cat legacy.err)"
    ;;
forcing_constant)
    all=(--set integrator=2 --set ufp_emiss=1 --set ufp=1 --set advecufp=1 --set gasexch=1
         --set deposition=1 --set coagulation=1 --set ntraj=100)
    printf 'time,tempinit (K),pamb (Pa),vent,emission_scale,ws (m s-1)\n0,290.5,101000,10,1.5,2\n40,290.5,101000,10,1.5,2\n100,290.5,101000,10,1.5,2\n' > constant.csv
    run forced "${all[@]}" --forcing constant.csv
    run set "${all[@]}" --set tempinit=290.5 --set pamb=101000 --set vent=10 \
        --set emission_scale=1.5 --set ws=2
    cmp forced.out set.out || die "console text differs"
    # A setting the file forces is not taken from --set, and the run says so.
    run both "${all[@]}" --forcing constant.csv --set tempinit=280
    grep -qF "ufpbox: warning: constant.csv:1: column 2: tempinit is forced by the file; its value 280 from --set, --axis or the run file is not used" both.err \
        || die "no warning: $(cat both.err)"
    cmp forced/fort.209 both/fort.209 || die "--set tempinit changed a forced run"
    for f in set/fort.*; do cmp "$f" "forced/${f#set/}" || die "${f#set/} differs"; done
    "$py" - <<'EOF' || die "manifest: see above"
import hashlib, json, os
m = json.load(open("forced/ufpbox-run.json"))
[rec] = m["inputs"]
data = open("constant.csv", "rb").read()
assert rec["role"] == "forcing" and os.path.samefile(rec["path"], "constant.csv"), rec
assert rec["size"] == len(data) and rec["sha256"] == hashlib.sha256(data).hexdigest(), rec
assert m["settings"]["tempinit"] == 290.5 and m["settings"]["emission_scale"] == 1.5
EOF
    ;;
forcing_steps)
    common=(--set integrator=2 --set ntraj=120)
    printf 'time,tempinit\n0,298\n0,273\n120,273\n' > step0.csv
    printf 'time,tempinit\n0,298\n60,298\n60,273\n120,273\n' > step60.csv
    run step0 "${common[@]}" --forcing step0.csv
    run cold "${common[@]}" --set tempinit=273
    for f in fort.209 fort.229; do cmp step0/$f cold/$f || die "step at 0 s: $f differs"; done
    run step60 "${common[@]}" --forcing step60.csv
    run warm "${common[@]}"
    # Blocks at 0 and 60 s.
    cmp <(head -n 30 step60/fort.209) <(head -n 30 warm/fort.209) || die "up to 60 s"
    cmp <(head -n 2 step60/fort.229) <(head -n 2 warm/fort.229) || die "gas up to 60 s"
    PYTHONPATH=$package "$py" - <<'EOF' || die "after the step: see above"
import ufpbox
step, warm, cold = (ufpbox.open_run(d) for d in ("step60", "warm", "cold"))
mass = lambda ds: ds.total_mass.sum(("box", "bin")).values
ms, mw, mc = mass(step), mass(warm), mass(cold)
assert list(step.time.values) == [0, 60, 80, 100, 120]
assert ms[1] == mw[1]
# After the step the particles hold more than at 298 K, and at 120 s they
# lie between the two constant runs.
assert all(ms[2:] > mw[2:]), (ms, mw)
assert mw[-1] < ms[-1] < mc[-1], (mw[-1], ms[-1], mc[-1])
EOF
    # The NetCDF file holds the forcing as applied, and C* in time.
    if "$exe" --help | grep -q -- --netcdf && "$exe" --signm 2 --mu 9.5 --set ntraj=0 --netcdf \
        --output-dir probe > /dev/null 2>&1; then
        run nc "${common[@]}" --forcing step60.csv --set output_interval=30 --netcdf
        PYTHONPATH=$package "$py" - <<'EOF' || die "NetCDF: see above"
import numpy as np
import ufpbox
ds = ufpbox.open_run("nc")
assert list(ds.forced_tempinit.values) == [298, 298, 298, 273, 273], ds.forced_tempinit.values
c = ds.saturation_concentration_in_time.values
assert c.shape == (5, 18) and np.array_equal(c[0], ds.saturation_concentration.values)
# Clausius-Clapeyron: every volatile component's C* falls on cooling.
assert np.all(c[3, 1:] < c[2, 1:]) and np.array_equal(c[3], c[4])
EOF
    fi
    ;;
forcing_integrators)
    printf 'time,tempinit\n0,298\n60,298\n60,273\n120,273\n' > step60.csv
    for i in 0 2; do
        run "step$i" --set integrator=$i --forcing step60.csv
        run "plain$i" --set integrator=$i
    done
    PYTHONPATH=$package "$py" - <<'EOF' || die "integrators: see above"
import numpy as np
import ufpbox
def gap(a, b):
    x, y = (ufpbox.open_run(d).total_mass.values for d in (a, b))
    big = x > 1e-3 * x.max()
    return (np.max(np.abs(y[big] / x[big] - 1)),
            np.max(np.abs(y.sum((1, 2)) / x.sum((1, 2)) - 1)))
stepped, plain = gap("step0", "step2"), gap("plain0", "plain2")
# Measured: 3.6e-3 per bin, 1.2e-4 in total after the step; 3.0e-3 and
# 5.7e-6 without it.
assert stepped[0] < 1e-2 and stepped[1] < 1e-3, (stepped, plain)
assert stepped[0] < 2 * plain[0], (stepped, plain)
EOF
    ;;
forcing_refused)
    # file contents | extra options | the message
    cases=(
      "time,temp\n0,298\n120,298\n||bad.csv:1: column 2: unknown column 'temp'"
      "time,tempinit (C)\n0,298\n120,298\n||bad.csv:1: column 2: unit 'C' is not that of tempinit, K"
      "time,tempinit\n0,298\n60,298\n30,298\n120,298\n||bad.csv:4: column 1 (time): time 30 s comes before the time of line 3, 60 s"
      "time,tempinit\n0,298\n60,298\n||bad.csv: the times run from 0 to 60 s, but the run needs the forcing from 0 to 120 s"
      "time,tempinit\n10,298\n120,298\n||bad.csv: the times run from 10 to 120 s"
      "time,tempinit\n0,298\n120,-5\n||bad.csv:3: column 2 (tempinit): tempinit -5 must be > 0"
      "time,pamb\n0,abc\n120,1e5\n||bad.csv:2: column 2 (pamb): pamb 'abc' is not a number"
      "time,tempinit\n0,298\n0,290\n0,280\n120,280\n||bad.csv:4: column 1 (time): a third row at 0 s"
      "time,tempinit\n0,\n120,298\n||bad.csv:2: column 2 (tempinit): no value of tempinit"
      "time,vent\n0,10\n120,0\n|--set ufp=1|bad.csv:3: column 2 (vent): vent 0 must be > 0"
      "time,emission_scale\n0,1\n120,-1\n|--set ufp_emiss=1|bad.csv:3: column 2 (emission_scale): emission_scale -1 must be >= 0"
      "time,tempinit\n0,298\n120,298\n|--set legacy_chain=1|--forcing bad.csv: the established chain (legacy_chain=1) holds every setting constant"
      "tempinit\n298\n||bad.csv:1: no time column"
      "time,tempinit,tempinit\n0,1,1\n||bad.csv:1: column 3: tempinit is given twice"
      "time,tempinit\n0,298,5\n120,298\n||bad.csv:2: column 3: 3 cells, the header has 2"
      "time,ntraj\n0,1\n120,1\n||bad.csv:1: column 2: unknown column 'ntraj'"
    )
    for c in "${cases[@]}"; do
        IFS='|' read -r text extra want <<< "$c"
        printf '%b' "$text" > bad.csv
        status=0
        # shellcheck disable=SC2086
        "$exe" --signm 2 --mu 9.5 --forcing bad.csv $extra --output-dir out > bad.out 2> bad.err \
            || status=$?
        [ $status -eq 2 ] || die "$want: exit status $status"
        grep -qF "ufpbox: $want" bad.err || die "wanted '$want', got '$(cat bad.err)'"
        [ ! -e out ] && [ ! -s bad.out ] || die "$want: something was written"
    done
    ;;
forcing_passed_on)
    mkdir sub
    printf 'time,tempinit\n0,298\n30,288\n60,288\n' > sub/ramp.csv
    common=(--set integrator=2 --set ntraj=60 --set ufp_emiss=1)
    run direct "${common[@]}" --forcing sub/ramp.csv
    printf 'signm = "2"\nmu = "9.5"\nforcing = "ramp.csv"\n' > sub/run.toml
    "$exe" --config sub/run.toml "${common[@]}" --output-dir byfile > byfile.out 2> byfile.err \
        || die "run file: $(cat byfile.err)"
    "$exe" --signm 2 --mu 9.5 "${common[@]}" --forcing sub/ramp.csv --print-config > printed.toml
    grep -q "^forcing = .*sub/ramp.csv" printed.toml || die "print-config: $(cat printed.toml)"
    "$exe" --config printed.toml --output-dir printed > printed.out 2> printed.err \
        || die "printed run file: $(cat printed.err)"
    for f in fort.209 fort.229; do
        cmp direct/$f byfile/$f || die "run file: $f differs"
        cmp direct/$f printed/$f || die "printed run file: $f differs"
    done
    "$exe" sweep --signm 2 --mu 9.5 --axis emission_scale=1,2 "${common[@]}" \
        --forcing sub/ramp.csv --jobs 2 --output-dir sweep > sweep.out 2> sweep.err \
        || die "sweep: $(cat sweep.err)"
    run scaled "${common[@]}" --set emission_scale=2 --forcing sub/ramp.csv
    for f in fort.209 fort.229; do
        cmp direct/$f sweep/signm=2/mu=9.5/emission_scale=1/$f || die "sweep pair 1: $f"
        cmp scaled/$f sweep/signm=2/mu=9.5/emission_scale=2/$f || die "sweep pair 2: $f"
    done
    "$exe" sweep --signm 2 --mu 9.5 "${common[@]}" --forcing sub/ramp.csv --print-jobs \
        --output-dir jobs > jobs.txt || die "print-jobs"
    grep -q -- "--forcing $(realpath sub/ramp.csv)" jobs.txt || die "job list: $(cat jobs.txt)"
    "$exe" sweep --signm 2 --mu 9.5 --axis emission_scale=1,2 "${common[@]}" \
        --forcing sub/ramp.csv --resume --output-dir sweep > resume.out 2> resume.err \
        || die "resume: $(cat resume.err)"
    printf 'time,tempinit\n0,298\n30,280\n60,280\n' > sub/ramp.csv
    status=0
    "$exe" sweep --signm 2 --mu 9.5 --axis emission_scale=1,2 "${common[@]}" \
        --forcing sub/ramp.csv --resume --output-dir sweep > resume2.out 2> resume2.err \
        || status=$?
    [ $status -eq 2 ] || die "resume with a changed file: exit status $status"
    grep -q "changed since" resume2.err || die "resume with a changed file: $(cat resume2.err)"
    ;;
*) die "unknown case" ;;
esac
