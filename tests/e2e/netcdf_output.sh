#!/usr/bin/env bash
# ufpbox.nc written by the program itself (--netcdf).
#   netcdf_output.sh UFPBOX CASE
# CASE is one of
#   header         ncdump -h of a park run's file shows the dimensions, units
#                  and attributes of docs/formats.md
#   sigint         a run stopped by SIGINT leaves a closed, readable file
#                  whose records are the text blocks written
#   sigkill        so does a run killed outright (the file is synchronised
#                  after every output call)
#   refuses_links  a symbolic link at ufpbox.nc stops the run (status 1)
#                  before anything is written; nothing is written through it
#   disk_full      the folder is a small tmpfs that fills up: status 1, the
#                  file and the reason named, the file readable (root only)
#   python_reader  ufpread.open_run reads the real file of both stages, its
#                  values those of the full-precision records
#   sweep          ufpread.open_sweep of a 3 x 3 sweep with --netcdf gives
#                  (signm 3, mu 3, time, ...) with the single runs' values
#   unavailable    (built without NetCDF) --netcdf is refused, status 2
# Exit status 77: the case cannot be set up here (skipped).
set -euo pipefail
exe=$(realpath "$1")
case_name=$2
work=$(mktemp -d -p /tmp ufpbox-netcdf.XXXXXX)
trap 'rm -rf "$work"' EXIT
src=$(cd "$(dirname "$0")/../.." && pwd)
python=/usr/bin/python3

die() { echo "FAIL ($case_name): $*" >&2; exit 1; }

# Runs the program with signm=2 mu=9.5 in folder $1 (made), the rest its
# arguments; sets $status, leaves the console in $1/stdout.txt, stderr.txt.
run_in() {
    local dir=$1; shift
    mkdir -p "$dir"
    status=0
    (cd "$dir" && exec env signm=2 mu=9.5 "$exe" "$@") >"$dir/stdout.txt" 2>"$dir/stderr.txt" ||
        status=$?
}

need_python() {
    "$python" -c 'import numpy, xarray, netCDF4' 2>/dev/null ||
        { echo "no $python with numpy, xarray and netCDF4: skipped"; exit 77; }
}

# The file of folder $1 against its full-precision text records, bit for
# bit, through the package's own readers: the NetCDF dataset of each stage
# (open_run) and the raw record values of the text files.  Every record of
# the file must be a whole block of the text files; with $2 = 1 the text
# files may hold one block more (a run killed between the text blocks of an
# output call and its NetCDF record).
same_as_records() {
    PYTHONPATH="$src/python" "$python" - "$1" "${2:-0}" <<'EOF'
import os, sys
import numpy as np
from ufpbox import ufpread

folder, extra = sys.argv[1], int(sys.argv[2])
def same(a, b, what):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    assert a.shape == b.shape, f"{what}: shapes {a.shape} and {b.shape}"
    if not np.array_equal(a.view(np.uint64), b.view(np.uint64)):
        i = np.argwhere(a.view(np.uint64) != b.view(np.uint64))[0]
        sys.exit(f"{what} differs at {tuple(i)}: {a[tuple(i)]!r} and {b[tuple(i)]!r}")

main = ufpread.open_run(folder)
assert main.attrs["data_source"] == "ufpbox.nc", main.attrs["data_source"]
dist = ufpread.read_distribution(os.path.join(folder, "fort.209"), "main", strict=True)
gas = ufpread.read_gas(os.path.join(folder, "fort.229"), "gas", strict=True)
nt = main.sizes["time"]
assert nt <= len(dist) <= nt + extra and len(dist) == len(gas), \
    f"{nt} records, {len(dist)}/{len(gas)} blocks"
dist.records, gas.records = dist.records[:nt], gas.records[:nt]
box1 = main.sel(box=1)
bw = main["bin_width"].values
same(box1["number"] / bw, dist.dndlogd, "number / bin_width (fort.209 field 20)")
same(box1["mass"] / bw[:, None], dist.p, "mass / bin_width (fort.209 fields 1-18)")
same(box1["total_mass"] / bw, dist.ptot, "total_mass / bin_width (field 19)")
same(box1["diameter"], dist.dsd, "diameter (field 24)")
same(np.broadcast_to(main["boundary"].values[1:16], (nt, 15)), dist.records["dlow"],
     "boundary of slot j-1 (field 25)")
same(main["time"], gas.time, "time (fort.229)")
same(box1["gas"], gas.pgas, "gas of box 1 (fort.229)")
stages = 1
if os.path.exists(os.path.join(folder, "fort.94")):
    second = ufpread.open_run(folder, "second")
    s = ufpread.read_second_stage(folder, strict=True)
    nt = second.sizes["time"]
    assert len(s.box3) == nt and len(s.gas) == nt, f"second stage: {nt} records"
    for box, f in ((3, s.box3), (4, s.box4)):
        b = second.sel(box=box)
        same(b["number"] / bw, f.dndlogd, f"box {box} number / bin_width")
        same(b["mass"] / bw[:, None], f.p, f"box {box} mass / bin_width")
        same(b["diameter"], f.dsd, f"box {box} diameter")
    same(np.broadcast_to(second["initial_number"].sel(box=4).values / bw, (nt, 15)),
         s.box4.records["ninit"], "initial_number / bin_width of box 4 (fort.98 field 25)")
    same(second["gas"], s.gas.pgas, "gas of boxes 2, 3, 4 (fort.99)")
    same(second["time"], s.gas.time, "second-stage time")
    stages = 2
print(f"ok: {stages} stage(s), {main.sizes['time']} main-stage records equal the text blocks")
EOF
}

