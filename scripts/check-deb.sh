#!/usr/bin/env bash
# Checks the Debian packages the way Debian and their users take them:
#   1. builds them (scripts/build-deb.sh) and runs lintian on each: no error and no warning, and
#      every informational tag one that the README names with its reason;
#   2. each package's content: the split, stripped binaries whose debugging information is in the
#      -dbgsym packages under their build ID, the manual page saying what --help says;
#   3. installs all of them into a scratch dpkg root (dpkg --root, its own administrative
#      directory; the packages they depend on are taken from this machine's dpkg database, so
#      dpkg checks the dependencies), builds and runs the CMake and pkg-config consumers
#      (tests/consumer) against that root, and runs the installed qelcopy;
#   4. removes and purges them, and checks that nothing of them is left in the root;
#   5. compares the installed libraries' ABI with the release's baseline (scripts/check-abi.sh).
# QEL_DEB_PACKAGES=DIR checks the .deb files in DIR instead of building them (steps 1 to 4).
# Prints "package check: N passed, 0 failed" at the end; exits non-zero at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=${QEL_JOBS:-$(nproc)}
passed=0
pass() {
  passed=$((passed + 1))
  echo "package check: $1"
}
fail() {
  echo "package check FAILED: $1" >&2
  exit 1
}
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
version=$(for part in MAJOR MINOR PATCH; do
  sed -n "s/^#define QEL_FILESYSTEM_VERSION_$part \([0-9]*\)$/\1/p" include/Filesystem/Version.h
done | paste -sd.)
ours=(libqelfilesystem0 libqelfilesystem-dev qelcopy libqelfilesystem0-dbgsym qelcopy-dbgsym)

# --- 1. Build and lintian ----------------------------------------------------------------------
if [ -n "${QEL_DEB_PACKAGES:-}" ]; then
  packages=$QEL_DEB_PACKAGES
else
  packages=$work/packages
  bash scripts/build-deb.sh "$packages" >/dev/null
fi
debs=("$packages"/*.deb)
[ -e "${debs[0]}" ] || fail "no .deb in $packages"
# lintian warns when it runs as root (as CI does); that line is not a finding.
lintian_status=0
lintian --display-info --tag-display-limit 0 --fail-on error,warning "${debs[@]}" >"$work/lintian.raw" 2>&1 ||
  lintian_status=$?
grep -v '^running with root privileges is not recommended!$' "$work/lintian.raw" >"$work/lintian" || true
sed 's/^/  lintian: /' "$work/lintian"
if ((lintian_status != 0)) || grep -q '^[EW]: ' "$work/lintian"; then
  fail "lintian found errors or warnings (above)"
fi
while read -r tag; do
  grep -qF -- "\`$tag\`" README.md || fail "lintian's informational tag $tag has no reason in README.md"
done < <(sed -n 's/^[IPXO]: [^ ]*: \([a-z0-9-]*\).*/\1/p' "$work/lintian" | sort -u)
for package in "${ours[@]}"; do
  [ -f "$packages/${package}_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).deb" ] ||
    fail "no package $package $version in $packages"
done
pass "lintian: no error, no warning on ${#debs[@]} packages; each informational tag explained in the README"

# --- 2. Content --------------------------------------------------------------------------------
for package in "${ours[@]}"; do
  mkdir -p "$work/content"
  dpkg-deb -x "$packages/${package}_${version}_"*.deb "$work/content/$package"
  (cd "$work/content/$package" && find . ! -type d | sed 's|^\.||' | LC_ALL=C sort) >"$work/$package.list"
done
# Files of package $1 outside the pattern $2 (an extended regular expression).
strays() { grep -vE "^($2)$" "$work/$1.list" || true; }
lib=/usr/lib/$triplet
doc() { echo "/usr/share/doc/$1/(copyright|changelog\\.gz)"; }
[ -z "$(strays libqelfilesystem0 "$lib/libQel(Filesystem|Hash)\\.so\\.[0-9.]+|$(doc libqelfilesystem0)")" ] ||
  fail "libqelfilesystem0 holds more than the libraries: $(strays libqelfilesystem0 "$lib/libQel(Filesystem|Hash)\\.so\\.[0-9.]+|$(doc libqelfilesystem0)")"
dev_pattern="/usr/include/QelFilesystem/.+\\.h|$lib/libQel(Filesystem|Hash)\\.so|$lib/pkgconfig/Qel(Filesystem|Hash)\\.pc|$lib/cmake/QelFilesystem/.+\\.cmake|$(doc libqelfilesystem-dev)"
[ -z "$(strays libqelfilesystem-dev "$dev_pattern")" ] ||
  fail "libqelfilesystem-dev holds unexpected files: $(strays libqelfilesystem-dev "$dev_pattern")"
[ -z "$(strays qelcopy "/usr/bin/qelcopy|/usr/share/man/man1/qelcopy\\.1\\.gz|$(doc qelcopy)")" ] ||
  fail "qelcopy holds unexpected files: $(strays qelcopy "/usr/bin/qelcopy|/usr/share/man/man1/qelcopy\\.1\\.gz|$(doc qelcopy)")"
for file in "$lib/libQelFilesystem.so.$version" "$lib/libQelHash.so.$version" \
  "$lib/libQelFilesystem.so.0" "$lib/libQelHash.so.0"; do
  grep -qxF "$file" "$work/libqelfilesystem0.list" || fail "libqelfilesystem0 lacks $file"
done
for file in "$lib/libQelFilesystem.so" "$lib/libQelHash.so" "$lib/pkgconfig/QelFilesystem.pc" \
  "$lib/pkgconfig/QelHash.pc" "$lib/cmake/QelFilesystem/QelFilesystemConfig.cmake" \
  "$lib/cmake/QelFilesystem/QelFilesystemConfigVersion.cmake" \
  "$lib/cmake/QelFilesystem/QelFilesystemTargets.cmake" \
  /usr/include/QelFilesystem/Filesystem/ioTypes.h /usr/include/QelFilesystem/Filesystem/Export.h \
  /usr/include/QelFilesystem/Hash/MD5.h /usr/include/QelFilesystem/Hash/Export.h \
  /usr/include/QelFilesystem/Pointer/IRefCountable.h /usr/include/QelFilesystem/RAII/ScopeExit.h; do
  grep -qxF "$file" "$work/libqelfilesystem-dev.list" || fail "libqelfilesystem-dev lacks $file"
done
for package in "${ours[@]}"; do
  [ "$(dpkg-deb -f "$packages/${package}_${version}_"*.deb Version)" = "$version" ] ||
    fail "$package: version is not $version"
done
depends=$(dpkg-deb -f "$packages/libqelfilesystem-dev_${version}_"*.deb Depends)
for dependency in "libqelfilesystem0 (= $version)" libboost1.81-dev libboost-filesystem1.81-dev \
  libboost-system1.81-dev; do
  case ", $depends," in *", $dependency,"*) ;; *) fail "libqelfilesystem-dev: Depends lacks $dependency: $depends" ;; esac
