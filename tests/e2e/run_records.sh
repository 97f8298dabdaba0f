#!/usr/bin/env bash
# How a run is started and what it records, through the program itself:
#   run_records.sh UFPBOX CASE
# CASE is one of
#   three_ways        the same run started from the environment, by flags and
#                     by a run file writes byte-identical fort files and
#                     manifests equal apart from times and the command line
#   print_config      --print-config writes a run file that reproduces the run
#   manifest_completed, manifest_failed, manifest_time_limit,
#   manifest_interrupted
#                     every field of the manifest for each way a run ends
#   progress_on_terminal  a progress line on a terminal; when redirected,
#                     plain lines at --progress-every (none with 0), the
#                     console text unchanged every way
set -euo pipefail
exe=$(realpath "$1")
case_name=$2
work=$(mktemp -d -p /tmp ufpbox-records.XXXXXX)
trap 'rm -rf "$work"' EXIT
py=/usr/bin/python3
die() { echo "FAIL ($case_name): $*" >&2; exit 1; }

# The manifest of folder $1 checked by the Python statements on stdin, with
# `m` the parsed manifest and `folder` the folder.
check_manifest() {
    "$py" - "$1" <<EOF || die "manifest of $1: see above"
import json, os, sys
folder = sys.argv[1]
m = json.load(open(os.path.join(folder, "ufpbox-run.json")))
$(cat)
EOF
}

# The fields every manifest has, whatever the run's end.
common_fields='
import re
for key in ("program", "version", "commit", "command_line", "signm", "mu", "settings",
            "output_dir", "full_precision", "netcdf", "files", "start_time", "end_time",
            "wall_time_s", "substeps", "status", "exit_status", "message"):
    assert key in m, key
assert m["program"] == "ufpbox"
assert re.fullmatch(r"\d+\.\d+\.\d+", m["version"]), m["version"]
assert re.fullmatch(r"([0-9a-f]{40}(-dirty)?|unknown)", m["commit"]), m["commit"]
assert m["signm"] == {"text": "2", "value": 2.0}, m["signm"]
assert m["mu"] == {"text": "9.5", "value": 9.5}, m["mu"]
assert len(m["settings"]) == 63 and m["settings"]["urban"] == 1, m["settings"]
assert os.path.samefile(m["output_dir"], folder)
iso = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
assert re.fullmatch(iso, m["start_time"]) and re.fullmatch(iso, m["end_time"])
assert m["start_time"] <= m["end_time"] and m["wall_time_s"] >= 0
assert m["substeps"]["main"] >= 0 and m["substeps"]["second"] == 0
for f in m["files"]:
    path = os.path.join(folder, f["name"])
    lines = open(path).read().splitlines()
    assert len(lines) == f["blocks"] * f["records_per_block"], (f, len(lines))
    assert all(len(l) == f["record_length"] for l in lines), f
    assert f["values_per_record"] * 13 == f["record_length"], f
'

case "$case_name" in
three_ways)
    mkdir "$work/env" "$work/flags" "$work/file"
    (cd "$work/env" && env signm=2 mu=9.5 "$exe" --set ntraj=60 --set coagulation=1 > console.txt)
    "$exe" --signm 2 --mu 9.5 --set ntraj=60 --set coagulation=1 --output-dir "$work/flags" \
        > "$work/flags/console.txt"
    printf 'signm = "2"\nmu = 9.5\nntraj = 60\ncoagulation = 1\noutput_dir = "%s"\n' \
        "$work/file" > "$work/run.toml"
    # The command line wins over the run file, which wins over the environment.
    (cd "$work" && env signm=7 mu=1 "$exe" --config run.toml > file/console.txt)
    for d in flags file; do
        for f in fort.209 fort.229 console.txt; do
            cmp -s "$work/env/$f" "$work/$d/$f" || die "$d/$f differs from the run by environment"
        done
    done
    "$py" - "$work" <<'EOF' || die "manifests differ"
import json, sys
def load(d):
    m = json.load(open(f"{sys.argv[1]}/{d}/ufpbox-run.json"))
    for k in ("start_time", "end_time", "wall_time_s", "command_line", "output_dir", "run_id"):
        m.pop(k)
    return m
