#!/usr/bin/env bash
# Configures and builds in build/linux:
#   scripts/build_linux.sh              the library, qvsim, qvctl, the tests and the benchmarks
#   scripts/build_linux.sh --no-tests   the library, qvsim and qvctl alone, which need only what
#                                       scripts/install_deps.sh installs without --test
set -euo pipefail
cd "$(dirname "$0")/.."
tests=ON
case "${1:-}" in
  "") ;;
  --no-tests) tests=OFF ;;
  *) echo "usage: $0 [--no-tests]" >&2; exit 2 ;;
esac
cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=$tests \
  >/dev/null
cmake --build build/linux
