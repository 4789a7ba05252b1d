#!/usr/bin/env bash
# Runs clang-format (dry run) and clang-tidy on the project's own sources; fails on a finding.
# clang-tidy covers every source file that the given build directories compile (default
# build/asan, configured if missing): the library with its platform layer, tests, test doubles
# examples and the tool, each file once, with the compile commands of the first build that compiles it.
# Pass several directories (e.g. build/asan build/posix) to cover each platform layer.
set -euo pipefail
cd "$(dirname "$0")/.."
builds=("$@")
((${#builds[@]})) || builds=(build/asan)
[ -f "${builds[0]}/compile_commands.json" ] || cmake --preset asan >/dev/null
mapfile -t sources < <(git ls-files 'include/*.h' 'src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp' \
                        'bench/*.h' 'bench/*.c' 'bench/*.cpp' 'examples/*.cpp' 'tools/*.cpp' \
                        'fuzz/*.h' 'fuzz/*.cpp')
clang-format-14 --dry-run --Werror "${sources[@]}"
echo "clang-format: clean"

status=0
seen=$(mktemp)
trap 'rm -f "$seen"' EXIT
log="${builds[0]}/tidy.log"
: >"$log"
for build in "${builds[@]}"; do
  # The project's files in this build's compile commands that no earlier build covered (a file
  # compiled into several targets is listed once); generated files under build/ are not ours.
  mapfile -t units < <(python3 - "$build/compile_commands.json" "$PWD" "$seen" <<'PY'
import json, os, sys
commands, root, seen_path = sys.argv[1:4]
seen = set(open(seen_path).read().split())
files = sorted({os.path.realpath(c["file"]) for c in json.load(open(commands))})
mine = [f for f in files if f.startswith(root + "/") and not f.startswith(root + "/build/")
        and f not in seen]
with open(seen_path, "a") as out:
    out.writelines(f + "\n" for f in mine)
print("\n".join(mine))
PY
  )
  ((${#units[@]})) || continue
  echo "clang-tidy: ${#units[@]} files from $build"
  # The compile commands may leave the language standard to the compiler's default, which for
  # clang 14 is older than C++17: C++ files get it named, C files stay C.
  cxx=() c=()
  for unit in "${units[@]}"; do
    if [[ $unit == *.c ]]; then c+=("^${unit}\$"); else cxx+=("^${unit}\$"); fi
  done
  if ((${#cxx[@]})); then
    run-clang-tidy-14 -quiet -p "$build" -j "$(nproc)" -extra-arg=-std=c++17 "${cxx[@]}" \
      >>"$log" 2>&1 || status=$?
  fi
  if ((${#c[@]})); then
    run-clang-tidy-14 -quiet -p "$build" -j "$(nproc)" "${c[@]}" >>"$log" 2>&1 || status=$?
  fi
done
grep -v '^[0-9]* warnings generated\|^Suppressed [0-9]* warnings\|^Use -header-filter\|^$' \
  "$log" | grep -v '^clang-tidy-14 .*-quiet' || true
if ((status == 0)); then
  echo "clang-tidy: clean"
else
  echo "clang-tidy: findings above"
  exit 1
fi
