#!/usr/bin/env bash
# Builds and runs the whole test suite: the optimised build's tests, the
# static checks (scripts/lint.sh), the same tests but the long ones in an
# AddressSanitizer + UndefinedBehaviorSanitizer build, in an optimised build
# by clang what a second compiler can break (labels reference: every
# byte-for-byte comparison with tests/data, so the same bits from a second
# compiler; ufptests: the unit, cross-path and in-process tests), and bounded
# fuzz runs of the run-parameter reader and of the run files' depth scan.
# Every build treats compiler warnings as errors (UFP_WERROR).  Fails on any
# failure.  UFP_JOBS caps the parallelism (default: the processors this
# process may use); on two of them, `UFP_JOBS=2 taskset -c 0,1
# ./scripts/test.sh`, the whole command fits within an hour.
#   --quick   only the optimised build's tests
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
[ "${1:-}" = "--quick" ] && quick=1
jobs=${UFP_JOBS:-$(nproc)}   # nproc: the processors of this process's affinity mask

./scripts/setup.sh

echo "== optimised build"
cmake --preset release -DUFP_WERROR=ON >/dev/null
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"

[ $quick -eq 1 ] && exit 0

echo "== static checks"
UFP_JOBS=$jobs ./scripts/lint.sh

echo "== sanitizer build"
cmake --preset sanitize -DUFP_WERROR=ON >/dev/null
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs" -LE long

echo "== clang build"
cmake --preset clang -DUFP_WERROR=ON >/dev/null
cmake --build --preset clang -j "$jobs"
ctest --preset clang -j "$jobs" -L 'reference|ufptests'

echo "== fuzz run"
./scripts/fuzz.sh "${UFP_FUZZ_SECONDS:-30}"
