#!/usr/bin/env bash
# Runs clang-format (dry run) and clang-tidy on the library's own sources; fails on a finding.
# Uses the compile commands of build directory $1 (default build/asan, configured if missing).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/asan}
[ -f "$build/compile_commands.json" ] || cmake --preset asan >/dev/null
mapfile -t sources < <(git ls-files 'include/*.h' 'src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp' \
                        'bench/*.cpp' 'examples/*.cpp' 'fuzz/*.cpp')
clang-format-14 --dry-run --Werror "${sources[@]}"
echo "clang-format: clean"
mapfile -t units < <(git ls-files 'src/*.cpp')
status=0
clang-tidy-14 -p "$build" --quiet --extra-arg=-std=c++17 "${units[@]}" >"$build/tidy.log" 2>&1 ||
  status=$?
grep -v '^[0-9]* warnings generated' "$build/tidy.log" || true
if ((status == 0)); then
  echo "clang-tidy: clean"
else
  echo "clang-tidy: findings above"
  exit 1
fi
