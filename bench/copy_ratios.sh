#!/usr/bin/env bash
# The library's copies and the tool side by side with their peers, in interleaved rounds (the
# order turns each round), with the page cache warm ("hot") and dropped before every run
# ("cold", root only); prints per row and cache state the median of each side and the median of
# the per-round ratios ours/peer with their range. Rows, each one function below (row_<name>):
#   copyfiles-small  CopyFiles (one call over every file, FileUtilsBench --copyfiles) vs cp -a:
#                    10,000 files of 4 KiB in 100 directories          (goal: wall <= 0.90)
#   copyfiles-large  the same on 100 files of 10 MiB                   (goal: wall <= 1.00)
#   startup          qelcopy -q (installed into a scratch prefix) copying one 4 KiB file vs cp -a:
#                    the CPU time (user + system) and the wall time of BATCH runs in a row, hot;
#                    cold: one run after the caches are dropped
#                                                                      (goal: cpu <= 1.50)
#   copydir-lib      CopyDir vs cp -aL (both follow links) on a copy of /usr/lib/<triplet>,
#                    its links dangling in the copy removed             (goal: wall <= 1.00)
#   copydir-links    the same on a made tree of links: 2,000 files of 4 KiB in 20 directories
#                    and 8,000 relative links to them, 2,000 of them links to links
#                                                                      (goal: wall <= 1.00)
#
#   bench/copy_ratios.sh [BUILD_DIR] [ROUNDS]
#     BUILD_DIR  a benchmark build (default build/bench: cmake --preset bench) holding
#                tools/qelcopy/qelcopy and bench/FileUtilsBench
#     ROUNDS     rounds per row and cache state (default 7)
#   ROWS="copyfiles-small startup"   the rows to run (default all, in the order above)
#   CACHES="hot cold"                the cache states (default both; cold needs root and is
#                                    skipped with a note otherwise)
#   BATCH=100                        runs per round of the startup row, hot
#   CPU=n                            pin every run to CPU n (default unpinned)
# Everything is made below $TMPDIR (default /tmp) and removed at the end.
#
# A row is a function that makes its data once (below $work) and calls `compare` (copies of a
# tree, timed by the wall clock and the CPU of the copying process) or `compare_batches` (many
# short runs, timed by their CPU); a new row is a function row_<name> and its name in ROWS.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
rounds=${2:-7}
rows=${ROWS:-copyfiles-small copyfiles-large startup copydir-lib copydir-links}
caches=${CACHES:-hot cold}
batch=${BATCH:-100}
qelcopy=$(realpath -m "$build/tools/qelcopy/qelcopy")
driver=$(realpath -m "$build/bench/FileUtilsBench")
for program in "$qelcopy" "$driver"; do
  [[ -x $program ]] || {
    echo "no $program: cmake --preset bench && cmake --build --preset bench" >&2
    exit 2
  }
done
pin=()
if [[ -n ${CPU:-} ]] && command -v taskset >/dev/null; then
  pin=(taskset -c "$CPU")
fi
if [[ $caches == *cold* && $(id -u) != 0 ]]; then
  echo "note: not root: the page cache cannot be dropped, the cold runs are skipped"
  caches=${caches//cold/}
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/copy-ratios-XXXXXX")
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
range() { sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f-%.2f", lo, hi }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f\n", (b > 0) ? a / b : 0 }'; }

# Sets the variable named $1 to the CPU time, in microseconds, that this shell's finished
# children have used (user + system). `times` must run in the shell that waited for them, not in
# a command substitution, whose own children are none.
children_cpu_us() {
  local file=$work/times.$BASHPID
  times >"$file"
  printf -v "$1" '%s' "$(awk 'END {
    total = 0
    for (i = 1; i <= NF; ++i) { split($i, ms, "m"); sub("s", "", ms[2]); total += ms[1] * 60 + ms[2] }
    printf "%.0f", total * 1e6
  }' "$file")"
}

drop_caches() { sync && echo 3 >/proc/sys/vm/drop_caches; }

# One run of the command in the remaining arguments, copying $1 to $2 (made afresh): prints
# "<wall ns> <cpu us> <exit status>".
timed_copy() {
  local source=$1 target=$2 cache=$3
  shift 3
  rm -rf "$target"
  sync
  [[ $cache == cold ]] && drop_caches
  local start end cpu0 cpu1 status=0
  children_cpu_us cpu0
  start=$(date +%s%N)
  "${pin[@]}" "$@" "$source" "$target" >/dev/null 2>"$work/err" || status=$?
  end=$(date +%s%N)
  children_cpu_us cpu1
  echo "$((end - start)) $((cpu1 - cpu0)) $status"
}

# Prints one result line: label, cache, medians of both sides, median ratio and range.
report() {
  local label=$1 cache=$2 unit=$3 ours=$4 peer=$5 ratios=$6 note=$7
  printf '%-34s %-4s ours %9.2f %s  peer %9.2f %s  ratio %.2f (%s)%s\n' "$label" "$cache" \
    "$(median <"$ours")" "$unit" "$(median <"$peer")" "$unit" "$(median <"$ratios")" \
    "$(range <"$ratios")" "$note"
}

