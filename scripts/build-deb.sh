#!/usr/bin/env bash
# Builds the Debian packages of the library, split as Debian splits a library:
#   libqelfilesystem0     the shared libraries libQelFilesystem and libQelHash in /usr/lib/<triplet>/,
#                         with their shlibs file and the ldconfig trigger;
#   libqelfilesystem-dev  the headers, the .so links, the .pc files and the CMake package;
#   qelcopy               the copy tool and its manual page;
#   <package>-dbgsym      the debugging information of the stripped binaries of the first and last,
#                         as /usr/lib/debug/.build-id/<xx>/<rest>.debug files.
# The build is a Release build with Debian's build flags (dpkg-buildflags: debugging information,
# hardening) installed under /usr, in build/deb (or $QEL_DEB_BUILD); the packages go to OUT_DIR.
# Each package's files are its CMake install component (CMakeLists.txt); the control files come from
# packaging/debian/ through dpkg's own tools (dpkg-shlibdeps, dpkg-gencontrol, dpkg-deb).
#
# Usage: bash scripts/build-deb.sh [OUT_DIR]        (default: build/deb/packages)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${QEL_DEB_BUILD:-build/deb}")
out=$(realpath -m "${1:-$build/packages}")
jobs=${QEL_JOBS:-$(nproc)}
fail() {
  echo "build-deb FAILED: $1" >&2
  exit 1
}

version=$(for part in MAJOR MINOR PATCH; do
  sed -n "s/^#define QEL_FILESYSTEM_VERSION_$part \([0-9]*\)$/\1/p" include/Filesystem/Version.h
done | paste -sd.)
changelog_version=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)
[ "$changelog_version" = "$version" ] ||
  fail "packaging/debian/changelog starts with $changelog_version, the library is $version: add an entry"
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# The files' times and the manual page's date are the changelog entry's, so a rebuild of the same
# sources gives the same packages.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l packaging/debian/changelog -S Timestamp)
export SOURCE_DATE_EPOCH

# --- The build ---------------------------------------------------------------------------------
# The flags are Debian's (CPPFLAGS, CXXFLAGS, LDFLAGS of dpkg-buildflags) before the Release ones.
# All of Debian's hardening (hardening=+all: bind-now besides the defaults). No run path: the
# libraries lie in the linker's default directory.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
cmake --preset release -B "$build" -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_INSTALL_LIBDIR="lib/$triplet" -DCMAKE_SKIP_INSTALL_RPATH=ON \
  -DCMAKE_C_FLAGS="$CPPFLAGS $CFLAGS" -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null

# --- The staged trees, one per package, in a debian/ directory as dpkg's tools expect ----------
work=$build/debian-work
rm -rf "$work" && mkdir -p "$work/debian"
cp packaging/debian/control packaging/debian/changelog packaging/debian/copyright "$work/debian/"
umask 022
declare -A component=([libqelfilesystem0]=runtime [libqelfilesystem-dev]=development [qelcopy]=qelcopy)
packages=(libqelfilesystem0 libqelfilesystem-dev qelcopy)
for package in "${packages[@]}"; do
  DESTDIR="$work/debian/$package" \
    cmake --install "$build" --component "${component[$package]}" >/dev/null
done
# Every installed file belongs to one of the packages.
DESTDIR="$work/all" cmake --install "$build" >/dev/null
(cd "$work/all" && find . ! -type d | LC_ALL=C sort) >"$work/all.list"
(for package in "${packages[@]}"; do (cd "$work/debian/$package" && find . ! -type d); done) |
  LC_ALL=C sort >"$work/split.list"
cmp -s "$work/all.list" "$work/split.list" ||
  fail "the packages do not hold exactly what a full install holds:
$(diff "$work/all.list" "$work/split.list")"
[ -f "$work/debian/qelcopy/usr/share/man/man1/qelcopy.1" ] ||
  fail "no manual page qelcopy.1 (is help2man installed?)"

cd "$work"
for package in "${packages[@]}"; do
  doc=debian/$package/usr/share/doc/$package
  install -d "$doc"
  install -m 0644 debian/copyright "$doc/copyright"
  gzip -9n <debian/changelog >"$doc/changelog.gz"
  chmod 0644 "$doc/changelog.gz"
