#!/usr/bin/env bash
# What the machine, the batch system or a hostile user does to a run, through
# the program itself with real limits, signals, descriptors and files: the
# run must end with whole blocks, an honest manifest and a documented status,
# and never abort, hang, tear a file or mislabel one.
#   reliability.sh UFPBOX CASE
# CASE is one of
#   signals             a table over the stop signals of a batch system (HUP,
#                       INT, TERM, USR1, USR2, ALRM): whole blocks, manifest
#                       "interrupted" naming the signal, status 128+N
#   file_size_limit     ulimit -f with the default SIGXFSZ action, as a
#                       scheduler sets it: a single run and a sweep fail with
#                       EFBIG (status 1), whole blocks, manifests "failed", no
#                       temporary files left
#   closed_pipe         standard output a pipe whose reader is gone: the run
#                       finishes its files, its manifest says "console
#                       closed", status 0; standard error closed the same way
#                       under a sweep
#   closed_descriptors  a run started with 0, 1 and 2 closed writes nothing
#                       into its data files or its lock file
#   hostile_bytes       a table of bytes that are not UTF-8 in every text a
#                       run or a sweep stores: kept in JSON with a _hex field
#   stdout_errors       every command that prints, to /dev/full and under a
#                       file size limit: status 1 and the reason on stderr
#   config_files        --config naming a folder, a device, a FIFO, a file too
#                       large, a missing file: status 2, the reason, no hang
#   console_text        a sweep pair's console.txt that is a link, a FIFO, a
#                       folder or a link to /dev/full is refused, the pair fails
#   resume_tampered     --resume runs again the pairs whose files were
#                       deleted, cut short or appended to since
#   lock_deleted        deleting the lock file of a running run does not let a
#                       second run into its folder
#   lock_of_another_user  a leftover lock file of another user does not block a
#                       shared folder (as root, through setpriv)
#   netcdf_size_limit   a NetCDF file that would pass the file size limit is
#                       closed before the record that does not fit: readable,
#                       its records whole and counted
#   rough_edges         small faults: a comma in a run parameter, a
#                       bad --set value, one value twice in a sweep list, a run
#                       file of bytes TOML cannot hold, a flat
#                       sweep over an earlier run's manifest, files left by a
#                       killed run, the Python reader on devices, pipes and a
#                       sweep index pointing outside the sweep
#   stale_netcdf        a run without --netcdf sets an earlier ufpbox.nc aside;
#                       manifest and NetCDF file share the run id, and the
#                       readers refuse a NetCDF file of another run and drop
#                       records the writer did not finish
# Exit status 77 means the case could not be set up here (skipped).
set -euo pipefail
exe=$(realpath "$1")
case_name=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=case_lib.sh
source "$(dirname "$0")/case_lib.sh" ufpbox-rel
py=/usr/bin/python3

# run DIR ARGS...: the program in DIR with signm=2 mu=9.5 unless the
# environment says otherwise; $status, $work/stdout.txt, $work/stderr.txt.
run() {
    local dir=$1; shift
    status=0
    (cd "$dir" && exec env signm="${signm:-2}" mu="${mu:-9.5}" timeout 120 "$exe" "$@") \
        >"$work/stdout.txt" 2>"$work/stderr.txt" || status=$?
}

# Every file fort.N of folder $1 holds whole blocks of whole lines; fort.209
# and fort.229 the same number of blocks.
whole_files() {
    local d=$1 f
    for f in "$d"/fort.*; do
        [ -e "$f" ] || continue
        "$py" - "$f" <<'EOF' || die "$f is torn"
import sys
b = open(sys.argv[1], "rb").read()
lines = b.split(b"\n")
assert lines[-1] == b"", "ends inside a line"
lens = {len(l) for l in lines[:-1]}
assert len(lens) <= 1, f"lines of lengths {lens}"
EOF
    done
    if [ -e "$d/fort.209" ]; then
        [ $(($(wc -l < "$d/fort.209") % 15)) -eq 0 ] || die "$d/fort.209 is not whole blocks"
        [ "$(wc -l < "$d/fort.229")" -eq $(($(wc -l < "$d/fort.209") / 15)) ] ||
            die "$d: fort.209 and fort.229 hold different numbers of blocks"
    fi
    if find "$d" -mindepth 1 -maxdepth 1 -name '*.tmp.*' | grep -q .; then die "temporary files left in $d: $(ls -A "$d")"; fi
}

