#!/usr/bin/env bash
# The copy tool's command line, driven as a user drives it: help and version, usage errors,
# refusing to copy a tree into itself (creating nothing), and naming each file that cannot be
# copied with the system's reason.
#   qelcopy-command-line.sh QELCOPY VERSION
set -uo pipefail
qelcopy=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# Runs qelcopy with the arguments; leaves its status in $rc, its output in $work/out, $work/err.
run() {
  timeout 60 "$qelcopy" "$@" >"$work/out" 2>"$work/err"
  rc=$?
}
expect_rc() { [ "$rc" -eq "$1" ] || fail "$2: exit $rc, expected $1 (stderr: $(cat "$work/err"))"; }
expect_in() { grep -qF -- "$2" "$work/$1" || fail "$3: '$2' not in $1: $(cat "$work/$1")"; }
expect_empty() { [ ! -s "$work/$1" ] || fail "$2: $1 not empty: $(cat "$work/$1")"; }
# The tree below $1, every entry with its type, for before/after comparisons.
listing() { (cd "$1" && find . -printf '%y %p\n' | sort); }

# Help and version: standard output, exit 0.
for option in -h --help; do
  run "$option"
  expect_rc 0 "$option"
  expect_in out "usage: qelcopy" "$option"
  expect_in out "--version" "$option"
  expect_empty err "$option"
done
run --version
expect_rc 0 --version
[ "$(cat "$work/out")" = "qelcopy $version" ] || fail "--version printed '$(cat "$work/out")'"

# Usage errors: exit 2, usage on standard error, nothing taken as a path.
mkdir -p "$work/src" && echo data >"$work/src/a.txt"
for arguments in "--bogus $work/src $work/dst" "-x $work/src $work/dst" "$work/src" ""; do
  # shellcheck disable=SC2086  # the words of each case are the arguments
  run $arguments
  expect_rc 2 "arguments '$arguments'"
  expect_in err "usage: qelcopy" "arguments '$arguments'"
  expect_empty out "arguments '$arguments'"
done
[ ! -e "$work/dst" ] || fail "a usage error created the destination"
[ ! -e "$work/--bogus" ] && [ ! -e "--bogus" ] || fail "an unknown option was taken as a path"
run --bogus
expect_in err "unknown option '--bogus'" "unknown option named"
# After --, a name that begins with '-' is a path.
echo dash >"$work/-dash.txt"
run -q -- "$work/-dash.txt" "$work/dash-copy.txt"
expect_rc 0 "-- ends the options"
[ "$(cat "$work/dash-copy.txt" 2>/dev/null)" = dash ] || fail "-- then a path: not copied"

# A destination that is the source or inside it: refused, non-zero, nothing created.
mkdir -p "$work/t/sub" && echo x >"$work/t/sub/f" && ln -s "$work/t" "$work/link-to-t"
before=$(listing "$work/t")
for destination in "$work/t" "$work/t/inside" "$work/t/sub" "$work/t/sub/deeper/still" \
  "$work/t/sub/../new" "$work/link-to-t/inside"; do
  run -q "$work/t" "$destination"
  [ "$rc" -ne 0 ] || fail "copy of t to $destination: exit 0"
  expect_in err "into itself" "copy of t to $destination"
  [ "$(listing "$work/t")" = "$before" ] || fail "copy of t to $destination changed the tree"
done
run -q "$work/src/a.txt" "$work/src/a.txt"
[ "$rc" -ne 0 ] || fail "copy of a file onto itself: exit 0"
expect_in err "into itself" "copy of a file onto itself"
# A sibling whose name begins like the source is not inside it.
run -q "$work/t" "$work/t2"
expect_rc 0 "copy of t to its sibling t2"
[ "$(listing "$work/t2")" = "$before" ] || fail "t2 is no copy of t"

# Each failed file is named with the system's reason; the others are copied; exit 1.
mkdir -p "$work/into"
run -q "$work/src/a.txt" "$work/missing.txt" "$work/into"
expect_rc 1 "a missing source"
expect_in err "cannot copy $work/missing.txt to $work/into/missing.txt: No such file or directory" \
  "a missing source"
[ "$(cat "$work/into/a.txt" 2>/dev/null)" = data ] || fail "the good file beside a missing one"
expect_in out "1 of 2 files could not be copied" "the summary"
# A directory in the way of a file of the tree.
mkdir -p "$work/tree/d" "$work/tree-copy/tree/d/f.txt" && echo f >"$work/tree/d/f.txt"
echo g >"$work/tree/g.txt"
run -q "$work/tree" "$work/tree-copy"
expect_rc 1 "a directory in the way"
expect_in err "cannot copy $work/tree/d/f.txt to $work/tree-copy/tree/d/f.txt: " "a directory in the way"
[ "$(cat "$work/tree-copy/tree/g.txt" 2>/dev/null)" = g ] || fail "the file beside the one in the way"

if [ "$failures" -ne 0 ]; then
  echo "qelcopy command line: $failures failed"
  exit 1
fi
echo "qelcopy command line: all passed"
