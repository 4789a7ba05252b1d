#!/usr/bin/env bash
# qelcopy against `cp -a` and CopyDir against `cp -r` on real trees of this machine, each first
# copied into a scratch directory (the timed runs never read a system path): /usr/include,
# /usr/share/doc with a hard-link group across directories, an ACL, a user xattr and a 256 MiB
# sparse file added, the multiarch /usr/lib/<triplet>, /etc, and a git repository's .git.
#
# For each tree, ROUNDS interleaved rounds of the four copies (the order turns each round), the
# page cache dropped before every run when root (otherwise a note says the caches stay warm);
# then per tree: the mismatches by kind of qelcopy's copy and of cp -a's against the source, of
# CopyDir's against cp -r's (modification times left out: neither keeps them), the median times
# and their ratios qelcopy/cp -a and CopyDir/cp -r (goal: at most 1.00), and the peak RSS of each
# (GNU time). A copy that fails is named with its exit status and first message (CopyDir follows
# links and stops at its first failed entry: a relative link that leaves the tree, such as
# /usr/include/clang/14/include -> ../../../lib/..., dangles in the scratch copy, so CopyDir's time
# is then of a partial copy; the comparison shows what is missing). Last,
# the memory check: qelcopy's and CopyDir's peak RSS on trees of 1,000 and of
# 100,000 entries (goal: within 2 MiB).
#
#   bench/real_trees_vs_cp.sh [BUILD_DIR] [ROUNDS]
#     BUILD_DIR  a benchmark build (default build/bench: cmake --preset bench) holding
#                tools/qelcopy/qelcopy, bench/FileUtilsBench and bench/qel_tree_compare
#     ROUNDS     rounds per tree (default 5)
#   TREES="include doc lib etc git"   the trees to run (default all five)
#   DROP_CACHES=0                     keep the caches even as root
#   MEMORY=0                          skip the memory check
#   CPU=n                             pin every copy to CPU n (default unpinned)
# Everything is made below $TMPDIR (default /tmp) and removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
rounds=${2:-5}
trees=${TREES:-include doc lib etc git}
qelcopy=$build/tools/qelcopy/qelcopy
copydir=$build/bench/FileUtilsBench
compare=$build/bench/qel_tree_compare
for program in "$qelcopy" "$copydir" "$compare"; do
  [[ -x $program ]] || {
    echo "no $program: cmake --preset bench && cmake --build build/bench -j" >&2
    exit 2
  }
done
[[ -x /usr/bin/time ]] || {
  echo "no GNU time (/usr/bin/time): scripts/install-deps.sh installs it" >&2
  exit 2
}
pin=()
if [[ -n ${CPU:-} ]] && command -v taskset >/dev/null; then
  pin=(taskset -c "$CPU")
fi
drop=0
if [[ ${DROP_CACHES:-1} == 1 && $(id -u) == 0 ]]; then
  drop=1
else
  echo "note: the page cache is not dropped between runs (needs root; DROP_CACHES=${DROP_CACHES:-1})"
fi
if [[ $(id -u) != 0 ]]; then
  echo "note: not root: the copies keep no other owners, and some sources are unreadable"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/real-trees-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/trees"

triplet=$(gcc -print-multiarch 2>/dev/null || dpkg-architecture -qDEB_HOST_MULTIARCH)
# The scratch copy of each tree, made with cp -a (what cannot be read is left out).
prepare() {
  local name=$1 tree="$work/trees/$1"
  case $name in
    include) cp -a /usr/include "$tree" 2>/dev/null || true ;;
    doc)
      cp -a /usr/share/doc "$tree" 2>/dev/null || true
      mkdir -p "$tree/zz-added/a" "$tree/zz-added/b/c"
      head -c 100000 /dev/urandom >"$tree/zz-added/a/linked"
      ln "$tree/zz-added/a/linked" "$tree/zz-added/b/second"
      ln "$tree/zz-added/a/linked" "$tree/zz-added/b/c/third"
      echo acl >"$tree/zz-added/acl.txt"
      setfacl -m u:nobody:r "$tree/zz-added/acl.txt" 2>/dev/null || echo "note: no ACL added"
      setfacl -d -m u:nobody:rx "$tree/zz-added/b" 2>/dev/null || true
      setfattr -n user.origin -v bench "$tree/zz-added/a/linked" 2>/dev/null ||
        echo "note: no user xattr added"
      truncate -s 256M "$tree/zz-added/sparse.img"
      head -c 1048576 /dev/urandom | dd of="$tree/zz-added/sparse.img" conv=notrunc status=none
      head -c 1048576 /dev/urandom |
        dd of="$tree/zz-added/sparse.img" bs=1M seek=128 conv=notrunc status=none
      ;;
    lib) cp -a "/usr/lib/$triplet" "$tree" 2>/dev/null || true ;;
    etc) cp -a /etc "$tree" 2>/dev/null || true ;;
    git)
      git clone -q --no-hardlinks "$PWD" "$work/clone"
      mv "$work/clone/.git" "$tree"
      rm -rf "$work/clone"
      ;;
    *)
      echo "unknown tree '$name' (include doc lib etc git)" >&2
      exit 2
      ;;
  esac
}

