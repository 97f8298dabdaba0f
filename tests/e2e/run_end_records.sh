#!/usr/bin/env bash
# The program's own ends and refusals, through the program itself with real
# limits, files and processes: a run's last record never left "running" and
# its console text never saying "Run completed" for a run that failed; run
# files nested past the parser's limit; the BDF integrator's ranges of dtime
# and itau; texts of the output folder that no folder can have.
#   run_end_records.sh UFPBOX CASE
# CASE is one of
#   final_manifest     a table of file size limits at which the final
#                      manifest does not fit (and a long folder name at which
#                      not even its short form does), for a run and a sweep:
#                      status 1, the manifest "failed" (or removed, never
#                      "running"), no "Run completed", sweep.json agreeing
#                      with each pair's manifest and console text
#   last_console_line  the console text can take everything but its last
#                      line: status 1, the manifest "failed" with the console
#                      "lost", no "Run completed"
#   deep_run_files     a table of the ways TOML nests, one level past the
#                      limit, for a run, --print-config and sweep --config:
#                      status 2, FILE:LINE and what is too deep, nothing
#                      written; at the limit the file reaches the parser
#   bdf_ranges         dtime and itau outside what the BDF integrator can
#                      honour: refused with integrator = 2 (status 2, the
#                      range), accepted with integrator = 0; the edges run
#   output_dir_text    a run file's output_dir with a NUL character, an
#                      empty one, an empty --output-dir: status 2, the
#                      reason, nothing made
set -euo pipefail
exe=$(realpath "$1")
case_name=$2
# shellcheck source=case_lib.sh
source "$(dirname "$0")/case_lib.sh" ufpbox-ends
py=/usr/bin/python3

# run DIR ARGS...: the program in DIR; $status, $work/stdout.txt, $work/stderr.txt.
run() {
    local dir=$1; shift
    status=0
    (cd "$dir" && exec timeout 120 "$exe" "$@") >"$work/stdout.txt" 2>"$work/stderr.txt" ||
        status=$?
}

# limited DIR KIB ARGS...: the same under a file size limit of KIB KiB,
# with the default action of SIGXFSZ (as a scheduler sets it).
limited() {
    local dir=$1 kib=$2; shift 2
    status=0
    (cd "$dir" && ulimit -f "$kib" && exec env --default-signal=XFSZ timeout 120 "$exe" "$@") \
        >"$work/stdout.txt" 2>"$work/stderr.txt" || status=$?
}

# manifest DIR KEY: one value of the manifest of folder DIR.
manifest() {
    "$py" -c 'import json, sys; print(json.load(open(sys.argv[1] + "/ufpbox-run.json"))[sys.argv[2]])' "$1" "$2"
}

# The console text $1 does not end in "Run completed".
not_completed() {
    if tail -n 1 "$1" | grep -q "Run completed"; then die "$1 ends in Run completed"; fi
}

case "$case_name" in
final_manifest)
    # KiB | what the manifest on disk says: the short form of the failure,
    # or (a folder name so long that not even that fits) nothing.
    long=$("$py" -c "print('/'.join(['d' * 250] * 12))")
    while IFS='|' read -r kib dir left; do
        d=$work/k$kib
        mkdir -p "$d"
        limited "$d" "$kib" --signm 2 --mu 9.5 --set condensation=0 --set ntraj=60 --output-dir "$dir"
        says 1 'ufpbox-run.json.tmp.' 'File too large'
        not_completed "$work/stdout.txt"
        grep -q "Writing the initial number and mass distribution" "$work/stdout.txt" ||
            die "$kib KiB: the console text is cut short: $(cat "$work/stdout.txt")"
        if [ "$left" = short ]; then
            says 1 "the manifest records the failure in a shorter form"
            [ "$(manifest "$d/$dir" status)" = failed ] && [ "$(manifest "$d/$dir" exit_status)" = 1 ] ||
                die "$kib KiB: manifest $(manifest "$d/$dir" status) $(manifest "$d/$dir" exit_status)"
            manifest "$d/$dir" message | grep -q "the manifest could not be written in full" ||
                die "$kib KiB: manifest message"
            [ "$(manifest "$d/$dir" console)" = complete ] || die "$kib KiB: manifest console"
        else
            says 1 'which said "running", is removed'
            [ ! -e "$d/$dir/ufpbox-run.json" ] || die "$kib KiB: the stale manifest is left"
        fi
        if find "$d/$dir" -name '*.tmp.*' | grep -q .; then die "$kib KiB: temporary files left"; fi
        echo "ok: final manifest past a limit of $kib KiB: status 1, manifest $left"
    done <<EOF
