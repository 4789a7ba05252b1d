#!/usr/bin/env bash
# qelcopy with several files at once (-j 1, -j 4, -j 8) against one `cp -a` and against N
# `cp -a` processes run at once over disjoint parts of the tree (its top-level entries dealt out
# in turn), in interleaved rounds (the order turns each round), hot (the sources in the page
# cache) and cold (the page cache dropped before every copy; root only). The trees: 10,000 files
# of 4 KiB in 100 directories, and scratch copies (made once with cp -a, so no timed run reads a
# system path) of /usr/include and of the multiarch /usr/lib/<triplet>.
#
# Prints per tree and cache state the median time of each copy, the medians of the per-round
# ratios qelcopy -j N / cp -a and qelcopy -j N / N cp -a (goals for -j 8 / cp -a: at most 0.25 on
# the small files, 0.40 on the headers, 0.50 on the libraries), and checks every copy (entries
# and bytes) against cp's. Last, the memory check: qelcopy -j 8's peak RSS on trees of 1,000 and
# of 100,000 entries (goal: within 2 MiB, memory flat in the number of entries).
#
#   bench/parallel_copy_vs_cp.sh [BUILD_DIR] [ROUNDS]
#     BUILD_DIR  a benchmark build (default build/bench: cmake --preset bench) with tools/qelcopy
#     ROUNDS     rounds per tree and cache state (default 5)
#   TREES="small include lib"   the trees (default all three)
#   CACHES="hot cold"           the cache states (default both; cold needs root)
#   PARTS=8                     the number of cp -a processes of the parallel peer (default 8)
#   MEMORY=0                    skip the memory check
#   MEMORY_SIZES="1000 100000"  the entries of its two trees (default 1,000 and 100,000)
# Everything is made below $TMPDIR (default /tmp) and removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
rounds=${2:-5}
trees=${TREES:-small include lib}
caches=${CACHES:-hot cold}
parts=${PARTS:-8}
qelcopy=$build/tools/qelcopy/qelcopy
[[ -x $qelcopy ]] || {
  echo "no $qelcopy: cmake --preset bench && cmake --build build/bench -j" >&2
  exit 2
}
[[ -x /usr/bin/time ]] || {
  echo "no GNU time (/usr/bin/time): scripts/install-deps.sh installs it" >&2
  exit 2
}
if [[ $(id -u) != 0 && $caches == *cold* ]]; then
  echo "note: not root: the page cache cannot be dropped, the cold rows are left out"
  caches=${caches//cold/}
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/parallel-copy-XXXXXX")
trap 'rm -rf "$work"' EXIT
triplet=$(gcc -print-multiarch 2>/dev/null || dpkg-architecture -qDEB_HOST_MULTIARCH)

prepare() {
  local name=$1 tree="$work/$1"
  case $name in
    small)
      mkdir "$tree"
      for ((d = 0; d < 100; ++d)); do
        mkdir "$tree/d$d"
        head -c $((100 * 4096)) /dev/urandom | (cd "$tree/d$d" && split -b 4096 -a 3 -d - f)
      done
      ;;
    include) cp -a /usr/include "$tree" 2>/dev/null || true ;;
    lib) cp -a "/usr/lib/$triplet" "$tree" 2>/dev/null || true ;;
    *)
      echo "unknown tree '$name' (small include lib)" >&2
      exit 2
      ;;
  esac
}

