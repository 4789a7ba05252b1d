#!/usr/bin/env bash
# Compares the ABI of the shared libraries with the baseline of the last release in abi/
# (abi/libQelFilesystem.abi, abi/libQelHash.abi: libabigail's XML, written by abidw).
#   - Only the public interface counts: the functions and variables the libraries export, of the
#     namespace Nolvar (abi/suppressions leaves out the template instances of the standard
#     library and Boost), and the types of the installed headers.
#   - Additions (new functions, variables, symbols) are compatible: reported, and the check passes.
#   - Any other change (a removed or changed function or variable, a changed type that the
#     interface uses) breaks programs built against the baseline: the check fails, unless the
#     library's SONAME differs from the baseline's, as it must for such a change.
# Usage:
#   bash scripts/check-abi.sh LIBDIR INCLUDEDIR [DEBUGDIR]           compare
#   bash scripts/check-abi.sh --refresh LIBDIR INCLUDEDIR [DEBUGDIR] write the baseline (a release)
# LIBDIR holds libQelFilesystem.so.<N> and libQelHash.so.<N>, INCLUDEDIR the installed headers
# (<prefix>/include/QelFilesystem); DEBUGDIR is where the libraries' separate debugging
# information lies (a /usr/lib/debug tree with .build-id/), if they are stripped.
# Prints "abi check: N passed, 0 failed" at the end; exits 1 on an incompatible change.
set -euo pipefail
cd "$(dirname "$0")/.."
refresh=0
if [ "${1:-}" = --refresh ]; then
  refresh=1
  shift
fi
libdir=$1 includedir=$2 debugdir=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "abi check FAILED: $1" >&2
  exit 1
}
debug_options=()
[ -z "$debugdir" ] || debug_options=(--debug-info-dir "$debugdir")

# Writes the ABI of library $1 to file $2.
dump_abi() {
  abidw --headers-dir "$includedir" --drop-private-types --drop-undefined-syms \
    --no-show-locs --no-corpus-path --suppressions abi/suppressions "${debug_options[@]}" \
    --out-file "$2" "$1" || fail "abidw $1"
  # The build directory of each translation unit is no part of the ABI, and differs between builds.
  sed -i "s/ comp-dir-path='[^']*'//" "$2"
  grep -q '<elf-symbol' "$2" || fail "abidw found no exported symbol in $1"
}
soname_of() { sed -n "1,5s/.*<abi-corpus [^>]*soname='\([^']*\)'.*/\1/p" "$1" | head -1; }

passed=0
for name in libQelFilesystem libQelHash; do
  library=$(find "$libdir" -maxdepth 1 -name "$name.so.*" ! -type d | LC_ALL=C sort | head -1)
  [ -n "$library" ] || fail "no $name.so.* in $libdir"
  baseline=abi/$name.abi
  if ((refresh)); then
    dump_abi "$library" "$baseline"
    echo "abi check: wrote $baseline ($(soname_of "$baseline"))"
    passed=$((passed + 1))
    continue
  fi
  [ -f "$baseline" ] || fail "no baseline $baseline: make it with --refresh at a release"
  dump_abi "$library" "$work/$name.abi"
  old_soname=$(soname_of "$baseline")
  new_soname=$(soname_of "$work/$name.abi")
  # abidiff's status is a bit set: 1 error, 2 usage, 4 a change, 8 an incompatible change.
  # A second run that leaves additions out tells a pure addition from any other change.
  status=0
  abidiff --no-show-locs --suppressions abi/suppressions "$baseline" "$work/$name.abi" \
    >"$work/$name.diff" 2>&1 || status=$?
  ((status & 3)) && fail "abidiff could not compare $name:
$(cat "$work/$name.diff")"
  others=0
  abidiff --no-show-locs --no-added-syms --suppressions abi/suppressions "$baseline" \
    "$work/$name.abi" >"$work/$name.others" 2>&1 || others=$?
  ((others & 3)) && fail "abidiff could not compare $name:
$(cat "$work/$name.others")"
  if ((status == 0)); then
    echo "abi check: $name ($new_soname) has the ABI of the baseline"
  elif ((others == 0)); then
    echo "abi check: $name ($new_soname) adds to the baseline's ABI (compatible):"
    sed 's/^/  /' "$work/$name.diff"
  elif [ "$new_soname" != "$old_soname" ]; then
    echo "abi check: $name breaks the baseline's ABI, and its SONAME moved from $old_soname to" \
      "$new_soname (refresh the baseline with --refresh when this is released):"
    sed 's/^/  /' "$work/$name.diff"
  else
    cat "$work/$name.diff" >&2
    fail "$name changes the ABI of the baseline incompatibly, and its SONAME is still $new_soname:
  keep the interface, or move the SONAME with the change (SOVERSION in CMakeLists.txt)"
  fi
  passed=$((passed + 1))
done
echo "abi check: $passed passed, 0 failed"
