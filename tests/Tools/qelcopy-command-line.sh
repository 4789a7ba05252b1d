#!/usr/bin/env bash
# The copy tool's command line, driven as a user drives it: help and version, usage errors,
# refusing to copy a tree into itself (creating nothing), naming each entry that cannot be copied
# with the system's reason, special files made, the names of copies of '.' and '..', read-only
# trees copied by their unprivileged owner, symbolic links in the source (kept as links, or
# followed with -L) and in the destination, a new directory that appears only whole, the bar only
# on a terminal, and closed standard descriptors. What each kind of tree keeps, compared with
# cp -a, is tests/Tools/QelcopyTest.cpp's. Run as root, the unprivileged cases run as nobody;
# as another user they are skipped with the reason printed.
#   qelcopy-command-line.sh QELCOPY VERSION
set -uo pipefail
qelcopy=$(realpath "$1")
version=$2
work=$(mktemp -d)
chmod 0755 "$work"  # nobody must reach the trees made for the unprivileged cases
trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# Runs qelcopy with the arguments; leaves its status in $rc, its output in $work/out, $work/err.
run() {
  timeout 60 "$qelcopy" "$@" >"$work/out" 2>"$work/err"
  rc=$?
}
# The same, from the directory $1.
run_in() {
  local directory=$1
  shift
  (cd "$directory" && exec timeout 60 "$qelcopy" "$@") >"$work/out" 2>"$work/err"
  rc=$?
}
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
# The tool as nobody runs it: this build's own where nobody can run it, else a copy in $work
# with the libraries it loads from places nobody cannot read (a checkout below a private
# folder, such as a 0700 home directory), found there through LD_LIBRARY_PATH.
nobody_qelcopy=$qelcopy
nobody_libraries=""
# The same, as the unprivileged user nobody, from $work (the caller's directory may be closed
# to nobody as well).
run_as_nobody() {
  (cd "$work" && exec timeout 60 setpriv --reuid=65534 --regid=65534 --clear-groups \
    env ${nobody_libraries:+LD_LIBRARY_PATH="$nobody_libraries"} "$nobody_qelcopy" "$@") \
    >"$work/out" 2>"$work/err"
  rc=$?
}
unprivileged=""
if [ "$(id -u)" -ne 0 ]; then
  unprivileged="not run as root, so it cannot act as nobody"
elif ! as_nobody test -x "$work"; then
  unprivileged="nobody cannot reach $work"
elif ! (cd "$work" && as_nobody "$qelcopy" --version) >/dev/null 2>&1; then
  mkdir -p "$work/tool/lib"
  cp "$qelcopy" "$work/tool/qelcopy"
  while read -r library; do
    as_nobody test -r "$library" || cp "$library" "$work/tool/lib/"
  done < <(ldd "$qelcopy" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }')
  chmod -R a+rX "$work/tool"
  nobody_qelcopy=$work/tool/qelcopy
  nobody_libraries=$work/tool/lib
  run_as_nobody --version
  if [ "$rc" -ne 0 ]; then
    unprivileged="nobody can run neither $qelcopy nor a copy of it in $work: $(cat "$work/err")"
  fi
fi
expect_rc() { [ "$rc" -eq "$1" ] || fail "$2: exit $rc, expected $1 (stderr: $(cat "$work/err"))"; }
expect_in() { grep -qF -- "$2" "$work/$1" || fail "$3: '$2' not in $1: $(cat "$work/$1")"; }
expect_empty() { [ ! -s "$work/$1" ] || fail "$2: $1 not empty: $(cat "$work/$1")"; }
# The tree below $1, every entry with its type, for before/after comparisons.
listing() { (cd "$1" && find . -printf '%y %p\n' | sort); }
# The same with each entry's permission bits and each file's content digest.
content() {
  (cd "$1" && find . -printf '%y %m %p\n' | sort && find . -type f -exec md5sum {} + | sort -k2)
}

# Help and version: standard output, exit 0.
for option in -h --help; do
  run "$option"
  expect_rc 0 "$option"
  expect_in out "Usage: qelcopy" "$option"
  for section in "Options:" "Exit status:" "Examples:" "Symbolic links with -L" \
    "What is kept (what cp -a keeps)" "only when it is a terminal" \
    "Where qelcopy differs from cp -a" "an existing FIFO is" "replaced by the file (cp writes into it"; do
    expect_in out "$section" "$option"
  done
  expect_in out "--version" "$option"
  expect_empty err "$option"
