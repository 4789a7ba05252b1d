#!/usr/bin/env bash
# Mutation testing of a change: makes mutants of the C and C++ lines changed since a commit (under
# src/ and tools/, and the copy tool's examples/qelcopy.cpp), builds each in a build directory of
# its own and runs the tests that cover its file; a mutant that no test fails survived.
#
#   scripts/mutate.sh BASE [options]
#   scripts/mutate.sh --whole --file PATTERN [options]
#     BASE             the commit the change starts from: mutants are made of the lines
#                      `git diff BASE` adds (the working tree included)
#     --whole          mutants of every line of the files --file names (as the working tree
#                      holds them), in place of BASE: a whole unit, not only a change
#     --file PATTERN   mutate only the files matching this shell pattern (repeatable)
#     --max N          a random sample of N mutants (default: all of them)
#     --seed S         the sample's seed (default 1): the same seed, the same mutants
#     --timeout SEC    a mutant's test run is stopped (and the mutant counted as killed) after
#                      SEC seconds (default: three times the unmutated run, at least 60)
#     --build-dir DIR  the build directory (default build/mutate: Debug, no sanitizers)
#     --jobs J         parallel compile and test jobs of each worker (default 8)
#     --workers W      mutants built and tested at once (default 1). With more than one, the
#                      source tree is never changed: worker K mutates its own copy of the tree,
#                      DIR/tree-K (refreshed from the working tree at each start), built in
#                      DIR/worker-K. The machine then runs about W * J jobs.
#     --by-line        run for each mutant only the tests (of its file's set) that execute its
#                      line: a coverage build (DIR/coverage: static libraries, --coverage, children
#                      that end with _exit counted too) runs each test once first. A line with no
#                      code of its own (a declaration, a constant) takes the file's whole set; a
#                      line that no test executes survives without a run, and says so.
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
# source is restored after every mutant, and when the script is stopped. A new build directory is
# configured with Ninja when it is installed, and with the test executables' cases listed when
# ctest runs rather than after every link. Prints each mutant's outcome, each survivor's diff,
# the kill rate (killed / (killed + survived); mutants that do not compile count as neither) and
# the time the pass took. Exit status: 0 when no mutant survived, 1 when one did, 2 on a usage or
# setup error. Too slow for .ci/run: run it by hand on a change.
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
workers=1
whole=0
by_line=0
list=0
universal=1
given=""
root="$(git rev-parse --show-toplevel)"
build="$root/build/mutate"
while (($#)); do
  case "$1" in
    --file) files+=("$2"); shift 2 ;;
    --whole) whole=1; shift ;;
    --by-line) by_line=1; shift ;;
    --max) max="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --timeout) timeout_s="$2"; shift 2 ;;
    --build-dir) build="$(realpath -m "$2")"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --workers) workers="$2"; shift 2 ;;
    --list) list=1; shift ;;
    --no-universal) universal=0; shift ;;
    --mutants) given="$(realpath "$2")"; shift 2 ;;
    -h|--help) usage ;;
    -*) echo "mutate.sh: unknown option $1" >&2; usage ;;
    *) if [ -n "$base" ]; then usage; fi; base="$1"; shift ;;
  esac
