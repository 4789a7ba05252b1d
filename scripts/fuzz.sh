#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, ASan+UBSan) and runs each for SECONDS (default 60)
# on a scratch copy of its seed corpus. A crash leaves its input in build/fuzz/findings/<target>/
# and fails the script, and so does an input that runs for more than 10 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)"
status=0
for target in build/fuzz/fuzz/*Fuzz; do
  name=$(basename "$target")
  work=build/fuzz/corpus/$name
  findings=build/fuzz/findings/$name
  mkdir -p "$work" "$findings"
  cp -n fuzz/corpus/"$name"/* "$work"/ 2>/dev/null || true
  echo "fuzzing $name for ${seconds}s"
  # -timeout: one input that runs for more than 10 s (a search that never ends) is a finding.
  if ! (cd "$findings" && ASAN_OPTIONS=detect_leaks=1 "$OLDPWD/$target" -max_total_time="$seconds" \
          -timeout=10 -print_final_stats=1 "$OLDPWD/$work" 2>"$OLDPWD/build/fuzz/$name.log"); then
    echo "fuzz target $name failed; see build/fuzz/$name.log and $findings"
    tail -40 "build/fuzz/$name.log"
    status=1
  else
    grep -E 'stat::number_of_executed_units|cov:' "build/fuzz/$name.log" | tail -2
  fi
done
exit $status