done
# Every option has its line in --help, long and short names as cp spells them.
run --help
for option in "-a, --archive" "--attributes-only" "-b, --backup[=CONTROL]" "-d " "-f, --force" \
  "-H " "-i, --interactive" "-j N" "--keep-both" "-L, --dereference" "-l, --link" \
  "-n, --no-clobber" "-P, --no-dereference" "-p " "--preserve[=LIST]" "--no-preserve=LIST" \
  "--parents" "-q " "-R, -r, --recursive" "--reflink[=WHEN]" "--remove-destination" \
  "--sparse=WHEN" "-S, --suffix=SUFFIX" "-s, --symbolic-link" "-T, --no-target-directory" \
  "-t, --target-directory=DIRECTORY" "-u, --update" "-v, --verbose" "-x, --one-file-system" \
  "none, off" "numbered, t" "existing, nil" "simple, never"; do
  awk -v o="$option" '{ sub(/^ +/, "") } index($0, o) == 1 { found = 1 } END { exit !found }' \
    "$work/out" || fail "--help has no line for '$option'"
done
run --version
expect_rc 0 --version
[ "$(cat "$work/out")" = "qelcopy $version" ] || fail "--version printed '$(cat "$work/out")'"

# Usage errors: exit 2, usage on standard error, nothing taken as a path.
mkdir -p "$work/src" && echo data >"$work/src/a.txt"
for arguments in "--bogus $work/src $work/dst" "-y $work/src $work/dst" "$work/src" ""; do
  # shellcheck disable=SC2086  # the words of each case are the arguments
  run $arguments
  expect_rc 2 "arguments '$arguments'"
  expect_in err "Usage: qelcopy" "arguments '$arguments'"
  expect_empty out "arguments '$arguments'"
done
[ ! -e "$work/dst" ] || fail "a usage error created the destination"
[ ! -e "$work/--bogus" ] && [ ! -e "--bogus" ] || fail "an unknown option was taken as a path"
run --bogus
expect_in err "unknown option '--bogus'" "unknown option named"
# Single-letter options given together: each is taken, and an unknown one among them is named.
run -qy "$work/src" "$work/dst"
expect_rc 2 "-qy"
expect_in err "unknown option '-y'" "-qy"
[ ! -e "$work/dst" ] || fail "-qy created the destination"
mkdir -p "$work/bundled" && echo b >"$work/bundled/file" && ln -s file "$work/bundled/link"
run -Lq "$work/bundled" "$work/bundled-copy"
expect_rc 0 "-Lq"
expect_empty out "-Lq (quiet)"
[ -f "$work/bundled-copy/link" ] && [ ! -L "$work/bundled-copy/link" ] || fail "-Lq did not follow"
# After --, a name that begins with '-' is a path.
echo dash >"$work/-dash.txt"
run -q -- "$work/-dash.txt" "$work/dash-copy.txt"
expect_rc 0 "-- ends the options"
[ "$(cat "$work/dash-copy.txt" 2>/dev/null)" = dash ] || fail "-- then a path: not copied"

# -j N: from 1 to 64 files at once, as "-j N" or "-jN"; anything else is a usage error that makes
# nothing. Every width makes the same copy, hard links kept.
mkdir -p "$work/jtree/a/b"
for i in 1 2 3 4 5 6 7 8 9; do echo "$i" >"$work/jtree/a/f$i" && echo "$i$i" >"$work/jtree/a/b/g$i"; done
ln "$work/jtree/a/f1" "$work/jtree/a/b/hard"
for arguments in "-j 0" "-j 65" "-j x" "-j -1" "-j1x" "-j" "-j:" "-j/"; do
  # shellcheck disable=SC2086  # the words of each case are the arguments
  run $arguments "$work/jtree" "$work/jcopy"
  expect_rc 2 "arguments '$arguments'"
  expect_in err "Usage: qelcopy" "arguments '$arguments'"
  [ ! -e "$work/jcopy" ] || fail "arguments '$arguments' made the copy"
done
run -j "" "$work/jtree" "$work/jcopy"
expect_rc 2 "-j with an empty number"
expect_in err "-j takes a number of files at once from 1 to 64, not ''" "-j with an empty number"
[ ! -e "$work/jcopy" ] || fail "-j with an empty number made the copy"
for width in "-j 1" "-j 4" "-j8" "-j 19" "-j 64"; do
  # shellcheck disable=SC2086  # the words of each case are the arguments
  run -q $width "$work/jtree" "$work/jcopy"
  expect_rc 0 "copy with $width"
  [ "$(content "$work/jcopy")" = "$(content "$work/jtree")" ] || fail "copy with $width differs"
  [ "$(stat -c %i "$work/jcopy/a/f1")" = "$(stat -c %i "$work/jcopy/a/b/hard" 2>/dev/null)" ] ||
    fail "copy with $width: the hard link became two files"
  rm -rf "$work/jcopy"
done

