#!/usr/bin/env bash
# Tests the interfaces beside the C one as their users take them, against qvsim on loopback:
#   cpp       qvconnector.hpp from a `cmake --install` prefix: a test project built against it
#
#   scripts/test_bindings.sh [cpp]...    (default: all of them)
#
# Needs the Linux build in build/linux (scripts/build_linux.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build/linux
qvsim=$build/tools/qvsim/qvsim
[ -x "$qvsim" ] || { echo "test_bindings: no $qvsim; run scripts/build_linux.sh" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-bindings.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

test_cpp() {
  [ -f "$prefix/include/qvconnector.hpp" ] || fail "the install has no include/qvconnector.hpp"
  local dir=$work/cpp
  cmake -S "$top/tests/cpp" -B "$dir" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DQV_SOURCE_DIR="$top" -DQVSIM="$qvsim" >"$dir.log" 2>&1 &&
    cmake --build "$dir" -j 6 >>"$dir.log" 2>&1 ||
    fail "the C++ tests did not build against the installed header: $(cat "$dir.log")"
  ctest --test-dir "$dir" --output-on-failure -j 8 --timeout 120 ||
    fail "the C++ tests against the installed header failed"
  ok "the C++ interface from the installed header passes its tests against qvsim"
}

parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(cpp)
for part in "${parts[@]}"; do
  case $part in
    cpp) "test_$part" ;;
    *) echo "test_bindings: unknown part '$part'" >&2; exit 2 ;;
  esac
done
