#!/usr/bin/env bash
# CopyDir against `cp -r`, side by side in one run: 10,000 files of 4 KiB in 100 directories,
# copied in alternating rounds by each; prints the best round of each as files/s and MiB/s and
# the ratio of CopyDir's throughput to cp's (goal: at least 1.0).
#
#   bench/copydir_vs_cp.sh [BUILD_DIR] [ROUNDS]
#     BUILD_DIR  a benchmark build (default build/bench) holding bench/FileUtilsBench
#     ROUNDS     rounds per tool (default 5)
# The tree is made below $TMPDIR (default /tmp) and removed at the end. Both tools run pinned to
# one CPU (CPU, default the last one; CPU= to run unpinned), as in bench/copy_vs_cp.sh.
# BASELINE=path/to/another/FileUtilsBench (an older build) adds it to every round, so a change
# is measured against what it replaces in the same run.
set -euo pipefail

build=${1:-build/bench}
rounds=${2:-5}
cpu=${CPU-$(($(nproc) - 1))}
pin=()
if [[ -n $cpu ]] && command -v taskset >/dev/null; then
  pin=(taskset -c "$cpu")
fi
tool="$build/bench/FileUtilsBench"
if [[ ! -x "$tool" ]]; then
  echo "no $tool: configure with -DQEL_BUILD_BENCH=ON and build FileUtilsBench" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/copydir-vs-cp-XXXXXX")
trap 'rm -rf "$work"' EXIT

dirs=100
per_dir=100
file_bytes=4096
files=$((dirs * per_dir))
mkdir "$work/source"
for ((d = 0; d < dirs; ++d)); do
  mkdir "$work/source/d$d"
  head -c $((per_dir * file_bytes)) /dev/urandom |
    (cd "$work/source/d$d" && split -b "$file_bytes" -a 3 -d - f)
done
count=$(find "$work/source" -type f | wc -l)
if ((count != files)); then
  echo "tree has $count files, expected $files" >&2
  exit 1
fi

now_ns() { date +%s%N; }

# Runs one copy into a fresh target; prints its time in nanoseconds.
time_copy() {
  local target="$work/target"
  rm -rf "$target"
  sync
  local start end
  start=$(now_ns)
  "${pin[@]}" "$@" "$work/source" "$target"
  end=$(now_ns)
  local copied
  copied=$(find "$target" -type f | wc -l)
  if ((copied != files)); then
    echo "copy made $copied files, expected $files" >&2
    exit 1
  fi
  echo $((end - start))
}

baseline=${BASELINE:-}
best_cp=""
best_lib=""
best_base=""
for ((r = 1; r <= rounds; ++r)); do
  t_cp=$(time_copy cp -r)
  t_lib=$(time_copy "$tool" --copydir)
  line="round $r: cp -r $((t_cp / 1000000)) ms, CopyDir $((t_lib / 1000000)) ms"
  if [[ -n "$baseline" ]]; then
    t_base=$(time_copy "$baseline" --copydir)
    line+=", baseline $((t_base / 1000000)) ms"
    if [[ -z "$best_base" ]] || ((t_base < best_base)); then best_base=$t_base; fi
  fi
  echo "$line"
  if [[ -z "$best_cp" ]] || ((t_cp < best_cp)); then best_cp=$t_cp; fi
  if [[ -z "$best_lib" ]] || ((t_lib < best_lib)); then best_lib=$t_lib; fi
done

mib=$(awk -v n="$files" -v b="$file_bytes" 'BEGIN { print n * b / 1048576 }')
awk -v cp="$best_cp" -v lib="$best_lib" -v n="$files" -v mib="$mib" 'BEGIN {
  printf "cp -r:   %8.0f files/s  %7.1f MiB/s  (best %.1f ms)\n", n / (cp / 1e9), mib / (cp / 1e9), cp / 1e6
  printf "CopyDir: %8.0f files/s  %7.1f MiB/s  (best %.1f ms)\n", n / (lib / 1e9), mib / (lib / 1e9), lib / 1e6
  printf "ratio CopyDir/cp throughput: %.2f (goal >= 1.00)\n", cp / lib
}'
if [[ -n "$best_base" ]]; then
  awk -v cp="$best_cp" -v base="$best_base" -v lib="$best_lib" 'BEGIN {
    printf "baseline: best %.1f ms, ratio baseline/cp throughput: %.2f; CopyDir/baseline: %.2f\n", base / 1e6, cp / base, base / lib
  }'
fi