# A destination that is the source or inside it: refused, non-zero, nothing created.
# Real directories are compared, so a link to a directory inside the source (link-to-sub, to
# t/sub; relative-to-sub, a relative link to it) leads inside it as t/sub does.
mkdir -p "$work/t/sub" && echo x >"$work/t/sub/f" && ln -s "$work/t" "$work/link-to-t"
ln -s "$work/t/sub" "$work/link-to-sub" && ln -s t/sub "$work/relative-to-sub"
before=$(listing "$work/t")
for destination in "$work/t" "$work/t/inside" "$work/t/sub" "$work/t/sub/deeper/still" \
  "$work/t/sub/../new" "$work/link-to-t/inside" "$work/link-to-sub/inside" \
  "$work/link-to-sub" "$work/relative-to-sub/deeper/still" "$work/link-to-sub/../new"; do
  run -q "$work/t" "$destination"
  expect_rc 2 "copy of t to $destination"
  expect_in err "into itself" "copy of t to $destination"
  [ "$(listing "$work/t")" = "$before" ] || fail "copy of t to $destination changed the tree"
done
# A SOURCE that is a link leads into itself only when followed (-L); without -L it is copied as
# a link.
for destination in "$work/t/sub/inside" "$work/link-to-sub/inside" "$work/relative-to-sub/x"; do
  for source in "$work/t/sub" "$work/link-to-sub"; do
    run -q -L "$source" "$destination"
    expect_rc 2 "copy of $source to $destination"
    expect_in err "into itself" "copy of $source to $destination"
    [ "$(listing "$work/t")" = "$before" ] || fail "copy of $source to $destination changed t"
  done
done
# A file onto itself, as named or through a link on the way: refused, exit 1, nothing changed.
ln -s src "$work/link-to-src"
for destination in "$work/src/a.txt" "$work/link-to-src/a.txt" "$work/src"; do
  run -q "$work/src/a.txt" "$destination"
  expect_rc 1 "copy of a file onto itself, $destination"
  expect_in err "cannot copy $work/src/a.txt to $destination" "copy of a file onto itself"
  expect_in err ": they are the same file" "copy of a file onto itself, $destination"
  [ "$(cat "$work/src/a.txt")" = data ] || fail "copy of a file onto itself changed it"
done
# Refused before the copy, it is counted in the summary like any entry that failed.
ln -s a.txt "$work/src/link-to-a"
run "$work/src/a.txt" "$work/src/link-to-a"
expect_rc 1 "a file onto a link to it"
expect_in out "qelcopy: 1 entry could not be copied (0 B from 0 sources" "a file onto a link to it"
rm "$work/src/link-to-a"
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
expect_in out "1 entry could not be copied" "the summary"
# A directory in the way of a file of the tree.
mkdir -p "$work/tree/d" "$work/tree-copy/tree/d/f.txt" && echo f >"$work/tree/d/f.txt"
echo g >"$work/tree/g.txt"
run -q "$work/tree" "$work/tree-copy"
expect_rc 1 "a directory in the way"
expect_in err "cannot copy $work/tree/d/f.txt to $work/tree-copy/tree/d/f.txt: " "a directory in the way"
[ "$(cat "$work/tree-copy/tree/g.txt" 2>/dev/null)" = g ] || fail "the file beside the one in the way"

# Special entries are made anew, as cp -a makes them, never opened (a FIFO with no writer would
# block a reader); the files beside them are copied.
mkdir -p "$work/special" && mkfifo "$work/special/fifo" && echo s >"$work/special/s.txt"
run -q "$work/special" "$work/special-copy"
expect_rc 0 "a FIFO in the tree"
expect_empty err "a FIFO in the tree"
[ "$(cat "$work/special-copy/s.txt" 2>/dev/null)" = s ] || fail "the file beside a FIFO"
[ -p "$work/special-copy/fifo" ] || fail "the FIFO was not made in the copy"
# So is a SOURCE that is one; a SOURCE that cannot be found is named, with the destination it
# was to fill; the other SOURCEs are copied.
mkdir -p "$work/special-into"
run -q "$work/special/fifo" "$work/missing/.." "$work/special/s.txt" "$work/special-into"
expect_rc 1 "a FIFO and a missing 'x/..' as SOURCEs"
expect_in err "cannot copy $work/missing/.. to $work/special-into: No such file or directory" \
  "a missing 'x/..' as SOURCE"
[ "$(cat "$work/special-into/s.txt" 2>/dev/null)" = s ] || fail "the SOURCE beside a FIFO"
[ "$(listing "$work/special-into")" = "$(printf '%s\n' 'd .' 'f ./s.txt' 'p ./fifo')" ] ||
  fail "a FIFO or a missing SOURCE: $(listing "$work/special-into")"