# compare LABEL SOURCE "OURS" "PEER": ROUNDS interleaved copies of SOURCE by each command (its
# words; the source and a fresh target are appended) in each cache state; one line each for
# the wall time and for the CPU time.
compare() {
  local label=$1 source=$2 ours=$3 peer=$4 cache r
  local -a ours_words peer_words
  read -r -a ours_words <<<"$ours"
  read -r -a peer_words <<<"$peer"
  for cache in $caches; do
    : >"$work/w-ours" && : >"$work/w-peer" && : >"$work/w-ratio"
    : >"$work/c-ours" && : >"$work/c-peer" && : >"$work/c-ratio"
    local failures=""
    for ((r = 0; r < rounds; ++r)); do
      local wo co so wp cp sp
      if ((r % 2 == 0)); then
        read -r wo co so < <(timed_copy "$source" "$work/by-ours" "$cache" "${ours_words[@]}")
        read -r wp cp sp < <(timed_copy "$source" "$work/by-peer" "$cache" "${peer_words[@]}")
      else
        read -r wp cp sp < <(timed_copy "$source" "$work/by-peer" "$cache" "${peer_words[@]}")
        read -r wo co so < <(timed_copy "$source" "$work/by-ours" "$cache" "${ours_words[@]}")
      fi
      ((so == 0)) || failures+=" ours exited $so"
      ((sp == 0)) || failures+=" peer exited $sp"
      awk -v t="$wo" 'BEGIN { print t / 1e6 }' >>"$work/w-ours"
      awk -v t="$wp" 'BEGIN { print t / 1e6 }' >>"$work/w-peer"
      ratio "$wo" "$wp" >>"$work/w-ratio"
      awk -v t="$co" 'BEGIN { print t / 1e3 }' >>"$work/c-ours"
      awk -v t="$cp" 'BEGIN { print t / 1e3 }' >>"$work/c-peer"
      ratio "$co" "$cp" >>"$work/c-ratio"
    done
    local check=""
    if [[ "$(summary "$work/by-ours")" != "$(summary "$work/by-peer")" ]]; then
      check="  MISMATCH (entries bytes: ours $(summary "$work/by-ours"), peer $(summary "$work/by-peer"))"
    fi
    [[ -z $failures ]] || check+="  FAILED:$(sort -u <<<"${failures// ours/$'\n'ours}" | tr '\n' ' ')"
    report "$label wall" "$cache" ms "$work/w-ours" "$work/w-peer" "$work/w-ratio" "$check"
    report "$label cpu" "$cache" ms "$work/c-ours" "$work/c-peer" "$work/c-ratio" ""
    rm -rf "$work/by-ours" "$work/by-peer"
  done
}

# compare_batches LABEL SOURCE "OURS" "PEER": hot, ROUNDS interleaved batches of BATCH runs of
# each command copying SOURCE onto the same target (replaced each time), timed by the CPU of
# the batch; cold, ROUNDS single runs each after the caches are dropped, by CPU and wall.
compare_batches() {
  local label=$1 source=$2 ours=$3 peer=$4 cache r i
  local -a ours_words peer_words
  read -r -a ours_words <<<"$ours"
  read -r -a peer_words <<<"$peer"
  for cache in $caches; do
    if [[ $cache == cold ]]; then
      caches=cold compare "$label (one run)" "$source" "$ours" "$peer"
      continue
    fi
    local side
    for side in ours peer ratio; do : >"$work/b-$side" && : >"$work/bw-$side"; done
    local failures=0
    # Prints "<cpu us> <wall ns>" of BATCH runs in a row.
    run_batch() {
      local target=$1 c0 c1 w0 w1 status=0
      shift
      children_cpu_us c0
      w0=$(date +%s%N)
      for ((i = 0; i < batch; ++i)); do
        "${pin[@]}" "$@" "$source" "$target" >/dev/null 2>&1 || status=$?
      done
      w1=$(date +%s%N)
      children_cpu_us c1
      ((status == 0)) || failures=$((failures + 1))
      echo $((c1 - c0)) $((w1 - w0))
    }
    for ((r = 0; r < rounds; ++r)); do
      local bo bp wo wp
      if ((r % 2 == 0)); then
        read -r bo wo < <(run_batch "$work/one-ours" "${ours_words[@]}")
        read -r bp wp < <(run_batch "$work/one-peer" "${peer_words[@]}")
      else
        read -r bp wp < <(run_batch "$work/one-peer" "${peer_words[@]}")
        read -r bo wo < <(run_batch "$work/one-ours" "${ours_words[@]}")
      fi
      awk -v t="$bo" -v n="$batch" 'BEGIN { print t / n / 1e3 }' >>"$work/b-ours"
      awk -v t="$bp" -v n="$batch" 'BEGIN { print t / n / 1e3 }' >>"$work/b-peer"
      ratio "$bo" "$bp" >>"$work/b-ratio"
      awk -v t="$wo" -v n="$batch" 'BEGIN { print t / n / 1e6 }' >>"$work/bw-ours"
      awk -v t="$wp" -v n="$batch" 'BEGIN { print t / n / 1e6 }' >>"$work/bw-peer"
      ratio "$wo" "$wp" >>"$work/bw-ratio"
    done
    local check=""
    cmp -s "$source" "$work/one-ours" || check="  MISMATCH: our copy differs"
    ((failures == 0)) || check+="  FAILED in $failures batches"
    report "$label wall per run" hot ms "$work/bw-ours" "$work/bw-peer" "$work/bw-ratio" "$check"
    report "$label cpu per run" hot ms "$work/b-ours" "$work/b-peer" "$work/b-ratio" ""
    rm -f "$work/one-ours" "$work/one-peer"
  done
}

# Entries and bytes of regular files of a tree, for the checks.
summary() { echo "$(find "$1" 2>/dev/null | wc -l) $(find "$1" -type f -printf '%s\n' 2>/dev/null | awk '{ s += $1 } END { print s + 0 }')"; }

# --- The data -----------------------------------------------------------------------------------
# The new directory $1 holding $2 directories d0 ... of 100 files of 4 KiB each, f000 to f099.
make_files() {
  local d
  mkdir "$1"
  for ((d = 0; d < $2; ++d)); do
    mkdir "$1/d$d"
    head -c $((100 * 4096)) /dev/urandom | (cd "$1/d$d" && split -b 4096 -a 3 -d - f)
  done
}
small_files() {  # 10,000 files of 4 KiB in 100 directories
  [[ -d $work/small ]] || make_files "$work/small" 100
}
large_files() {  # 100 files of 10 MiB
  local dir=$work/large i
  [[ -d $dir ]] && return
  mkdir "$dir"
  for ((i = 0; i < 100; ++i)); do head -c $((10 << 20)) /dev/urandom >"$dir/f$i.bin"; done
}
library_tree() {  # a copy of /usr/lib/<triplet>, without the links that dangle in the copy
  local dir=$work/lib triplet
  [[ -d $dir ]] && return
  triplet=$(gcc -print-multiarch 2>/dev/null || dpkg-architecture -qDEB_HOST_MULTIARCH)
  cp -a "/usr/lib/$triplet" "$dir" 2>/dev/null || true
  find "$dir" -xtype l -delete
  echo "note: lib: $(find "$dir" | wc -l) entries, $(find "$dir" -type l | wc -l) links, $(du -sh "$dir" | cut -f1)"
}

link_tree() {  # 2,000 files of 4 KiB in 20 directories, 8,000 relative links to them
  local dir=$work/links d k
  [[ -d $dir ]] && return
  make_files "$dir" 20
  # In each directory: 300 links to the files of the next one, 100 links to its own links.
  for ((d = 0; d < 20; ++d)); do
    (
      cd "$dir/d$d"
      for ((k = 0; k < 300; ++k)); do ln -s "../d$(((d + 1) % 20))/f$(printf %03d $((k % 100)))" "l$k"; done
      for ((k = 0; k < 100; ++k)); do ln -s "l$k" "ll$k"; done
    )
  done
}

# --- The rows -----------------------------------------------------------------------------------
row_copyfiles-small() {
  small_files
  compare "CopyFiles/cp -a 10,000 x 4 KiB" "$work/small" "$driver --copyfiles" "cp -a"
}
row_copyfiles-large() {
  large_files
  compare "CopyFiles/cp -a 100 x 10 MiB" "$work/large" "$driver --copyfiles" "cp -a"
}
row_startup() {
  # The tool as installed (cmake --install, its run path $ORIGIN/../lib): the build tree's run
  # path has an empty entry, the working directory, where the loader looks for every library.
  [[ -x $work/prefix/bin/qelcopy ]] || cmake --install "$build" --prefix "$work/prefix" >/dev/null
  head -c 4096 /dev/urandom >"$work/one.bin"
  compare_batches "qelcopy/cp -a one 4 KiB file" "$work/one.bin" "$work/prefix/bin/qelcopy -q" "cp -a"
}
row_copydir-lib() {
  library_tree
  compare "CopyDir/cp -aL /usr/lib" "$work/lib" "$driver --copydir" "cp -aL"
}
row_copydir-links() {
  link_tree
  compare "CopyDir/cp -aL links" "$work/links" "$driver --copydir" "cp -aL"
}

for row in $rows; do
  if ! declare -F "row_$row" >/dev/null; then
    echo "unknown row '$row'; the rows: $(declare -F | sed -n 's/^declare -f row_//p' | tr '\n' ' ')" >&2
    exit 2
  fi
  "row_$row"
done
