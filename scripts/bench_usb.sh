#!/usr/bin/env bash
# Builds and runs the USB exchange benchmark (bench/usb_exchange_bench.cpp) on the emulated bus:
# an exchange's time and transfers against a bare write and read of the same reports. Prints a
# Markdown table and keeps it in build/bench/usb_exchange_bench.md. Not part of scripts/test.sh:
# it reports figures and asserts none.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/linux/build.ninja ] || scripts/build_linux.sh
cmake --build build/linux --target usb_exchange_bench
mkdir -p build/bench build/bench/tmp
TMPDIR=$PWD/build/bench/tmp umockdev-wrapper build/linux/bench/usb_exchange_bench |
  tee build/bench/usb_exchange_bench.md
