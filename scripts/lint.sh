#!/usr/bin/env bash
# Static checks of the sources: the layout of the C++ files (clang-format,
# .clang-format), their static analysis (clang-tidy, .clang-tidy, over a
# compile_commands.json), the shell scripts (shellcheck, .shellcheckrc) and
# the types of the Python package (mypy, python/pyproject.toml [tool.mypy]).
# Prints each finding and one summary line per tool; exits 1 when any tool
# has findings, 2 on bad usage or a missing tool.
#   scripts/lint.sh              check everything
#   scripts/lint.sh --fix        reformat the C++ sources in place, then check
#   scripts/lint.sh --skip TOOL  leave out format, tidy, shell or mypy (repeatable)
# UFP_JOBS caps the parallelism of clang-tidy (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

# The header above as help: on standard output for --help, else as the error.
help_text() { sed -n '2,11s/^# \{0,1\}//p' "$0"; }
usage() { help_text >&2; exit 2; }
fix=0
declare -A skip=()
while [ $# -gt 0 ]; do
  case "$1" in
    --fix) fix=1 ;;
    --skip)
      [ $# -ge 2 ] || usage
      case "$2" in format | tidy | shell | mypy) skip[$2]=1 ;; *) usage ;; esac
      shift ;;
    -h | --help) help_text; exit 0 ;;
    *) echo "lint: unknown argument '$1'" >&2; usage ;;
  esac
  shift
done

jobs=${UFP_JOBS:-$(nproc)}
clang_format=clang-format-14
clang_tidy=clang-tidy-14
run_clang_tidy=run-clang-tidy-14
for tool in "$clang_format" "$clang_tidy" "$run_clang_tidy" shellcheck mypy; do
  command -v "$tool" >/dev/null || { echo "lint: $tool is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done

failed=()

# The C++ sources under version control (the generated tables included).
mapfile -t cxx < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
                                   'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h')

if [ -z "${skip[format]:-}" ]; then
  echo "== clang-format (${#cxx[@]} files)"
  if [ $fix -eq 1 ]; then
    "$clang_format" -i -- "${cxx[@]}"
  fi
  unformatted=()
  for f in "${cxx[@]}"; do
    "$clang_format" --dry-run --Werror -- "$f" >/dev/null 2>&1 || unformatted+=("$f")
  done
  if [ ${#unformatted[@]} -eq 0 ]; then
    echo "clang-format: clean"
  else
    printf '  %s\n' "${unformatted[@]}"
    echo "clang-format: ${#unformatted[@]} files not formatted (scripts/lint.sh --fix formats them)"
    failed+=(clang-format)
  fi
fi

if [ -z "${skip[tidy]:-}" ]; then
  # Its own configuration with the benchmarks and the fuzz target, so that
  # every source is in compile_commands.json; only the generated header is
  # built.
  echo "== clang-tidy"
  db=build/lint
  cmake -S . -B "$db" -DCMAKE_BUILD_TYPE=Release -DUFP_BENCH=ON -DUFP_FUZZ=ON >/dev/null
  cmake --build "$db" --target ufp_source_commit >/dev/null
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  status=0
  # run-clang-tidy's FILES argument is a regular expression on the paths:
  # the sources of the tree, not the generated ones in the build folder.
  "$run_clang_tidy" -clang-tidy-binary "$clang_tidy" -p "$db" -j "$jobs" -quiet \
      "^$PWD/(src|tests|bench|fuzz)/" >"$log" 2>&1 || status=$?
  # The findings with their source lines; not the tool's progress lines.
  sed 's/\x1b\[[0-9;]*m//g' "$log" \
      | grep -v -E '^(clang-tidy-14 |[0-9]+ warnings( and [0-9]+ errors)? generated|Suppressed [0-9]+ warnings|Use -header-filter|[0-9]+ warnings treated as errors|Error while processing)' \
      | grep -v -E '^Running clang-tidy|^$' || true
  findings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -c -E ': (warning|error): ' || true)
  if [ "$status" -eq 0 ] && [ "$findings" -eq 0 ]; then
    echo "clang-tidy: clean"
  else
    echo "clang-tidy: $findings findings"
    failed+=(clang-tidy)
  fi
fi

if [ -z "${skip[shell]:-}" ]; then
  # Every shell script under version control: *.sh and the CI entry point.
  mapfile -t sh < <(git ls-files -- '*.sh' '.ci/run')
  echo "== shellcheck (${#sh[@]} files)"
  if shellcheck -x -- "${sh[@]}"; then
    echo "shellcheck: clean"
  else
    echo "shellcheck: findings above"
    failed+=(shellcheck)
  fi
fi

if [ -z "${skip[mypy]:-}" ]; then
  # The package's sources, with the settings of python/pyproject.toml.
  echo "== mypy (python/ufpbox)"
  if (cd python && mypy); then
    echo "mypy: clean"
  else
    echo "mypy: findings above"
    failed+=(mypy)
  fi
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "lint: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "lint: all clean"