done
gzip -9n debian/qelcopy/usr/share/man/man1/qelcopy.1

# --- Stripping: the debugging information goes to the -dbgsym packages, by build ID ------------
declare -A build_ids=()
for package in libqelfilesystem0 qelcopy; do
  while IFS= read -r -d '' file; do
    head -c4 "$file" | grep -q $'^\x7fELF' || continue
    id=$(readelf -n "$file" | sed -n 's/^ *Build ID: \([0-9a-f]*\)$/\1/p')
    [ -n "$id" ] || fail "$file has no build ID"
    debug=debian/$package-dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    install -d "$(dirname "$debug")"
    objcopy --only-keep-debug --compress-debug-sections "$file" "$debug"
    chmod 0644 "$debug"
    case $file in
      *.so.*) strip --remove-section=.comment --remove-section=.note --strip-unneeded "$file" ;;
      *) strip --remove-section=.comment --remove-section=.note "$file" ;;
    esac
    objcopy --add-gnu-debuglink="$debug" "$file"
    build_ids[$package]="${build_ids[$package]:+${build_ids[$package]} }$id"
  done < <(find "debian/$package" -type f -print0)
  [ -n "${build_ids[$package]:-}" ] || fail "no binary found in $package"
  install -d "debian/$package-dbgsym/usr/share/doc"
  ln -s "$package" "debian/$package-dbgsym/usr/share/doc/$package-dbgsym"
done

# --- Control files -----------------------------------------------------------------------------
for package in "${packages[@]}"; do install -d "debian/$package/DEBIAN"; done
# The runtime package: a shlibs line per library (a program built against this version needs at
# least this version), and the trigger that has dpkg run ldconfig once after it is installed or
# removed.
for library in debian/libqelfilesystem0/usr/lib/"$triplet"/*.so.*.*.*; do
  soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')
  [[ $soname =~ ^(.+)\.so\.([0-9]+)$ ]] || fail "unexpected SONAME '$soname' of $library"
  echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]} libqelfilesystem0 (>= $version)"
done >debian/libqelfilesystem0/DEBIAN/shlibs
echo "activate-noawait ldconfig" >debian/libqelfilesystem0/DEBIAN/triggers
dpkg-shlibdeps -Tdebian/libqelfilesystem0.substvars -xlibqelfilesystem0 \
  debian/libqelfilesystem0/usr/lib/"$triplet"/*.so.*.*.*
dpkg-shlibdeps -Tdebian/qelcopy.substvars -l"debian/libqelfilesystem0/usr/lib/$triplet" \
  debian/qelcopy/usr/bin/qelcopy
for package in "${packages[@]}"; do
  dpkg-gencontrol -p"$package" -P"debian/$package" -T"debian/$package.substvars"
done
multiarch_of_dbgsym() { [ "$1" = libqelfilesystem0 ] && echo "-DMulti-Arch=same" || echo "-UMulti-Arch"; }
for package in libqelfilesystem0 qelcopy; do
  install -d "debian/$package-dbgsym/DEBIAN"
  dpkg-gencontrol -p"$package" -P"debian/$package-dbgsym" -T"debian/$package.substvars" \
    -DPackage="$package-dbgsym" -DSection=debug -DPriority=optional \
    -DAuto-Built-Package=debug-symbols -DDepends="$package (= $version)" \
    "-DDescription=debug symbols for $package" -DBuild-Ids="${build_ids[$package]}" \
    "$(multiarch_of_dbgsym "$package")"
done

# --- The .deb files ----------------------------------------------------------------------------
mkdir -p "$out"
rm -f "$out"/*.deb
for package in "${packages[@]}" libqelfilesystem0-dbgsym qelcopy-dbgsym; do
  (cd "debian/$package" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0 md5sum >DEBIAN/md5sums)
  chmod 0644 "debian/$package"/DEBIAN/*
  dpkg-deb --root-owner-group --build "debian/$package" "$out" >/dev/null
done
ls "$out"/*.deb
