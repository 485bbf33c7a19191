#!/usr/bin/env bash
# Cross-builds for 64-bit Windows with MinGW-w64 in build/windows: qvconnector.dll, qvctl.exe, the
# Windows test programs and the release zip (build/windows/qvconnector-<version>-win64.zip, made
# by CPack from the install rules), and checks that the DLL exports exactly the library's
# functions and imports only Windows system DLLs. The Windows tests start the native qvsim of the
# Linux build in build/linux, which is built here when missing; scripts/test_windows.sh runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
native=build/linux
if [ -f "$native/build.ninja" ]; then
  cmake --build "$native" --target qvsim >/dev/null
else
  scripts/build_linux.sh >/dev/null
fi
cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=ON -DQV_BUILD_BENCH=OFF \
  -DQV_NATIVE_BUILD_DIR="$PWD/$native" >/dev/null
cmake --build build/windows
cpack --config build/windows/CPackConfig.cmake >/dev/null
scripts/check_windows_dll.sh build/windows/src/qvconnector.dll
