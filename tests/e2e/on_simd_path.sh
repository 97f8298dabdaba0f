#!/usr/bin/env bash
# Runs a command with the vector path of ufpbox forced through UFPBOX_SIMD;
# exit status 77 (the test is skipped) when this CPU cannot run that path.
# With --own-unforced, the path the program picks by itself on this CPU (the
# widest it can run) is not forced: the command then runs as a user's run
# does, so the program's own choice is tested on that path and no run is made
# twice.
#   on_simd_path.sh [--own-unforced] PATH UFPBOX COMMAND [ARGS...]
set -euo pipefail
own_unforced=0
[ "$1" = --own-unforced ] && { own_unforced=1; shift; }
path=$1; exe=$2; shift 2
if ! probe=$(UFPBOX_SIMD=$path "$exe" --version 2>&1 >/dev/null); then
  if grep -q 'this CPU cannot run that vector path' <<<"$probe"; then
    echo "skipped: this CPU has no $path path"; exit 77
  fi
  echo "$probe"; exit 1
fi
# The program must say that it took the path.
grep -qx "ufpbox: vector path $path (UFPBOX_SIMD)" <<<"$probe" || { echo "path not taken: $probe"; exit 1; }
if [ $own_unforced -eq 1 ]; then
  own=scalar
  for p in avx512 avx2; do
    if UFPBOX_SIMD=$p "$exe" --version >/dev/null 2>&1; then own=$p; break; fi
  done
  if [ "$own" = "$path" ]; then
    echo "the program's own path on this CPU: $path, not forced"
    # No note on standard error: the program did not take a forced path.
    if [ -n "$("$exe" --version 2>&1 >/dev/null)" ]; then echo "unexpected note"; exit 1; fi
    exec env -u UFPBOX_SIMD "$@"
  fi
fi
UFPBOX_SIMD=$path exec "$@"
