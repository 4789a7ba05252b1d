#!/usr/bin/env bash
# Mutation testing of a change: makes mutants of the C and C++ lines changed since a commit (under
# src/ and tools/, and the copy tool's examples/qelcopy.cpp), builds each in a build directory of
# its own and runs the tests that cover its file; a mutant that no test fails survived.
#
#   scripts/mutate.sh BASE [options]
#     BASE             the commit the change starts from: mutants are made of the lines
#                      `git diff BASE` adds (the working tree included)
#     --file PATTERN   mutate only the files matching this shell pattern (repeatable)
#     --max N          a random sample of N mutants (default: all of them)
#     --seed S         the sample's seed (default 1): the same seed, the same mutants
#     --timeout SEC    a mutant's test run is stopped (and the mutant counted as killed) after
#                      SEC seconds (default: three times the unmutated run, at least 60)
#     --build-dir DIR  the build directory (default build/mutate: Debug, no sanitizers)
#     --jobs J         parallel compile and test jobs (default 8)
#     --list           print the mutants and stop
#     --no-universal   leave universalmutator's mutants out even when its `mutate` is installed
#     --mutants FILE   run the mutants of FILE (JSON lines, as scripts/mutants.py generate
#                      writes them) instead of making new ones; BASE may then be left out
#
# The survivors are also written, one JSON line each, to DIR/survivors.jsonl: give that file to
# --mutants to run them again once tests are added.
#
# The mutation operators are scripts/mutants.py's own; universalmutator's (the `mutate` command,
# when installed) are added. scripts/mutate-tests.txt says which tests run for which file. The
# source is restored after every mutant, and when the script is stopped. Prints each mutant's
# outcome, each survivor's diff, and the kill rate (killed / (killed + survived); mutants that do
# not compile count as neither). Exit status: 0 when no mutant survived, 1 when one did, 2 on a
# usage or setup error. Too slow for .ci/run: run it by hand on a change.
set -euo pipefail

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
  exit 2
}

base=""
files=()
max=""
seed=1
timeout_s=""
jobs=8
list=0
universal=1
given=""
root="$(git rev-parse --show-toplevel)"
build="$root/build/mutate"
while (($#)); do
  case "$1" in
    --file) files+=("$2"); shift 2 ;;
    --max) max="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --timeout) timeout_s="$2"; shift 2 ;;
    --build-dir) build="$(realpath -m "$2")"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --list) list=1; shift ;;
    --no-universal) universal=0; shift ;;
    --mutants) given="$(realpath "$2")"; shift 2 ;;
    -h|--help) usage ;;
    -*) echo "mutate.sh: unknown option $1" >&2; usage ;;
    *) if [ -n "$base" ]; then usage; fi; base="$1"; shift ;;
  esac
done
[ -n "$base" ] || [ -n "$given" ] || usage
cd "$root"
if [ -n "$base" ]; then
  git rev-parse --verify --quiet "$base^{commit}" >/dev/null ||
    { echo "mutate.sh: $base is not a commit" >&2; exit 2; }
fi

work="$(mktemp -d)"
current=""   # the file a mutant is written into, while it is
restore() {
  if [ -n "$current" ]; then
    # cat, not cp -p: the restored file is newer than the mutant's object, so it is rebuilt
    cat "$work/original" >"$root/$current"
    current=""
  fi
}
cleanup() {
  restore
  rm -rf "$work"
}
trap cleanup EXIT
trap 'cleanup; trap - EXIT; exit 130' INT TERM HUP

if [ -n "$given" ]; then
  # the given mutants, renumbered, those on the files asked for
  python3 - "$given" "${files[@]}" >"$work/mutants" <<'PICK'
import fnmatch, json, sys
patterns = sys.argv[2:]
n = 0
for row in open(sys.argv[1], encoding="utf-8"):
    if not row.strip():
        continue
    m = json.loads(row)
    if patterns and not any(fnmatch.fnmatchcase(m["path"], p) for p in patterns):
        continue
    n += 1
    m["id"] = n
    print(json.dumps(m))
PICK
else
  # The changed lines: "path<TAB>first<TAB>count" for every added range.
  git diff -U0 --no-color --no-ext-diff "$base" -- src tools examples/qelcopy.cpp |
    awk '
      /^\+\+\+ / { path = substr($0, 7); if ($2 == "/dev/null") path = ""; next }
      /^@@ / {
        split($3, range, ","); first = substr(range[1], 2); count = (2 in range) ? range[2] : 1
        if (path != "" && count > 0) printf "%s\t%s\t%s\n", path, first, count
      }' |
    grep -E '^[^	]+\.(c|cc|cpp|cxx|h|hh|hpp)	' >"$work/all-lines" || true
  if ((${#files[@]})); then
    : >"$work/lines"
    while IFS=$'\t' read -r path first count; do
      for pattern in "${files[@]}"; do
        # shellcheck disable=SC2254
        case "$path" in $pattern) printf '%s\t%s\t%s\n' "$path" "$first" "$count" >>"$work/lines"; break ;; esac
      done
    done <"$work/all-lines"
  else
    cp "$work/all-lines" "$work/lines"
  fi
  if ! [ -s "$work/lines" ]; then
    echo "mutate.sh: no C or C++ line changed since $base in the files asked for" >&2
    exit 2
  fi

  generate=(python3 "$root/scripts/mutants.py" generate --root "$root" --lines "$work/lines"
            --seed "$seed")
  if [ -n "$max" ]; then generate+=(--max "$max"); fi
  if ((universal)) && command -v mutate >/dev/null 2>&1; then
    generate+=(--universal)
    echo "mutate.sh: universalmutator's mutants included"
  fi
  "${generate[@]}" >"$work/mutants"
fi
total=$(wc -l <"$work/mutants")
if ((list)); then
  while IFS= read -r mutant; do
    python3 "$root/scripts/mutants.py" diff "$mutant"
  done <"$work/mutants"
  exit 0
fi
((total > 0)) || { echo "mutate.sh: the changed lines give no mutant" >&2; exit 2; }

# The tests of a file: the first row of the table whose pattern matches.
tests_of() {
  local path="$1" pattern include exclude
  while read -r pattern include exclude; do
    case "$pattern" in ''|'#'*) continue ;; esac
    # shellcheck disable=SC2254
    case "$path" in $pattern) printf '%s\t%s\n' "$include" "${exclude:--}"; return ;; esac
  done <"$root/scripts/mutate-tests.txt"
  printf '.\t^Faults\\.\n'
}