# N cp -a processes at once, each over every N-th top-level entry of $1, into the new $2.
parallel_cp() {
  local source=$1 target=$2 k
  mkdir "$target"
  local -a entries=()
  mapfile -d '' entries < <(find "$source" -mindepth 1 -maxdepth 1 -print0 | sort -z)
  local -a pids=()
  for ((k = 0; k < parts; ++k)); do
    local -a mine=()
    local i
    for ((i = k; i < ${#entries[@]}; i += parts)); do mine+=("${entries[$i]}"); done
    if ((${#mine[@]} > 0)); then
      cp -a "${mine[@]}" "$target/" &
      pids+=($!)
    fi
  done
  local status=0 pid
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  return $status
}

summary() { echo "$(find "$1" | wc -l) $(find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')"; }

# One timed copy of $2 into a fresh $3 (cache state $1) with the command in the remaining
# arguments: prints "<nanoseconds> <exit status>".
timed() {
  local cache=$1 source=$2 target=$3
  shift 3
  rm -rf "$target"
  sync
  if [[ $cache == cold ]]; then echo 3 >/proc/sys/vm/drop_caches; fi
  local start end status=0
  start=$(date +%s%N)
  "$@" "$source" "$target" >/dev/null 2>"$work/err" || status=$?
  end=$(date +%s%N)
  echo "$((end - start)) $status"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

copies=(j1 j4 j8 cpa cpn)
run_copy() {
  local copy=$1 cache=$2 source=$3 target=$4
  case $copy in
    j1) timed "$cache" "$source" "$target" "$qelcopy" -q -j 1 ;;
    j4) timed "$cache" "$source" "$target" "$qelcopy" -q -j 4 ;;
    j8) timed "$cache" "$source" "$target" "$qelcopy" -q -j 8 ;;
    cpa) timed "$cache" "$source" "$target" cp -a ;;
    cpn) timed "$cache" "$source" "$target" parallel_cp ;;
  esac
}

declare -A goal=([small]=0.25 [include]=0.40 [lib]=0.50)
for name in $trees; do
  prepare "$name"
  tree="$work/$name"
  echo "== $name: $(find "$tree" | wc -l) entries, $(du -sh "$tree" | cut -f1)"
  for cache in $caches; do
    for copy in "${copies[@]}"; do : >"$work/t-$copy"; done
    for ((r = 0; r < rounds; ++r)); do
      line="  $cache round $((r + 1)):"
      for ((k = 0; k < ${#copies[@]}; ++k)); do
        copy=${copies[$(((k + r) % ${#copies[@]}))]}
        read -r ns status < <(run_copy "$copy" "$cache" "$tree" "$work/copy-$copy")
        echo "$ns" >>"$work/t-$copy"
        line+=" $copy $((ns / 1000000)) ms"
        ((status == 0)) || line+=" (exit $status: $(head -n 1 "$work/err" | cut -c1-80))"
      done
      echo "$line"
      # The ratios of this round.
      for copy in j1 j4 j8; do
        t=$(tail -n 1 "$work/t-$copy")
        awk -v a="$t" -v b="$(tail -n 1 "$work/t-cpa")" 'BEGIN { printf "%.4f\n", a / b }' >>"$work/r-$copy-cpa"
        awk -v a="$t" -v b="$(tail -n 1 "$work/t-cpn")" 'BEGIN { printf "%.4f\n", a / b }' >>"$work/r-$copy-cpn"
      done
    done
    want=$(summary "$work/copy-cpa")
    for copy in j1 j4 j8 cpn; do
      got=$(summary "$work/copy-$copy")
      [[ $got == "$want" ]] || echo "  MISMATCH $copy (entries bytes): cp -a $want, $copy $got"
    done
    printf '  %-4s medians:' "$cache"
    for copy in "${copies[@]}"; do
      printf ' %s %.1f ms' "$copy" "$(median <"$work/t-$copy" | awk '{ print $1 / 1e6 }')"
    done
    echo
    for copy in j1 j4 j8; do
      a=$(median <"$work/r-$copy-cpa") b=$(median <"$work/r-$copy-cpn")
      verdict=""
      if [[ $copy == j8 ]]; then
        verdict=$(awk -v r="$a" -v g="${goal[$name]}" 'BEGIN { print (r <= g) ? "goal met" : "goal missed" }')
        verdict="(goal <= ${goal[$name]}: $verdict)"
      fi
      printf '  %-4s qelcopy -%s / cp -a %.2f  / %d cp -a %.2f %s\n' "$cache" "$copy" "$a" "$parts" "$b" "$verdict"
    done
    rm -f "$work"/r-*
  done
  rm -rf "$tree" "$work"/copy-*
done

if [[ ${MEMORY:-1} == 1 ]]; then
  echo "== memory: qelcopy -j 8 peak RSS"
  declare -A rss
  read -r small_size large_size <<<"${MEMORY_SIZES:-1000 100000}"
  for entries in "$small_size" "$large_size"; do
    tree="$work/mem-$entries"
    mkdir "$tree"
    for ((d = 0; d < entries / 100; ++d)); do
      mkdir "$tree/d$d"
      (cd "$tree/d$d" && head -c 100 /dev/zero | split -b 1 -a 2 -d - f)
    done
    /usr/bin/time -f %M -o "$work/rss" "$qelcopy" -q -j 8 "$tree" "$work/mem-copy" >/dev/null
    rss[$entries]=$(tail -n 1 "$work/rss")
    echo "  $entries entries: ${rss[$entries]} KiB"
    rm -rf "$tree" "$work/mem-copy"
  done
  awk -v a="${rss[$small_size]}" -v b="${rss[$large_size]}" \
    'BEGIN { d = b - a; printf "  growth %d KiB (goal: within 2048 KiB): %s\n", d, (d <= 2048) ? "goal met" : "goal missed" }'
fi
