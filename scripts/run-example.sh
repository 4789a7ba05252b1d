#!/usr/bin/env bash
# Runs the example programs of build directory $1.
set -euo pipefail
build=${1:-build/release}
"$build/examples/qelpaths" /data/media/clip.mp4 /data/media/ //server/share archive.tar.gz .hidden
