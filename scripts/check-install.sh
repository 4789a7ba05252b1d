#!/usr/bin/env bash
# Checks the library the way users install and consume it:
#   1. a Release build configured with one prefix, installed with --prefix into another, and that
#      tree moved once more; consumers built there through find_package (linking every target
#      the README names) and through pkg-config (shared, C++20, without GLib's .pc files);
#      every C++ snippet of the README compiled and linked; the installed qelcopy run;
#   2. a static build (BUILD_SHARED_LIBS=OFF) installed and consumed the same two ways;
#   3. the library used as a subproject (add_subdirectory): no tests, no examples, no tool,
#      and no warning made an error.
# The Debian packages are checked by scripts/check-deb.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=${QEL_JOBS:-$(nproc)}
passed=0
pass() {
  passed=$((passed + 1))
  echo "install check: $1"
}
fail() {
  echo "install check FAILED: $1" >&2
  exit 1
}
major=$(sed -n 's/^#define QEL_FILESYSTEM_VERSION_MAJOR \([0-9]*\)$/\1/p' include/Filesystem/Version.h)
minor=$(sed -n 's/^#define QEL_FILESYSTEM_VERSION_MINOR \([0-9]*\)$/\1/p' include/Filesystem/Version.h)
patch=$(sed -n 's/^#define QEL_FILESYSTEM_VERSION_PATCH \([0-9]*\)$/\1/p' include/Filesystem/Version.h)
version=$major.$minor.$patch

# Builds tests/consumer against the CMake package under prefix $1 in build directory $2 and runs
# it; further arguments go to the configure step.
consume_with_cmake() {
  local prefix=$1 build=$2
  shift 2
  cmake -S tests/consumer -B "$build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DQEL_REQUIRED_VERSION="$major.$minor" "$@" >"$build.log" 2>&1 || {
    cat "$build.log"
    fail "configure of the find_package consumer in $prefix"
  }
  cmake --build "$build" -j"$jobs" >>"$build.log" 2>&1 || {
    cat "$build.log"
    fail "build of the find_package consumer in $prefix"
  }
  "$build/consumer"
}

# Builds tests/consumer/consumer.cpp with nothing but pkg-config's flags for QelFilesystem from
# the .pc files under prefix $1 into program $2, and runs it; further arguments go to pkg-config.
# PKG_CONFIG_LIBDIR holds our directory alone: GLib's and glog's .pc files are not visible.
consume_with_pkg_config() {
  local prefix=$1 program=$2
  shift 2
  local pcdir flags
  pcdir=$(dirname "$(find "$prefix" -name QelFilesystem.pc)")
  flags=$(PKG_CONFIG_LIBDIR="$pcdir" pkg-config "$@" --cflags --libs QelFilesystem) ||
    fail "pkg-config --cflags --libs QelFilesystem in $prefix"
  # shellcheck disable=SC2086  # the flags are words
  g++ tests/consumer/consumer.cpp -o "$program" $flags -Wl,-rpath,"$prefix/lib" ||
    fail "pkg-config build of the consumer in $prefix"
  "$program"
}

# --- 1. Release build, installed with --prefix elsewhere than configured, then moved ----------
cmake --preset release -B "$work/release" -DCMAKE_INSTALL_PREFIX="$work/configured" >/dev/null
cmake --build "$work/release" -j"$jobs" >/dev/null
cmake --install "$work/release" --prefix "$work/installed" >/dev/null
[ ! -e "$work/configured" ] || fail "the install went to the configured prefix"
mv "$work/installed" "$work/moved"
prefix=$work/moved
pcdir=$prefix/lib/pkgconfig
export PKG_CONFIG_LIBDIR=$pcdir

[ "$(pkg-config --variable=prefix QelFilesystem)" = "$pcdir/../.." ] ||
  fail "the .pc prefix is not taken from the file's place: $(pkg-config --variable=prefix QelFilesystem)"
cflags=$(pkg-config --cflags QelFilesystem)
case " $cflags " in *" -std="*) fail "Cflags set the language standard: $cflags" ;; esac
libs=$(pkg-config --libs QelFilesystem)
case " $libs " in *" -lQelHash "*) ;; *) fail "Libs lack the hash library: $libs" ;; esac
case " $libs " in *gio*|*glog*|*crypto*) fail "private dependencies in Libs: $libs" ;; esac
[ "$(pkg-config --modversion QelFilesystem)" = "$version" ] || fail ".pc version"
unset PKG_CONFIG_LIBDIR

consume_with_cmake "$prefix" "$work/consumer-cmake"
pass "find_package consumer of a moved --prefix install"
consume_with_pkg_config "$prefix" "$work/consumer-pc"
pass "pkg-config consumer of a moved --prefix install, without GLib's .pc files"

# A C++20 consumer stays C++20: nothing in the flags drops it to C++17.
printf '%s\n' '#include <Filesystem/ioTypes.h>' \
  'static_assert(__cplusplus >= 202002L, "the consumer chose C++20");' \
  'int main() { return Nolvar::ioPath("a") == Nolvar::ioPath("a") ? 0 : 1; }' >"$work/cxx20.cpp"
