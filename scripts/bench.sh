#!/usr/bin/env bash
# Builds the benchmarks (Release) and prints the side-by-side report of every benchmark against
# its peer. QUICK=1 runs fewer rounds of the copy comparisons.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)"
python3 bench/report.py build/bench
