#!/usr/bin/env bash
# Bounded libFuzzer runs (default 30 s each) of the run-parameter reader and
# of the run files' depth scan against the TOML parser.  The seed corpora in
# fuzz/corpus/ stay untouched; new inputs go to temporary folders.  A crash,
# hang or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
jobs=${UFP_JOBS:-$(nproc)}   # UFP_JOBS caps the build parallelism
cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DUFP_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzz_params fuzz_run_file
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# target | seed corpus | longest input
while IFS='|' read -r target corpus max_len; do
    mkdir "$work/$target"
    echo "== $target"
    build/fuzz/fuzz/"$target" "$work/$target" "fuzz/corpus/$corpus" -max_total_time="$seconds" \
        -timeout=5 -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$work/" 2>&1 |
        tail -n 12
done <<'LIST'
fuzz_params|params|64
fuzz_run_file|run_file|4096
LIST