# manifest DIR KEY: one value of the manifest of folder DIR ("a.b" for nested).
manifest() {
    "$py" - "$1/ufpbox-run.json" "$2" <<'EOF'
import json, sys
v = json.load(open(sys.argv[1], encoding="utf-8"))
for k in sys.argv[2].split("."):
    v = v[k]
print(v)
EOF
}

# The manifest of folder $1 lists the blocks its files hold.
blocks_match() {
    "$py" - "$1" <<'EOF' || die "$1: the manifest does not list the blocks on disk"
import json, os, sys
d = sys.argv[1]
m = json.load(open(os.path.join(d, "ufpbox-run.json")))
assert m["files"], "no files listed"
for f in m["files"]:
    lines = open(os.path.join(d, f["name"]), "rb").read().count(b"\n")
    assert lines == f["blocks"] * f["records_per_block"], (f, lines)
EOF
}

case "$case_name" in
signals)
    for sig in HUP INT TERM USR1 USR2 ALRM; do
        d=$work/$sig
        mkdir "$d"
        start_bg "$d"
        kill -"$sig" "$bg"
        wait_bg
        want=$((128 + $(kill -l "$sig")))
        [ "$bg_status" -eq "$want" ] || die "SIG$sig: status $bg_status, not $want: $(cat "$work/bg.err")"
        grep -q "interrupted by SIG$sig at model time" "$work/bg.err" ||
            die "SIG$sig: stderr $(cat "$work/bg.err")"
        [ "$(manifest "$d" status)" = interrupted ] || die "SIG$sig: manifest $(manifest "$d" status)"
        [ "$(manifest "$d" exit_status)" = "$want" ] || die "SIG$sig: manifest exit status"
        case "$(manifest "$d" message)" in *"SIG$sig"*) ;; *) die "SIG$sig: manifest message" ;; esac
        whole_files "$d"
        blocks_match "$d"
        echo "ok: SIG$sig: status $want, manifest interrupted, whole blocks"
    done
    ;;
file_size_limit)
    # The default action of SIGXFSZ kills a process that passes the limit;
    # the harness may have it ignored, so it is reset here.
    limited() {  # folder, KiB, then the command
        local dir=$1 kib=$2; shift 2
        status=0
        (cd "$dir" && ulimit -f "$kib" && exec env --default-signal=XFSZ "$@") \
            >"$work/stdout.txt" 2>"$work/stderr.txt" || status=$?
    }
    # 10 KiB: two blocks fit, the third fails after 460 of its bytes; 1 KiB:
    # not even the manifest fits.
    mkdir "$work/one"
    limited "$work/one" 10 "$exe" --signm 2 --mu 9.5 --set condensation=0 --output-dir x
    says 1 'cannot write output file "x/fort.209": File too large'
    whole_files "$work/one/x"
    [ "$(wc -l < "$work/one/x/fort.209")" -eq 30 ] || die "fort.209 does not keep its two blocks"
    [ "$(manifest "$work/one/x" status)" = failed ] || die "manifest $(manifest "$work/one/x" status)"
    case "$(manifest "$work/one/x" message)" in *"File too large"*) ;; *) die "manifest message" ;; esac
    blocks_match "$work/one/x"
    limited "$work/one" 1 "$exe" --signm 2 --mu 9.5 --set ntraj=0 --output-dir y
    says 1 "File too large"
    [ "$(ls -A "$work/one/y")" = .ufpbox.lock ] || die "left in y: $(ls -A "$work/one/y")"
    # A sweep: every pair ends, none is left "running" or "pending".
    limited "$work" 12 "$exe" sweep --signm 1,2 --mu 5,9.5 --jobs 2 --set condensation=0 \
        --output-dir sw
    says 1 "pairs failed"
    "$py" - "$work/sw/sweep.json" <<'EOF' || die "sweep.json: $(cat "$work/sw/sweep.json")"
import json, sys
j = json.load(open(sys.argv[1]))
st = [p["status"] for p in j["pairs"]]
assert st and all(s in ("completed", "failed") for s in st), st
assert "failed" in st, st
EOF
    for d in "$work"/sw/signm=*/mu=*; do
        whole_files "$d"
        [ "$(manifest "$d" status)" != running ] || die "$d: manifest running"
    done
    echo "ok: file size limits end runs and sweeps with whole blocks"
    ;;
