#!/usr/bin/env bash
# Faults around a run, through the program itself with real files, real
# processes and real signals: the run must stop with a clear message and a
# documented status, and never leave a file that lies about its contents.
#   run_faults.sh UFPBOX CASE
# CASE is one of
#   second_run_same_folder  a second run into a folder in use is refused, naming
#                           the first run's process; after the first is killed
#                           (SIGKILL) the folder is free again
#   links_and_odd_files     a fort.N that is a symbolic link, a FIFO or a folder
#                           is refused before the first block; a link's target
#                           is never written
#   replaces_earlier_files  the files of the run's units from an earlier run are
#                           replaced, including those it does not reach
#   deleted_file            a file deleted while the run writes it
#   deleted_folder          the output folder removed while the run writes
#   clock_never_advances    a second-stage clock too large for its step
#   spike_of_tiny_steps     a run through a short spike of tiny sub-steps ends
#                           normally
#   settings_out_of_range   settings that make the arithmetic undefined
#   nonfinite_block         a value that overflows is written, then stops the run
#   unit_written_twice      a pair whose main unit is a second-stage unit
#   sigint, sigterm         an interrupt during the run
# Exit status 77 means the case could not be set up here (skipped).
set -euo pipefail
exe=$(realpath "$1")
case_name=$2
# shellcheck source=case_lib.sh
source "$(dirname "$0")/case_lib.sh" ufpbox-fault

# run DIR ARGS...: signm=2 mu=9.5 unless the environment of the call says
# otherwise; sets $status, console in $work/stdout.txt and $work/stderr.txt.
run() {
    local dir=$1; shift
    status=0
    (cd "$dir" && exec env signm="${signm:-2}" mu="${mu:-9.5}" timeout 120 "$exe" "$@") \
        >"$work/stdout.txt" 2>"$work/stderr.txt" || status=$?
}

# The run failed with status $1 and one stderr line holding every further
# argument.
expect() {
    local want=$1; shift
    [ "$status" -eq "$want" ] || { cat "$work/stderr.txt" >&2; die "exit status $status, not $want"; }
    [ "$(message_lines "$work/stderr.txt" | wc -l)" -eq 1 ] ||
        die "stderr is not one line: $(cat "$work/stderr.txt")"
    local err
    err=$(message_lines "$work/stderr.txt")
    case "$err" in "ufpbox: "*) ;; *) die "stderr does not start with 'ufpbox: ': $err" ;; esac
    local part
    for part in "$@"; do
        case "$err" in *"$part"*) ;; *) die "stderr does not say '$part': $err" ;; esac
    done
    if grep -q 'Run completed' "$work/stdout.txt"; then die "'Run completed' printed"; fi
    echo "ok: status $status: $err"
}

# Every line of a distribution file is a 325-character record and the file
# holds whole 15-line blocks.
whole_blocks() {
    local f=$1 lines
    lines=$(wc -l < "$f")
    [ $((lines % 15)) -eq 0 ] || die "$f has $lines lines, not whole blocks"
    [ "$(stat -c %s "$f")" -eq $((lines * 326)) ] || die "$f ends inside a line"
    awk 'length($0) != 325 { exit 1 }' "$f" || die "$f has a line of the wrong length"
}

mkdir "$work/out"
case "$case_name" in
second_run_same_folder)
    start_bg "$work/out"
    first=$bg
    [ "$(cat "$work/out/.ufpbox.lock")" = "$first" ] || die "the lock file does not hold pid $first"
    signm=1 mu=5 run "$work/out"
    expect 1 "output folder \".\" is in use by another ufpbox run (process $first)"
    [ ! -e "$work/out/fort.105" ] && [ ! -e "$work/out/fort.125" ] || die "the second run wrote files"
    kill -9 "$first"
    wait_bg
    # The kernel released the lock with the process.
    signm=1 mu=5 run "$work/out" --set ntraj=0
    [ "$status" -eq 0 ] || die "the folder stayed locked: $(cat "$work/stderr.txt")"
    ;;
links_and_odd_files)
    echo "keep me" > "$work/target"
    ln -s ../target "$work/out/fort.209"
    run "$work/out" --set ntraj=0
    expect 1 "fort.209\" is a symbolic link"
    [ "$(cat "$work/target")" = "keep me" ] || die "the link's target was written"
    [ ! -e "$work/out/fort.229" ] || die "fort.229 was created before the refusal"
    rm "$work/out/fort.209"
    mkfifo "$work/out/fort.229"
    run "$work/out" --set ntraj=0
    expect 1 "fort.229\" exists and is not a regular file"
    [ ! -e "$work/out/fort.209" ] || die "fort.209 was created before the refusal"
    rm "$work/out/fort.229"
    mkdir "$work/out/fort.94"
    run "$work/out" --set ntraj=0 --set park=1
    expect 1 "fort.94\" exists and is not a regular file"
    # Without the second stage unit 94 is not the run's: it runs.
    run "$work/out" --set ntraj=0
    [ "$status" -eq 0 ] || die "status $status without park: $(cat "$work/stderr.txt")"
    ;;