case "$case_name" in
header)
    run_in "$work/run" --netcdf --set park=1 --set condensation=0 --set ntraj=1820
    [ "$status" -eq 0 ] || die "status $status: $(cat "$work/run/stderr.txt")"
    ncdump -h "$work/run/ufpbox.nc" > "$work/ncdump.txt" || die "ncdump -h failed"
    sed 's/^[[:space:]]*//' "$work/ncdump.txt" > "$work/header.txt"
    version=$("$exe" --version)
    version=${version#ufpbox }
    expected=(
        'time = UNLIMITED ; // (89 currently)' 'time_second_stage = UNLIMITED ; // (2 currently)'
        'box = 2 ;' 'bin = 15 ;' 'component = 18 ;' 'slot = 19 ;' 'gas_box = 3 ;'
        'group: second_stage {'
        'double time(time) ;' 'time:units = "seconds since 2000-01-01 00:00:00" ;'
        'time:axis = "T" ;' 'time:calendar = "standard" ;' 'time:standard_name = "time" ;'
        'double time_second_stage(time_second_stage) ;' 'double time(time_second_stage) ;'
        'double number(time, box, bin) ;' 'number:units = "cm-3" ;'
        'double number(time_second_stage, box, bin) ;'
        'double mass(time, box, bin, component) ;' 'mass:units = "ug m-3" ;'
        'double total_mass(time, box, bin) ;' 'double diameter(time, box, bin) ;'
        'diameter:units = "nm" ;' 'double gas(time, box, component) ;'
        'double gas(time_second_stage, gas_box, component) ;' 'gas:units = "ug m-3" ;'
        'double dN_dlog10D(time, box, bin) ;' 'double diameter_bounds(time, box, bin, nv) ;'
        'string box_name(box) ;' 'string component_name(component) ;'
        'double bin_diameter(bin) ;' 'bin_diameter:units = "m" ;'
        'bin_diameter:bounds = "bin_diameter_bounds" ;'
        'double initial_number(box, bin) ;' 'initial_number:units = "cm-3" ;'
        'double diameter_fixed(bin) ;' 'diameter_fixed:units = "nm" ;'
        'double bin_width(bin) ;' 'double boundary(slot) ;' 'boundary:units = "nm" ;'
        'int box(box) ;' 'int bin(bin) ;' 'int component(component) ;' 'int slot(slot) ;'
        'molar_mass:units = "kg mol-1" ;' 'saturation_vapour_pressure:units = "Pa" ;'
        'saturation_concentration:units = "ug m-3" ;'
        'enthalpy_of_vaporisation:units = "J mol-1" ;' 'surface_tension:units = "N m-1" ;'
        ':title = "ufpbox box model of ultrafine particles: run signm=2 mu=9.5" ;'
        ':institution = "not given (ufpbox --institution TEXT, or institution in the run file)" ;'
        ":source = \"ufpbox $version\" ;" ':Conventions = "CF-1.10" ;'
        ':time_origin = "2000-01-01T00:00:00Z" ;'
        ':signm = 2. ;' ':mu = 9.5 ;' ':signm_text = "2" ;' ':mu_text = "9.5" ;'
        ':setting_park = 1 ;' ':setting_ntraj = 1820 ;' ':setting_condensation = 0 ;'
        ':setting_tempinit = 298. ;' ':setting_handover = 1800 ;' ':setting_tcond = 1800. ;'
    )
    for line in "${expected[@]}"; do
        grep -qxF -- "$line" "$work/header.txt" || die "ncdump -h lacks the line: $line"
    done
    grep -qE "^:history = \"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z $exe --netcdf --set park=1 --set condensation=0 --set ntraj=1820\" ;\$" \
        "$work/header.txt" || die "history: $(grep history "$work/header.txt")"
    # One setting_ attribute per setting of --list-settings.
    nsettings=$("$exe" --list-settings | tail -n +2 | wc -l)
    [ "$(grep -c '^:setting_' "$work/header.txt")" -eq "$nsettings" ] ||
        die "$(grep -c '^:setting_' "$work/header.txt") setting attributes, $nsettings settings"
    echo "ok: ncdump -h shows ${#expected[@]} lines and the history"
    ;;
sigint|sigkill)
    need_python
    # With job control on, the run gets the default disposition of SIGINT
    # (a shell ignores SIGINT in background jobs otherwise).
    mkdir "$work/run"
    set -m
    (cd "$work/run" && exec env signm=2 mu=9.5 "$exe" --netcdf --full-precision) \
        >"$work/stdout.txt" 2>"$work/stderr.txt" &
    bg=$!
    set +m
    # Until two blocks (0 and 60 s) are on disk, then half a second more.
    for _ in $(seq 600); do
        [ -s "$work/run/fort.229" ] && [ "$(wc -l < "$work/run/fort.229")" -ge 2 ] && break
        kill -0 "$bg" 2>/dev/null || die "the run ended early: $(cat "$work/stderr.txt")"
        sleep 0.05
    done
    sleep 0.5
    if [ "$case_name" = sigint ]; then kill -INT "$bg"; else kill -KILL "$bg"; fi
    status=0
    wait "$bg" || status=$?
    if [ "$case_name" = sigint ]; then
        [ "$status" -eq 130 ] || die "status $status, not 130: $(cat "$work/stderr.txt")"
        grep -q '^ufpbox: interrupted by SIGINT' "$work/stderr.txt" || die "no interruption line"
    else
        [ "$status" -eq 137 ] || die "status $status, not 137"
    fi
    ncdump -h "$work/run/ufpbox.nc" > /dev/null || die "the file is not readable"
    same_as_records "$work/run" "$([ "$case_name" = sigkill ] && echo 1 || echo 0)" ||
        die "the file's records are not the text blocks"
    ;;