closed_pipe)
    # Standard output is a pipe whose reader has gone before the run starts.
    mkdir "$work/out"
    status=0
    (cd "$work/out" && "$py" - "$exe" <<'EOF') 2>"$work/stderr.txt" || status=$?
import os, subprocess, sys
r, w = os.pipe()
os.close(r)
p = subprocess.run([sys.argv[1], "--signm", "2", "--mu", "9.5", "--set", "ntraj=60"],
                   stdout=w, env={**os.environ, "LC_ALL": "C"})
sys.exit(p.returncode)
EOF
    says 0
    # Nothing on standard error but the budget lines every completed run ends
    # with (and progress lines, if the run took that long).
    [ "$(message_lines "$work/stderr.txt" | grep -c -v '^ufpbox: budget of box ')" -eq 0 ] &&
        [ "$(grep -c '^ufpbox: budget of box ' "$work/stderr.txt")" -eq 2 ] ||
        die "stderr: $(cat "$work/stderr.txt")"
    [ "$(manifest "$work/out" status)" = completed ] || die "manifest status"
    [ "$(manifest "$work/out" console)" = closed ] || die "manifest console $(manifest "$work/out" console)"
    whole_files "$work/out"
    [ "$(wc -l < "$work/out/fort.209")" -eq 30 ] || die "the run did not finish its files"
    # What is printed instead of running, to the same pipe, fails.
    for args in "--print-config" "--list-settings" "--help" "--version" \
                "sweep --signm 2 --mu 5 --print-jobs"; do
        status=0
        # shellcheck disable=SC2086
        "$py" -c 'import os, subprocess, sys
r, w = os.pipe(); os.close(r)
sys.exit(subprocess.run(sys.argv[1:], stdout=w).returncode)' "$exe" $args \
            2>"$work/stderr.txt" || status=$?
        says 1 "cannot write standard output: Broken pipe"
    done
    # A sweep whose standard error (its progress) is a closed pipe runs every pair.
    status=0
    (cd "$work" && "$py" - "$exe" <<'EOF') || status=$?
import os, subprocess, sys
r, w = os.pipe()
os.close(r)
sys.exit(subprocess.run([sys.argv[1], "sweep", "--signm", "1,2", "--mu", "5", "--jobs", "2",
                         "--set", "ntraj=20", "--output-dir", "sw"], stderr=w).returncode)
EOF
    [ "$status" -eq 0 ] || die "sweep with stderr closed: status $status"
    grep -c '"completed"' "$work/sw/sweep.json" | grep -qx 2 || die "sweep.json: $(cat "$work/sw/sweep.json")"
    echo "ok: a closed pipe ends the console text only"
    ;;
