#!/usr/bin/env bash
# System calls per lookup (a hit and its release) and per store of a new key of the sharded cache
# (FileCache) beside the floor of FileCacheBench (bench/FileCacheFloor.c, the fewest calls the
# protocol needs), counted by `strace -c -f` in caches of 10,000 entries (SIZES to change). Each
# count is the difference of two traced runs of `FileCacheBench --calls`, one doing COUNT
# operations and one doing all but them (--dry: the constructor, the sources), divided by COUNT;
# prints per operation each call's count for the library and the floor, the failed calls among
# them, and the totals. A call that one column has and the other not is what to look at.
#
#   bench/cache_calls.sh [BUILD_DIR]
#     BUILD_DIR  a benchmark build (default build/bench) holding bench/FileCacheBench
#   SIZES="10000 100000"   entries of the caches (default 10000)
#   COUNT=2000             operations per traced run (default 2000, at most the smallest size)
# Everything is made below $TMPDIR (default /tmp) and removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
sizes=${SIZES:-10000}
count=${COUNT:-2000}
bench=$build/bench/FileCacheBench
if [[ ! -x $bench ]]; then
  echo "no $bench: cmake --preset bench && cmake --build --preset bench" >&2
  exit 2
elif ! command -v strace >/dev/null; then
  echo "strace is not installed (scripts/install-deps.sh installs it): nothing counted" >&2
  exit 0
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/cache-calls-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Prints "<call> <calls> <errors>" per call of one traced run of FileCacheBench with the arguments.
traced() {
  strace -c -f -o "$work/trace" "$bench" "$@" >/dev/null
  awk '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" {
         name = $NF; calls = $4; errors = (NF == 6) ? $5 : 0; print name, calls, errors
       }' "$work/trace"
}

# Per-operation counts: the difference of a full and a dry run, divided by COUNT.
per_operation() {
  local op=$1 side=$2 root=$3
  # The dry run first: the library's constructor walks the cache, so both runs must see the same
  # tree, and the full run's stores come after its walk.
  traced --calls "$op" "$side" "$root" "$count" --dry >"$work/dry"
  traced --calls "$op" "$side" "$root" "$count" >"$work/full"
  awk -v n="$count" 'NR == FNR { c[$1] = $2; e[$1] = $3; next }
       { c[$1] -= $2; e[$1] -= $3 }
       END { for (k in c) if (c[k] != 0 || e[k] != 0) printf "%s %.2f %.2f\n", k, c[k] / n, e[k] / n }' \
    "$work/full" "$work/dry" | sort
}

for size in $sizes; do
  ((count <= size)) || {
    echo "COUNT ($count) must be at most the cache's entries ($size)" >&2
    exit 2
  }
  root=$work/cache-$size
  echo "filling a cache of $size entries ..." >&2
  "$bench" --fill "$root" "$size"
  for op in lookup store; do
    per_operation "$op" library "$root" >"$work/library"
    per_operation "$op" floor "$root" >"$work/floor"
    echo "== $op, cache of $size entries: system calls per operation (failed ones in brackets)"
    printf '  %-16s %16s %16s\n' call library floor
    join -a 1 -a 2 -e - -o 0,1.2,1.3,2.2,2.3 "$work/library" "$work/floor" |
      awk '{ lib = ($2 == "-") ? "-" : sprintf("%.2f [%.2f]", $2, $3)
             flo = ($4 == "-") ? "-" : sprintf("%.2f [%.2f]", $4, $5)
             printf "  %-16s %16s %16s\n", $1, lib, flo
             if ($2 != "-") { tl += $2; el += $3 } if ($4 != "-") { tf += $4; ef += $5 } }
           END { printf "  %-16s %16s %16s\n", "total", sprintf("%.2f [%.2f]", tl, el),
                   sprintf("%.2f [%.2f]", tf, ef) }'
  done
  rm -rf "$root"
done
