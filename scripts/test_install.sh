#!/usr/bin/env bash
# Tests the ways of taking up qvconnector on Linux, each as a user would, against qvsim on
# loopback:
#   prefix    `cmake --install` into a fresh prefix; a project built against it through the CMake
#             package and through pkg-config, and the installed qvctl
#   subdir    a project that builds this tree with add_subdirectory
#   deb       the Debian packages built with the README's command, checked by lintian,
#             installed with apt, used, and purged again
#   stripped  the native libraries that the NuGet package and the wheels carry are stripped
#   python    the Python package, offline, with each Python here (scripts/test_python.sh)
# (The Windows release, which is the Windows install, is checked by check_windows_release.sh.)
#
#   scripts/test_install.sh [prefix|subdir|deb|stripped|python]...    (default: all of them)
#
# Needs the Linux build in build/linux (scripts/build_linux.sh). The deb part needs root.
set -euo pipefail
source "$(dirname "$0")/test_common.sh"
jobs=6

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

# is_stripped FILE: the ELF file has neither a symbol table nor debug information.
is_stripped() {
  local sections
  sections=$(readelf -S --wide "$1") && ! grep -qE ' \.(symtab|debug_[a-z]+) ' <<<"$sections"
}

# is_stripped_dll FILE: the DLL has neither a COFF symbol table nor debug information.
is_stripped_dll() {
  local symbols sections
  symbols=$(x86_64-w64-mingw32-objdump -t "$1") && sections=$(x86_64-w64-mingw32-objdump -h "$1") &&
    grep -q 'file format pei-x86-64$' <<<"$sections" && grep -qx 'no symbols' <<<"$symbols" &&
    ! grep -qE ' \.debug_[a-z]+ ' <<<"$sections"
}