done
case ", $(dpkg-deb -f "$packages/qelcopy_${version}_"*.deb Depends)," in
  *", libqelfilesystem0 (>= $version),"*) ;;
  *) fail "qelcopy does not depend on libqelfilesystem0 (>= $version)" ;;
esac
# libcrypto and GIO are loaded at run time (not NEEDED, so dpkg-shlibdeps cannot see them): the
# runtime package states them itself, libcrypto's package as a dependency, GIO's as a
# recommendation; and neither is linked.
runtime_deb=$(echo "$packages/libqelfilesystem0_${version}_"*.deb)
case ", $(dpkg-deb -f "$runtime_deb" Depends)," in
  *", libssl3 (>= 3.0.0),"*) ;;
  *) fail "libqelfilesystem0 does not depend on libssl3, which holds the libcrypto it loads: $(dpkg-deb -f "$runtime_deb" Depends)" ;;
esac
case ", $(dpkg-deb -f "$runtime_deb" Recommends)," in
  *", libglib2.0-0 (>= 2.16.0),"*) ;;
  *) fail "libqelfilesystem0 does not recommend libglib2.0-0, which holds the GIO it loads: $(dpkg-deb -f "$runtime_deb" Recommends)" ;;
esac
for library in "$work/content/libqelfilesystem0$lib"/*.so.*.*.* "$work/content/qelcopy/usr/bin/qelcopy"; do
  if objdump -p "$library" | grep -E 'NEEDED +(libcrypto|libgio|libgobject|libglib)' >/dev/null; then
    fail "${library#"$work/content/"} links what it should load at run time: $(objdump -p "$library" | grep NEEDED | tr -s ' ')"
  fi
done
# The runtime package tells dpkg-shlibdeps which package gives each SONAME, and has dpkg run
# ldconfig once after installing or removing it.
dpkg-deb -e "$packages/libqelfilesystem0_${version}_"*.deb "$work/control-runtime"
for soname in libQelFilesystem libQelHash; do
  grep -qxF "$soname ${version%%.*} libqelfilesystem0 (>= $version)" "$work/control-runtime/shlibs" ||
    fail "libqelfilesystem0's shlibs lacks $soname: $(cat "$work/control-runtime/shlibs")"
done
grep -qx 'activate-noawait ldconfig' "$work/control-runtime/triggers" ||
  fail "libqelfilesystem0 has no ldconfig trigger"
pass "the split: libraries, development files and the tool each in their package, with their dependencies"

# Stripped binaries; each one's debugging information in its -dbgsym package, under its build ID.
for package in libqelfilesystem0 qelcopy; do
  binaries=0
  while IFS= read -r -d '' binary; do
    binaries=$((binaries + 1))
    ! readelf -S "$binary" | grep '\.debug_info' >/dev/null || fail "$binary is not stripped"
    id=$(readelf -n "$binary" | sed -n 's/^ *Build ID: \([0-9a-f]*\)$/\1/p')
    debug=$work/content/$package-dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    [ -f "$debug" ] || fail "no debugging information for ${binary#"$work/content/"} in $package-dbgsym"
    readelf -S "$debug" 2>/dev/null | grep '\.debug_info' >/dev/null || fail "$debug holds no debugging information"
    readelf --string-dump=.gnu_debuglink "$binary" | grep -F "${id:2}.debug" >/dev/null ||
      fail "$binary does not name its debugging information"
  done < <(find "$work/content/$package" -type f \( -name '*.so.*' -o -path '*/bin/*' \) -print0)
  ((binaries > 0)) || fail "no binary in $package"
done
pass "binaries stripped, their debugging information in the -dbgsym packages by build ID"

# The manual page says what --help says: each line of --help is in the page's text, spaces aside,
# but for the labels that help2man makes headings of the page or drops ("usage:", "or:",
# "Exit status:", "Options:", "Examples:", ...).
tool=$work/content/qelcopy/usr/bin/qelcopy
export LD_LIBRARY_PATH=$work/content/libqelfilesystem0$lib
manual=$(MANWIDTH=1000 man -E ascii -l "$work/content/qelcopy/usr/share/man/man1/qelcopy.1.gz" \
  2>/dev/null | col -b | tr -s ' \t\n' ' ')
help=$("$tool" --help)
[ -n "$help" ] || fail "qelcopy --help printed nothing"
while read -r line; do
  grep -qF -- "$line" <<<"$manual" || fail "the manual page lacks this line of --help: $line"
done < <(sed -e 's/^usage: *//I' -e 's/^ *or: *//' -e 's/^Exit status: *//I' \
  -e 's/^\(Options\|Examples\|Environment\|Files\): *$//' <<<"$help" | tr -s ' \t' ' ' |
  sed 's/^ //; s/ $//' | grep -v '^$')
