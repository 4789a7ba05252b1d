#!/usr/bin/env bash
# Runs the example programs of build directory $1.
set -euo pipefail
build=${1:-build/release}
"$build/examples/qelpaths" /data/media/clip.mp4 /data/media/ //server/share archive.tar.gz .hidden

# The copy tool on a sample tree generated for the run: many small files and a few large ones.
sample=$(mktemp -d)
trap 'rm -rf "$sample"' EXIT
mkdir -p "$sample/tree/docs" "$sample/tree/media"
for i in $(seq 1 200); do head -c 4096 /dev/urandom > "$sample/tree/docs/note$i.txt"; done
for i in 1 2 3; do head -c $((128 << 20)) /dev/urandom > "$sample/tree/media/clip$i.bin"; done
setfattr -n user.origin -v sample "$sample/tree/media/clip1.bin" 2>/dev/null || true
"$build/examples/qelcopy" "$sample/tree" "$sample/copy"
diff -r "$sample/tree" "$sample/copy" >/dev/null && echo "qelcopy: copy verified against the sample tree"
