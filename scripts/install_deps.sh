#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need. Needs root for apt-get; as
# another user it only reports what is missing.
set -euo pipefail

packages=(
  cmake ninja-build gcc g++ pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
  wine64
  libusb-1.0-0-dev umockdev libumockdev-dev
  zip
  dpkg-dev file
  python3 python3-venv python3-pip python3-setuptools python3-wheel
  libcli11-dev nlohmann-json3-dev scdoc
  clang-14 libclang-rt-14-dev
  libmodbus-dev iproute2
  mono-mcs mono-runtime mono-devel doxygen groff-base
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages (install them as root): ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