# check_man_pages MANDIR INCLUDEDIR: every page under MANDIR (man1 and man3, plain or gzipped), as
# man -l renders it, has the sections a reader looks for: SEE ALSO in each, and RETURN VALUE,
# ERRORS and EXAMPLE in each of the C interface's; each EXAMPLE compiles, warning-free, against
# the header in INCLUDEDIR.
check_man_pages() {
  local mandir=$1 include=$2 page text section name count=0
  for page in "$mandir"/man1/qv*.1* "$mandir"/man3/qvconnector*.3*; do
    [ -e "$page" ] || fail "no manual pages in $mandir"
    text=$(LC_ALL=C MANWIDTH=100 man -l "$page" 2>&1) || fail "man -l $page failed: $text"
    name=$(basename "$page")
    name=${name%%.[13]*}
    local sections=("SEE ALSO")
    [[ $page == */man3/* ]] && sections+=("RETURN VALUE" "ERRORS" "EXAMPLE")
    for section in NAME DESCRIPTION "${sections[@]}"; do
      grep -qx "$section" <<<"$text" || fail "man $name has no $section section"
    done
    if [[ $page == */man3/* ]]; then
      awk '$0 == "EXAMPLE" { inside = 1; next } inside && /^[^ ]/ { exit } inside' <<<"$text" \
        >"$work/man-$name.c"
      cc -std=c99 -Wall -Wextra -Werror -fsyntax-only -I"$include" "$work/man-$name.c" \
        >"$work/man-$name.log" 2>&1 ||
        fail "the EXAMPLE of man $name does not compile: $(cat "$work/man-$name.log")"
    fi
    count=$((count + 1))
  done
  [ "$count" -ge 21 ] || fail "only $count manual pages in $mandir"
}

sim_address=127.97.12.3
start_sim "$sim_address" --ip 192.168.7.9 --board-id 0x2711

test_prefix() {
  local prefix=$work/prefix
  cmake --install "$build" --prefix "$prefix" --strip >/dev/null
  local libdir
  libdir=$(dirname "$(find "$prefix" -name libqvconnector.so -print -quit)")
  for file in include/qvconnector.h include/qvconnector_version.h bin/qvctl bin/qvsim \
    lib/udev/rules.d/70-qvconnector.rules "${libdir#"$prefix"/}/libqvconnector.so.0" \
    "${libdir#"$prefix"/}/cmake/qvconnector/qvconnectorConfigVersion.cmake" \
    "${libdir#"$prefix"/}/pkgconfig/qvconnector.pc" share/doc/qvconnector/CHANGELOG.md; do
    [ -e "$prefix/$file" ] || fail "the install has no $file"
  done
  cmp -s "$top/LICENSE" "$prefix/share/doc/qvconnector/LICENSE" || fail "the install has no LICENSE"
  ok "cmake --install puts the header, library, tools, udev rule, CMake and pkg-config files, licence"
  local programs=("$prefix/bin/qvctl" "$prefix/bin/qvsim")
  # qvsim's USB half, where the build has it (it needs umockdev).
  if [ -x "$build/tools/qvsim/qvsim-usb" ]; then
    programs+=("$prefix/libexec/qvconnector/qvsim-usb")
    [ -x "${programs[-1]}" ] || fail "the install has no libexec/qvconnector/qvsim-usb"
  fi
  for file in "$(readlink -f "$libdir/libqvconnector.so")" "${programs[@]}"; do
    is_stripped "$file" || fail "cmake --install --strip left $file unstripped"
  done
  ok "cmake --install --strip strips the library and the tools"
  check_man_pages "$prefix/share/man" "$prefix/include"
  ok "every installed manual page has SEE ALSO, those of the C interface RETURN VALUE, ERRORS and an EXAMPLE that compiles"

  # The README and the docs ask for one version, and that one is found.
  local asked
  asked=$(grep -rhoE 'find_package\(qvconnector [0-9.]+' "$top/README.md" "$top/docs" | sort -u)
  [ -n "$asked" ] && [ "$(wc -l <<<"$asked")" -eq 1 ] ||
    fail "README.md and docs/ ask find_package for different versions: $asked"
  asked=${asked##* }
  cmake_consumer "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" \
    -DQV_REQUIRE_VERSION="$asked" ||
    fail "the CMake consumer did not build: $(cat "$work/cmake-consumer.log")"
  expect_consumer "a project built through find_package(qvconnector $asked), as README.md and docs/ ask, reads qvsim" \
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
  # The library is only ever shared: what it links stays its own business.
  [ -z "$(pkg-config --print-requires --print-requires-private qvconnector)" ] ||
    fail "qvconnector.pc requires other modules: $(pkg-config --print-requires-private qvconnector)"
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

  # The installed qvctl finds the library of its own prefix. (Output is searched whole: under
  # pipefail, `cmd | grep -q` fails when grep stops at its match before cmd has written all.)
  grep -qx 'address *192.168.7.9' <<<"$("$prefix/bin/qvctl" show "$sim_address")" ||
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

# readme_line PATTERN: the first line of a code block in README.md's Installing section that
# matches PATTERN.
readme_line() {
  awk '$0 == "## Installing" { under = 1; next }
    under && /^## / { exit }
    under && /^```/ { inside = !inside; next }
    inside' "$top/README.md" | grep -m1 -E "$1"
}

debs=(libqvconnector0 libqvconnector-dev qvconnector-tools qvconnector-udev)

# deb_file PACKAGE: the .deb that the build made of PACKAGE (of this architecture, or all).
deb_file() {
  local file
  for file in "$work/deb/${1}_${version}_$(dpkg --print-architecture).deb" \
    "$work/deb/${1}_${version}_all.deb"; do
    [ -f "$file" ] && echo "$file" && return
  done
  fail "no .deb of $1: $(ls "$work/deb")"
}

# field PACKAGE FIELD: FIELD of the control file of PACKAGE's .deb, empty when it has none.
field() { dpkg-deb -f "$(deb_file "$1")" "$2"; }

# package_state PACKAGE: what dpkg holds of PACKAGE (installed, config-files, ...), empty if
# nothing.
package_state() {
  local state
  state=$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) || true
  [ "$state" = not-installed ] || echo "$state"
}

# The Debian packages, built with the README's command in a copy of the source (the packages
# land in the directory above it), checked by lintian, installed with apt, used, and purged.
test_deb() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "skip: the .deb test installs into the machine, which needs root"
    return
  fi
  local build_command install_command
  build_command=$(readme_line 'dpkg-buildpackage')
  install_command=$(readme_line '^sudo apt install ')
  [ -n "$build_command" ] && [ -n "$install_command" ] ||
    fail "README.md's Installing section shows no dpkg-buildpackage or apt install command"
  local source=$work/deb/qvconnector
  mkdir -p "$source"
  tar -C "$top" --exclude=./build --exclude=./.git -cf - . | tar -C "$source" -xf -
  (cd "$source" && find . ! -type d | sort) >"$work/deb-source-before"
  (cd "$source" && DEB_BUILD_OPTIONS="parallel=$jobs" bash -euc "$build_command") \
    >"$work/dpkg-buildpackage.log" 2>&1 ||
    fail "'$build_command' failed: $(tail -n 40 "$work/dpkg-buildpackage.log")"
  ok "'$build_command' builds the packages"
  # What the build leaves in the tree is all ignored by git: a checkout stays clean.
  local made untracked=""
  while read -r made; do
    git -C "$top" check-ignore -q --no-index -- "${made#./}" || untracked+=" ${made#./}"
  done < <(cd "$source" && find . ! -type d | sort | comm -13 "$work/deb-source-before" -)
  [ -z "$untracked" ] || fail "'$build_command' leaves files that git would show as untracked:$untracked"
  ok "'$build_command' leaves nothing untracked in the tree"

  local package deb hints
  for package in "${debs[@]}"; do
    deb=$(deb_file "$package")
    hints=$(lintian "$deb" 2>&1) || fail "lintian failed on $(basename "$deb"): $hints"
    grep -qE '^[EW]: ' <<<"$hints" && fail "lintian on $(basename "$deb"):
$hints"
    # Read whole before it is searched: grep -q stops at its match, and under pipefail the
    # write that tar still makes to a closed pipe would fail the check.
    local copyright
    copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/share/doc/$package/copyright") ||
      fail "$(basename "$deb") has no copyright file"
    grep -q 'Permission is hereby granted, free of charge' <<<"$copyright" ||
      fail "$(basename "$deb") carries no MIT licence in its copyright file"
  done
  ok "lintian reports no error and no warning on ${debs[*]}; each carries the licence"

  local contents
  contents=$(for package in "${debs[@]}"; do
    dpkg-deb -c "$(deb_file "$package")" | sed "s|^.* \./|$package /|"
  done)
  local multiarch
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  for expected in "libqvconnector0 /usr/lib/$multiarch/libqvconnector.so.0 -> " \
    "libqvconnector-dev /usr/lib/$multiarch/libqvconnector.so -> " \
    "libqvconnector-dev /usr/include/qvconnector.h" \
    "libqvconnector-dev /usr/lib/$multiarch/pkgconfig/qvconnector.pc" \
    "libqvconnector-dev /usr/lib/$multiarch/cmake/qvconnector/qvconnectorConfig.cmake" \
    "qvconnector-tools /usr/bin/qvctl" "qvconnector-tools /usr/bin/qvsim" \
    "qvconnector-tools /usr/share/man/man1/qvctl.1.gz" \
    "qvconnector-udev /usr/lib/udev/rules.d/70-qvconnector.rules"; do
    grep -qF -- "$expected" <<<"$contents" || fail "the packages lack '$expected':
$contents"
  done
  [ "$(grep -c '/70-qvconnector\.rules$' <<<"$contents")" -eq 1 ] ||
    fail "the udev rule is in more than one package: $(grep 'rules.d/' <<<"$contents")"
  ok "the library, its development files, the tools and the udev rule are in their packages"

  # Whatever depends on the library is offered the USB access (apt installs recommended
  # packages by default); the rule's package takes the rule over from the tools of before.
  # qvsim's USB half needs umockdev, which the tools recommend and do not depend on.
  [[ ", $(field libqvconnector0 Recommends), " == *", qvconnector-udev, "* ]] ||
    fail "libqvconnector0 does not recommend qvconnector-udev: '$(field libqvconnector0 Recommends)'"
  [ "$(field qvconnector-udev Architecture)" = all ] &&
    [ "$(field qvconnector-udev Multi-Arch)" = foreign ] ||
    fail "qvconnector-udev is not Architecture: all, Multi-Arch: foreign"
  for relation in Breaks Replaces; do
    [[ $(field qvconnector-udev "$relation") == "qvconnector-tools (<< "* ]] ||
      fail "qvconnector-udev does not say $relation: qvconnector-tools (<< ...)"
  done
  local depends recommends
  depends=$(field qvconnector-tools Depends)
  recommends=$(field qvconnector-tools Recommends)
  [[ $depends != *umockdev* ]] || fail "qvconnector-tools depends on umockdev: $depends"
  for package in umockdev libumockdev0 qvconnector-udev; do
    [[ ", $recommends, " == *", $package, "* ]] ||
      fail "qvconnector-tools does not recommend $package: '$recommends'"
  done
  local usb_half=/usr/libexec/qvconnector/qvsim-usb packaged_files=(/usr/bin/qvctl /usr/bin/qvsim)
  if grep -qxF "qvconnector-tools $usb_half" <<<"$contents"; then
    packaged_files+=("$usb_half")
    dpkg-deb -x "$(deb_file qvconnector-tools)" "$work/tools-deb"
    grep -q 'NEEDED.*\[libumockdev\.so' <<<"$(readelf -d "$work/tools-deb$usb_half")" ||
      fail "the packaged $usb_half does not link libumockdev"
    ok "libqvconnector0 recommends qvconnector-udev; qvconnector-tools carries $usb_half and only recommends umockdev"
  else
    ok "libqvconnector0 recommends qvconnector-udev; qvconnector-tools only recommends umockdev"
    echo "note: this tree builds no $usb_half"
  fi

  # One install at a time on this machine, and never over a qvconnector installed by someone.
  exec {lock}>/tmp/qvconnector-deb-test.lock
  flock --timeout 300 "$lock" || fail "another .deb test holds /tmp/qvconnector-deb-test.lock"
  for package in qvconnector "${debs[@]}"; do
    if [ -n "$(package_state "$package")" ]; then
      echo "skip: $package is installed on this machine already; the .deb test leaves it alone"
      return
    fi
  done

  # A program that depends on the library alone gets the USB access too: apt, offered the
  # packages as a repository, installs qvconnector-udev with it (simulated: nothing changes).
  local repo=$work/apt/repo host=$work/apt/host
  mkdir -p "$repo" "$host/DEBIAN" "$work/apt/lists/partial" "$work/apt/cache/archives/partial" \
    "$work/apt/parts"
  for package in "${debs[@]}"; do cp "$(deb_file "$package")" "$repo/"; done
  printf '%s\n' "Package: qvconnector-host-example" "Version: 1.0" "Architecture: all" \
    "Maintainer: nobody <nobody@example.org>" "Depends: libqvconnector0" \
    "Description: a program that uses the library" >"$host/DEBIAN/control"
  dpkg-deb --root-owner-group --build "$host" "$repo/qvconnector-host-example_1.0_all.deb" \
    >/dev/null
  (cd "$repo" && dpkg-scanpackages . /dev/null >Packages 2>/dev/null)
  echo "deb [trusted=yes] file:$repo ./" >"$work/apt/sources.list"
  local apt_options=(-o "Dir::Etc::SourceList=$work/apt/sources.list"
    -o "Dir::Etc::SourceParts=$work/apt/parts" -o "Dir::State::Lists=$work/apt/lists"
    -o "Dir::Cache=$work/apt/cache" -o APT::Sandbox::User=root -o APT::Install-Recommends=true)
  apt-get "${apt_options[@]}" update >"$work/apt/update.log" 2>&1 ||
    fail "apt-get update of the packages' repository failed: $(cat "$work/apt/update.log")"
  local simulated
  simulated=$(apt-get "${apt_options[@]}" -s install qvconnector-host-example 2>&1) ||
    fail "apt-get could not install a program that depends on libqvconnector0: $simulated"
  grep -q '^Inst libqvconnector0 ' <<<"$simulated" &&
    grep -q '^Inst qvconnector-udev ' <<<"$simulated" ||
    fail "installing a program that depends on libqvconnector0 does not bring qvconnector-udev:
$simulated"
  ok "apt installs qvconnector-udev with a program that depends on libqvconnector0"

  (cd "$work/deb/qvconnector" && DEBIAN_FRONTEND=noninteractive \
    bash -euc "${install_command#sudo } -y") >"$work/apt.log" 2>&1 ||
    fail "'$install_command' failed: $(cat "$work/apt.log")"
  local status=0
  (
    set -e
    local library
    library=$(readlink -f "/usr/lib/$multiarch/libqvconnector.so.0")
    for file in "$library" "${packaged_files[@]}"; do
      is_stripped "$file" || fail "$file from the packages is not stripped"
    done
    ok "apt installed the packages; the library and the tools are stripped"

    # The packaged qvsim finds its packaged USB half, and the packaged qvctl reaches the
    # instrument it emulates.
    if [[ " ${packaged_files[*]} " == *" $usb_half "* ]]; then
      local shown
      shown=$(timeout 60 /usr/bin/qvsim usb -- /usr/bin/qvctl show usb:0 2>"$work/qvsim-usb.log") ||
        fail "qvsim usb from the packages failed: $(cat "$work/qvsim-usb.log")"
      grep -qx 'board id *3917' <<<"$shown" ||
        fail "qvctl under the packaged qvsim usb showed: $shown"
      ok "from the packages: qvctl shows the instrument that qvsim usb emulates"
    fi

    # The rule covers every instrument of the match table, for the group and the seat.
    local id rule=/usr/lib/udev/rules.d/70-qvconnector.rules
    for id in $(grep -oE '"vid_[0-9a-f]{4}&pid_[0-9a-f]{4}"' "$top/src/usb/device_match_table.h" |
      sed -E 's/"vid_(....)&pid_(....)"/\1:\2/'); do
      grep -qE "ATTR\{idVendor\}==\"${id%:*}\", ATTR\{idProduct\}==\"${id#*:}\", GROUP=\"plugdev\", MODE=\"0660\", TAG\+=\"uaccess\"" \
        "$rule" || fail "the udev rule has no line for $id"
    done
    # Configured where udev runs, the package reloads the rules and applies them to the USB
    # devices present (here a stand-in udevadm records what it is asked).
    mkdir -p "$work/fakebin"
    printf '#!/bin/sh\necho "$*" >>%s\n' "$work/udevadm.log" >"$work/fakebin/udevadm"
    chmod +x "$work/fakebin/udevadm"
    local made_run_udev=
    [ -d /run/udev ] || { mkdir /run/udev && made_run_udev=1; }
    PATH=$work/fakebin:$PATH DEBIAN_FRONTEND=noninteractive dpkg-reconfigure qvconnector-udev ||
      true
    [ -z "$made_run_udev" ] || rmdir /run/udev
    grep -qx 'control --reload-rules' "$work/udevadm.log" &&
      grep -qx 'trigger --subsystem-match=usb --action=change' "$work/udevadm.log" ||
      fail "configuring qvconnector-udev did not reload udev and trigger usb: $(cat "$work/udevadm.log" 2>/dev/null)"
    ok "the udev rule lists every instrument of the match table; configuring reloads and triggers udev"

    cmake_consumer "$work/deb-consumer" ||
      fail "the CMake consumer did not build against the packages: $(cat "$work/deb-consumer.log")"
    expect_consumer "from the packages: a project built through the CMake package reads qvsim" \
      "$work/deb-consumer/consumer" "$sim_address"
    [ -z "$(pkg-config --print-requires --print-requires-private qvconnector)" ] ||
      fail "qvconnector.pc requires other modules"
    # shellcheck disable=SC2046
    cc "$top/tests/install/consumer/consumer.c" $(pkg-config --cflags --libs qvconnector) \
      -o "$work/deb-pc-consumer" ||
      fail "the pkg-config consumer did not build against the packages"
    expect_consumer "from the packages: a program built with pkg-config reads qvsim" \
      "$work/deb-pc-consumer" "$sim_address"
    # The packaged qvctl against the packaged qvsim.
    local address=127.97.12.5
    qvsim_start /usr/bin/qvsim "$work/qvsim-deb.log" --address "$address" --no-command \
      --ip 192.168.7.10 || fail "the packaged qvsim did not start"
    local deb_sim=$qvsim_pid
    grep -qx 'address *192.168.7.10' <<<"$(/usr/bin/qvctl show "$address")" ||
      { kill "$deb_sim"; fail "qvctl from the packages did not show the packaged qvsim"; }
    kill "$deb_sim" && wait "$deb_sim" 2>/dev/null || true
    ok "from the packages: qvctl shows the instrument of qvsim"

    # qvctl serve's unit and example config; the unit is left for the administrator to enable
    # once a config is written.
    for expected in /usr/lib/systemd/system/qvctl-serve.service \
      /usr/share/doc/qvconnector-tools/examples/qvctl-serve.json \
      /usr/share/doc/qvconnector-tools/examples/qvctl-serve-alerts.yml; do
      grep -qF -- "qvconnector-tools $expected" <<<"$contents" ||
        fail "qvconnector-tools lacks $expected"
    done
    [ ! -e /etc/systemd/system/multi-user.target.wants/qvctl-serve.service ] ||
      fail "installing qvconnector-tools enabled qvctl-serve.service"
    ok "qvconnector-tools carries qvctl serve's unit, not enabled, its example config and rules"
    # The unit's documentation links name what the packages installed.
    local link links
    links=$(sed -n 's/^Documentation=//p' /usr/lib/systemd/system/qvctl-serve.service)
    for link in $links; do
      case $link in
        file://*) [ -f "${link#file://}" ] || fail "the unit's Documentation= names $link, which no package installed" ;;
        man:*) name=${link#man:} && man -w "${name%(*}" >/dev/null 2>&1 ||
          fail "the unit's Documentation= names $link, which no package installed" ;;
        *) fail "the unit's Documentation= names $link, which is not on this machine" ;;
      esac
    done
    ok "the unit's Documentation= links ($links) are all installed"
    check_man_pages /usr/share/man /usr/include
    ok "from the packages: every manual page has SEE ALSO, those of the C interface RETURN VALUE, ERRORS and an EXAMPLE that compiles"
  ) || status=$?
  # Purged, not only removed, so that dpkg keeps no record of them either.
  DEBIAN_FRONTEND=noninteractive apt-get purge -y "${debs[@]}" >>"$work/apt.log" 2>&1 ||
    fail "apt-get purge failed: $(cat "$work/apt.log")"
  [ "$status" -eq 0 ] || exit "$status"
  local left=""
  while read -r package path; do
    { [ -e "$path" ] || [ -L "$path" ]; } && [ ! -d "$path" ] && left+=" $path"
  done < <(sed 's/ -> .*//' <<<"$contents")
  for package in "${debs[@]}"; do
    [ -e "/usr/share/doc/$package" ] && left+=" /usr/share/doc/$package"
    [ -n "$(package_state "$package")" ] && left+=" (dpkg's record of $package)"
  done
  [ -z "$left" ] || fail "purging the packages left:$left"
  ok "apt-get purge removed the packages and every file of theirs"
}

# The native libraries inside the NuGet package and inside wheels that carry them, taken out of
# the packages as they are made from a build with debug information.
test_stripped() {
  local dll=$top/build/windows/src/qvconnector.dll
  if [ ! -f "$dll" ]; then
    echo "skip: no $dll (scripts/build_windows.sh), which the NuGet package and a wheel carry"
    dll=
  fi
  local unpacked=$work/stripped
  mkdir -p "$unpacked"
  if [ -z "$dll" ] || ! grep -q '^build qvconnector_nupkg:' "$build/build.ninja"; then
    echo "skip: this build makes no NuGet package (Mono's mcs and reference assemblies)"
  else
    cmake --build "$build" --target qvconnector_nupkg >"$work/nupkg.log" 2>&1 ||
      fail "packing the NuGet package failed: $(cat "$work/nupkg.log")"
    (cd "$unpacked" && unzip -q -d nupkg "$build/bindings/dotnet/Qvconnector.$version.nupkg")
    is_stripped "$unpacked/nupkg/runtimes/linux-x64/native/libqvconnector.so" ||
      fail "the NuGet package carries libqvconnector.so unstripped"
    is_stripped_dll "$unpacked/nupkg/runtimes/win-x64/native/qvconnector.dll" ||
      fail "the NuGet package carries qvconnector.dll unstripped"
    ok "the NuGet package carries both native libraries stripped"
  fi

  local library wheel
  for library in "$(readlink -f "$build/src/libqvconnector.so.0")" $dll; do
    rm -rf "$work/wheel"
    (cd "$top" && PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_CACHE_DIR=1 \
      QVCONNECTOR_WHEEL_LIBRARY=$library python3 -m pip wheel --no-deps -w "$work/wheel" \
      ./bindings/python) >"$work/wheel.log" 2>&1 ||
      fail "building a wheel with $library failed: $(cat "$work/wheel.log")"
    wheel=$(find "$work/wheel" -name "qvconnector-$version-*.whl" -print -quit)
    [ -n "$wheel" ] || fail "no wheel: $(ls "$work/wheel")"
    (cd "$unpacked" && rm -rf wheel && unzip -q -d wheel "$wheel")
    case $library in
      *.dll) is_stripped_dll "$unpacked/wheel/qvconnector/_lib/qvconnector.dll" ;;
      *) is_stripped "$unpacked/wheel/qvconnector/_lib/libqvconnector.so" ;;
    esac || fail "$(basename "$wheel") carries its library unstripped"
    cmp -s "$library" "$unpacked/wheel/qvconnector/_lib/"* &&
      echo "note: the build's $(basename "$library") was stripped already"
    ok "$(basename "$wheel") carries its library stripped"
  done
}

test_python() { "$top/scripts/test_python.sh"; }

parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(prefix subdir deb stripped python)
for part in "${parts[@]}"; do
  case $part in
    prefix | subdir | deb | stripped | python) "test_$part" ;;
    *) echo "test_install: unknown part '$part'" >&2; exit 2 ;;
  esac
done