10|out|short
12|out|short
20|out|short
10|$long|removed
EOF
    # Below the limit the run completes, as before.
    limited "$work" 40 --signm 2 --mu 9.5 --set condensation=0 --set ntraj=60 --output-dir fits
    says 0
    [ "$(tail -n 1 "$work/stdout.txt")" = " Run completed" ] || die "40 KiB: no Run completed"
    [ "$(manifest "$work/fits" status)" = completed ] || die "40 KiB: manifest"
    # A sweep: each pair's sweep.json entry, manifest and console text agree.
    limited "$work" 12 sweep --signm 1,2 --mu 5,9.5 --jobs 2 --set condensation=0 --set ntraj=60 \
        --output-dir sw
    says 1 "4 of 4 pairs failed" "the manifest records the failure in a shorter form"
    "$py" - "$work/sw" <<'EOF' || die "the sweep's records disagree"
import json, os, sys
sw = sys.argv[1]
index = json.load(open(os.path.join(sw, "sweep.json")))
assert len(index["pairs"]) == 4, index
for p in index["pairs"]:
    d = os.path.join(sw, p["folder"])
    m = json.load(open(os.path.join(d, "ufpbox-run.json")))
    console = open(os.path.join(d, "console.txt")).read()
    assert p["status"] == m["status"] == "failed", (p, m["status"])
    assert p["exit_status"] == m["exit_status"] == 1, (p, m["exit_status"])
    assert "Run completed" not in console, d
    assert "could not be written in full" in m["message"], m["message"]
EOF
    echo "ok: a sweep's index, manifests and console texts agree"
    ;;