refuses_links)
    mkdir "$work/run"
    echo "keep me" > "$work/target"
    ln -s ../target "$work/run/ufpbox.nc"
    run_in "$work/run" --netcdf --set ntraj=0
    [ "$status" -eq 1 ] || die "status $status, not 1"
    grep -qxF 'ufpbox: NetCDF file "./ufpbox.nc" is a symbolic link; ufpbox does not write through links (remove it or choose another output directory)' \
        "$work/run/stderr.txt" || die "message: $(cat "$work/run/stderr.txt")"
    [ "$(cat "$work/target")" = "keep me" ] || die "the link's target was written"
    [ -L "$work/run/ufpbox.nc" ] || die "the link was replaced"
    [ ! -e "$work/run/fort.209" ] || die "a block was written"
    grep -q '"status": "failed"' "$work/run/ufpbox-run.json" || die "the manifest does not say failed"
    echo "ok: refused, target kept"
    ;;
disk_full)
    need_python
    [ "$(id -u)" -eq 0 ] || { echo "not root: no tmpfs: skipped"; exit 77; }
    mkdir "$work/run"
    mount -t tmpfs -o size=200k tmpfs "$work/run" 2>/dev/null ||
        { echo "cannot mount a tmpfs here: skipped"; exit 77; }
    trap 'umount "$work/run" 2>/dev/null; rm -rf "$work"' EXIT
    # The console outside the full folder.
    status=0
    (cd "$work/run" && exec env signm=2 mu=9.5 "$exe" --netcdf --full-precision \
        --set park=1 --set condensation=0 --set ntraj=1820) >"$work/stdout.txt" \
        2>"$work/stderr.txt" || status=$?
    [ "$status" -eq 1 ] || die "status $status, not 1: $(cat "$work/stderr.txt")"
    grep -qE '^ufpbox: (NetCDF file "\./ufpbox\.nc": cannot |cannot write output file "\./fort\.)' \
        "$work/stderr.txt" || die "message: $(cat "$work/stderr.txt")"
    # The full-precision text blocks it wrote whole, and the file's records.
    blocks=$(( $(wc -l < "$work/run/fort.209") / 15 ))
    ncdump -h "$work/run/ufpbox.nc" > "$work/ncdump.txt" || die "the file is not readable"
    records=$(grep -m1 -o '// ([0-9]* currently)' "$work/ncdump.txt" | tr -dc 0-9)
    [ "$records" -eq "$blocks" ] || [ "$records" -eq $((blocks - 1)) ] ||
        die "$records records for $blocks text blocks"
    echo "ok: $(head -n 1 "$work/stderr.txt"); $records records, $blocks blocks"
    ;;