# '.', '..', 'x/.' and 'x/..' as SOURCE, as cp -a takes them: the content goes into the
# destination itself (dest/sub, dest/s.txt), not into dest/src; nothing outside dest changes.
mkdir -p "$work/dots/src/sub" "$work/dots/OUT/dest" && echo s >"$work/dots/src/sub/s"
chmod 0700 "$work/dots/src" && chmod 1777 "$work/dots/OUT"
expected=$(content "$work/dots/src")
for case in "$work/dots/src/sub:..:dest" "$work/dots:src/sub/..:dest" "$work/dots/src:.:dest" \
  "$work/dots/src/sub:../:dest" "$work/dots/src/sub:$work/dots/src/sub/..:dest" \
  "$work/dots:src/.:dest" "$work/dots:src/./:dest"; do
  IFS=: read -r directory source into <<<"$case"
  rm -rf "$work/dots/OUT/$into" && mkdir "$work/dots/OUT/$into"
  run_in "$directory" -q "$source" "$work/dots/OUT/$into"
  expect_rc 0 "'$source' in $directory"
  [ "$(content "$work/dots/OUT/$into" 2>&1)" = "$expected" ] ||
    fail "'$source' in $directory: dest is no copy of src: $(content "$work/dots/OUT/$into" 2>&1)"
  [ "$(stat -c %a "$work/dots/OUT")" = 1777 ] || fail "'$source' changed the mode of OUT"
  [ "$(listing "$work/dots/OUT")" = "$(printf '%s\n' 'd .' "d ./$into" \
    "d ./$into/sub" "f ./$into/sub/s" | sort)" ] ||
    fail "'$source' in $directory wrote outside dest: $(listing "$work/dots/OUT")"
done
# Beside them, 'src' and 'src/' still go into dest/src.
for source in src src/; do
  rm -rf "$work/dots/OUT/dest" && mkdir "$work/dots/OUT/dest"
  run_in "$work/dots" -q "$source" "$work/dots/OUT/dest"
  expect_rc 0 "'$source' into dest"
  [ "$(content "$work/dots/OUT/dest/src" 2>&1)" = "$expected" ] ||
    fail "'$source': dest/src is no copy of src"
done
# Into an existing copy: the directories already there are given the source's modes and times
# once their content is in, as cp -a gives them.
mkdir -p "$work/dots/again/src/sub" && chmod 0751 "$work/dots/again/src" "$work/dots/again/src/sub"
touch -d '2001-02-03 04:05:06.789' "$work/dots/src/sub" "$work/dots/src"
run -q "$work/dots/src" "$work/dots/again"
expect_rc 0 "a copy into an existing one"
[ "$(stat -c '%a %y' "$work/dots/again/src" "$work/dots/again/src/sub")" = \
  "$(stat -c '%a %y' "$work/dots/src" "$work/dots/src/sub")" ] ||
  fail "a copy into an existing tree: its directories are not the source's: $(stat -c '%n %a %y' \
    "$work/dots/again/src" "$work/dots/again/src/sub")"
[ "$(cat "$work/dots/again/src/sub/s" 2>/dev/null)" = s ] || fail "the file of the existing copy"
# The root has no name of its own to copy under.
run -q / "$work/dots/OUT"
expect_rc 2 "/ into a directory"

# Read-only directories copy for their unprivileged owner: each gets its mode once its content
# is in. An unreadable directory is named, and everything else is still copied.
if [ -n "$unprivileged" ]; then
  echo "SKIPPED: the unprivileged cases: $unprivileged"
