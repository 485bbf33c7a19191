#!/usr/bin/env bash
# Cross-builds for 64-bit Windows with MinGW-w64 in build/windows: qvconnector.dll, qvctl.exe, the
# Windows test programs and the release zip (build/windows/qvconnector-<version>-win64.zip, made
# by CPack from the install rules), and checks that the DLL exports exactly the library's
# functions and imports only Windows system DLLs. The Windows tests start native programs of the
# Linux build in build/linux (qvsim and the test helpers), which scripts/test_windows.sh runs.
set -euo pipefail
cd "$(dirname "$0")/.."
native=build/linux
# Those native programs come with the Linux tests: build/linux is brought up to date when it was
# configured with them, and made a build with them when it is missing or was configured without
# (scripts/demo.sh and scripts/build_linux.sh --no-tests build just the library and the tools).
if grep -qE '^QV_BUILD_TESTS:[A-Z]+=(ON|1|TRUE|YES)$' "$native/CMakeCache.txt" 2>/dev/null &&
  [ -f "$native/build.ninja" ]; then
  cmake --build "$native" >/dev/null
else
  scripts/build_linux.sh >/dev/null
fi
cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=ON -DQV_BUILD_BENCH=OFF \
  -DQV_NATIVE_BUILD_DIR="$PWD/$native" >/dev/null
cmake --build build/windows
cpack --config build/windows/CPackConfig.cmake >/dev/null
scripts/check_windows_dll.sh build/windows/src/qvconnector.dll
