#!/usr/bin/env bash
# CopyDir against `cp -r` and CopyTree (its defaults, what `cp -a` keeps) against `cp -a`, in
# interleaved rounds on several trees: 10,000 files of 4 KiB in 100 directories, and copies of
# this machine's /usr/include and /usr/share/doc (copied once into the work directory with
# `cp -a`, so no round reads a system path). CopyDir follows links and fails at a dangling one,
# where `cp -r` copies links as links, so its pair copies the tree with its links removed (the
# two then do the same work). Prints per tree and pair the median time of each
# and the median of the per-round ratios library/cp (goal: at most 1.00), and checks every copy
# (entry count, bytes) against cp's.
#
#   bench/copytree_vs_cp.sh [BUILD_DIR] [ROUNDS]
#     BUILD_DIR  a benchmark build (default build/bench) holding bench/FileUtilsBench
#     ROUNDS     rounds per pair (default 7)
# TREES="small include doc" chooses the trees. The work directory is made below $TMPDIR (default
# /tmp) and removed at the end. CPU (default the last one; CPU= to run unpinned) pins every
# copy to one processor, as the other scripts here do. DROP_CACHES=1 (root only) drops the page
# cache before every copy, so each reads its source from the disk; by default the source is
# warm for all alike.
set -euo pipefail

build=${1:-build/bench}
rounds=${2:-7}
trees=${TREES:-small include doc}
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
tool=$(realpath "$tool")

work=$(mktemp -d "${TMPDIR:-/tmp}/copytree-vs-cp-XXXXXX")
trap 'rm -rf "$work"' EXIT

make_tree() {
  local name=$1 dir="$work/$1"
  case $name in
    small)
      mkdir "$dir"
      for ((d = 0; d < 100; ++d)); do
        mkdir "$dir/d$d"
        head -c $((100 * 4096)) /dev/urandom | (cd "$dir/d$d" && split -b 4096 -a 3 -d - f)
      done
      ;;
    include) cp -a /usr/include "$dir" ;;
    doc) cp -a /usr/share/doc "$dir" ;;
    *)
      echo "unknown tree $name" >&2
      exit 2
      ;;
  esac
}

now_ns() { date +%s%N; }

# Summary of a tree for the checks: entries and bytes of regular files.
summary() { echo "$(find "$1" | wc -l) $(find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')"; }

# Times one copy into a fresh target; prints nanoseconds.
time_copy() {
  local source=$1 target=$2
  shift 2
  rm -rf "$target"
  sync
  if [[ ${DROP_CACHES:-0} = 1 ]]; then
    echo 3 >/proc/sys/vm/drop_caches
  fi
  local start end
  start=$(now_ns)
  "${pin[@]}" "$@" "$source" "$target" || true
  end=$(now_ns)
  echo $((end - start))
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for tree in $trees; do
  make_tree "$tree"
  source="$work/$tree"
  cp -a "$source" "$work/$tree-nolinks"
  find "$work/$tree-nolinks" -type l -delete
  for pair in "copydir:cp -r" "copytree:cp -a"; do
    lib=${pair%%:*} cp_command=${pair#*:}
    from=$source
    [[ $lib = copydir ]] && from="$work/$tree-nolinks"
    read -r -a cp_words <<<"$cp_command"
    lib_times=() cp_times=() ratios=()
    for ((r = 1; r <= rounds; ++r)); do
      t_cp=$(time_copy "$from" "$work/by-cp" "${cp_words[@]}")
      t_lib=$(time_copy "$from" "$work/by-lib" "$tool" "--$lib")
      cp_times+=("$t_cp") lib_times+=("$t_lib")
      ratios+=("$(awk -v a="$t_lib" -v b="$t_cp" 'BEGIN { printf "%.4f", a / b }')")
    done
    want=$(summary "$work/by-cp")
    got=$(summary "$work/by-lib")
    check=ok
    [[ "$want" = "$got" ]] || check="MISMATCH (entries bytes: cp $want, library $got)"
    m_cp=$(printf '%s\n' "${cp_times[@]}" | median)
    m_lib=$(printf '%s\n' "${lib_times[@]}" | median)
    m_ratio=$(printf '%s\n' "${ratios[@]}" | median)
    range=$(printf '%s\n' "${ratios[@]}" | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f-%.2f", lo, hi }')
    printf '%-8s %-9s vs %-6s median %8.1f ms vs %8.1f ms  ratio median %.2f (rounds %s)  %s\n' \
      "$tree" "$lib" "$cp_command" "$(awk -v t="$m_lib" 'BEGIN { print t / 1e6 }')" \
      "$(awk -v t="$m_cp" 'BEGIN { print t / 1e6 }')" "$m_ratio" "$range" "$check"
  done
  rm -rf "$source" "$work/$tree-nolinks" "$work/by-cp" "$work/by-lib"
done
