#!/usr/bin/env bash
# Builds ufpbox (and its Python module) and runs the example parameter pair signm=2, mu=9.5.
# The output files (fort.209, fort.229) are written to run/.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset release >/dev/null
# The program and the Python module (the user guide's Python examples use both).
cmake --build --preset release -j "${UFP_JOBS:-$(nproc)}" --target programs  # UFP_JOBS caps the jobs
mkdir -p run
cd run
signm=2 mu=9.5 ../build/release/ufpbox "$@"