closed_descriptors)
    for closed in "0 1 2" "2" "1"; do
        d=$work/c${closed// /}
        mkdir "$d"
        redir=""
        for fd in $closed; do redir+=" $fd>&-"; done
        set -m
        eval "(cd \"$d\" && exec env signm=2 mu=9.5 \"$exe\" $redir) &"
        bg=$!
        set +m
        for _ in $(seq 400); do
            [ -s "$d/fort.229" ] && break
            sleep 0.05
        done
        [ -s "$d/fort.229" ] || die "closed $closed: the run did not start"
        kill -TERM "$bg"
        wait_bg
        [ "$bg_status" -eq 143 ] || die "closed $closed: status $bg_status"
        grep -qx '[0-9]*' "$d/.ufpbox.lock" || die "closed $closed: lock file: $(cat "$d/.ufpbox.lock")"
        whole_files "$d"
        if grep -aq ufpbox "$d"/fort.*; then die "closed $closed: a message in a data file"; fi
        [ "$(manifest "$d" status)" = interrupted ] || die "closed $closed: manifest"
        echo "ok: descriptors $closed closed: files and lock clean"
    done
    ;;
hostile_bytes)
    mkdir "$work/cwd" "$work/cwd/"$'d\xe9j\xe0'
    check_text() {  # folder key want-bytes(hex)
        "$py" - "$1/ufpbox-run.json" "$2" "$3" <<'EOF' || die "$1: $2 not kept"
import json, sys
m = json.load(open(sys.argv[1], encoding="utf-8"))
obj, key = m, sys.argv[2]
while "." in key:
    head, key = key.split(".", 1)
    obj = obj[head]
raw = bytes.fromhex(sys.argv[3])
assert obj[key + "_hex"] == raw.hex(), (obj, raw)
# (the texts here hold no valid multi-byte sequence) every byte that is not
# UTF-8 reads as its Latin-1 character
text = raw.decode("latin-1")
assert obj[key] == text, (obj[key], text)
EOF
    }
    (cd "$work/cwd" && "$exe" --signm 2 --mu 9.5 --set ntraj=0 --output-dir $'caf\xe9') >/dev/null ||
        die "--output-dir caf\\xe9"
    check_text "$work/cwd/"$'caf\xe9' output_dir "$(printf '%s' "$work/cwd/"$'caf\xe9' | od -An -tx1 | tr -d ' \n')"
    (cd "$work/cwd" && "$exe" --signm $'2 \xff' --mu 9.5 --set ntraj=0 --output-dir a) >/dev/null ||
        die "--signm '2 \\xff'"
    check_text "$work/cwd/a" signm.text 3220ff
    (cd "$work/cwd" && env signm=$'1 \xe9' mu=5 "$exe" --set ntraj=0 --output-dir b) >/dev/null ||
        die "signm='1 \\xe9' in the environment"
    check_text "$work/cwd/b" signm.text 3120e9
    (cd "$work/cwd/"$'d\xe9j\xe0' && env signm=2 mu=9.5 "$exe" --set ntraj=0) >/dev/null ||
        die "a run in d\\xe9j\\xe0"
    check_text "$work/cwd/"$'d\xe9j\xe0' output_dir "$(printf '%s' "$work/cwd/"$'d\xe9j\xe0/.' | od -An -tx1 | tr -d ' \n')"
    # A sweep: the index and each pair's manifest.
    (cd "$work/cwd" && "$exe" sweep --signm $'1,2 \xff' --mu 5 --set ntraj=0 \
        --output-dir $'sw\xe9') 2>"$work/stderr.txt" || die "sweep: $(cat "$work/stderr.txt")"
    "$py" - "$work/cwd/"$'sw\xe9'"/sweep.json" <<'EOF' || die "sweep.json"
import json, sys
j = json.load(open(sys.argv[1], encoding="utf-8"))
assert [p["status"] for p in j["pairs"]] == ["completed"] * 2, j["pairs"]
assert j["pairs"][1]["signm_hex"] == "3220ff" and j["pairs"][1]["signm"] == "2 \xff"
assert any("\xe9" in a for a in j["command_line"]) and "command_line_hex" in j
EOF
    check_text "$work/cwd/"$'sw\xe9'"/signm="$'2 \xff'"/mu=5" signm.text 3220ff
    echo "ok: bytes that are not UTF-8 kept in every JSON file"
    ;;
stdout_errors)
    mkdir "$work/out"
    for args in "--print-config" "--list-settings" "--help" "--version" \
                "sweep --help" "sweep --signm 2 --mu 5,6 --print-jobs" \
                "--signm 2 --mu 9.5 --set ntraj=0"; do
        status=0
        # shellcheck disable=SC2086
        (cd "$work/out" && "$exe" $args) >/dev/full 2>"$work/stderr.txt" || status=$?
        says 1 "No space left on device"
        echo "ok: $args > /dev/full: status 1, $(cat "$work/stderr.txt")"
    done
    [ "$(manifest "$work/out" status)" = failed ] && [ "$(manifest "$work/out" console)" = lost ] ||
        die "the run to /dev/full: manifest $(manifest "$work/out" status) $(manifest "$work/out" console)"
    # A run file printed onto a disk that fills: not a silent partial file.
    status=0
    (ulimit -f 2 && exec env --default-signal=XFSZ "$exe" --set ntraj=60 --print-config) \
        >"$work/run.toml" 2>"$work/stderr.txt" || status=$?
    says 1 "cannot write standard output: File too large"
    echo "ok: --print-config past a file size limit: status 1"
    ;;
config_files)
    mkdir "$work/dir"
    mkfifo "$work/fifo"
    truncate -s 5M "$work/big.toml"
    # file | what stderr says
    while IFS='|' read -r file says_what; do
        run "$work" --config "$file"
        says 2 "$says_what"
        [ ! -e "$work/ufpbox-run.json" ] || die "--config $file ran"
        echo "ok: --config $file: $(cat "$work/stderr.txt")"
    done <<EOF
