#!/usr/bin/env bash
# Cross-builds the 64-bit Windows DLL and qvctl.exe with MinGW-w64 in build/windows and checks
# that the DLL exports exactly the library's functions and imports only Windows system DLLs.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build build/windows
scripts/check_windows_dll.sh build/windows/src/qvconnector.dll
