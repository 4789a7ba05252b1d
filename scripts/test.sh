#!/usr/bin/env bash
# The tests: installs what is missing; builds and runs the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, once with the default platform layer and once more with the posix
# layer (the tests that need a facility only linux has are skipped there, each with its reason),
# and the threaded tests under ThreadSanitizer (the soak of the caches, about 60 s a case,
# QEL_SOAK_SECONDS, runs in the first two); builds and runs the whole suite once optimised (GCC,
# RelWithDebInfo, no sanitizer; the soak left out) and builds the library, its tools and the
# tests optimised with clang; builds the benchmarks; runs each fuzzer for 60 s
# (QEL_FUZZ_SECONDS); checks formatting, and clang-tidy over every file those builds compile;
# then checks installing and consuming the library (scripts/check-install.sh), and the Debian
# packages with the ABI of the libraries (scripts/check-deb.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# Number of tests ctest ran, from its "... tests failed out of N" line (skipped ones included),
# and the number it lists as skipped.
ran() { sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$1" | tail -1; }
skipped() { grep -c '(Skipped)$' "$1" || true; }
# Runs of the fault sweep (ctest label "faults", tests/Faults/sweep.py) in a build's last ctest.
sweep_runs() {
  grep -hE '^[a-z0-9-]+: [0-9]+ finding\(s\) in [0-9]+ runs$' "$1/Testing/Temporary/LastTest.log" |
    awk '{ n += $(NF - 1) } END { print n + 0 }'
}
# The soak's line per case (ctest label "soak", tests/Soak/SoakDriver.cpp) in a build's last ctest.
soak_lines() {
  grep -h '^soak [a-z]*-[a-z0-9]*: [0-9]* s, ' "$1/Testing/Temporary/LastTest.log" |
    sed 's/^/  /' || true
}

cmake --preset asan >/dev/null
cmake --build --preset asan -j"$jobs"
ctest --preset asan -j"$jobs" | tee "$logs/asan"

cmake --preset posix >/dev/null
cmake --build --preset posix -j"$jobs"
ctest --preset posix -j"$jobs" | tee "$logs/posix"
# Each skip with its reason: the line after googletest's "file:line: Skipped".
echo "skipped with the posix layer:"
awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 } reason { print "  " name ": " $0; reason = 0 }
     /: Skipped$/ { reason = 1 }' build/posix/Testing/Temporary/LastTest.log

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$jobs"
ctest --preset tsan -j"$jobs" | tee "$logs/tsan"

# Optimised, where uninitialised reads and undefined behaviour show that the Debug builds hide;
# and clang's optimised build of the same code. Every preset here makes warnings errors.
cmake --preset optimised >/dev/null
cmake --build --preset optimised -j"$jobs"
ctest --preset optimised -j"$jobs" -LE soak | tee "$logs/optimised"
cmake --preset clang-release >/dev/null
cmake --build --preset clang-release -j"$jobs"

# The benchmarks are built (not run) so that their code meets the warnings and the lint too.
cmake --preset bench >/dev/null
cmake --build --preset bench -j"$jobs"

bash scripts/fuzz.sh "${QEL_FUZZ_SECONDS:-60}"
bash scripts/lint.sh build/asan build/posix build/fuzz build/bench
bash scripts/check-install.sh | tee "$logs/install"
installed=$(sed -n 's/^install check: \([0-9]*\) passed.*/\1/p' "$logs/install")
bash scripts/check-deb.sh | tee "$logs/deb"
packaged=$(sed -n 's/^package check: \([0-9]*\) passed.*/\1/p' "$logs/deb")
total=$(($(ran "$logs/asan") + $(ran "$logs/posix") + $(ran "$logs/tsan") + $(ran "$logs/optimised") +
  installed + packaged + 1))
skips=$(($(skipped "$logs/asan") + $(skipped "$logs/posix") + $(skipped "$logs/tsan") +
  $(skipped "$logs/optimised")))
echo "ran: asan $(ran "$logs/asan"), posix $(ran "$logs/posix") with $(skipped "$logs/posix")" \
  "skipped, tsan $(ran "$logs/tsan"), optimised $(ran "$logs/optimised"), lint," \
  "install $installed, packages $packaged"
echo "fault sweep: $(sweep_runs build/asan) runs with one failed system call (asan)," \
  "$(sweep_runs build/posix) (posix), $(sweep_runs build/optimised) (optimised)"
echo "soak (operations, kills, fills, invariants):"
soak_lines build/asan
soak_lines build/posix
echo "summary: $((total - skips)) passed, 0 failed, $skips skipped"