$work/dir|run file "$work/dir" is a directory, not a file
/dev/zero|run file "/dev/zero" is not a regular file
$work/fifo|run file "$work/fifo" is not a regular file
$work/big.toml|run file "$work/big.toml" has 5242880 bytes, more than the 4194304
/nonexistent/run.toml|cannot read run file "/nonexistent/run.toml": No such file or directory
EOF
    run "$work" sweep --config "$work/dir"
    says 2 "is a directory"
    ;;
console_text)
    echo "keep me" > "$work/victim"
    # what console.txt is | how it is made | what the pair's error says
    while IFS='|' read -r what make says_what; do
        d=$work/$what
        p=$d/signm=2/mu=9.5
        mkdir -p "$p"
        (cd "$p" && eval "$make")
        status=0
        timeout 60 "$exe" sweep --signm 2 --mu 9.5 --set ntraj=0 --output-dir "$d" \
            >"$work/stdout.txt" 2>"$work/stderr.txt" || status=$?
        says 1 "failed: signm=2 mu=9.5" "$says_what"
        [ "$(cat "$work/victim")" = "keep me" ] || die "$what: the link's target was written"
        grep -q '"failed"' "$d/sweep.json" || die "$what: sweep.json"
        echo "ok: console.txt $what: refused"
    done <<EOF
link|ln -s ../../../victim console.txt|console text "$work/link/signm=2/mu=9.5/console.txt" is a symbolic link
fifo|mkfifo console.txt|console text "$work/fifo/signm=2/mu=9.5/console.txt" exists and is not a regular file
folder|mkdir console.txt|exists and is not a regular file
full|ln -s /dev/full console.txt|is a symbolic link
EOF
    ;;
resume_tampered)
    sw=$work/sw
    "$exe" sweep --signm 1,2,3,4 --mu 5 --set ntraj=60 --set condensation=0 --jobs 3 \
        --output-dir "$sw" 2>/dev/null || die "the first sweep failed"
    cp "$sw/signm=3/mu=5/fort.305" "$work/orig.305"
    rm "$sw/signm=1/mu=5/fort.105"
    truncate -s 4000 "$sw/signm=2/mu=5/fort.205"
    echo "one more line" >> "$sw/signm=3/mu=5/fort.325"
    status=0
    "$exe" sweep --signm 1,2,3,4 --mu 5 --set ntraj=60 --set condensation=0 --jobs 3 \
        --output-dir "$sw" --resume >/dev/null 2>"$work/stderr.txt" || status=$?
    says 0 "4 pairs (4 signm x 1 mu), 1 done before, 3 to run"
    status=0
    "$exe" sweep --signm 1,2,3,4 --mu 5 --set ntraj=60 --set condensation=0 --jobs 3 \
        --output-dir "$sw" --resume >/dev/null 2>"$work/stderr.txt" || status=$?
    says 0 "4 done before, 0 to run"
    for s in 1 2 3 4; do
        whole_files "$sw/signm=$s/mu=5"
        blocks_match "$sw/signm=$s/mu=5"
    done
    cmp -s "$work/orig.305" "$sw/signm=3/mu=5/fort.305" || die "fort.305 differs after the re-run"
    echo "ok: tampered pairs run again"
    ;;
lock_deleted)
    mkdir "$work/out"
    start_bg "$work/out"
    first=$bg
    rm "$work/out/.ufpbox.lock"
    run "$work/out" --set ntraj=0 --signm 1 --mu 5
    says 1 'output folder "." is in use by another ufpbox run'
    [ ! -e "$work/out/fort.105" ] || die "the second run wrote files"
    kill -TERM "$first"
    wait_bg
    [ "$bg_status" -eq 143 ] || die "the first run: status $bg_status: $(cat "$work/bg.err")"
    [ "$(manifest "$work/out" signm.text)" = 2 ] || die "the manifest is not the first run's"
    run "$work/out" --set ntraj=0 --signm 1 --mu 5
    says 0
    echo "ok: the lock survives its file's deletion"
    ;;