# shellcheck disable=SC2086  # the flags are words
g++ -std=c++20 "$work/cxx20.cpp" -o "$work/cxx20" \
  $(PKG_CONFIG_LIBDIR="$pcdir" pkg-config --cflags --libs QelFilesystem) -Wl,-rpath,"$prefix/lib"
"$work/cxx20"
pass "C++20 consumer through pkg-config"

# The package version file: 0.x minor releases are incompatible with each other.
if ((major == 0)); then
  if cmake -S tests/consumer -B "$work/consumer-next" -DCMAKE_PREFIX_PATH="$prefix" \
    -DQEL_REQUIRED_VERSION="0.$((minor + 1))" >/dev/null 2>&1; then
    fail "find_package accepted version 0.$((minor + 1)) for $version"
  fi
  pass "find_package refuses 0.$((minor + 1)) for $version"
fi

# Every C++ snippet of the README, as written: its #include lines first, the rest inside main.
mkdir -p "$work/snippets"
awk -v dir="$work/snippets" '
  /^```cpp$/ { n++; block = 1; next }
  /^```$/ && block { block = 0; next }
  block && /^#include/ { print > (dir "/" n ".head"); next }
  block { print > (dir "/" n ".body") }
' README.md
snippets=0
for body in "$work/snippets"/*.body; do
  n=$(basename "$body" .body)
  {
    cat "$work/snippets/$n.head" 2>/dev/null || true
    echo "int main() {"
    cat "$body"
    echo "  return 0;"
    echo "}"
  } >"$work/snippets/$n.cpp"
  # shellcheck disable=SC2086  # the flags are words
  g++ -std=c++17 "$work/snippets/$n.cpp" -o "$work/snippets/$n" \
    $(PKG_CONFIG_LIBDIR="$pcdir" pkg-config --cflags --libs QelFilesystem) ||
    fail "README snippet $n does not compile:
$(cat "$work/snippets/$n.cpp")"
  snippets=$((snippets + 1))
done
((snippets >= 5)) || fail "only $snippets C++ snippets found in README.md"
pass "$snippets README snippets compile and link"

# The copy tool, installed with the library, runs from the moved tree.
[ "$("$prefix/bin/qelcopy" --version)" = "qelcopy $version" ] || fail "installed qelcopy --version"
mkdir -p "$work/sample/tree/sub" && echo data >"$work/sample/tree/sub/a.txt"
"$prefix/bin/qelcopy" -q "$work/sample/tree" "$work/sample/copy"
diff -r "$work/sample/tree" "$work/sample/copy" >/dev/null || fail "installed qelcopy copy"
pass "installed qelcopy runs from the moved tree"

# --- 2. Static archives ------------------------------------------------------------------------
cmake --preset release -B "$work/static" -DBUILD_SHARED_LIBS=OFF -DQEL_BUILD_EXAMPLES=OFF \
  -DQEL_BUILD_TOOLS=OFF >/dev/null
cmake --build "$work/static" -j"$jobs" >/dev/null
cmake --install "$work/static" --prefix "$work/static-prefix" >/dev/null
[ -f "$work/static-prefix/lib/libQelFilesystem.a" ] && [ -f "$work/static-prefix/lib/libQelHash.a" ] ||
  fail "the static build installed no archives"
if find "$work/static-prefix" -name '*.so*' | grep -q .; then
  fail "the static build installed a shared library"
fi
consume_with_cmake "$work/static-prefix" "$work/static-consumer-cmake"
if ldd "$work/static-consumer-cmake/consumer" | grep -q Qel; then
  fail "the static consumer loads a shared Qel library"
fi
pass "find_package consumer of the static archives"
PKG_CONFIG_PATH="" consume_with_pkg_config "$work/static-prefix" "$work/static-consumer-pc" --static
pass "pkg-config --static consumer of the static archives"

# --- 3. A subproject ---------------------------------------------------------------------------
cmake -S tests/consumer -B "$work/subproject" -DQEL_SOURCE_DIR="$source_dir" \
  -DCMAKE_BUILD_TYPE=Release >"$work/subproject.log" 2>&1 || {
  cat "$work/subproject.log"
  fail "add_subdirectory consumer"
}
grep -q "GTest" "$work/subproject/CMakeCache.txt" && fail "a subproject build looked for GoogleTest"
# A warning of a later compiler must not stop the build of the project that includes us.
grep -rl --include=flags.make -e "-Werror" "$work/subproject" &&
  fail "a subproject build makes warnings errors"
cmake --build "$work/subproject" -j"$jobs" >/dev/null
"$work/subproject/consumer"
[ -e "$work/subproject/qel/tools/qelcopy/qelcopy" ] && fail "a subproject build made the tool"
pass "add_subdirectory consumer builds neither tests nor examples nor the tool, warnings not errors"

echo "install check: $passed passed, 0 failed"
