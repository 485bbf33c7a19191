#!/usr/bin/env bash
# Tests the ways of taking up qvconnector on Linux, each as a user would, against qvsim on
# loopback:
#   prefix    `cmake --install` into a fresh prefix; a project built against it through the CMake
#             package and through pkg-config, and the installed qvctl
#   subdir    a project that builds this tree with add_subdirectory
#   deb       the .deb made by CPack, installed with dpkg -i, used, and purged again
#   python    the Python package, offline, with each Python here (scripts/test_python.sh)
# (The Windows release, which is the Windows install, is checked by check_windows_release.sh.)
#
#   scripts/test_install.sh [prefix|subdir|deb|python]...    (default: all of them)
#
# Needs the Linux build in build/linux (scripts/build_linux.sh). The .deb part needs root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build/linux
qvsim=$build/tools/qvsim/qvsim
[ -x "$qvsim" ] || { echo "test_install: no $qvsim; run scripts/build_linux.sh" >&2; exit 2; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
jobs=6

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-install.XXXXXX")
sims=()
cleanup() {
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }

# start_sim ADDRESS [QVSIM OPTION...]: a simulator on ADDRESS, serving the frame protocol.
start_sim() {
  local address=$1 log=$work/qvsim-$1.log
  shift
  "$qvsim" --address "$address" --no-command "$@" >"$log" 2>&1 &
  sims+=($!)
  for _ in $(seq 50); do grep -q listening "$log" && return 0; sleep 0.1; done
  fail "qvsim did not start on $address: $(cat "$log")"
}

# expect_consumer WHAT PROGRAM ADDRESS: the consumer program reads the simulator at ADDRESS.
expect_consumer() {
  local output
  output=$("$2" "$3") || fail "$1: the consumer failed: $output"
  [ "$output" = "qvconnector $version ip 192.168.7.9 board 3917" ] ||
    fail "$1: the consumer printed '$output'"
  ok "$1"
}

# cmake_consumer BUILD_DIR [CMAKE ARG...]: configures and builds tests/install/consumer.
cmake_consumer() {
  local dir=$1
  shift
  cmake -S "$top/tests/install/consumer" -B "$dir" -G Ninja "$@" >"$dir.log" 2>&1 &&
    cmake --build "$dir" >>"$dir.log" 2>&1
}

# readme_example LANGUAGE HEADING: the first LANGUAGE code block under HEADING in README.md, with
# the example's instrument address replaced by the simulator's.
readme_example() {
  awk -v heading="$2" -v fence="\`\`\`$1" '
    $0 == heading { under = 1; next }
    under && /^## / { exit }
    under && $0 == fence { inside = 1; next }
    inside && $0 == "```" { exit }
    inside { print }' "$top/README.md" | sed "s/192\.168\.1\.2/$sim_address/g"
}

sim_address=127.97.12.3
start_sim "$sim_address" --ip 192.168.7.9 --board-id 0x2711

test_prefix() {
  local prefix=$work/prefix
  cmake --install "$build" --prefix "$prefix" >/dev/null
  local libdir
  libdir=$(dirname "$(find "$prefix" -name libqvconnector.so -print -quit)")
  for file in include/qvconnector.h include/qvconnector_version.h bin/qvctl bin/qvsim \
    lib/udev/rules.d/70-qvconnector.rules "${libdir#"$prefix"/}/libqvconnector.so.0" \
    "${libdir#"$prefix"/}/cmake/qvconnector/qvconnectorConfigVersion.cmake" \
    "${libdir#"$prefix"/}/pkgconfig/qvconnector.pc"; do
    [ -e "$prefix/$file" ] || fail "the install has no $file"
  done
  ok "cmake --install puts the header, library, tools, udev rule, CMake and pkg-config files"

  cmake_consumer "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" ||
    fail "the CMake consumer did not build: $(cat "$work/cmake-consumer.log")"
  expect_consumer "a project built through find_package(qvconnector 0.2) reads qvsim" \
    "$work/cmake-consumer/consumer" "$sim_address"
  # The package's version file takes versions of the same major version only.
  for wanted in 0.1 "$version"; do
    cmake_consumer "$work/cmake-consumer-$wanted" -DCMAKE_PREFIX_PATH="$prefix" \
      -DQV_REQUIRE_VERSION="$wanted" || fail "find_package(qvconnector $wanted) failed"
  done
  for wanted in 1.0 9.9.9; do
    if cmake_consumer "$work/cmake-consumer-$wanted" -DCMAKE_PREFIX_PATH="$prefix" \
      -DQV_REQUIRE_VERSION="$wanted"; then
      fail "find_package(qvconnector $wanted) accepted version $version"
    fi
  done
  ok "find_package takes 0.1 and $version and refuses 1.0 and 9.9.9"

  export PKG_CONFIG_PATH=$libdir/pkgconfig
  [ "$(pkg-config --modversion qvconnector)" = "$version" ] || fail "pkg-config --modversion"
  grep -q -- "-lusb-1.0" <<<"$(pkg-config --static --libs qvconnector)" ||
    fail "pkg-config --static gives no libusb: $(pkg-config --static --libs qvconnector)"
  grep -q -- "-lusb-1.0" <<<"$(pkg-config --libs qvconnector)" &&
    fail "pkg-config --libs names libusb, a private requirement"
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -Werror "$top/tests/install/consumer/consumer.c" \
    $(pkg-config --cflags --libs qvconnector) -o "$work/pc-consumer"
  unset PKG_CONFIG_PATH
  LD_LIBRARY_PATH=$libdir expect_consumer "a program built with pkg-config reads qvsim" \
    "$work/pc-consumer" "$sim_address"

  readme_example c "## Using it from C or C++" >"$work/app.c"
  [ -s "$work/app.c" ] || fail "README.md has no C example"
  # shellcheck disable=SC2046
  (cd "$work" && PKG_CONFIG_PATH=$libdir/pkgconfig \
    cc app.c $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs qvconnector) -o app) ||
    fail "the README's C example did not build"
  local printed
  printed=$(LD_LIBRARY_PATH=$libdir "$work/app")
  [ "$printed" = "192.168.7.9
register 20 = 0x2711
built against qvconnector $version" ] || fail "the README's C example printed: $printed"
  ok "the README's C example builds as written and reads qvsim"

  # The installed qvctl finds the library of its own prefix.
  "$prefix/bin/qvctl" show "$sim_address" | grep -qx 'address *192.168.7.9' ||
    fail "the installed qvctl did not show the instrument"
  ok "the installed qvctl runs from its prefix"
}

test_subdir() {
  local dir=$work/superproject
  cmake -S "$top/tests/install/superproject" -B "$dir" -G Ninja -DQV_SOURCE_DIR="$top" \
    >"$dir.log" 2>&1 || fail "the add_subdirectory project did not configure: $(cat "$dir.log")"
  cmake --build "$dir" -j "$jobs" >>"$dir.log" 2>&1 ||
    fail "the add_subdirectory project did not build: $(cat "$dir.log")"
  expect_consumer "a project using add_subdirectory and qvconnector::qvconnector reads qvsim" \
    "$dir/consumer" "$sim_address"
}

test_deb() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "skip: the .deb test installs into the machine, which needs root"
    return
  fi
  cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
    fail "cpack failed: $(cat "$work/cpack.log")"
  local deb
  deb=$(find "$work/package" -maxdepth 1 -name "qvconnector_${version}_*.deb" -print -quit)
  [ -n "$deb" ] || fail "cpack made no qvconnector_${version}_*.deb: $(ls "$work/package")"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  grep -q 'libusb-1.0-0 (>=' <<<"$depends" || fail "the .deb does not depend on libusb: $depends"
  grep -q '/usr/lib/udev/rules.d/70-qvconnector.rules$' <(dpkg-deb -c "$deb") ||
    fail "the .deb has no udev rule"
  ok "the .deb depends on $depends"

  # One install at a time on this machine, and never over a qvconnector installed by someone.
  exec {lock}>/tmp/qvconnector-deb-test.lock
  flock --timeout 300 "$lock" || fail "another .deb test holds /tmp/qvconnector-deb-test.lock"
  if dpkg-query -W -f='${Status}' qvconnector 2>/dev/null | grep -q "install ok installed"; then
    echo "skip: qvconnector is installed on this machine already; the .deb test leaves it alone"
    return
  fi
  dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg -i failed: $(cat "$work/dpkg.log")"
  local status=0
  (
    set -e
    cmake_consumer "$work/deb-consumer" ||
      fail "the CMake consumer did not build against the .deb: $(cat "$work/deb-consumer.log")"
    expect_consumer "from the .deb: a project built through the CMake package reads qvsim" \
      "$work/deb-consumer/consumer" "$sim_address"
    # shellcheck disable=SC2046
    cc "$top/tests/install/consumer/consumer.c" $(pkg-config --cflags --libs qvconnector) \
      -o "$work/deb-pc-consumer" ||
      fail "the pkg-config consumer did not build against the .deb"
    expect_consumer "from the .deb: a program built with pkg-config reads qvsim" \
      "$work/deb-pc-consumer" "$sim_address"
    qvctl show "$sim_address" | grep -qx 'address *192.168.7.9' ||
      fail "qvctl from the .deb did not show the instrument"
    ok "from the .deb: qvctl shows the instrument"
  ) || status=$?
  # Purged, not only removed, so that dpkg keeps no record of it either.
  dpkg --purge qvconnector >>"$work/dpkg.log" 2>&1 ||
    fail "dpkg --purge failed: $(cat "$work/dpkg.log")"
  [ ! -e /usr/include/qvconnector.h ] || fail "dpkg --purge left /usr/include/qvconnector.h"
  dpkg-query -W qvconnector >/dev/null 2>&1 && fail "dpkg still knows the package after --purge"
  [ "$status" -eq 0 ] || exit "$status"
  ok "dpkg --purge removed the package again"
}

test_python() { "$top/scripts/test_python.sh"; }

parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(prefix subdir deb python)
for part in "${parts[@]}"; do
  case $part in
    prefix | subdir | deb | python) "test_$part" ;;
    *) echo "test_install: unknown part '$part'" >&2; exit 2 ;;
  esac
done
