#!/usr/bin/env bash
# Every copy of the library and of qelcopy against its cp peer in one run, and one table of the
# ratios at the end. It runs the two comparison scripts one after the other, each in interleaved
# rounds (the order turns each round), hot (sources in the page cache) and cold (the page cache
# dropped with `echo 3 > /proc/sys/vm/drop_caches` before every copy: root only, otherwise left
# out with a note), and prints the ratios as medians of the per-round ratios, ours / peer:
#   bench/parallel_copy_vs_cp.sh  qelcopy -j 1, -j 4 and -j 8 against one cp -a and against N
#                                 cp -a processes over disjoint parts of the tree, on 10,000 x
#                                 4 KiB files, a copy of /usr/include and one of
#                                 /usr/lib/<triplet>; then qelcopy -j 8's peak RSS at two sizes
#                                 of tree (memory flat in the number of entries);
#   bench/copy_ratios.sh          CopyFiles against cp -a on 10,000 x 4 KiB and 100 x 10 MiB, the
#                                 start-up of qelcopy copying one 4 KiB file (wall and CPU) against
#                                 cp -a, and CopyDir against cp -aL on two link-heavy trees (a copy
#                                 of /usr/lib/<triplet>, and 2,000 files with 8,000 links).
# Each script's own output (every round, the copies' checks) comes first; the load average is
# printed before and after each, since the machine may be shared.
#
#   bench/copy_suite.sh [BUILD_DIR]
#     BUILD_DIR  a benchmark build (default build/bench: cmake --preset bench && cmake --build
#                --preset bench) holding tools/qelcopy/qelcopy and bench/FileUtilsBench
#   ROUNDS=5     rounds per row and cache state (default 5)
#   QUICK=1      a smoke run of a few minutes: one round, hot only, the small trees only (10,000 x
#                4 KiB files, the made link tree, the start-up in batches of 10), memory at 1,000
#                and 10,000 entries; its figures show that everything runs, not how fast
#   CACHES, PARTS, CPU and TMPDIR are handed to both scripts (see their headers).
# A benchmark, never a test: no test command runs it. Needs about 2 GiB free below $TMPDIR.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
rounds=${ROUNDS:-5}
if [[ ${QUICK:-0} == 1 ]]; then
  rounds=1
  export CACHES=hot TREES=small MEMORY_SIZES="1000 10000" BATCH=10
  export ROWS="copyfiles-small startup copydir-links"
fi
out=$(mktemp -d "${TMPDIR:-/tmp}/copy-suite-XXXXXX")
trap 'rm -rf "$out"' EXIT

load() { echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"; }

load
bash bench/parallel_copy_vs_cp.sh "$build" "$rounds" | tee "$out/parallel"
load
bash bench/copy_ratios.sh "$build" "$rounds" | tee "$out/ratios"
load

# The table: one line per ratio, with its goal where the work has one.
echo
echo "== ratios (medians of the rounds; ours / peer, below 1 is faster)"
printf '%-44s %-4s %7s  %s\n' case cache ratio goal
awk '
  function row(name, cache, ratio, goal, verdict) {
    if (goal != "") verdict = (ratio + 0 <= goal + 0) ? "met" : "MISSED"
    printf "%-44s %-4s %7.2f  %s\n", name, cache, ratio, (goal == "") ? "" : sprintf("<= %.2f %s", goal, verdict)
  }
  /^== memory/ { memory = 1 }
  /^== / && !/^== memory/ { tree = $2; sub(":", "", tree) }
  / qelcopy -j[0-9]+ \/ cp -a / {
    cache = $1; jobs = $2; sub("qelcopy ", "", jobs); j = $3
    goal = ""
    if (j == "-j8") goal = (tree == "small") ? 0.25 : (tree == "include") ? 0.40 : 0.50
    row("qelcopy " j " / cp -a, " tree, cache, $7, goal)
    row("qelcopy " j " / " $9 " cp -a, " tree, cache, $12, "")
  }
  memory && /entries:/ { printf "%-44s %-4s %7s  %s\n", "qelcopy -j8 peak RSS, " $1 " entries", "", $3 " KiB", "" }
  memory && /growth/ { printf "%-44s %-4s %7s  %s\n", "qelcopy -j8 RSS growth", "", $2 " KiB", "<= 2048 KiB " (($2 + 0 <= 2048) ? "met" : "MISSED") }
' "$out/parallel"
awk '
  / ratio [0-9.]+ \(/ {
    line = $0
    match(line, / +(hot|cold) +ours /)
    label = substr(line, 1, RSTART - 1)
    cache = (substr(line, RSTART, RLENGTH) ~ /hot/) ? "hot" : "cold"
    match(line, / ratio [0-9.]+/); ratio = substr(line, RSTART + 7, RLENGTH - 7)
    goal = ""
    if (label ~ /^CopyFiles.*10,000 x 4 KiB wall/) goal = 0.90
    else if (label ~ /^CopyFiles.*100 x 10 MiB wall/) goal = 1.00
    else if (label ~ /^qelcopy.*one 4 KiB file.*cpu/) goal = 1.50
    else if (label ~ /^CopyDir.* wall/) goal = 1.00
    verdict = ""
    if (goal != "") verdict = sprintf("<= %.2f %s", goal, (ratio + 0 <= goal + 0) ? "met" : "MISSED")
    printf "%-44s %-4s %7.2f  %s\n", label, cache, ratio, verdict
  }
' "$out/ratios"
load
