#!/usr/bin/env bash
# Times the default run (signm=2, mu=9.5) of the working tree against a build
# of another commit, alternating, and checks that both write the same files.
#   bench/compare.sh [COMMIT] [RUNS]     (defaults: HEAD~1, 3)
set -euo pipefail
cd "$(dirname "$0")/.."
commit=${1:-HEAD~1}
runs=${2:-3}
work=$(mktemp -d)
trap 'git worktree remove --force "$work/base" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

git worktree add --quiet --detach "$work/base" "$commit"
for tree in base head; do
  src=$PWD
  [ "$tree" = base ] && src=$work/base
  cmake -S "$src" -B "$work/build-$tree" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$work/build-$tree" --target ufpbox -j "$(nproc)" >/dev/null
done

time_run() {  # build, output folder -> wall seconds
  mkdir -p "$2"
  local t0 t1
  t0=$(date +%s.%N)
  signm=2 mu=9.5 "$work/build-$1/ufpbox" --output-dir "$2" >/dev/null
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}

declare -a tb th
for ((i = 0; i < runs; i++)); do
  tb+=("$(time_run base "$work/out-base")")
  th+=("$(time_run head "$work/out-head")")
  echo "run $((i + 1)): $commit ${tb[-1]} s, working tree ${th[-1]} s"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
mb=$(median "${tb[@]}")
mh=$(median "${th[@]}")
echo "median: $commit $mb s, working tree $mh s, ratio $(echo "scale=2; $mb / $mh" | bc)"
if diff -r "$work/out-base" "$work/out-head" >/dev/null; then
  echo "output files identical"
else
  echo "output files DIFFER" >&2
  exit 1
fi
