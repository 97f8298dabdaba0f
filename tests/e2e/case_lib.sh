# shellcheck shell=bash
# Shared by the end-to-end case scripts (sourced after `exe` and `case_name`
# are set): a fresh folder $work that goes at exit, the background run $bg
# (if any) killed at exit, die and says; start_bg and wait_bg run the program
# ($exe) in the background.
#   source case_lib.sh PREFIX
work=$(mktemp -d -p /tmp "$1.XXXXXX")
bg=""
cleanup() {
    [ -z "$bg" ] || kill -9 "$bg" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
# shellcheck disable=SC2154  # case_name: set by the sourcing script
die() { echo "FAIL ($case_name): $*" >&2; exit 1; }

# message_lines FILE: the lines of a run's standard error without the
# progress lines a run writes there every --progress-every seconds (10) when
# it is not a terminal, which a slow build (a sanitizer, a loaded machine)
# reaches in runs that take well under a second elsewhere.
message_lines() { grep -v '^ufpbox: timeufp = .* left$' "$1" || true; }

# says STATUS TEXT...: $status (of the last run) is STATUS and its standard
# error, $work/stderr.txt, holds every TEXT.
says() {
    local want=$1; shift
    # shellcheck disable=SC2154  # status: set by the sourcing script's runs
    [ "$status" -eq "$want" ] || { cat "$work/stderr.txt" >&2; die "exit status $status, not $want"; }
    local part
    for part in "$@"; do
        grep -qF -- "$part" "$work/stderr.txt" || die "stderr does not say '$part': $(cat "$work/stderr.txt")"
    done
}

# Starts a run in the background in folder $1 (the rest: its arguments) and
# waits until it has locked the folder and written its first block.
start_bg() {
    local dir=$1; shift
    # With job control on, the run gets its own process group and the
    # default disposition of SIGINT (a shell ignores SIGINT in background
    # jobs otherwise, and the program keeps an ignored SIGINT ignored).
    set -m
    # shellcheck disable=SC2154  # exe: set by the sourcing script
    (cd "$dir" && exec env signm=2 mu=9.5 "$exe" "$@") >"$work/bg.out" 2>"$work/bg.err" &
    bg=$!
    set +m
    for _ in $(seq 400); do
        [ -s "$dir/fort.229" ] && return 0
        kill -0 "$bg" 2>/dev/null || die "the background run ended early: $(cat "$work/bg.err")"
        sleep 0.05
    done
    die "the background run did not start writing"
}

# The exit status of the background run.
# shellcheck disable=SC2034  # bg_status: read by the sourcing script
wait_bg() {
    bg_status=0
    wait "$bg" || bg_status=$?
    bg=""
}