else
  mkdir -p "$work/ro/tree/a/b" "$work/ro/out" && echo 1 >"$work/ro/tree/a/b/f" &&
    echo 2 >"$work/ro/tree/a/g" && echo 3 >"$work/ro/tree/h"
  chown -R nobody "$work/ro"
  chmod 0555 "$work/ro/tree/a/b" "$work/ro/tree/a" "$work/ro/tree"
  run_as_nobody -q "$work/ro/tree" "$work/ro/out/copy"
  expect_rc 0 "a read-only tree as its owner"
  [ "$(content "$work/ro/out/copy" 2>&1)" = "$(content "$work/ro/tree")" ] ||
    fail "a read-only tree as its owner: $(content "$work/ro/out/copy" 2>&1)"
  expect_empty err "a read-only tree as its owner"

  mkdir -p "$work/ro/mixed/first" "$work/ro/mixed/locked" "$work/ro/mixed/last" &&
    echo 1 >"$work/ro/mixed/first/f" && echo 2 >"$work/ro/mixed/locked/g" &&
    echo 3 >"$work/ro/mixed/last/h" && echo 4 >"$work/ro/mixed/top"
  chown -R nobody "$work/ro/mixed" && chmod 0000 "$work/ro/mixed/locked"
  run_as_nobody -q "$work/ro/mixed" "$work/ro/out/mixed"
  expect_rc 1 "an unreadable directory in the tree"
  expect_in err "cannot copy $work/ro/mixed/locked to $work/ro/out/mixed/locked: Permission denied" \
    "an unreadable directory"
  for file in first/f last/h top; do
    cmp -s "$work/ro/mixed/$file" "$work/ro/out/mixed/$file" ||
      fail "an unreadable directory in the tree: $file not copied"
  done
  expect_in out "1 entry could not be copied" "an unreadable directory: the summary"

  # The copy's thread cannot be started (no process left to nobody under RLIMIT_NPROC=1): said
  # with the system's reason, exit 1, nothing made.
  if ! command -v prlimit >/dev/null; then
    echo "SKIPPED: a copy whose thread cannot start: no prlimit (util-linux)"
  else
    (cd "$work" && exec timeout 60 setpriv --reuid=65534 --regid=65534 --clear-groups \
      env ${nobody_libraries:+LD_LIBRARY_PATH="$nobody_libraries"} \
      ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
      prlimit --nproc=1:1 "$nobody_qelcopy" -q "$work/ro/tree/h" "$work/ro/out/no-thread") \
      >"$work/out" 2>"$work/err"
    rc=$?
    expect_rc 1 "a copy whose thread cannot start"
    [ "$(cat "$work/err")" = "qelcopy: cannot start the copy: Resource temporarily unavailable" ] ||
      fail "a copy whose thread cannot start: $(cat "$work/err")"
    [ ! -e "$work/ro/out/no-thread" ] || fail "a copy whose thread cannot start made its copy"
  fi

  # A DESTINATION that cannot be looked at (no search permission on the way) is named with the
  # system's reason, in qelcopy's words, and nothing is copied.
  mkdir -p "$work/ro/shut/inside" && chmod 0700 "$work/ro/shut"
  run_as_nobody -q "$work/ro/tree/h" "$work/ro/shut/inside"
  expect_rc 1 "a DESTINATION behind a shut directory"
  [ "$(cat "$work/err")" = "qelcopy: cannot look at $work/ro/shut/inside: Permission denied" ] ||
    fail "a DESTINATION behind a shut directory: $(cat "$work/err")"
  [ ! -e "$work/ro/shut/inside/h" ] || fail "a DESTINATION behind a shut directory was written"
fi

# Symbolic links in the source are copied as links by default, each with its target text, a
# dangling one too.
mkdir -p "$work/links/tree/d/e" "$work/links/elsewhere" && echo f >"$work/links/tree/d/f" &&
  echo e >"$work/links/tree/d/e/g" && echo out >"$work/links/elsewhere/o"
ln -s d "$work/links/tree/to-d" && ln -s "$work/links/elsewhere" "$work/links/tree/to-elsewhere"
ln -s d/f "$work/links/tree/to-f"
mkdir -p "$work/links/dangling" && ln -s nowhere "$work/links/dangling/gone"
run -q "$work/links/tree" "$work/links/dangling" "$work/links/as-links"
expect_rc 2 "two SOURCEs and a new DESTINATION"
mkdir -p "$work/links/as-links"
run -q "$work/links/tree" "$work/links/dangling" "$work/links/as-links"
expect_rc 0 "links kept as links"
expect_empty err "links kept as links"
for link in tree/to-d:d tree/to-elsewhere:"$work/links/elsewhere" tree/to-f:d/f dangling/gone:nowhere; do
  name=${link%%:*}
  [ -L "$work/links/as-links/$name" ] && [ "$(readlink "$work/links/as-links/$name")" = "${link#*:}" ] ||
    fail "the link $name is not a link to ${link#*:} in the copy"
done
# With -L they are followed: a link to a directory, in the tree or out of it, is copied as a real
# directory with the linked content, a link to a file as the file.
run -q -L "$work/links/tree" "$work/links/copy"
expect_rc 0 "links to directories in the tree, followed"
expect_empty err "links to directories in the tree"
for directory in to-d to-d/e to-elsewhere; do
  [ -d "$work/links/copy/$directory" ] && [ ! -L "$work/links/copy/$directory" ] ||
    fail "the link $directory is not a real directory in the copy"
done
[ "$(content "$work/links/copy/to-d" 2>&1)" = "$(content "$work/links/tree/d")" ] ||
  fail "the link to d: not a copy of d"
[ "$(cat "$work/links/copy/to-elsewhere/o" 2>/dev/null)" = out ] || fail "the link out of the tree"
[ -f "$work/links/copy/to-f" ] && [ ! -L "$work/links/copy/to-f" ] &&
  [ "$(cat "$work/links/copy/to-f")" = f ] || fail "the link to a file is not copied as the file"
# With -L a dangling link fails, and a link back up the tree is refused (named, exit 1, finite);
# the rest is copied.
run -q -L "$work/links/dangling" "$work/links/dangling-followed"
expect_rc 1 "a dangling link followed"
expect_in err "cannot copy $work/links/dangling/gone to $work/links/dangling-followed/gone: " \
  "a dangling link followed"