done
[ -n "$base" ] || [ -n "$given" ] || ((whole)) || usage
if ((whole)); then
  [ -z "$base" ] || { echo "mutate.sh: give BASE or --whole, not both" >&2; exit 2; }
  ((${#files[@]})) || { echo "mutate.sh: --whole needs --file" >&2; exit 2; }
fi
[[ "$workers" =~ ^[1-9][0-9]*$ ]] || { echo "mutate.sh: --workers takes a count" >&2; exit 2; }
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "mutate.sh: --jobs takes a count" >&2; exit 2; }
cd "$root"
if [ -n "$base" ]; then
  git rev-parse --verify --quiet "$base^{commit}" >/dev/null ||
    { echo "mutate.sh: $base is not a commit" >&2; exit 2; }
fi

work="$(mktemp -d)"
# The helpers as they are now: the tree may change while the mutants run.
cp "$root/scripts/mutants.py" "$root/scripts/mutate-tests.txt" "$work/"
worker_pids=()
current=""   # the file a mutant is written into in the source tree, while it is (one worker)
restore() {
  if [ -n "$current" ]; then
    # cat, not cp -p: the restored file is newer than the mutant's object, so it is rebuilt
    cat "$work/original-1" >"$root/$current"
    current=""
  fi
}
stop_workers() {
  local pid file
  for file in "$work"/test-pid-*; do
    # the running test's `timeout`, which passes the signal to every test it started
    if [ -f "$file" ]; then kill -TERM "$(cat "$file")" 2>/dev/null || true; fi
  done
  for pid in "${worker_pids[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${worker_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  worker_pids=()
}
cleanup() {
  stop_workers
  restore
  rm -rf "$work"
}
trap cleanup EXIT
trap 'cleanup; trap - EXIT; exit 130' INT TERM HUP

is_asked() {  # path: whether a --file pattern (or none) takes it
  local pattern
  ((${#files[@]})) || return 0
  for pattern in "${files[@]}"; do
    # shellcheck disable=SC2254
    case "$1" in $pattern) return 0 ;; esac
  done
  return 1
}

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
  if ((whole)); then
    # Every line of the files asked for: "path<TAB>1<TAB>lines".
    git ls-files --cached --others --exclude-standard -- src tools examples/qelcopy.cpp |
      grep -E '\.(c|cc|cpp|cxx|h|hh|hpp)$' >"$work/all-files" || true
    : >"$work/lines"
    while IFS= read -r path; do
      if [ -f "$path" ] && is_asked "$path"; then
        printf '%s\t1\t%s\n' "$path" "$(awk 'END { print NR }' "$path")" >>"$work/lines"
      fi
    done <"$work/all-files"
    if ! [ -s "$work/lines" ]; then
      echo "mutate.sh: no C or C++ file under src, tools or examples matches the files asked for" >&2
      exit 2
    fi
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
    : >"$work/lines"
    while IFS=$'\t' read -r path first count; do
      if is_asked "$path"; then printf '%s\t%s\t%s\n' "$path" "$first" "$count" >>"$work/lines"; fi
    done <"$work/all-lines"
    if ! [ -s "$work/lines" ]; then
      echo "mutate.sh: no C or C++ line changed since $base in the files asked for" >&2
      exit 2
    fi
  fi

  generate=(python3 "$work/mutants.py" generate --root "$root" --lines "$work/lines"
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
    python3 "$work/mutants.py" diff "$mutant"
  done <"$work/mutants"
  exit 0
fi
((total > 0)) || { echo "mutate.sh: the changed lines give no mutant" >&2; exit 2; }
commit="$(git rev-parse --short HEAD)"
if ! git diff --quiet HEAD -- src tools examples; then commit+=" with changes not committed"; fi
echo "mutate.sh: $total mutants of $commit"

# The tests of a file: the first row of the table whose pattern matches.
tests_of() {
  local path="$1" pattern include exclude
  while read -r pattern include exclude; do
    case "$pattern" in ''|'#'*) continue ;; esac
    # shellcheck disable=SC2254
    case "$path" in $pattern) printf '%s\t%s\n' "$include" "${exclude:--}"; return ;; esac
  done <"$work/mutate-tests.txt"
  printf '.\t^Faults\\.\n'
}

run_tests() {  # build-dir include exclude limit log [pid-file]; include "#N,N,...": ctest -I
  local args=(--test-dir "$1" -j "$jobs" --stop-on-failure --output-on-failure) status=0
  if [ "${2:0:1}" = "#" ]; then args+=(-I "${2:1}"); else args+=(-R "$2"); fi
  if [ "$3" != "-" ]; then args+=(-E "$3"); fi
  # timeout signals the whole process group: ctest and every test it started
  timeout -k 10 "$4" ctest "${args[@]}" </dev/null >"$5" 2>&1 &
  if [ -n "${6:-}" ]; then echo "$!" >"$6"; fi
  wait "$!" || status=$?
  if [ -n "${6:-}" ]; then rm -f "$6"; fi
  return "$status"
}

# Where each worker mutates and builds: the source tree itself for one worker, a copy of it
# each for more.
sources=()
builds=()
if ((workers == 1)); then
  sources=("$root")
  builds=("$build")
else
  for ((k = 1; k <= workers; k++)); do
    sources+=("$build/tree-$k")
    builds+=("$build/worker-$k")
  done
fi

# A copy holds the files git knows of and the new ones it does not ignore, as the working tree
# has them. Only a file whose content differs is written, so that its time is new and what
# depends on it is rebuilt, and what no longer is in the tree goes.
sync_tree() {  # destination
  git ls-files -z --cached --others --exclude-standard | python3 -c '
import os, shutil, sys
dest = sys.argv[1]
names = {n for n in sys.stdin.buffer.read().decode().split("\0") if n and os.path.lexists(n)}
for name in names:
    target = os.path.join(dest, name)
    if os.path.islink(name) or not os.path.isfile(name):
        continue
    if os.path.isfile(target) and not os.path.islink(target):
        with open(name, "rb") as a, open(target, "rb") as b:
            if a.read() == b.read():
                continue
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if os.path.lexists(target):
        os.remove(target)
    shutil.copyfile(name, target)
    shutil.copymode(name, target)
for top, dirs, entries in os.walk(dest):
    for entry in entries:
        full = os.path.join(top, entry)
        if os.path.relpath(full, dest) not in names:
            os.remove(full)
' "$1"
}

configure() {  # source build log
  local args=(-S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE= -DQEL_BUILD_TESTS=ON
              -DQEL_BUILD_EXAMPLES=ON -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST)
  if command -v ninja >/dev/null 2>&1; then args+=(-G Ninja); fi
  cmake "${args[@]}" >"$3" 2>&1
}

echo "mutate.sh: building ${builds[*]}"
for ((k = 0; k < workers; k++)); do
  (
    if ((workers > 1)); then mkdir -p "${sources[k]}" && sync_tree "${sources[k]}"; fi
    if ! [ -f "${builds[k]}/CMakeCache.txt" ]; then
      configure "${sources[k]}" "${builds[k]}" "$work/configure-$k.log" ||
        { cat "$work/configure-$k.log" >&2; exit 2; }
    fi
    cmake --build "${builds[k]}" -j "$jobs" >"$work/build-$k.log" 2>&1 ||
      { tail -40 "$work/build-$k.log" >&2; echo "mutate.sh: the unmutated tree does not build" >&2; exit 2; }
  ) &
  worker_pids+=("$!")
done
for pid in "${worker_pids[@]}"; do
  wait "$pid" || { worker_pids=(); exit 2; }
done
worker_pids=()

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
  if ! run_tests "${builds[0]}" "$include" "$exclude" 1800 "$work/baseline.log"; then
    tail -40 "$work/baseline.log" >&2
    echo "mutate.sh: tests fail without a mutant; fix them first" >&2
    exit 2
  fi
  limit=$(((SECONDS - start) * 3))
  ((limit >= 60)) || limit=60
  limit_of["$include	$exclude"]=${timeout_s:-$limit}
done <"$work/test-sets"

# Which test executes which line: a build of its own, instrumented, each test run once. Test
# processes that end with _exit (forked children) write their counts first.
if ((by_line)); then
  coverage="$build/coverage"
  mkdir -p "$coverage"
  cat >"$build/coverage-exit.c" <<'EXIT'
extern void __gcov_dump(void);
extern void __real__exit(int status) __attribute__((noreturn));
void __wrap__exit(int status) {
  __gcov_dump();
  __real__exit(status);
}
EXIT
  cc -c -o "$build/coverage-exit.o" "$build/coverage-exit.c"
  if ! [ -f "$coverage/CMakeCache.txt" ]; then
    args=(-S "${sources[0]}" -B "$coverage" -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=
          -DQEL_BUILD_TESTS=ON -DQEL_BUILD_EXAMPLES=ON -DBUILD_SHARED_LIBS=OFF
          -DCMAKE_C_FLAGS=--coverage -DCMAKE_CXX_FLAGS=--coverage
          "-DCMAKE_EXE_LINKER_FLAGS=--coverage -Wl,--wrap=_exit"
          "-DCMAKE_C_STANDARD_LIBRARIES=$build/coverage-exit.o"
          "-DCMAKE_CXX_STANDARD_LIBRARIES=$build/coverage-exit.o"
          -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST)
    if command -v ninja >/dev/null 2>&1; then args+=(-G Ninja); fi
    cmake "${args[@]}" >"$work/configure-coverage.log" 2>&1 ||
      { cat "$work/configure-coverage.log" >&2; exit 2; }
  fi
  echo "mutate.sh: building $coverage and running each test once"
  cmake --build "$coverage" -j $((jobs * workers)) >"$work/build-coverage.log" 2>&1 ||
    { tail -40 "$work/build-coverage.log" >&2; echo "mutate.sh: the coverage build failed" >&2; exit 2; }
  python3 -c 'import json, sys; print("\n".join(sorted({json.loads(r)["path"] for r in open(sys.argv[1]) if r.strip()})))' \
    "$work/mutants" >"$work/paths"
  python3 "$work/mutants.py" coverage --build "$coverage" --sets "$work/test-sets" \
    --paths "$work/paths" --jobs $((jobs * workers)) >"$work/coverage.json"
  cp "$work/coverage.json" "$build/coverage.json"
  # each worker's test numbers, for ctest -I, and the programs they run
  for ((k = 1; k <= workers; k++)); do
    python3 "$work/mutants.py" numbers --build "${builds[k - 1]}" >"$work/numbers-$k"
  done
  # With Ninja a mutant builds only what its tests run: what is not a test program (the
  # libraries, the tool, the examples), and those test programs; where no test executes its
  # line, only its objects (does it compile).
  if [ -f "${builds[0]}/build.ninja" ]; then
    ninja -C "${builds[0]}" -t query all |
      awk '/^  input:/ { on = 1; next } /^  outputs:/ { on = 0 } on && $1 != "tests/all" { print $1 }' \
      >"$work/base-targets"
    ninja -C "${builds[0]}" -t targets all | sed -nE 's/^([^:]*\.o): .*/\1/p' >"$work/objects"
  fi
fi

# The next mutant's number, taken under a lock: each worker takes one when it is free.
echo 1 >"$work/next"
take_next() {
  local n
  {
    flock 9
    n=$(<"$work/next")
    echo $((n + 1)) >"$work/next"
  } 9>"$work/next.lock"
  ((n <= total)) && echo "$n"
}

# Worker K (from 1): builds and tests mutants until none is left; writes "id<TAB>outcome" rows
# to results-K and each survivor to survivors-K.jsonl.
worker() {
  local k="$1" tree="${sources[$1 - 1]}" dir="${builds[$1 - 1]}" n mutant path line op
  local include exclude outcome status failed report selected run programs targets more
  : >"$work/results-$k"
  : >"$work/survivors-$k.jsonl"
  while n=$(take_next); do
    mutant=$(sed -n "${n}p" "$work/mutants")
    read -r path line op < <(python3 -c '
import json, sys
m = json.loads(sys.argv[1])
print(m["path"], m["line"], m["op"])' "$mutant")
    IFS=$'\t' read -r include exclude < <(tests_of "$path")
    selected="all"
    targets=()
    if ((by_line)); then
      { read -r selected; read -r programs; } < <(python3 "$work/mutants.py" select \
        --coverage "$work/coverage.json" --numbers "$work/numbers-$k" "$mutant")
      if [ -f "$work/base-targets" ]; then
        if [ "$selected" = "none" ]; then
          mapfile -t targets < <(grep -F "/$path.o" "$work/objects" || true)
        elif [ "$selected" != "all" ] && [ "$programs" != "*" ]; then
          mapfile -t targets <"$work/base-targets"
          read -ra more <<<"$programs"
          targets+=("${more[@]}")
        fi
      fi
    fi
    if ((${#targets[@]})); then targets=(--target "${targets[@]}"); fi
    cp "$tree/$path" "$work/original-$k"
    if ((workers == 1)); then current="$path"; fi
    python3 "$work/mutants.py" apply --root "$tree" "$mutant"
    if ! cmake --build "$dir" -j "$jobs" "${targets[@]}" </dev/null >"$work/build-$k.log" 2>&1; then
      outcome="stillborn"
    elif [ "$selected" = "none" ]; then
      outcome="SURVIVED (no test executes the line)"
    else
      status=0
      run=$include
      if [ "$selected" != "all" ]; then run="#$selected"; fi
      run_tests "$dir" "$run" "$exclude" "${limit_of["$include	$exclude"]}" \
                "$work/test-$k.log" "$work/test-pid-$k" || status=$?
      if ((status == 0)); then
        outcome="SURVIVED"
      elif ((status == 124 || status == 137)); then
        outcome="killed (time limit)"
      else
        # the first test to fail in time: the others may have been stopped with the run
        failed=$(sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .*\*\*\*(Failed|Timeout|Exception).*$/\1/p; s/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .*(SEGFAULT|Subprocess aborted|Child aborted|Bus error|ILLEGAL).*$/\1/p' "$work/test-$k.log" | head -1 || true)
        outcome="killed${failed:+ by $failed}"
      fi
    fi
    # cat, not cp -p: the restored file is newer than the mutant's object, so it is rebuilt
    cat "$work/original-$k" >"$tree/$path"
    current=""
    printf '%s\t%s\n' "$n" "$outcome" >>"$work/results-$k"
    report=$(printf '[%d/%d] %s:%s %s: %s' "$n" "$total" "$path" "$line" "$op" "$outcome")
    if [[ "$outcome" == SURVIVED* ]]; then
      python3 "$work/mutants.py" diff "$mutant" >"$work/diff-$n"
      report+=$'\n'$(sed 's/^/    /' "$work/diff-$n")
      printf '%s\n' "$mutant" >>"$work/survivors-$k.jsonl"
    fi
    printf '%s\n' "$report"
  done
}

started=$SECONDS
if ((workers == 1)); then
  worker 1
else
  set -m  # each worker in a process group of its own, which stop_workers can end
  for ((k = 1; k <= workers; k++)); do
    worker "$k" &
    worker_pids+=("$!")
  done
  set +m
  for pid in "${worker_pids[@]}"; do
    wait "$pid" || { echo "mutate.sh: a worker failed" >&2; exit 2; }
  done
  worker_pids=()
fi
elapsed=$((SECONDS - started))
# The build directories are left holding the unmutated tree.
for dir in "${builds[@]}"; do
  cmake --build "$dir" -j "$jobs" >"$work/build.log" 2>&1 || true
done

cat "$work"/results-* | sort -n >"$work/results"
killed=$(grep -c $'\tkilled' "$work/results" || true)
survived=$(grep -c $'\tSURVIVED' "$work/results" || true)
stillborn=$(grep -c $'\tstillborn$' "$work/results" || true)
# the survivors in the order of the mutants
cat "$work"/survivors-*.jsonl |
  python3 -c 'import json, sys; rows = [json.loads(r) for r in sys.stdin if r.strip()]; [print(json.dumps(r)) for r in sorted(rows, key=lambda r: r["id"])]' \
  >"$build/survivors.jsonl"

echo
echo "mutants: $total; killed $killed, survived $survived, not compiling $stillborn"
if ((killed + survived > 0)); then
  awk -v k="$killed" -v s="$survived" 'BEGIN { printf "kill rate: %.1f%% (%d of %d)\n", 100 * k / (k + s), k, k + s }'
fi
printf 'time: %dm%02ds with %d worker(s) of %d job(s)\n' $((elapsed / 60)) $((elapsed % 60)) "$workers" "$jobs"
if ((survived > 0)); then
  echo
  echo "survivors (also in $build/survivors.jsonl, for --mutants):"
  while IFS=$'\t' read -r n outcome; do
    if [[ "$outcome" == SURVIVED* ]]; then
      cat "$work/diff-$n"
      if [ "$outcome" != "SURVIVED" ]; then echo "    ${outcome#SURVIVED }"; fi
    fi
  done <"$work/results"
  exit 1
fi
