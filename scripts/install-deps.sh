#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests and the benchmarks need, when they
# are missing. Boost 1.81 only: Debian's default 1.74 conflicts with it and is not used.
set -euo pipefail
packages=(
  build-essential cmake pkg-config git
  libboost1.81-dev libboost-filesystem1.81-dev libboost-system1.81-dev
  libgoogle-glog-dev libutfcpp-dev libssl-dev libglib2.0-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  attr acl xfsprogs e2fsprogs btrfs-progs exfatprogs exfat-fuse ntfs-3g strace util-linux bsdutils mount python3 python3-pip clang-14 libclang-rt-14-dev clang-format-14 clang-tidy-14
  dpkg-dev lintian abigail-tools help2man man-db bsdextrautils
  openssh-server openssh-client sshfs bindfs fuse3
  time
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The tests start an sshd of their own on a loopback port; the system's service that the
  # package starts where systemd runs is not wanted, so one installed here is stopped again.
  if [[ " ${missing[*]} " == *" openssh-server "* ]] && [ -d /run/systemd/system ]; then
    $sudo systemctl disable --now ssh.service >/dev/null 2>&1 || true
  fi
fi
# universalmutator, a test dependency only (scripts/mutate.sh adds its mutants to its own): from
# PyPI when PyPI can be reached. Without it the script uses its own operators, so a failed or
# unreachable install never fails this one.
if ! command -v mutate >/dev/null 2>&1 && command -v python3 >/dev/null 2>&1; then
  pip_args=(--quiet --disable-pip-version-check --timeout 15 --retries 0)
  if python3 -m pip --version >/dev/null 2>&1; then
    # Debian's Python is externally managed: install for this user, outside its packages
    timeout 120 python3 -m pip install "${pip_args[@]}" --user --break-system-packages \
      universalmutator >/dev/null 2>&1 ||
      echo "universalmutator not installed (PyPI unreachable?): scripts/mutate.sh uses its own mutation operators"
  else
    echo "universalmutator not installed (no pip): scripts/mutate.sh uses its own mutation operators"
  fi
fi