for heading in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES; do
  grep -qF " $heading " <<<" $manual" || fail "the manual page has no $heading section"
done
grep -qF "$("$tool" --version)" <<<"$manual" || fail "the manual page is not of qelcopy $version"
unset LD_LIBRARY_PATH
pass "the manual page qelcopy.1 says what --help says, with the exit status and examples"

# --- 3. Install into a scratch dpkg root -------------------------------------------------------
root=$work/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
touch "$admin/available"
# The dependencies that are not ours, as this machine has them installed (status stanzas and
# empty file lists): dpkg then checks that every dependency is met.
for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Depends; done | sed 's/[,|]/\n/g' |
  sed 's/^ *\([^ :(]*\).*/\1/' | grep -v '^$' | sort -u >"$work/dependencies"
while read -r dependency; do
  case " ${ours[*]} " in *" $dependency "*) continue ;; esac
  dpkg-query -s "$dependency" >>"$admin/status" 2>/dev/null ||
    fail "dependency $dependency is not installed on this machine (scripts/install-deps.sh)"
  echo >>"$admin/status"
  for instance in $(dpkg-query -W -f '${binary:Package}\n' "$dependency"); do
    : >"$admin/info/$instance.list"
  done
done <"$work/dependencies"
cp "$admin/status" "$work/status-before"
dpkg --root="$root" --force-not-root --install "${debs[@]}" >"$work/dpkg-install.log" 2>&1 || {
  cat "$work/dpkg-install.log"
  fail "dpkg --root --install"
}
for package in "${ours[@]}"; do
  [ "$(dpkg-query --admindir="$admin" -W -f '${Status}' "$package")" = "install ok installed" ] ||
    fail "$package is not installed in the scratch root"
done
if [ ! -f "$root$lib/libQelFilesystem.so.0" ] || [ ! -L "$root$lib/libQelFilesystem.so" ]; then
  fail "the scratch root lacks the libraries"
fi
pass "dpkg --root installs the ${#debs[@]} packages into a scratch root, their dependencies met"

