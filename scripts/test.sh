#!/usr/bin/env bash
# The tests: installs what is missing; builds and runs the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer and the threaded tests under ThreadSanitizer; checks formatting and
# clang-tidy; runs each fuzzer for a short bounded time; then checks installing, consuming and
# packaging the library (scripts/check-install.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# Number of tests ctest ran, from its "... tests failed out of N" line.
ran() { sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$1" | tail -1; }

cmake --preset asan >/dev/null
cmake --build --preset asan -j"$jobs"
ctest --preset asan -j"$jobs" | tee "$logs/asan"

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$jobs"
ctest --preset tsan -j"$jobs" | tee "$logs/tsan"

bash scripts/lint.sh build/asan
bash scripts/fuzz.sh "${QEL_FUZZ_SECONDS:-10}"
bash scripts/check-install.sh | tee "$logs/install"
installed=$(sed -n 's/^install check: \([0-9]*\) passed.*/\1/p' "$logs/install")
echo "summary: $(($(ran "$logs/asan") + $(ran "$logs/tsan") + installed)) passed, 0 failed"