a, b, c = load("env"), load("flags"), load("file")
assert a == b == c, (a, b, c)
assert a["settings"]["coagulation"] == 1 and a["settings"]["ntraj"] == 60
EOF
    ;;
print_config)
    cd "$work"
    "$exe" --signm 2 --mu 9.5 --set ntraj=60 --set ufp=1 --set sigmag=1.7 --full-precision \
        --output-dir first --print-config > run.toml
    [ ! -e first ] || die "--print-config ran the model"
    grep -q '^signm = ' run.toml && grep -q '^sigmag = 1.7' run.toml || die "run file: $(head run.toml)"
    "$exe" --signm 2 --mu 9.5 --set ntraj=60 --set ufp=1 --set sigmag=1.7 --full-precision \
        --output-dir first > first.txt
    "$exe" --config run.toml --output-dir second > second.txt
    cmp -s first/fort.209 second/fort.209 && cmp -s first/fort.229 second/fort.229 ||
        die "the run file does not reproduce the run"
    # Printing the configuration of the run file gives the run file again.
    "$exe" --config run.toml --print-config > again.toml
    cmp -s run.toml again.toml || die "the printed run file changes when read back"
    # A bad key names the file, the line and the key; status 2, nothing run.
    printf 'signm = "2"\nmu = "9.5"\nntraj = "60"\n' > bad.toml
    status=0; "$exe" --config bad.toml --output-dir none 2> err.txt || status=$?
    [ "$status" -eq 2 ] || die "bad run file: status $status"
    grep -q '^ufpbox: bad.toml:3: ntraj: must be an integer$' err.txt || die "message: $(cat err.txt)"
    printf 'signm = "2"\nmu = "9.5"\n\nsigmag = 1.0\n' > range.toml
    status=0; "$exe" --config range.toml --output-dir none 2> err.txt || status=$?
    [ "$status" -eq 2 ] || die "range: status $status"
    grep -q '^ufpbox: range.toml:4: bad value 1 for sigmag: must be > 1' err.txt || die "message: $(cat err.txt)"
    [ ! -e none ] || die "a refused run file wrote files"
    ;;
manifest_completed)
    "$exe" --signm 2 --mu 9.5 --set ntraj=60 --output-dir "$work/run" > /dev/null
    check_manifest "$work/run" <<EOF
$common_fields
assert m["status"] == "completed" and m["exit_status"] == 0 and m["message"] == ""
assert m["command_line"][1:] == ["--signm", "2", "--mu", "9.5", "--set", "ntraj=60",
                                 "--output-dir", "$work/run"], m["command_line"]
assert m["settings"]["ntraj"] == 60
assert [(f["name"], f["unit"], f["contents"], f["blocks"]) for f in m["files"]] == [
    ("fort.209", 209, "distribution of box 1", 2), ("fort.229", 229, "gas phase of box 1", 2)]
assert m["substeps"]["main"] > 1000
EOF
    ;;
manifest_failed)
    # The gas file is not a regular file: the run stops before the first block.
    mkdir -p "$work/run/fort.229"
    status=0; "$exe" --signm 2 --mu 9.5 --output-dir "$work/run" > /dev/null 2> "$work/err.txt" || status=$?
    [ "$status" -eq 1 ] || die "status $status"
    check_manifest "$work/run" <<EOF
$common_fields
assert m["status"] == "failed" and m["exit_status"] == 1, m["status"]
assert "fort.229\" exists and is not a regular file" in m["message"], m["message"]
assert m["files"] == [] and m["substeps"] == {"main": 0, "second": 0}
EOF
    # A file that cannot be written mid-run (a size limit): the blocks on disk.
    mkdir "$work/limited"
    status=0
    (cd "$work/limited" && trap '' XFSZ && ulimit -f 10 &&
        exec "$exe" --signm 2 --mu 9.5 --set condensation=0) > /dev/null 2>&1 || status=$?
    [ "$status" -eq 1 ] || die "limited: status $status"
    check_manifest "$work/limited" <<EOF
