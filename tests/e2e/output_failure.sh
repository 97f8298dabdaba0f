#!/usr/bin/env bash
# A run that cannot write its results must fail visibly: exit status 1 (not a
# crash), one "ufpbox: ..." line on stderr naming the file and the system's
# reason, no "Run completed", and every record written before the failure
# complete on disk.
#   output_failure.sh UFPBOX CASE
# CASE is one of
#   read_only_dir      the working directory cannot be written
#   missing_dir        --output-dir names a folder that does not exist
#   not_a_dir          --output-dir names a regular file
#   full_at_start      fort.229 is /dev/full: the first gas record fails
#   full_second_stage  fort.99 is /dev/full: the run fails at the first block
#                      of the second stage, after 89 blocks of the main stage
# Exit status 77 means the case could not be set up here (skipped).
set -euo pipefail
exe=$(realpath "$1")
case_name=$2
work=$(mktemp -d -p /tmp ufpbox-fail.XXXXXX)
trap 'chmod -R u+w "$work" 2>/dev/null || true; rm -rf "$work"' EXIT

die() { echo "FAIL ($case_name): $*" >&2; exit 1; }

# Runs the program with signm=2 mu=9.5 in directory $1, the rest of the
# arguments handed to it; sets $status, and leaves the console in
# $work/stdout.txt and $work/stderr.txt.
run_in() {
    local dir=$1; shift
    status=0
    (cd "$dir" && exec env signm=2 mu=9.5 "$@") >"$work/stdout.txt" 2>"$work/stderr.txt" || status=$?
}

# The common signs of a failed run: status 1, one line on stderr holding the
# file name and the reason, no "Run completed".
expect_failure() {  # file reason
    if [ "$status" -ge 128 ]; then
        cat "$work/stderr.txt" >&2
        die "crashed: exit status $status (signal $((status - 128)))"
    fi
    [ "$status" -eq 1 ] || { cat "$work/stderr.txt" >&2; die "exit status $status, not 1"; }
    local err
    err=$(cat "$work/stderr.txt")
    [ "$(wc -l < "$work/stderr.txt")" -eq 1 ] || die "stderr is not one line: $err"
    case "$err" in
        "ufpbox: "*) ;;
        *) die "stderr does not start with 'ufpbox: ': $err" ;;
    esac
    case "$err" in
        *"$1"*) ;;
        *) die "stderr does not name $1: $err" ;;
    esac
    case "$err" in
        *"$2"*) ;;
        *) die "stderr does not give the reason '$2': $err" ;;
    esac
    if grep -q 'Run completed' "$work/stdout.txt"; then die "'Run completed' printed"; fi
    echo "ok: status $status, $err"
}

# A file of `records` complete lines of `width` characters each, nothing more.
expect_lines() {  # file records width
    [ -f "$1" ] || die "$1 missing"
    local size
    size=$(stat -c %s "$1")
    [ "$size" -eq $(($2 * ($3 + 1))) ] ||
        die "$1 has $size bytes, not $2 lines of $3 characters"
    awk -v n="$3" -v f="$1" 'length($0) != n { print f ": line " NR " has length " length($0); bad = 1; exit }
                             END { exit bad }' "$1" >&2 || die "$1 has a line of the wrong length"
}

# The times in column `first`..`last` of each line of a file, one per line.
times_of() { cut -c "$2-$3" "$1" | tr -d ' '; }

# 0, then the main-stage marks 60, 80, ..., $1 in the records' format.
main_marks() {
    echo "0.0000E+00"
    local t
    for t in $(seq 60 20 "$1"); do
        printf '0.%sE+%02d\n' "$(printf '%-4s' "$t" | tr ' ' 0)" "${#t}"
    done
}