lock_of_another_user)
    # A lock file left by another user in a folder everyone may write.
    command -v setpriv >/dev/null && [ "$(id -u)" -eq 0 ] ||
        { echo "skipped: needs root and setpriv to run as another user"; exit 77; }
    mkdir -m 0777 "$work/shared"
    chmod 0755 "$work"
    echo 1 > "$work/shared/.ufpbox.lock"
    chmod 0644 "$work/shared/.ufpbox.lock"
    mkdir -m 0755 "$work/bin"
    cp "$exe" "$work/bin/ufpbox"
    status=0
    (cd "$work/shared" && env signm=2 mu=9.5 setpriv --reuid=65534 --regid=65534 --clear-groups \
        "$work/bin/ufpbox" --set ntraj=0) >/dev/null 2>"$work/stderr.txt" || status=$?
    says 0
    echo "ok: a stale lock of another user is replaced"
    ;;
stale_netcdf)
    mkdir "$work/out"
    run "$work/out" --netcdf --set ntraj=80 --set condensation=0
    says 0
    id=$(manifest "$work/out" run_id)
    [[ $id =~ ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$ ]] ||
        die "run id $id is no UUID"
    run "$work/out" --set ntraj=60 --set condensation=0 --set coagulation=1
    says 0 'note: "./ufpbox.nc" of an earlier run renamed to "./ufpbox.nc.previous"'
    [ ! -e "$work/out/ufpbox.nc" ] && [ -f "$work/out/ufpbox.nc.previous" ] || die "not set aside"
    [ "$(manifest "$work/out" run_id)" != "$id" ] || die "the second run has the first one's id"
    # The readers: the text files of the second run; a NetCDF file of another
    # run beside a manifest is refused; records past valid_records dropped.
    PYTHONPATH=$src/python "$py" - "$work/out" "$id" <<'EOF' || die "the readers"
import json, os, shutil, sys, warnings
import netCDF4
from ufpbox import ufpread
d, first_id = sys.argv[1], sys.argv[2]
ds = ufpread.open_run(d)
assert ds.attrs["data_source"] != "ufpbox.nc" and ds.attrs["setting_coagulation"] == 1, ds.attrs
with netCDF4.Dataset(os.path.join(d, "ufpbox.nc.previous")) as nc:
    assert nc.run_id == first_id and nc.valid_records == 3, (nc.run_id, nc.valid_records)
shutil.copy(os.path.join(d, "ufpbox.nc.previous"), os.path.join(d, "ufpbox.nc"))
try:
    ufpread.open_run(d)
    raise SystemExit("a NetCDF file of another run was read")
except ufpread.UfpFormatError as e:
    assert "belongs to run " + first_id in str(e), e
os.remove(os.path.join(d, "ufpbox-run.json"))
with netCDF4.Dataset(os.path.join(d, "ufpbox.nc"), "a") as nc:
    nc.valid_records = 2
    nc["mass"][1, 0, 3, 5] = float("nan")
with warnings.catch_warnings(record=True) as w:
    warnings.simplefilter("always")
    ds = ufpread.open_run(d)
assert ds.sizes["time"] == 1, ds.sizes
assert any("drops incomplete records (output times 2, 3) of 3" in str(x.message) for x in w), \
    [str(x.message) for x in w]
EOF
    echo "ok: stale NetCDF set aside; run ids checked; unfinished records dropped"
    ;;
netcdf_size_limit)
    mkdir "$work/out"
    status=0
    (cd "$work/out" && ulimit -f 400 && exec env --default-signal=XFSZ signm=2 mu=9.5 "$exe" \
        --netcdf --set condensation=0 --set ntraj=1800) >/dev/null 2>"$work/stderr.txt" || status=$?
    says 1 'NetCDF file "./ufpbox.nc": cannot write output time' "the file size limit leaves" \
        "whole records"
    "$py" - "$work/out" <<'EOF' || die "the NetCDF file is not readable"
import json, os, sys
import netCDF4, numpy as np
d = sys.argv[1]
with netCDF4.Dataset(os.path.join(d, "ufpbox.nc")) as nc:
    n = nc.dimensions["time"].size
    assert n > 2 and nc.valid_records == n, (n, nc.valid_records)
    assert not np.isnan(nc["mass"][:]).any()
m = json.load(open(os.path.join(d, "ufpbox-run.json")))
assert m["status"] == "failed" and "NetCDF" in m["message"], m
EOF
    whole_files "$work/out"
    echo "ok: the NetCDF file stops before the size limit, readable"
    ;;