last_console_line)
    # The console text of this run, up to its last line, fits below the file
    # size limit; its last line does not (the manifests fit).
    run "$work" --signm 2 --mu 9.5 --set condensation=0 --set ntraj=60 --output-dir probe
    says 0
    [ "$(tail -n 1 "$work/stdout.txt")" = " Run completed" ] || die "the probe run"
    last=" Run completed"
    before=$(($(wc -c < "$work/stdout.txt") - ${#last} - 1))
    limit=$((40 * 1024))
    head -c $((limit - before)) /dev/zero | tr '\0' '#' > "$work/console.txt"
    status=0
    (cd "$work" && ulimit -f 40 && exec env --default-signal=XFSZ timeout 120 "$exe" --signm 2 \
        --mu 9.5 --set condensation=0 --set ntraj=60 --output-dir out) >>"$work/console.txt" \
        2>"$work/stderr.txt" || status=$?
    says 1 "cannot write the console text (standard output): File too large"
    [ "$(wc -c < "$work/console.txt")" -eq "$limit" ] || die "the console text is not cut at its last line"
    not_completed "$work/console.txt"
    [ "$(manifest "$work/out" status)" = failed ] && [ "$(manifest "$work/out" console)" = lost ] ||
        die "manifest $(manifest "$work/out" status), console $(manifest "$work/out" console)"
    manifest "$work/out" message | grep -q "cannot write the console text" || die "manifest message"
    echo "ok: a last console line that cannot be written: status 1, manifest failed, console lost"
    ;;
deep_run_files)
    # form | the file's text (printed by python) | what stderr says
    while IFS='|' read -r form text what; do
        f=$work/$form.toml
        "$py" -c "import sys; sys.stdout.write($text)" > "$f"
        for args in "--config $f" "--config $f --print-config" "sweep --config $f"; do
            mkdir -p "$work/cwd"
            # shellcheck disable=SC2086
            run "$work/cwd" $args
            says 2 "$f:" "$what" "levels deep, more than the 256 a run file may nest"
            [ -z "$(ls -A "$work/cwd")" ] || die "$form ($args) wrote $(ls -A "$work/cwd")"
            [ ! -s "$work/stdout.txt" ] || die "$form ($args) printed to standard output"
        done
        echo "ok: $form: refused with the line and what is too deep"
    done <<'EOF'
dotted|'signm = "2"\nmu = 9.5\n' + '.'.join(['a'] * 50000) + ' = 1\n'|:3: key a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a...: nested 50000
header|'[' + '.'.join(['a'] * 300) + ']\nntraj = 1\n'|:1: table header [a.a.a
tables|'[[' + '.'.join(['a'] * 256) + ']]\n'|:1: array of tables header [[a.a.a
inline|'a = ' + '{b = ' * 1000 + '1' + '}' * 1000 + '\n'|:1: key b: nested 257
arrays|'a = [\n' + '[' * 100000 + ']' * 100001 + '\n'|:2: array: nested 257
quoted|' . '.join(['"a"', "'b'", 'c'] * 200) + ' = 1\n'|:1: key "a" . 'b' . c
mixed|'[x.y]\nz = ' + '{w = [' * 200 + '1' + ']}' * 200 + '\n'|:2: inline table: nested 257
EOF
    # At the limit the parser reads the file (and says what it says of it).
    "$py" -c "import sys; sys.stdout.write('signm = \"2\"\n' + '.'.join(['a'] * 256) + ' = 1\n')" \
        > "$work/limit.toml"
    run "$work" --config "$work/limit.toml"
    says 2 "$work/limit.toml:2: unknown key \"a\": not a setting"
    if grep -q "nested" "$work/stderr.txt"; then die "a depth at the limit is refused"; fi
    ;;
bdf_ranges)
    # settings | the range message (after "ufpbox: ")
    mkdir "$work/b"
    while IFS='|' read -r sets message; do
        # shellcheck disable=SC2086
        run "$work/b" --signm 2 --mu 9.5 --set integrator=2 $sets
        says 2 "$message"
        [ -z "$(ls -A "$work/b")" ] || die "$sets: files written: $(ls -A "$work/b")"
        [ ! -s "$work/stdout.txt" ] || die "$sets: console text"
        # The explicit scheme takes them as before.
        mkdir "$work/explicit"
        # shellcheck disable=SC2086
        run "$work/explicit" --signm 2 --mu 9.5 --set integrator=0 --set condensation=0 $sets
        says 0
        rm -rf "$work/explicit" "$work/stdout.txt" "$work/stderr.txt"
        echo "ok: integrator=2 $sets: refused; integrator=0: runs"
    done <<'EOF'
--set dtime=1e-200 --set ntraj=2|bad value 1e-200 for dtime: must be >= 1e-14, ntraj*dtime <= 2^52*itau/10 = 4503599627370.496 when integrator = 2 (the BDF steps are never shorter than 1e-14 s
--set dtime=9.9e-15 --set ntraj=2|bad value 9.9e-15 for dtime: must be >= 1e-14
--set dtime=1e30 --set ntraj=1|bad value 1e+30 for dtime: must be >= 1e-14, ntraj*dtime <= 2^52*itau/10 = 4503599627370.496 when integrator = 2
--set itau=1e-6 --set dtime=1e6 --set ntraj=1000|bad value 1e+06 for dtime: must be >= 1e-14, ntraj*dtime <= 2^52*itau/10 = 450359962.7370496 when integrator = 2
--set itau=1e-200 --set ntraj=2|bad value 1e-200 for itau: must be >= 1e-08 when integrator = 2 (the BDF steps follow the start of a bare core's relaxation
--set itau=9e-9 --set ntraj=2 --set dtime=1e-200|bad value 9e-09 for itau: must be >= 1e-08 when integrator = 2
EOF
    # The edges themselves run.
    for sets in "--set dtime=1e-14 --set ntraj=50" "--set itau=1e-8 --set ntraj=60" \
                "--set dtime=4.5e12 --set ntraj=1"; do
        mkdir "$work/edge"
        # shellcheck disable=SC2086
        run "$work/edge" --signm 2 --mu 9.5 --set integrator=2 $sets
        says 0
        rm -rf "$work/edge"
        echo "ok: integrator=2 $sets: runs"
    done
    ;;
output_dir_text)
    mkdir "$work/cwd"
    # run file (";" between its lines) | arguments | what stderr says
    while IFS='|' read -r text args what; do
        printf '%s\n' "$text" | tr ';' '\n' > "$work/run.toml"
        # shellcheck disable=SC2086
        run "$work/cwd" $args
        says 2 "$what"
        [ -z "$(ls -A "$work/cwd")" ] || die "$args: made $(ls -A "$work/cwd")"
        echo "ok: $args: $(head -n 1 "$work/stderr.txt")"
    done <<EOF
signm = "2";mu = "9.5";output_dir = "ab\\u0000cd"|--config $work/run.toml|$work/run.toml:3: output_dir: holds a NUL character (\\u0000), at which the text would end
signm = "2";mu = "9.5";output_dir = "ab\\u0000cd"|sweep --config $work/run.toml|$work/run.toml:3: output_dir: holds a NUL character
signm = "2\\u00007";mu = "9.5"|--config $work/run.toml --print-config|$work/run.toml:1: signm: holds a NUL character
signm = "2";mu = "9.5";output_dir = ""|--config $work/run.toml|$work/run.toml:3: output_dir: must name a folder ("." is the current one), not be empty
signm = "2"|--signm 2 --mu 9.5 --output-dir=|--output-dir needs a directory ("." is the current one), not an empty text
signm = "2"|sweep --signm 2 --mu 9.5 --output-dir=|--output-dir needs a directory
EOF
    ;;
*)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
