#!/usr/bin/env bash
# Bounded libFuzzer run of the run-parameter reader (default 30 s).  The seed
# corpus in fuzz/corpus/params stays untouched; new inputs go to a temporary
# folder.  A crash, hang or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DUFP_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target fuzz_params
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/fuzz/fuzz/fuzz_params "$work" fuzz/corpus/params -max_total_time="$seconds" \
    -timeout=5 -max_len=64 -print_final_stats=1 -artifact_prefix="$work/" 2>&1 | tail -n 12