# One timed copy of $tree into $target with the command in the remaining arguments: prints
# "<nanoseconds> <peak RSS KiB> <exit status>"; its standard error stays in $work/err.
timed() {
  local tree=$1 target=$2
  shift 2
  rm -rf "$target"
  sync
  if ((drop)); then echo 3 >/proc/sys/vm/drop_caches; fi
  local start end
  start=$(date +%s%N)
  local status=0
  "${pin[@]}" /usr/bin/time -f %M -o "$work/rss" "$@" "$tree" "$target" >/dev/null \
    2>"$work/err" || status=$?
  end=$(date +%s%N)
  echo "$((end - start)) $(tail -n 1 "$work/rss") $status"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

tools=(qelcopy cpa copydir cpr)
command_of() {
  case $1 in
    qelcopy) echo "$qelcopy -q" ;;
    cpa) echo "cp -a" ;;
    copydir) echo "$copydir --copydir" ;;
    cpr) echo "cp -r" ;;
  esac
}

for name in $trees; do
  prepare "$name"
  tree="$work/trees/$name"
  entries=$(find "$tree" | wc -l)
  size=$(du -sh "$tree" | cut -f1)
  echo "== $name: $entries entries, $size"
  for tool in "${tools[@]}"; do : >"$work/times-$tool"; : >"$work/rss-$tool"; done
  for ((r = 0; r < rounds; ++r)); do
    line="round $((r + 1)):"
    for ((k = 0; k < 4; ++k)); do
      tool=${tools[$(((k + r) % 4))]}
      # shellcheck disable=SC2046  # the command's words
      read -r ns rss status < <(timed "$tree" "$work/copy-$tool" $(command_of "$tool"))
      echo "$ns" >>"$work/times-$tool"
      echo "$rss" >>"$work/rss-$tool"
      line+=" $tool $((ns / 1000000)) ms"
      if ((status != 0)); then
        line+=" (exit $status$(head -n 1 "$work/err" | cut -c1-100 | sed 's/^./: &/'))"
      fi
    done
    echo "$line"
  done
  echo "mismatches (last round):"
  echo "  qelcopy vs source: $("$compare" "$tree" "$work/copy-qelcopy" || true)"
  echo "  cp -a   vs source: $("$compare" "$tree" "$work/copy-cpa" || true)"
  echo "  qelcopy vs cp -a:  $("$compare" "$work/copy-cpa" "$work/copy-qelcopy" || true)"
  echo "  CopyDir vs cp -r:  $("$compare" --no-times "$work/copy-cpr" "$work/copy-copydir" || true)"
  for tool in "${tools[@]}"; do
    declare "t_$tool=$(median <"$work/times-$tool")"
    declare "m_$tool=$(median <"$work/rss-$tool")"
  done
  # shellcheck disable=SC2154  # declared above
  awk -v q="$t_qelcopy" -v a="$t_cpa" -v d="$t_copydir" -v r="$t_cpr" \
    -v mq="$m_qelcopy" -v ma="$m_cpa" -v md="$m_copydir" -v mr="$m_cpr" 'BEGIN {
    printf "median: qelcopy %.0f ms, cp -a %.0f ms, CopyDir %.0f ms, cp -r %.0f ms\n", q / 1e6, a / 1e6, d / 1e6, r / 1e6
    printf "ratio: qelcopy/cp -a %.2f, CopyDir/cp -r %.2f (goal <= 1.00)\n", q / a, d / r
    printf "peak RSS: qelcopy %.1f MiB, cp -a %.1f MiB, CopyDir %.1f MiB, cp -r %.1f MiB\n", mq / 1024, ma / 1024, md / 1024, mr / 1024
  }'
  rm -rf "$tree" "$work"/copy-*
done

if [[ ${MEMORY:-1} == 1 ]]; then
  echo "== memory: peak RSS on 1,000 and on 100,000 entries (empty files, 1,000 a directory)"
  for n in 1000 100000; do
    tree="$work/flat-$n"
    mkdir "$tree"
    for ((d = 0; d < n / 1000; ++d)); do
      mkdir "$tree/d$d"
      (cd "$tree/d$d" && seq -f 'f%04g' 0 998 | xargs touch)
    done
    for tool in qelcopy copydir; do
      # shellcheck disable=SC2046  # the command's words
      read -r ns rss status < <(timed "$tree" "$work/copy-$tool" $(command_of "$tool"))
      ((status == 0)) || echo "  $tool failed (exit $status): $(head -n 1 "$work/err")"
      declare "mem_${tool}_$n=$rss"
      echo "  $n entries: $tool $((rss / 1024)).$((rss % 1024 * 10 / 1024)) MiB in $((ns / 1000000)) ms"
      rm -rf "$work/copy-$tool"
    done
    rm -rf "$tree"
  done
  # shellcheck disable=SC2154  # declared above
  awk -v q1="$mem_qelcopy_1000" -v q2="$mem_qelcopy_100000" -v d1="$mem_copydir_1000" \
    -v d2="$mem_copydir_100000" 'BEGIN {
    printf "growth from 1,000 to 100,000 entries: qelcopy %+.1f MiB, CopyDir %+.1f MiB (goal within 2 MiB)\n", (q2 - q1) / 1024, (d2 - d1) / 1024
  }'
fi
