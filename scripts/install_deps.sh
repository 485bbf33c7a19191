#!/usr/bin/env bash
# Installs the Debian 12 packages the build needs. Needs root for apt-get; as another user it
# only reports what is missing.
#
#   scripts/install_deps.sh          building and running the library and the tools
#                                    (scripts/demo.sh, scripts/build_linux.sh --no-tests)
#   scripts/install_deps.sh --test   also everything the tests need (scripts/test.sh): the test
#                                    libraries, the Windows cross build and Wine, clang for the
#                                    sanitizers and fuzzing, umockdev, Python, the Debian tools
#
# One package a line, so that lists grown on different branches merge without conflict.
set -euo pipefail

packages=(
  cmake
  ninja-build
  gcc
  g++
  pkg-config
  libusb-1.0-0-dev
  libcli11-dev
  nlohmann-json3-dev
  scdoc
  libmicrohttpd-dev
  libgnutls28-dev
  libcrypt-dev
  libyaml-dev
)
test_packages=(
  libgtest-dev
  libgmock-dev
  googletest
  libbenchmark-dev
  g++-mingw-w64-x86-64-posix
  mingw-w64-x86-64-dev
  binutils-mingw-w64-x86-64
  wine64
  umockdev
  libumockdev-dev
  zip
  file
  dpkg-dev
  debhelper
  fakeroot
  lintian
  python3
  python3-venv
  python3-pip
  python3-setuptools
  python3-wheel
  clang-14
  libclang-rt-14-dev
  libmodbus-dev
  iproute2
  mono-mcs
  mono-runtime
  mono-devel
  doxygen
  groff-base
  man-db
  prometheus
  chromium
  chromium-driver
  python3-selenium
  openssl
)

case "${1:-}" in
  "") ;;
  --test) packages+=("${test_packages[@]}") ;;
  *) echo "usage: $0 [--test]" >&2; exit 2 ;;
esac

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