size_limit)
    # A write cut short by a file size limit (SIGXFSZ ignored: EFBIG): the
    # run stops with status 1 and a message, it does not crash, at the start
    # (the file's definitions) or at a later output call.
    for kib in 10 40; do
        mkdir -p "$work/limit$kib"
        status=0
        (cd "$work/limit$kib" && trap '' XFSZ && ulimit -f "$kib" &&
            exec env signm=2 mu=9.5 "$exe" --netcdf --set condensation=0) \
            >"$work/stdout.txt" 2>"$work/stderr.txt" || status=$?
        [ "$status" -eq 1 ] || die "limit $kib KiB: status $status: $(cat "$work/stderr.txt")"
        grep -q '^ufpbox: NetCDF file "\./ufpbox\.nc": cannot ' "$work/stderr.txt" ||
            die "limit $kib KiB: $(cat "$work/stderr.txt")"
    done
    ;;
python_reader)
    need_python
    run_in "$work/run" --netcdf --full-precision --set park=1 --set ntraj=1820 --set cond2=1 \
        --set lag2=0 --set exchange2=1 --set mix2=1 --set gasdil2=1 --set gasexch2=1 \
        --set condensation=0
    [ "$status" -eq 0 ] || die "status $status: $(cat "$work/run/stderr.txt")"
    same_as_records "$work/run"
    ;;
sweep)
    need_python
    opts=(--netcdf --full-precision --set ntraj=60)
    "$exe" sweep --signm 1,2,3 --mu 5,7,9.5 --output-dir "$work/sweep" "${opts[@]}" \
        2> "$work/progress.txt" || die "the sweep failed: $(cat "$work/progress.txt")"
    pids=()
    for s in 1 2 3; do
        for m in 5 7 9.5; do
            mkdir -p "$work/single/$s/$m"
            (cd "$work/single/$s/$m" && exec env signm=$s mu=$m "$exe" "${opts[@]}" \
                > console.txt) & pids+=($!)
        done
    done
    for p in "${pids[@]}"; do wait "$p" || die "a single run failed"; done
    PYTHONPATH="$src/python" "$python" - "$work" <<'EOF' || die "open_sweep and the single runs differ"
import os, sys
import numpy as np
from ufpbox import ufpread

work = sys.argv[1]
sw = ufpread.open_sweep(os.path.join(work, "sweep"))
assert sw.attrs["missing_pairs"] == [], sw.attrs["missing_pairs"]
assert sw["number"].dims == ("signm", "mu", "time", "box", "bin"), sw["number"].dims
assert sw["number"].shape == (3, 3, 2, 2, 15), sw["number"].shape
assert sw["mass"].shape == (3, 3, 2, 2, 15, 18), sw["mass"].shape
for s in ("1", "2", "3"):
    for m in ("5", "7", "9.5"):
        one = ufpread.open_run(os.path.join(work, "single", s, m))
        assert one.attrs["data_source"] == "ufpbox.nc"
        pair = sw.sel(signm=float(s), mu=float(m))
        for name in ("number", "mass", "total_mass", "diameter", "gas", "initial_number",
                     "diameter_fixed", "boundary", "saturation_concentration"):
            a, b = pair[name].values, one[name].values
            assert np.array_equal(a.view(np.uint64), b.view(np.uint64)), f"{s} {m} {name}"
print("ok: open_sweep (3, 3, 2, ...) equals the nine single runs")
EOF
    ;;
unavailable)
    run_in "$work/run" --netcdf --set ntraj=0
    [ "$status" -eq 2 ] || die "status $status, not 2"
    grep -q 'built without NetCDF support' "$work/run/stderr.txt" ||
        die "message: $(cat "$work/run/stderr.txt")"
    [ ! -e "$work/run/fort.209" ] || die "the run wrote files"
    echo "ok: $(cat "$work/run/stderr.txt")"
    ;;
*)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