rough_edges)
    mkdir "$work/out"
    run "$work/out" --signm 2,5 --mu 9.5 --set ntraj=0
    says 0 'ufpbox: warning: signm "2,5": only "2" is read; ",5" after it is ignored'
    grep -qx ' signm is   2.0000000000000000     ' "$work/stdout.txt" || die "signm 2,5 is not read as 2"
    run "$work/out" --set ntraj=x
    says 2 'bad value "x" for ntraj'
    [ "$(wc -l < "$work/stderr.txt")" -eq 2 ] && grep -qx 'ufpbox: see ufpbox --help' "$work/stderr.txt" ||
        die "a bad --set value: $(cat "$work/stderr.txt")"
    run "$work/out" sweep --signm 1 --mu 5,5.0,05,+5
    says 2 'mu lists the value "5" twice (as "5.0")'
    run "$work/out" --signm $'2\xe9' --print-config
    says 2 'is not UTF-8 text, which a run file cannot hold'
    [ ! -s "$work/stdout.txt" ] || die "--print-config printed a run file it cannot read back"
    # A flat sweep into a folder that holds a single run's manifest.
    run "$work/out" --set ntraj=0
    run "$work/out" sweep --layout flat --signm 1 --mu 5 --set ntraj=0
    says 0 'ufpbox-run.json" of an earlier run renamed to'
    [ ! -e "$work/out/ufpbox-run.json" ] && [ -f "$work/out/ufpbox-run.json.previous" ] ||
        die "the flat sweep kept the manifest"
    # Files that a killed run left while it replaced its manifest or made its
    # NetCDF file go with the next run; other files stay.
    : > "$work/out/ufpbox-run.json.tmp.12345.0"
    : > "$work/out/ufpbox.nc.tmp.12345"
    : > "$work/out/ufpbox.nc.tmp.mine"
    run "$work/out" --set ntraj=0
    says 0
    [ ! -e "$work/out/ufpbox-run.json.tmp.12345.0" ] && [ ! -e "$work/out/ufpbox.nc.tmp.12345" ] ||
        die "temporary files left: $(ls -A "$work/out")"
    [ -e "$work/out/ufpbox.nc.tmp.mine" ] || die "a file of another name was removed"
    # The Python reader: a data file that is a device or a FIFO, a closed pipe.
    mkdir "$work/py"
    run "$work/py" --set ntraj=80 --set condensation=0
    mv "$work/py/fort.209" "$work/py/orig.209"
    for odd in "ln -s /dev/zero fort.209" "mkfifo fort.209"; do
        (cd "$work/py" && rm -f fort.209 && eval "$odd")
        status=0
        PYTHONPATH=$src/python timeout 60 "$py" -m ufpbox.ufpread "$work/py" \
            >/dev/null 2>"$work/stderr.txt" || status=$?
        says 1 "fort.209: is not a regular file"
    done
    (cd "$work/py" && rm fort.209 && mv orig.209 fort.209)
    status=0
    "$py" - "$src/python" "$work/py" 2>"$work/stderr.txt" <<'EOF' || status=$?
import os, subprocess, sys
r, w = os.pipe()
os.close(r)
p = subprocess.run([sys.executable, "-m", "ufpbox.ufpread", sys.argv[2]], stdout=w,
                   stderr=subprocess.PIPE, env={**os.environ, "PYTHONPATH": sys.argv[1]})
assert p.returncode == 1 and p.stderr == b"", (p.returncode, p.stderr)
EOF
    says 0
    # A sweep index whose folder entries point outside the sweep.
    "$exe" sweep --signm 1,2 --mu 5 --set ntraj=0 --output-dir "$work/sw" 2>/dev/null ||
        die "the sweep failed"
    PYTHONPATH=$src/python "$py" - "$work" <<'EOF' || die "open_sweep followed a folder outside"
import json, os, sys, warnings
from ufpbox import ufpread
w = sys.argv[1]
p = os.path.join(w, "sw", "sweep.json")
j = json.load(open(p))
j["pairs"][0]["folder"] = "../py"
j["pairs"][1]["folder"] = os.path.join(w, "py")
json.dump(j, open(p, "w"))
try:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ufpread.open_sweep(os.path.join(w, "sw"))
    raise SystemExit("read")
except ufpread.UfpFormatError as e:
    assert "lies outside the sweep's folder" in str(e), e
EOF
    echo "ok: rough edges"
    ;;
*)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
