#!/usr/bin/env bash
# Installs a Release build into a scratch prefix, then builds a small consumer project against it
# twice, with find_package(QelFilesystem) and with pkg-config, and runs both.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S . -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF \
      -DQEL_BUILD_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX="$work/prefix" >/dev/null
cmake --build "$work/build" -j"$(nproc)" >/dev/null
cmake --install "$work/build" >/dev/null
cmake -S tests/consumer -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer"
libdir=$(find "$work/prefix" -name QelFilesystem.pc -printf '%h\n')
PKG_CONFIG_PATH="$libdir" g++ tests/consumer/consumer.cpp -o "$work/consumer-pc" \
  $(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs QelFilesystem) -Wl,-rpath,"$libdir/.."
"$work/consumer-pc"
echo "install check: 2 passed, 0 failed"
