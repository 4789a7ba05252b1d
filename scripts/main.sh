#!/usr/bin/env bash
# The main job: installs what is missing, builds Release and runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"
bash scripts/run-example.sh build/release