mkdir -p "$work/loop/tree/d" "$work/loop/out" && echo f >"$work/loop/tree/d/f"
ln -s .. "$work/loop/tree/d/up"
run -q -L "$work/loop/tree" "$work/loop/out/copy"
expect_rc 1 "a link back up the tree"
expect_in err "cannot copy $work/loop/tree/d/up to $work/loop/out/copy/d/up: it leads back to a directory being copied" \
  "a link back up the tree"
[ "$(cat "$work/loop/out/copy/d/f" 2>/dev/null)" = f ] || fail "the file beside a loop"
[ ! -e "$work/loop/out/copy/d/up" ] || fail "a refused link left something in the copy"
# A link that only loops on itself (or through another link) leads back to no directory: it
# fails with the system's own reason, as cp -L says it, not as a cycle in the tree.
mkdir -p "$work/selfloop/tree" && echo f >"$work/selfloop/tree/f"
ln -s self "$work/selfloop/tree/self"
ln -s ping "$work/selfloop/tree/pong" && ln -s pong "$work/selfloop/tree/ping"
run -q -L "$work/selfloop/tree" "$work/selfloop/copy"
expect_rc 1 "a link that loops on itself followed"
loop_reason=$(cd "$work" && cat selfloop/tree/self 2>&1 | sed 's/^.*: //')
for name in self ping pong; do
  expect_in err "cannot copy $work/selfloop/tree/$name to $work/selfloop/copy/$name: $loop_reason" \
    "a link that loops on itself followed ($name)"
done
if grep -qF "leads back to a directory" "$work/err"; then
  fail "a link that loops on itself is named as a cycle in the tree: $(cat "$work/err")"
fi
[ "$(cat "$work/selfloop/copy/f" 2>/dev/null)" = f ] || fail "the file beside a looping link"
run -q -L "$work/selfloop/tree/self" "$work/selfloop/single"
expect_rc 1 "a looping link given as the SOURCE, followed"
expect_in err "cannot copy $work/selfloop/tree/self to $work/selfloop/single: $loop_reason" \
  "a looping link given as the SOURCE, followed"
# In an existing destination, a link where a directory of the copy goes is replaced by a real
# directory, never written through; what it points at stays as it was.
mkdir -p "$work/links/into/tree" "$work/links/victim" && echo v >"$work/links/victim/keep"
chmod 0700 "$work/links/victim" && ln -s "$work/links/victim" "$work/links/into/tree/d"
victim=$(content "$work/links/victim")
run -q "$work/links/tree" "$work/links/into"
expect_rc 0 "a link in the destination tree"
[ -d "$work/links/into/tree/d" ] && [ ! -L "$work/links/into/tree/d" ] ||
  fail "the link in the destination tree was not replaced by a directory"
[ "$(content "$work/links/victim")" = "$victim" ] || fail "the copy wrote through a link"
[ "$(cat "$work/links/into/tree/d/f" 2>/dev/null)" = f ] || fail "the file under a replaced link"

# A new directory appears whole or not at all: stopped while it is being filled (at its second
# directory made), nothing of the copy is at its name (at most an empty owner-only directory
# holding the name); resumed, it appears with all its content and its modes (a read-only
# directory inside included).
if ! command -v strace >/dev/null || ! strace -qq -o /dev/null true 2>/dev/null; then
  echo "SKIPPED: a new directory appears whole: no working strace"
else
  mkdir -p "$work/swap/tree/d" && echo f >"$work/swap/tree/d/f" && echo g >"$work/swap/tree/g"
  chmod 0555 "$work/swap/tree/d"
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 timeout 60 strace -f -qq \
    -o "$work/swap/trace" -e trace=mkdir,mkdirat -e "inject=mkdir,mkdirat:signal=SIGSTOP:when=2" \
    "$qelcopy" "$work/swap/tree" "$work/swap/copy" >"$work/out" 2>"$work/err" &
  tracer=$!
  # The tracer logs the stop once the signal has stopped the process (or ends without one).
  until grep -q 'stopped by SIGSTOP' "$work/swap/trace" 2>/dev/null; do
    kill -0 "$tracer" 2>/dev/null || break
    sleep 0.05  # pacing the look, not a bound
  done
  pid=$(awk '/stopped by SIGSTOP/ {print $1; exit}' "$work/swap/trace" 2>/dev/null)
  if [ -z "$pid" ]; then
    fail "a new directory appears whole: qelcopy never stopped"
  else
    if [ -e "$work/swap/copy" ] || [ -L "$work/swap/copy" ]; then
      [ ! -L "$work/swap/copy" ] && [ "$(listing "$work/swap/copy")" = "d ." ] &&
        [ "$(stat -c %a "$work/swap/copy")" = 700 ] ||
        fail "the copy was at its name before it was whole: $(listing "$work/swap/copy")"
    fi
    kill -CONT "$pid"
  fi
  wait "$tracer"
  rc=$?
  expect_rc 0 "a new directory appears whole"
  [ "$(content "$work/swap/copy" 2>&1)" = "$(content "$work/swap/tree")" ] ||
    fail "a new directory appears whole: $(content "$work/swap/copy" 2>&1)"
