#!/usr/bin/env bash
# Copies four shapes of data with the library (qelcopy -q: progress reported to its controller,
# no bar drawn) and with `cp -a`, side by side in one run, and prints each shape's throughput and
# the ratio qelcopy / cp (above 1.0 means the library is faster):
#   a: one file of 1 GiB,
#   b: 10,000 files of 4 KiB in 100 directories,
#   c: 100 files of 10 MiB,
#   d: one sparse file of 2 GiB holding 3 MiB of data (three 1 MiB pieces);
# every file carries a user extended attribute. For the sparse file the time ratio is qelcopy's over cp's
# and the blocks ratio the copy's allocated blocks over the source's; a copy that fills the holes shows as a ratio near 680. Each copy is timed alone after a `sync`, the
# order of the two tools alternates between rounds; the ratio of the medians is reported, and
# the ratio of the best times beside it.
# Both tools run pinned to one CPU (CPU, default the last one; CPU= to run unpinned), so that
# where the scheduler puts qelcopy's worker thread on a busy machine does not decide the result.
#
#   bench/copy_vs_cp.sh [BUILD_DIR]     (default build/bench; needs tools/qelcopy/qelcopy, Release)
#   ROUNDS=7 CPU=3 BENCH_DIR=/somewhere SHAPES="a d" bench/copy_vs_cp.sh
#
# Needs about 4.5 GiB free under BENCH_DIR (default: the system's temporary directory); removes
# everything it made when it ends.
set -euo pipefail
build=${1:-build/bench}
rounds=${ROUNDS:-5}
shapes=${SHAPES:-a b c d}
cpu=${CPU-$(($(nproc) - 1))}
pin=()
if [[ -n $cpu ]] && command -v taskset >/dev/null; then
  pin=(taskset -c "$cpu")
fi
qelcopy="$build/tools/qelcopy/qelcopy"
[[ -x "$qelcopy" ]] || { echo "no $qelcopy: build the tool in Release first" >&2; exit 2; }
command -v setfattr >/dev/null || { echo "setfattr (package attr) is needed" >&2; exit 2; }

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/qelcopy-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "making the shapes in $work ..." >&2
mkdir -p "$work/a" "$work/b" "$work/c" "$work/d"
if [[ $shapes == *a* ]]; then head -c $((1 << 30)) /dev/urandom > "$work/a/one.bin"; fi
if [[ $shapes == *b* ]]; then
  for d in $(seq -w 0 99); do
    mkdir "$work/b/d$d"
    head -c $((4096 * 100)) /dev/urandom | split -b 4096 -a 2 -d - "$work/b/d$d/f"
  done
fi
if [[ $shapes == *c* ]]; then
  for i in $(seq -w 0 99); do head -c $((10 << 20)) /dev/urandom > "$work/c/f$i.bin"; done
fi
if [[ $shapes == *d* ]]; then
  truncate -s 2G "$work/d/sparse.bin"
  for mib in 0 1000 2040; do
    head -c $((1 << 20)) /dev/urandom |
      dd of="$work/d/sparse.bin" bs=1M seek="$mib" conv=notrunc status=none
  done
fi
find "$work/a" "$work/b" "$work/c" "$work/d" -type f -print0 | xargs -0 -r setfattr -n user.bench -v shape
sync

# Seconds one copy of $2 to $3 by tool $1 takes (the destination does not exist before).
time_copy() {
  local tool=$1 source=$2 target=$3 start end
  rm -rf "$target"
  sync
  start=$(date +%s.%N)
  if [[ $tool == qelcopy ]]; then
    "${pin[@]}" "$qelcopy" -q "$source" "$target"
  else
    "${pin[@]}" cp -a "$source" "$target"
  fi
  end=$(date +%s.%N)
  calc "$end - $start"
}

calc() { awk "BEGIN { printf \"%.6f\", $* }"; }

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
best() { sort -g | head -n 1; }

printf '%-34s %12s %12s %8s\n' "shape" "qelcopy" "cp -a" "ratio"
for shape in $shapes; do
  case $shape in
    a) label="1 file of 1 GiB" ;;
    b) label="10,000 files of 4 KiB" ;;
    c) label="100 files of 10 MiB" ;;
    d) label="sparse 2 GiB, 3 MiB of data" ;;
  esac
  bytes=$(du -sb --apparent-size "$work/$shape" | cut -f1)
  files=$(find "$work/$shape" -type f | wc -l)
  q_times=() c_times=()
  for ((round = 0; round < rounds; ++round)); do
    if ((round % 2 == 0)); then
      q_times+=("$(time_copy qelcopy "$work/$shape" "$work/out")")
      c_times+=("$(time_copy cp "$work/$shape" "$work/out")")
    else
      c_times+=("$(time_copy cp "$work/$shape" "$work/out")")
      q_times+=("$(time_copy qelcopy "$work/$shape" "$work/out")")
    fi
  done
  # The last copy must be whole: same files, same bytes, attribute kept.
  diff -r "$work/$shape" "$work/out" >/dev/null || { echo "copy of $shape differs" >&2; exit 1; }
  if [[ $shape == d ]]; then
    # Allocated blocks of qelcopy's copy (the last round's copy may be cp's: make one more).
    time_copy qelcopy "$work/d" "$work/out" >/dev/null
    source_blocks=$(stat -c %b "$work/d/sparse.bin")
    copy_blocks=$(stat -c %b "$work/out/sparse.bin")
  fi
  rm -rf "$work/out"
  q=$(printf '%s\n' "${q_times[@]}" | median)
  c=$(printf '%s\n' "${c_times[@]}" | median)
  q_rate=$(calc "$bytes / $q / 1048576")
  c_rate=$(calc "$bytes / $c / 1048576")
  ratio=$(calc "$c / $q")
  best_ratio=$(calc "$(printf '%s\n' "${c_times[@]}" | best) / $(printf '%s\n' "${q_times[@]}" | best)")
  if [[ $shape == d ]]; then
    printf '%-34s %9.1f ms %9.1f ms time %6.2fx  blocks %d vs %d: %.2fx  (median of %d)\n' \
      "$label" "$(calc "$q * 1000")" "$(calc "$c * 1000")" "$(calc "$q / $c")" "$copy_blocks" \
      "$source_blocks" "$(calc "$copy_blocks / $source_blocks")" "$rounds"
    continue
  fi
  if [[ $shape == b ]]; then
    printf '%-34s %7.0f f/s %7.0f f/s %7.2fx\n' "$label" "$(calc "$files / $q")" \
      "$(calc "$files / $c")" "$ratio"
  fi
  printf '%-34s %6.0f MiB/s %6.0f MiB/s %7.2fx   (median of %d: %.3f s vs %.3f s; best: %.2fx)\n' \
    "$label" "$q_rate" "$c_rate" "$ratio" "$rounds" "$q" "$c" "$best_ratio"
done