run_tests() {  # include exclude limit log
  local args=(--test-dir "$build" -R "$1" -j "$jobs" --stop-on-failure --output-on-failure)
  if [ "$2" != "-" ]; then args+=(-E "$2"); fi
  # timeout signals the whole process group: ctest and every test it started
  timeout -k 10 "$3" ctest "${args[@]}" </dev/null >"$4" 2>&1
}

echo "mutate.sh: building $build"
if ! [ -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE= -DQEL_BUILD_TESTS=ON \
        -DQEL_BUILD_EXAMPLES=ON >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; exit 2; }
fi
cmake --build "$build" -j "$jobs" >"$work/build.log" 2>&1 ||
  { tail -40 "$work/build.log" >&2; echo "mutate.sh: the unmutated tree does not build" >&2; exit 2; }

# Every test set must pass unmutated, or its failures would count as kills; its time sets the
# mutants' limit.
declare -A limit_of
while IFS= read -r mutant; do
  path=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["path"])' "$mutant")
  tests_of "$path"
done <"$work/mutants" | sort -u >"$work/test-sets"
while IFS=$'\t' read -r include exclude; do
  echo "mutate.sh: unmutated run of -R '$include' -E '$exclude'"
  start=$SECONDS
  if ! run_tests "$include" "$exclude" 1800 "$work/baseline.log"; then
    tail -40 "$work/baseline.log" >&2
    echo "mutate.sh: tests fail without a mutant; fix them first" >&2
    exit 2
  fi
  limit=$(((SECONDS - start) * 3))
  ((limit >= 60)) || limit=60
  limit_of["$include	$exclude"]=${timeout_s:-$limit}
done <"$work/test-sets"

: >"$build/survivors.jsonl"
killed=0
survived=0
stillborn=0
i=0
: >"$work/survivors"
while IFS= read -r -u 3 mutant; do
  i=$((i + 1))
  read -r path line op < <(python3 -c '
import json, sys
m = json.loads(sys.argv[1])
print(m["path"], m["line"], m["op"])' "$mutant")
  IFS=$'\t' read -r include exclude < <(tests_of "$path")
  cp "$root/$path" "$work/original"
  current="$path"
  python3 "$root/scripts/mutants.py" apply --root "$root" "$mutant"
  if ! cmake --build "$build" -j "$jobs" </dev/null >"$work/build.log" 2>&1; then
    outcome="stillborn"
    stillborn=$((stillborn + 1))
  else
    status=0
    run_tests "$include" "$exclude" "${limit_of["$include	$exclude"]}" "$work/test.log" || status=$?
    if ((status == 0)); then
      outcome="SURVIVED"
      survived=$((survived + 1))
    else
      if ((status == 124 || status == 137)); then
        outcome="killed (time limit)"
      else
        # the first test to fail in time: the others may have been stopped with the run
        failed=$(sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .*\*\*\*(Failed|Timeout|Exception).*$/\1/p; s/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .*(SEGFAULT|Subprocess aborted|Child aborted|Bus error|ILLEGAL).*$/\1/p' "$work/test.log" | head -1 || true)
        outcome="killed${failed:+ by $failed}"
      fi
      killed=$((killed + 1))
    fi
  fi
  restore
  printf '[%d/%d] %s:%s %s: %s\n' "$i" "$total" "$path" "$line" "$op" "$outcome"
  if [ "$outcome" = "SURVIVED" ]; then
    python3 "$root/scripts/mutants.py" diff "$mutant" | tee -a "$work/survivors" | sed 's/^/    /'
    printf '%s\n' "$mutant" >>"$build/survivors.jsonl"
  fi
done 3<"$work/mutants"
# The build directory is left holding the unmutated tree.
cmake --build "$build" -j "$jobs" >"$work/build.log" 2>&1 || true

echo
echo "mutants: $total; killed $killed, survived $survived, not compiling $stillborn"
if ((killed + survived > 0)); then
  awk -v k="$killed" -v s="$survived" 'BEGIN { printf "kill rate: %.1f%% (%d of %d)\n", 100 * k / (k + s), k, k + s }'
fi
if ((survived > 0)); then
  echo
  echo "survivors (also in $build/survivors.jsonl, for --mutants):"
  cat "$work/survivors"
  exit 1
fi