fi

# The bar is drawn only on a terminal; otherwise only the summary is printed.
run "$work/src/a.txt" "$work/bar-copy.txt"
expect_rc 0 "a copy with standard error not a terminal"
expect_empty err "a copy with standard error not a terminal"
expect_in out "qelcopy: copied 5 B from 1 source" "the summary without a terminal"
if ! command -v script >/dev/null; then
  echo "SKIPPED: the bar on a terminal: no 'script' (bsdutils)"
else
  rm -f "$work/bar-copy.txt"
  timeout 60 script -qec "$(printf '%q ' "$qelcopy" "$work/src/a.txt" "$work/bar-copy.txt")" \
    /dev/null >"$work/out" 2>"$work/err"
  rc=$?
  expect_rc 0 "a copy on a terminal"
  grep -q $'\r\\[#' "$work/out" || fail "no bar on a terminal: $(cat -v "$work/out")"
  expect_in out "] 100.0%" "the bar on a terminal"
  expect_in out "qelcopy: copied 5 B from 1 source" "the summary on a terminal"
fi

# -q: nothing on standard output (nor standard error) when everything was copied, whatever the
# sources; the summary of what failed still comes (above).
mkdir -p "$work/quiet/tree/d" "$work/quiet/into" && echo q >"$work/quiet/tree/d/f" &&
  echo r >"$work/quiet/file"
for arguments in "$work/quiet/file $work/quiet/file-copy" "$work/quiet/tree $work/quiet/tree-copy" \
  "-L $work/quiet/tree $work/quiet/file $work/quiet/into"; do
  # shellcheck disable=SC2086  # the words of each case are the arguments
  run -q $arguments
  expect_rc 0 "-q $arguments"
  expect_empty out "-q $arguments"
  expect_empty err "-q $arguments"
done
[ "$(cat "$work/quiet/into/file" 2>/dev/null)" = r ] && [ -f "$work/quiet/into/tree/d/f" ] ||
  fail "-q with several sources: not copied"