case "$case_name" in
read_only_dir)
    ro=$work/ro
    mkdir "$ro"
    if [ "$(id -u)" -eq 0 ]; then
        # Root writes into any folder whatever its mode, so the program runs
        # as an unprivileged user in a folder that user cannot write.
        command -v setpriv >/dev/null || { echo "setpriv not found: skipped"; exit 77; }
        as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
        chmod 0755 "$work"
        prog=$exe
        if ! "${as_user[@]}" test -x "$prog"; then
            # The build tree is out of that user's reach: run a copy.
            mkdir "$work/bin"
            cp "$exe" "$work/bin/ufpbox"
            chmod 0755 "$work/bin" "$work/bin/ufpbox"
            prog=$work/bin/ufpbox
        fi
    else
        as_user=()
        prog=$exe
    fi
    chmod 0555 "$ro"
    # The folder really is closed to the user the program runs as.
    if (cd "$ro" && "${as_user[@]}" touch probe) 2>/dev/null; then
        die "the test user can write into a 0555 folder; the case tests nothing"
    fi
    run_in "$ro" "${as_user[@]}" "$prog" --set ntraj=0
    expect_failure fort.209 "Permission denied"
    [ -z "$(ls -A "$ro")" ] || die "files left in the read-only folder: $(ls -A "$ro")"
    ;;
missing_dir)
    target=/nonexistent/x
    [ ! -e /nonexistent ] || { echo "/nonexistent exists here: skipped"; exit 77; }
    mkdir "$work/cwd"
    run_in "$work/cwd" "$exe" --set ntraj=0 --output-dir "$target"
    expect_failure "$target/fort.209" "No such file or directory"
    [ ! -e /nonexistent ] || die "/nonexistent was created"
    [ -z "$(ls -A "$work/cwd")" ] || die "files left in the working directory"
    ;;
not_a_dir)
    mkdir "$work/cwd"
    : > "$work/cwd/plain"
    run_in "$work/cwd" "$exe" --set ntraj=0 --output-dir plain
    expect_failure "plain/fort.209" "Not a directory"
    [ "$(ls -A "$work/cwd")" = plain ] || die "files left in the working directory"
    [ ! -s "$work/cwd/plain" ] || die "the plain file was written"
    ;;
full_at_start)
    mkdir "$work/out"
    ln -s /dev/full "$work/out/fort.229"
    run_in "$work/out" "$exe"
    expect_failure fort.229 "No space left on device"
    # The distribution file keeps the whole initial block.
    expect_lines "$work/out/fort.209" 15 325
    [ "$(times_of "$work/out/fort.209" 261 273 | sort -u)" = "0.0000E+00" ] ||
        die "fort.209 holds more than the time-0 block"
    # The run stopped there: no later record, and nothing after the initial
    # output on the console.
    [ "$(tail -n 1 "$work/stdout.txt")" = " Initializing the ufp mass and number size distributions" ] ||
        die "console goes on past the initial output: $(tail -n 1 "$work/stdout.txt")"
    [ "$(ls -A "$work/out" | tr '\n' ' ')" = "fort.209 fort.229 " ] || die "unexpected files: $(ls -A "$work/out")"
    ;;
full_second_stage)
    mkdir "$work/out"
    ln -s /dev/full "$work/out/fort.99"
    run_in "$work/out" "$exe" --set park=1 --set condensation=0 --set ntraj=1900 --set handover=1800
    expect_failure fort.99 "No space left on device"
    # Main stage: the time-0 block and the 88 marks 60, 80, ..., 1800 s, each
    # complete, in both files.
    expect_lines "$work/out/fort.209" $((89 * 15)) 325
    expect_lines "$work/out/fort.229" 89 247
    want=$(main_marks 1800)
    [ "$(times_of "$work/out/fort.229" 235 247)" = "$want" ] || die "fort.229 block times differ"
    [ "$(times_of "$work/out/fort.209" 261 273 | uniq)" = "$want" ] || die "fort.209 block times differ"
    [ "$(times_of "$work/out/fort.209" 261 273 | uniq -c | awk '$1 != 15' | wc -l)" -eq 0 ] ||
        die "a fort.209 block does not have 15 records"
    # Second stage: boxes 3 and 4 hold their complete 1800 s block; the gas
    # record that followed them failed, and nothing was written after it.
    expect_lines "$work/out/fort.94" 15 312
    expect_lines "$work/out/fort.98" 15 325
    [ "$(times_of "$work/out/fort.94" 261 273 | sort -u)" = "0.1800E+04" ] || die "fort.94 time"
    [ "$(times_of "$work/out/fort.98" 261 273 | sort -u)" = "0.1800E+04" ] || die "fort.98 time"
    [ -L "$work/out/fort.99" ] || die "fort.99 was replaced"
    ;;
*)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
