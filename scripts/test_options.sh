#!/usr/bin/env bash
# Configures the tree with each combination of the QV_BUILD_* options that makes sense, each in
# a fresh build directory, and checks what each one makes:
#   library only             -DQV_BUILD_TOOLS=OFF -DQV_BUILD_TESTS=OFF   (built, too)
#   library and tools        -DQV_BUILD_TESTS=OFF
#   library and tests        -DQV_BUILD_TOOLS=OFF   (the suites that need qvsim or qvctl left out)
#   everything               the defaults
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qv-options.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }

# configure NAME [CMAKE ARG...]: configures into $work/NAME; prints its targets.
configure() {
  local dir=$work/$1
  shift
  cmake -S "$top" -B "$dir" -G Ninja "$@" >"$dir.log" 2>&1 ||
    fail "cmake $* did not configure: $(tail -n 20 "$dir.log")"
  cmake --build "$dir" --target help | sed -n 's/^\([A-Za-z0-9_.]*\): .*/\1/p'
}

# expect NAME TARGETS WANTED UNWANTED: every target of WANTED and none of UNWANTED is in TARGETS.
expect() {
  local target
  for target in $3; do grep -qx "$target" <<<"$2" || fail "$1: no target $target"; done
  for target in $4; do grep -qx "$target" <<<"$2" && fail "$1: unexpected target $target"; done
  true
}

targets=$(configure library -DQV_BUILD_TOOLS=OFF -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF)
expect "library only" "$targets" "qvconnector" "qvctl qvsim ethernet_api_tests"
cmake --build "$work/library" -j 6 >>"$work/library.log" 2>&1 ||
  fail "the library alone did not build: $(tail -n 20 "$work/library.log")"
[ -e "$work/library/src/libqvconnector.so.0" ] || fail "the library-only build made no library"
ok "the library alone configures and builds"

targets=$(configure tools -DQV_BUILD_TESTS=OFF)
expect "library and tools" "$targets" "qvconnector qvctl qvsim" "ethernet_api_tests wire_bench"
# What the default package set of install_deps.sh lacks is never looked for.
looked_for=$(grep -E '^(GTest_DIR|benchmark_DIR|UMOCKDEV_[A-Z_]*|MODBUS_[A-Z_]*):' \
  "$work/tools/CMakeCache.txt" || true)
[ -z "$looked_for" ] || fail "the library-and-tools build looks for test packages: $looked_for"
ok "the library and the tools configure, looking for no test package"

targets=$(configure tests -DQV_BUILD_TOOLS=OFF)
expect "library and tests" "$targets" "qvconnector ethernet_api_tests" \
  "qvctl qvsim qvtest_support simulator_tests qvctl_tests wire_bench"
grep -q 'exports\.name_lists' <<<"$(ctest --test-dir "$work/tests" -N)" ||
  fail "without the tools, the export tests are missing"
ok "the library and the tests that need no tool configure without the tools"

targets=$(configure all)
expect "everything" "$targets" "qvconnector qvctl qvsim ethernet_api_tests qvctl_tests wire_bench" ""
ok "everything configures"
