#!/usr/bin/env bash
# Checks the Windows release zip as a user takes it. Runs inside scripts/wine_session.sh:
#   - the archive holds exactly the release files (the licence among them), and its DLL passes
#     check_windows_dll.sh;
#   - a C program built from the header and an import library alone (the MinGW one, and one
#     made from the .def as MSVC's lib /def makes one) runs under Wine with the shipped DLL
#     beside it and reads the native qvsim;
#   - a CMake project that finds the release through its CMake package
#     (find_package(qvconnector 0.2), cross-built with the MinGW toolchain file) does the same,
#     in C and through the C++ header (which the package links with Winsock);
#   - the shipped qvctl.exe shows the same instrument.
#
#   scripts/check_windows_release.sh ZIP [NATIVE_BUILD_DIR]
#
# NATIVE_BUILD_DIR is a Linux build of this tree (default build/linux), for qvsim.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
zip=$(realpath "$1")
native=$(realpath "${2:-$top/build/linux}")
[ -n "${WINEPREFIX:-}" ] || { echo "check_windows_release: run under scripts/wine_session.sh" >&2; exit 2; }
qvsim=$native/tools/qvsim/qvsim
[ -x "$qvsim" ] || { echo "check_windows_release: no native qvsim at $qvsim" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-release.XXXXXX")
sim=
cleanup() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=scripts/qvsim_start.sh
. "$top/scripts/qvsim_start.sh"

# ---- Layout ----
(cd "$work" && cmake -E tar xf "$zip")
root=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'qvconnector-*-win64')
[ -n "$root" ] || fail "$zip holds no qvconnector-<version>-win64 directory"
version=$(basename "$root" | sed 's/^qvconnector-//; s/-win64$//')
expected="CHANGELOG.md
LICENSE
README.txt
bin/qvconnector.dll
bin/qvctl.exe
include/qvconnector.h
include/qvconnector.hpp
include/qvconnector_version.h
lib/cmake/qvconnector/qvconnectorConfig.cmake
lib/cmake/qvconnector/qvconnectorConfigVersion.cmake
lib/cmake/qvconnector/qvconnectorTargets-release.cmake
lib/cmake/qvconnector/qvconnectorTargets.cmake
lib/libqvconnector.dll.a
lib/qvconnector.def"
actual=$(cd "$root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "release files differ:
$(diff <(echo "$expected") <(echo "$actual") || true)"
"$top/scripts/check_windows_dll.sh" "$root/bin/qvconnector.dll"
cmp -s "$root/LICENSE" "$top/LICENSE" || fail "the release's LICENSE is not the source's"

# ---- A program that has only the header, an import library and the DLL ----
app=$work/app
mkdir -p "$app" "$work/from-def"
cflags=(-std=c99 -O2 -Wall -Wextra -Werror -I"$root/include")
x86_64-w64-mingw32-gcc-posix "${cflags[@]}" "$top/tests/install/consumer/consumer.c" \
  -L"$root/lib" -lqvconnector -o "$app/consumer.exe"
x86_64-w64-mingw32-dlltool --input-def "$root/lib/qvconnector.def" \
  --output-lib "$work/from-def/libqvconnector.a"
x86_64-w64-mingw32-gcc-posix "${cflags[@]}" "$top/tests/install/consumer/consumer.c" \
  -L"$work/from-def" -lqvconnector -o "$app/consumer-def.exe"
cp "$root/bin/qvconnector.dll" "$app/"

# The CMake package, as a cross-building user points CMake at it (the toolchain file confines
# package searches to the MinGW root, so the package directory is named).
cmake -S "$top/tests/install/consumer" -B "$work/cmake-consumer" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -Dqvconnector_DIR="$root/lib/cmake/qvconnector" >"$work/cmake-consumer.log" 2>&1 ||
  fail "the consumer project did not configure: $(cat "$work/cmake-consumer.log")"
cmake --build "$work/cmake-consumer" >>"$work/cmake-consumer.log" 2>&1 ||
  fail "the consumer project did not build: $(cat "$work/cmake-consumer.log")"
cp "$work/cmake-consumer/consumer.exe" "$app/consumer-cmake.exe"
cp "$work/cmake-consumer/consumer_cpp.exe" "$app/consumer-cpp.exe"

# ---- Against the simulator ----
address=127.83.41.7
qvsim_start "$qvsim" "$work/qvsim.log" --address "$address" --no-command --ip 192.168.7.9 \
  --board-id 0x2711 || fail "qvsim did not start"
sim=$qvsim_pid

declare -A built_with=([consumer.exe]="header, MinGW import library, DLL"
  [consumer-def.exe]="header, import library from the .def, DLL"
  [consumer-cmake.exe]="the CMake package"
  [consumer-cpp.exe]="the C++ header through the CMake package")
for program in consumer.exe consumer-def.exe consumer-cmake.exe consumer-cpp.exe; do
  output=$(cd "$app" && "$top/scripts/wine_run.sh" "$program" "$address" | tr -d '\r')
  [ "$output" = "qvconnector $version ip 192.168.7.9 board 3917" ] ||
    fail "$program printed '$output'"
  echo "ok: $program (${built_with[$program]}) reads qvsim"
done
shown=$("$top/scripts/wine_run.sh" "$root/bin/qvctl.exe" show "$address" | tr -d '\r')
grep -qx 'address *192.168.7.9' <<<"$shown" || fail "qvctl.exe show printed: $shown"
echo "ok: the shipped qvctl.exe shows the instrument"
