#!/usr/bin/env bash
# Runs the example programs and the copy tool of build directory $1, each on data it makes for
# itself.
set -euo pipefail
build=${1:-build/release}
sample=$(mktemp -d)
trap 'rm -rf "$sample"' EXIT

echo "== qelpaths: decomposition"
"$build/examples/qelpaths" /data/media/clip.mp4 /data/media/ //server/share archive.tar.gz .hidden

echo "== qelfiles: free paths, temporary directory, CopyDir"
"$build/examples/qelfiles"

echo "== qelcopydialog: a copy dialog's questions at taken names"
"$build/examples/qelcopydialog"

echo "== qelcaches: store, find, hold, trim"
"$build/examples/qelcaches"

# The trash of a scratch home, so that the run leaves nothing in the user's own trash.
echo "== qeltrash: the trash"
mkdir -p "$sample/home"
HOME="$sample/home" XDG_DATA_HOME="$sample/home/.local/share" TMPDIR="$sample" \
  "$build/examples/qeltrash"
ls "$sample/home/.local/share/Trash/files"

# The copy tool on a sample tree generated for the run: many small files and a few large ones.
echo "== qelcopy: the copy tool"
mkdir -p "$sample/tree/docs" "$sample/tree/media"
for i in $(seq 1 200); do head -c 4096 /dev/urandom > "$sample/tree/docs/note$i.txt"; done
for i in 1 2 3; do head -c $((128 << 20)) /dev/urandom > "$sample/tree/media/clip$i.bin"; done
setfattr -n user.origin -v sample "$sample/tree/media/clip1.bin" 2>/dev/null || true
"$build/tools/qelcopy/qelcopy" "$sample/tree" "$sample/copy"
diff -r "$sample/tree" "$sample/copy" >/dev/null && echo "qelcopy: copy verified against the sample tree"
# Refused: a copy of the tree into itself.
if "$build/tools/qelcopy/qelcopy" "$sample/tree" "$sample/tree/inside"; then
  echo "qelcopy: copied a tree into itself" >&2
  exit 1
fi