replaces_earlier_files)
    printf 'an earlier run\n' > "$work/out/fort.209"
    printf 'an earlier second stage\n' > "$work/out/fort.94"
    printf 'another pair\n' > "$work/out/fort.305"
    run "$work/out" --set ntraj=0 --set park=1
    [ "$status" -eq 0 ] || die "status $status: $(cat "$work/stderr.txt")"
    whole_blocks "$work/out/fort.209"
    [ "$(wc -l < "$work/out/fort.209")" -eq 15 ] || die "fort.209 was appended to"
    [ ! -e "$work/out/fort.94" ] || die "the earlier fort.94 is still there"
    [ "$(cat "$work/out/fort.305")" = "another pair" ] || die "another pair's file was touched"
    ;;
deleted_file)
    start_bg "$work/out" --set ntraj=40
    rm "$work/out/fort.209"
    wait_bg
    status=$bg_status; cp "$work/bg.out" "$work/stdout.txt"; cp "$work/bg.err" "$work/stderr.txt"
    expect 1 "fort.209\" was deleted while the run was writing it"
    ;;
deleted_folder)
    start_bg "$work/out" --set ntraj=40
    rm -rf "$work/out"
    wait_bg
    status=$bg_status; cp "$work/bg.out" "$work/stdout.txt"; cp "$work/bg.err" "$work/stderr.txt"
    # One line per lost file; the first names the distribution file.
    [ "$status" -eq 1 ] || die "exit status $status, not 1"
    grep -q "was deleted while the run was writing it" "$work/stderr.txt" ||
        die "no message: $(cat "$work/stderr.txt")"
    if grep -q 'Run completed' "$work/stdout.txt"; then die "'Run completed' printed"; fi
    ;;
clock_never_advances)
    # 1800 - 1e20 is -1e20: a step of 1 s leaves that clock where it is.
    run "$work/out" --set park=1 --set handover=0 --set ntraj=1 --set tcond=-1e20
    expect 1 "the clock does not advance: tcond = -1e+20 s plus the sub-step 1 s" "outer step 1"
    run "$work/out" --set tcond=inf
    [ "$status" -eq 2 ] || die "tcond=inf: exit status $status, not 2"
    [ "$(head -n 1 "$work/stderr.txt")" = 'ufpbox: bad value "inf" for tcond: not a number' ] ||
        die "tcond=inf: $(head -n 1 "$work/stderr.txt")"
    ;;
spike_of_tiny_steps)
    # Some 30 sub-steps below 1e-9 s near 2.86 s, then it recovers.
    signm=1.45 mu=9.85 run "$work/out" --set lagrangian=0 --set cflcoe=0.3 --set dtime=1.5 \
        --set ntraj=2 --full-precision
    [ "$status" -eq 0 ] || die "status $status: $(cat "$work/stderr.txt")"
    [ "$(tail -n 1 "$work/stdout.txt")" = " Run completed" ] || die "no Run completed"
    ;;
settings_out_of_range)
    for set in sigmag=1 sigmag2=-1.6 dp1=0 an0=-1 n1b=-5 tempinit=0 pamb=-1 dtime=0 \
               "ufp_emiss=1 --set sigmage=0.9"; do
        # shellcheck disable=SC2086
        run "$work/out" --set ${set}
        name=${set##*--set }; name=${name%%=*}
        expect 2 "bad value" "for $name: must be"
        [ -z "$(ls -A "$work/out")" ] || die "--set $set: files written: $(ls -A "$work/out")"
    done
    # The same values where the formula they enter is not used, and signm = 0
    # where the Gaussian split is not used, run.
    for set in "sigmage=0.9" "ws=0" "foot2=0" "vent=0"; do
        run "$work/out" --set ntraj=0 --set "$set"
        [ "$status" -eq 0 ] || die "--set $set: status $status: $(cat "$work/stderr.txt")"
    done
    signm=0 run "$work/out" --set ntraj=0 --set massfrc=0
    [ "$status" -eq 0 ] || die "signm=0 massfrc=0: status $status: $(cat "$work/stderr.txt")"
    signm=0 run "$work/out" --set ntraj=0
    expect 2 "signm is 0"
    ;;
nonfinite_block)
    # A mode of 1e300 particles overflows the number of its bins to infinity.
    run "$work/out" --set an0=1e300 --set ntraj=0
    expect 1 "output file \"./fort.209\"" "at model time 0 s" \
        "bin 1, field 1 (mass of component 1) is +Infinity"
    whole_blocks "$work/out/fort.209"
    [ "$(wc -l < "$work/out/fort.209")" -eq 15 ] || die "the block was not written"
    grep -q ' Infinity' "$work/out/fort.209" || die "the block does not show the value"
    ;;
unit_written_twice)
    signm=1 mu=-6 run "$work/out" --set park=1 --set ntraj=0
    expect 2 "distribution unit 94, which the second stage also writes"
    [ -z "$(ls -A "$work/out")" ] || die "files written: $(ls -A "$work/out")"
    ;;
sigint|sigterm)
    sig=INT; want=130
    [ "$case_name" = sigterm ] && { sig=TERM; want=143; }
    start_bg "$work/out"
    sleep 0.5
    kill -$sig "$bg"
    wait_bg
    status=$bg_status; cp "$work/bg.out" "$work/stdout.txt"; cp "$work/bg.err" "$work/stderr.txt"
    expect $want "interrupted by SIG$sig at model time timeufp = " "every block written so far is complete"
    whole_blocks "$work/out/fort.209"
    [ "$(wc -l < "$work/out/fort.229")" -eq $(($(wc -l < "$work/out/fort.209") / 15)) ] ||
        die "fort.229 and fort.209 hold different numbers of blocks"
    ;;
*)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