$common_fields
assert m["status"] == "failed" and m["exit_status"] == 1
assert m["message"].startswith('cannot write output file "./fort.209": File too large'), m["message"]
assert [(f["name"], f["blocks"]) for f in m["files"]] == [("fort.209", 2), ("fort.229", 2)], m["files"]
EOF
    ;;
manifest_time_limit)
    "$exe" --signm 2 --mu 9.5 --set condensation=0 --set handover=4000 --set ntraj=3700 \
        --set legacy_chain=1 \
        --output-dir "$work/run" > /dev/null
    check_manifest "$work/run" <<EOF
$common_fields
assert m["status"] == "time-limit" and m["exit_status"] == 0 and m["message"] == ""
assert m["files"][0]["blocks"] == 179, m["files"]
assert m["substeps"]["main"] == 3601, m["substeps"]
EOF
    ;;
manifest_interrupted)
    set -m
    "$exe" --signm 2 --mu 9.5 --output-dir "$work/run" > /dev/null 2> "$work/err.txt" &
    pid=$!
    set +m
    for _ in $(seq 200); do [ -s "$work/run/fort.229" ] && break; sleep 0.05; done
    "$py" -c 'import json,sys; assert json.load(open(sys.argv[1]))["status"] == "running"' \
        "$work/run/ufpbox-run.json" || die "the manifest does not say running during the run"
    sleep 0.3
    kill -INT "$pid"
    status=0; wait "$pid" || status=$?
    [ "$status" -eq 130 ] || die "status $status"
    check_manifest "$work/run" <<EOF
$common_fields
assert m["status"] == "interrupted" and m["exit_status"] == 130, m["status"]
assert m["message"].startswith("interrupted by SIGINT at model time timeufp = "), m["message"]
assert m["substeps"]["main"] > 0
EOF
    ;;
progress_on_terminal)
    # Standard error on a pseudo-terminal, standard output to a file.
    "$py" - "$exe" "$work" <<'EOF' || die "see above"
import os, pty, subprocess, sys
exe, work = sys.argv[1], sys.argv[2]
master, slave = pty.openpty()
with open(os.path.join(work, "tty-out.txt"), "wb") as out:
    p = subprocess.Popen([exe, "--signm", "2", "--mu", "9.5", "--set", "ntraj=40",
                          "--output-dir", os.path.join(work, "tty")],
                         stdout=out, stderr=slave)
os.close(slave)
seen = b""
while True:
    try:
        chunk = os.read(master, 4096)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
assert p.wait() == 0
assert b"timeufp = " in seen and b"(main stage), step " in seen and b"sub-steps" in seen, seen
# The line is cleared at the end, before the budget lines.
progress, _, budget = seen.partition(b"ufpbox: budget of box 1:")
assert progress.endswith(b"\r\x1b[K"), progress[-40:]
assert b"ufpbox: budget of box 2:" in budget, seen[-400:]
def redirected(*every):
    return subprocess.run([exe, "--signm", "2", "--mu", "9.5", "--set", "ntraj=40",
                           "--output-dir", os.path.join(work, "plain"), *every],
                          capture_output=True)
quiet = redirected("--progress-every", "0")
budget = [l for l in quiet.stderr.splitlines() if l.startswith(b"ufpbox: budget of box ")]
assert quiet.returncode == 0 and len(budget) == 2, quiet.stderr
assert quiet.stderr == b"".join(l + b"\n" for l in budget), quiet.stderr
tty_out = open(os.path.join(work, "tty-out.txt"), "rb").read()
assert tty_out == quiet.stdout
# Plain lines, each whole, no terminal controls, the budget lines after them.
often = redirected("--progress-every", "0.05")
lines = often.stderr.splitlines()
plain = [l for l in lines if l.startswith(b"ufpbox: timeufp = ")]
assert often.returncode == 0 and often.stdout == tty_out, often.stderr
assert plain and b"\r" not in often.stderr and b"\x1b" not in often.stderr, often.stderr
assert all(b"(main stage), step " in l and l.endswith(b" left") for l in plain), plain
assert lines == plain + budget, lines
steps = [int(l.split(b"step ")[1].split(b"/")[0]) for l in plain]
assert steps == sorted(steps) and all(0 < k <= 40 for k in steps), steps
EOF
    ;;
*)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "ok: $case_name"
