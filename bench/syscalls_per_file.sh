#!/usr/bin/env bash
# System calls per file of `qelcopy -j 1` beside `cp -a`, on a tree of 10,000 files of 4 KiB in
# 100 directories (and, with TREES, on scratch copies of /usr/include), counted by `strace -c -f`.
# Prints per tree each call's count divided by the tree's entries for both tools, the totals, and
# the ratio of the totals qelcopy / cp (goal: at most 1.00). A call that appears per file in one
# column and not in the other is what a change of the copy path added or took away; run it
# before and after such a change (BUILD_DIR of each) and compare the columns.
#
#   bench/syscalls_per_file.sh [BUILD_DIR]
#     BUILD_DIR  a benchmark build (default build/bench) with tools/qelcopy
#   TREES="small include"   the trees (default: small)
#   JOBS=1                  qelcopy's -j (default 1: the calling thread's path; JOBS= gives
#                           none, for a build older than the option)
# Everything is made below $TMPDIR (default /tmp) and removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
trees=${TREES:-small}
jobs=${JOBS-1}
jobs_option=()
[[ -z $jobs ]] || jobs_option=(-j "$jobs")
qelcopy=$build/tools/qelcopy/qelcopy
[[ -x $qelcopy ]] || {
  echo "no $qelcopy: cmake --preset bench && cmake --build --preset bench" >&2
  exit 2
}
command -v strace >/dev/null || {
  echo "strace is not installed (scripts/install-deps.sh installs it): nothing measured" >&2
  exit 0
}
work=$(mktemp -d "${TMPDIR:-/tmp}/syscalls-per-file.XXXXXX")
trap 'rm -rf "$work"' EXIT

prepare() {
  case $1 in
    small)
      python3 - "$work/small" <<'PY'
import os, sys
top = sys.argv[1]
data = os.urandom(4096)
for d in range(100):
    os.makedirs(f"{top}/d{d:03}")
    for f in range(100):
        with open(f"{top}/d{d:03}/f{f:03}", "wb") as out:
            out.write(data)
PY
      ;;
    include) cp -a /usr/include "$work/include" ;;
    *) echo "unknown tree '$1' (small include)" >&2 && exit 2 ;;
  esac
}

# strace -c's table as "name calls" lines (the errors column may be empty; calls is the 4th).
counts() { awk '$NF != "total" && $NF != "syscall" && $4 ~ /^[0-9]+$/ { print $NF, $4 }' "$1"; }

for name in $trees; do
  prepare "$name"
  tree="$work/$name"
  entries=$(find "$tree" | wc -l)
  # One untimed copy each first, so both read a source already in the page cache.
  "$qelcopy" -q "${jobs_option[@]}" "$tree" "$work/warm" && rm -rf "$work/warm"
  strace -c -f -o "$work/q.txt" "$qelcopy" -q "${jobs_option[@]}" "$tree" "$work/q-copy"
  strace -c -f -o "$work/c.txt" cp -a "$tree" "$work/c-copy"
  rm -rf "$work/q-copy" "$work/c-copy"
  echo "== $name: $entries entries; calls per entry (qelcopy${jobs_option[*]:+ }${jobs_option[*]}, cp -a)"
  join -a1 -a2 -e 0 -o 0,1.2,2.2 <(counts "$work/q.txt" | sort) <(counts "$work/c.txt" | sort) |
    awk -v n="$entries" '{ q += $2; c += $3
                           if (($2 + $3) / n >= 0.01) printf "  %-18s %6.2f %6.2f\n", $1, $2 / n, $3 / n }
                         END { printf "  %-18s %6.2f %6.2f\n  qelcopy / cp -a    %6.2f (goal <= 1.00)\n",
                               "total", q / n, c / n, q / c }'
done