# Ctrl-C while a large file is copied: exit 130, that file discarded and not named as a failure.
# The signal comes once the tool has the file open; a round whose copy was done by then (a fast
# machine) meets nothing, and the next one tries a larger file, until one round stopped a file
# under way.
mkdir -p "$work/int"
# Whether process $1 has the file $2 open.
holds_open() {
  local fd
  for fd in "/proc/$1/fd/"*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "$2" ] && return 0
  done
  return 1
}
met=""
for size in 256 512 1024 1024 1024 1024; do
  rm -rf "$work/int/out" && mkdir "$work/int/out"
  dd if=/dev/zero of="$work/int/big" bs=1M count="$size" status=none
  "$qelcopy" -q "$work/int/big" "$work/int/out/big" >"$work/out" 2>"$work/err" &
  pid=$!
  until holds_open "$pid" "$work/int/big"; do
    kill -0 "$pid" 2>/dev/null && [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" != Z ] || break
  done
  kill -INT "$pid" 2>/dev/null
  wait "$pid"
  rc=$?
  if [ "$rc" -eq 0 ]; then
    continue  # the copy was done before the signal came
  fi
  expect_rc 130 "Ctrl-C during a large file"
  if grep -q "cannot copy" "$work/err"; then
    fail "Ctrl-C during a large file: the file under way was named as a failure: $(cat "$work/err")"
  fi
  if [ ! -e "$work/int/out/big" ]; then
    met=yes
    [ -z "$(ls -A "$work/int/out")" ] || fail "Ctrl-C during a large file left $(ls -A "$work/int/out")"
    break
  fi
done
rm -f "$work/int/big"
[ -n "$met" ] || fail "Ctrl-C during a large file: no round stopped a file under way"

# --parents with an absolute SOURCE: its whole path below DIRECTORY, each directory on the way
# made with its source's mode.
mkdir -p "$work/parents/src/deep" "$work/parents/into" && echo p >"$work/parents/src/deep/f"
chmod 0751 "$work/parents/src/deep"
run -q --parents "$work/parents/src/deep/f" "$work/parents/into"
expect_rc 0 "--parents with an absolute SOURCE"
[ "$(cat "$work/parents/into$work/parents/src/deep/f" 2>/dev/null)" = p ] ||
  fail "--parents with an absolute SOURCE: $(find "$work/parents/into" | head -5)"
[ "$(stat -c %a "$work/parents/into$work/parents/src/deep" 2>/dev/null)" = 751 ] ||
  fail "--parents with an absolute SOURCE: the directory on the way lost its mode"

# -i waits for its answer; Ctrl-C then stops the copy (exit 130) and the taken name keeps what it
# held. The answer never comes: standard input is a FIFO held open with nothing written.
mkdir -p "$work/ask/src" "$work/ask/dst/src" && echo new >"$work/ask/src/f" &&
  echo old >"$work/ask/dst/src/f" && echo other >"$work/ask/src/g"
mkfifo "$work/ask/answers"
exec 3<>"$work/ask/answers"
timeout 60 "$qelcopy" -q -i -j 1 "$work/ask/src" "$work/ask/dst" <"$work/ask/answers" \
  >"$work/out" 2>"$work/err" &
pid=$!
until grep -qF "qelcopy: overwrite '$work/ask/dst/src/f'? " "$work/err" 2>/dev/null; do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05  # pacing the look, not a bound
done
kill -INT "$pid" 2>/dev/null
wait "$pid"
rc=$?
exec 3>&-
expect_rc 130 "Ctrl-C while -i waits for its answer"
[ "$(cat "$work/ask/dst/src/f")" = old ] || fail "Ctrl-C while -i waits: the taken name was replaced"

# An answer that comes late still counts: the question waits as long as the user needs (at least
# the 0.3 s this waits after it is asked, longer under load).
rm -f "$work/ask/answers" && echo old >"$work/ask/dst/src/f" && mkfifo "$work/ask/answers"
exec 3<>"$work/ask/answers"
timeout 60 "$qelcopy" -q -i -j 1 "$work/ask/src" "$work/ask/dst" <"$work/ask/answers" \
  >"$work/out" 2>"$work/err" &
pid=$!
until grep -qF "qelcopy: overwrite '$work/ask/dst/src/f'? " "$work/err" 2>/dev/null; do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05  # pacing the look, not a bound
done
sleep 0.3  # a lower bound on the user's delay, never an upper one
echo y >&3
wait "$pid"
rc=$?
exec 3>&-
expect_rc 0 "a late answer to -i"
[ "$(cat "$work/ask/dst/src/f")" = new ] || fail "a late answer to -i: the taken name was not replaced"

# Closed standard descriptors: qelcopy opens /dev/null on them, so nothing it or the library
# writes to standard output or error goes anywhere else (inside a copy least of all), and the
# copy is exactly the source.
mkdir -p "$work/closed/tree/d" && echo one >"$work/closed/tree/d/one" &&
  head -c 1048576 /dev/urandom >"$work/closed/tree/big"
(exec 0<&- 1>&- 2>&- && exec "$qelcopy" "$work/closed/tree" "$work/closed/copy")
rc=$?
expect_rc 0 "a copy with descriptors 0-2 closed"
[ "$(content "$work/closed/copy" 2>&1)" = "$(content "$work/closed/tree")" ] ||
  fail "a copy with descriptors 0-2 closed differs from its source"
mkdir "$work/closed/d2"
(exec 0<&- 1>&- 2>&- && exec "$qelcopy" "$work/closed/tree/big" "$work/missing.txt" "$work/closed/d2")
rc=$?
expect_rc 1 "a failing copy with descriptors 0-2 closed"
cmp -s "$work/closed/tree/big" "$work/closed/d2/big" || fail "the file beside a missing one, 0-2 closed"
if ! command -v strace >/dev/null; then
  echo "SKIPPED: the writes with descriptors 0-2 closed: no strace"
elif ! strace -qq -o /dev/null true 2>/dev/null; then
  echo "SKIPPED: the writes with descriptors 0-2 closed: strace cannot trace here"
else
  # Every write to descriptors 0-2 goes to /dev/null: none fails, none lands in a file.
  rm -rf "$work/closed/d2" && mkdir "$work/closed/d2"
  (exec 0<&- 1>&- 2>&- &&
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 exec strace -f -y -qq \
      -e trace=write,writev,pwrite64 -o "$work/closed/trace" \
      "$qelcopy" "$work/closed/tree/big" "$work/missing.txt" "$work/closed/d2")
  rc=$?
  expect_rc 1 "a traced failing copy with descriptors 0-2 closed"
  grep -qE '^[0-9]+ +write\(1</dev/null>, "qelcopy: 1 entry could not' "$work/closed/trace" ||
    fail "the summary was not written to /dev/null: $(cat "$work/closed/trace")"
  # (ThreadSanitizer's runtime writes a scratch file of its own before main: not ours.)
  stray=$(grep -E '^[0-9]+ +(write|writev|pwrite64)\([012][,<]' "$work/closed/trace" |
    grep -v '^[0-9]* *[a-z0-9]*([012]</dev/null>' | grep -v '^[0-9]* *write([012]</tmp/tsan\.')
  [ -z "$stray" ] || fail "writes to descriptors 0-2 went elsewhere than /dev/null: $stray"
fi

if [ "$failures" -ne 0 ]; then
  echo "qelcopy command line: $failures failed"
  exit 1
fi
echo "qelcopy command line: all passed"