# tests/consumer through the CMake package of the root; it must be the root's package.
cmake -S tests/consumer -B "$work/consumer-cmake" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DQEL_REQUIRED_VERSION="${version%.*}" >"$work/consumer-cmake.log" 2>&1 || {
  cat "$work/consumer-cmake.log"
  fail "configure of the find_package consumer against the scratch root"
}
grep -qx "QelFilesystem_DIR:PATH=$root$lib/cmake/QelFilesystem" "$work/consumer-cmake/CMakeCache.txt" ||
  fail "find_package did not take the scratch root's package: $(grep '^QelFilesystem_DIR' "$work/consumer-cmake/CMakeCache.txt")"
cmake --build "$work/consumer-cmake" -j"$jobs" >>"$work/consumer-cmake.log" 2>&1 || {
  cat "$work/consumer-cmake.log"
  fail "build of the find_package consumer against the scratch root"
}
LD_LIBRARY_PATH=$root$lib "$work/consumer-cmake/consumer" || fail "the find_package consumer failed"
pass "find_package consumer built and run against the scratch root"

# tests/consumer through the root's .pc files alone (no GLib or glog .pc files visible).
export PKG_CONFIG_LIBDIR=$root$lib/pkgconfig
case "$(pkg-config --variable=libdir QelFilesystem)" in
  "$root"/*) ;;
  *) fail "pkg-config's libdir is outside the scratch root: $(pkg-config --variable=libdir QelFilesystem)" ;;
esac
flags=$(pkg-config --cflags --libs QelFilesystem) || fail "pkg-config QelFilesystem in the scratch root"
unset PKG_CONFIG_LIBDIR
# shellcheck disable=SC2086  # the flags are words
g++ -std=c++17 tests/consumer/consumer.cpp -o "$work/consumer-pc" $flags ||
  fail "pkg-config build of the consumer against the scratch root"
LD_LIBRARY_PATH=$root$lib "$work/consumer-pc" || fail "the pkg-config consumer failed"
pass "pkg-config consumer built and run against the scratch root"

export LD_LIBRARY_PATH=$root$lib
[ "$("$root/usr/bin/qelcopy" --version)" = "qelcopy $version" ] || fail "installed qelcopy --version"
mkdir -p "$work/sample/tree/sub" && echo data >"$work/sample/tree/sub/a.txt"
"$root/usr/bin/qelcopy" -q "$work/sample/tree" "$work/sample/copy" || fail "installed qelcopy copy"
diff -r "$work/sample/tree" "$work/sample/copy" >/dev/null || fail "installed qelcopy copied wrongly"
unset LD_LIBRARY_PATH
pass "the installed qelcopy copies a tree"

# --- 4. Remove and purge -----------------------------------------------------------------------
dpkg --root="$root" --force-not-root --remove "${ours[@]}" >"$work/dpkg-remove.log" 2>&1 || {
  cat "$work/dpkg-remove.log"
  fail "dpkg --root --remove"
}
dpkg --root="$root" --force-not-root --purge "${ours[@]}" >>"$work/dpkg-remove.log" 2>&1 || {
  cat "$work/dpkg-remove.log"
  fail "dpkg --root --purge"
}
for package in "${ours[@]}"; do
  status=$(dpkg-query --admindir="$admin" -W -f '${Status}' "$package" 2>/dev/null || true)
  [ -z "$status" ] || [ "$status" = "unknown ok not-installed" ] ||
    fail "$package is still known to the scratch root after the purge: $status"
done
left=$(cd "$root" && find . -mindepth 1 ! -path ./var ! -path ./var/lib ! -path ./var/lib/dpkg \
  ! -path './var/lib/dpkg/*')
[ -z "$left" ] || fail "left in the scratch root after the purge:
$left"
if find "$admin/info" -name 'libqel*' -o -name 'qelcopy*' | grep . >/dev/null; then
  fail "dpkg still holds control files of ours: $(find "$admin/info" -name 'libqel*' -o -name 'qelcopy*')"
fi
cmp -s <(grep -v '^$' "$work/status-before") <(grep -v '^$' "$admin/status") ||
  fail "the scratch root's dpkg database differs from before the install:
$(diff <(grep -v '^$' "$work/status-before") <(grep -v '^$' "$admin/status"))"
pass "remove and purge leave nothing in the scratch root"

# --- 5. The ABI of the packaged libraries against the release's baseline -----------------------
bash scripts/check-abi.sh "$work/content/libqelfilesystem0$lib" \
  "$work/content/libqelfilesystem-dev/usr/include/QelFilesystem" \
  "$work/content/libqelfilesystem0-dbgsym/usr/lib/debug" | tee "$work/abi" ||
  fail "the ABI check (above)"
abi=$(sed -n 's/^abi check: \([0-9]*\) passed.*/\1/p' "$work/abi")
((abi > 0)) || fail "the ABI check compared nothing"
passed=$((passed + abi))

echo "package check: $passed passed, 0 failed"
