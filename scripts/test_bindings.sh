#!/usr/bin/env bash
# Tests the interfaces beside the C one as their users take them, against qvsim on loopback:
#   cpp        qvconnector.hpp from a `cmake --install` prefix: a test project built against it,
#              and the examples of docs/cpp.md built and run as written (the trace reader's on
#              the trace of a refused open)
#   reference  the man(3) pages and the HTML reference in that prefix, one page per export
#   dotnet     the NuGet package's layout, and the examples of docs/dotnet.md built with Mono
#              against the package's assembly and run with its Linux library
# (The .NET assembly's own tests run in the Linux ctest suite.)
#
#   scripts/test_bindings.sh [cpp|reference|dotnet]...    (default: all of them)
#
# Needs the Linux build in build/linux (scripts/build_linux.sh); dotnet also the Windows build
# (scripts/build_windows.sh), whose DLL the package carries.
set -euo pipefail
source "$(dirname "$0")/test_common.sh"

sim_address=127.97.18.3
start_sim "$sim_address" --ip 192.168.7.9

# doc_block FILE LANGUAGE N: the Nth LANGUAGE code block of FILE, with the example's instrument
# address replaced by the simulator's.
doc_block() {
  awk -v fence="\`\`\`$2" -v want="$3" '
    $0 == fence { inside = (++n == want); next }
    inside && $0 == "```" { exit }
    inside { print }' "$1" | sed "s/192\.168\.1\.2/$sim_address/g"
}

# expect_output WHAT EXPECTED COMMAND...: the command prints exactly EXPECTED.
expect_output() {
  local what=$1 expected=$2 printed
  shift 2
  printed=$("$@" 2>&1) || fail "$what failed: $printed"
  [ "$printed" = "$expected" ] || fail "$what printed: $printed"
  ok "$what"
}

# What the two examples of each language print against the simulator.
first_example="192.168.7.9
register 20 = 0x2711
built against qvconnector $version"
second_example="192.168.7.9 025156000001 3917
0x1234"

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

  local libdir
  libdir=$(dirname "$(find "$prefix" -name libqvconnector.so -print -quit)")
  for n in 1 2 3; do
    mkdir -p "$work/cpp-doc-$n"
    doc_block "$top/docs/cpp.md" cpp "$n" >"$work/cpp-doc-$n/app.cpp"
    [ -s "$work/cpp-doc-$n/app.cpp" ] || fail "docs/cpp.md has no C++ example $n"
    # The build command of docs/cpp.md, as written.
    # shellcheck disable=SC2046
    (cd "$work/cpp-doc-$n" && export PKG_CONFIG_PATH=$libdir/pkgconfig &&
      c++ -std=c++17 app.cpp $(pkg-config --cflags --libs qvconnector) -o app) ||
      fail "the C++ example $n of docs/cpp.md did not build"
  done
  LD_LIBRARY_PATH=$libdir expect_output "the first C++ example of docs/cpp.md reads qvsim" \
    "$first_example" "$work/cpp-doc-1/app"
  LD_LIBRARY_PATH=$libdir expect_output "the second C++ example of docs/cpp.md writes and reads qvsim" \
    "$second_example" "$work/cpp-doc-2/app"
  # The third reads the trace of an open that nothing answers (qvctl, tracing to a file).
  local refused=127.97.18.4
  QVCONNECTOR_TRACE=$work/refused.log "$build/tools/qvctl/qvctl" show "$refused" >/dev/null 2>&1 &&
    fail "qvctl opened $refused, where nothing listens"
  LD_LIBRARY_PATH=$libdir expect_output "the third C++ example of docs/cpp.md reads a trace file" \
    "#1 port 6653: refused
#1 port 7: refused
#1 did not open: port 6653 refused, port 7 refused (unreachable)" \
    "$work/cpp-doc-3/app" "$work/refused.log"
}

test_reference() {
  local man3=$prefix/share/man/man3 names
  names=$(cat "$top/cmake/exported_names.txt")
  [ "$(echo "$names" | wc -l)" -eq 18 ] || fail "cmake/exported_names.txt does not list 18 names"
  for name in qvconnector $names; do
    local page=$man3/$name.3
    [ -f "$page" ] || fail "the install has no man page $name(3)"
    local warnings
    warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed on $name(3)"
    [ -z "$warnings" ] || fail "$name(3) has warnings: $warnings"
    grep -q "^$name \\\\- ." "$page" || fail "$name(3) has no NAME line"
  done
  for name in $names; do
    grep -q "^\.B .*$name(" "$man3/$name.3" || fail "$name(3) has no synopsis of $name"
    grep -q "^\.BR $name (3)" "$man3/qvconnector.3" || fail "qvconnector(3) does not list $name"
  done
  ok "the install has qvconnector(3) and a man page for each of the 18 exports"

  local html=$prefix/share/doc/qvconnector/html
  [ -f "$html/index.html" ] || fail "the install has no HTML reference in $html"
  for name in $names; do
    grep -q "$name" "$html/qvconnector_8h.html" || fail "the HTML reference has no $name"
  done
  grep -q "Instrument" "$html/namespaceqvconnector.html" ||
    fail "the HTML reference has no C++ interface"
  ok "the install has the HTML reference of both headers"
}

test_dotnet() {
  local nupkg license=$top/LICENSE
  local target=(cmake --build "$build" --target qvconnector_nupkg)
  if [ -f "$license" ]; then
    "${target[@]}" >"$work/nupkg.log" 2>&1 || fail "packing failed: $(cat "$work/nupkg.log")"
    nupkg=$build/bindings/dotnet/Qvconnector.$version.nupkg
  else
    # Without the licence the package must not be made.
    if "${target[@]}" >"$work/nupkg.log" 2>&1; then fail "packed without a LICENSE"; fi
    grep -q "no licence file" "$work/nupkg.log" || fail "packing without LICENSE: $(cat "$work/nupkg.log")"
    ok "without LICENSE at the top of the tree, packing fails and says so"
    echo "note: the layout is tested with a stand-in licence"
    license=$work/LICENSE
    printf 'MIT License\n\nA stand-in for the tests.\n' >"$license"
    nupkg=$work/Qvconnector.$version.nupkg
    "$top/bindings/dotnet/pack.sh" --version "$version" \
      --assembly "$build/bindings/dotnet/Qvconnector.Net.dll" \
      --doc "$build/bindings/dotnet/Qvconnector.Net.xml" \
      --linux-library "$build/src/libqvconnector.so.0" \
      --windows-library "$top/build/windows/src/qvconnector.dll" \
      --license "$license" --out "$nupkg" >"$work/nupkg.log" 2>&1 ||
      fail "packing failed: $(cat "$work/nupkg.log")"
  fi
  # The native libraries are packed stripped: the build's own, stripped alike.
  strip --strip-all -o "$work/libqvconnector.so" "$(readlink -f "$build/src/libqvconnector.so.0")"
  SOURCE_DATE_EPOCH=946684800 x86_64-w64-mingw32-strip --strip-all -o "$work/qvconnector.dll" \
    "$top/build/windows/src/qvconnector.dll"
  python3 "$top/tests/dotnet/check_nupkg.py" "$nupkg" "$version" \
    "lib/netstandard2.0/Qvconnector.Net.dll=$build/bindings/dotnet/Qvconnector.Net.dll" \
    "runtimes/linux-x64/native/libqvconnector.so=$work/libqvconnector.so" \
    "runtimes/win-x64/native/qvconnector.dll=$work/qvconnector.dll" \
    "LICENSE=$license" || fail "$(basename "$nupkg") is not laid out as NuGet expects"
  ok "$(basename "$nupkg") is laid out as NuGet expects"

  local unpacked=$work/nupkg
  mkdir -p "$unpacked" && (cd "$unpacked" && unzip -q "$nupkg")
  for n in 1 2; do
    local dir=$work/dotnet-doc-$n
    mkdir -p "$dir"
    doc_block "$top/docs/dotnet.md" csharp "$n" >"$dir/app.cs"
    [ -s "$dir/app.cs" ] || fail "docs/dotnet.md has no C# example $n"
    # As docs/dotnet.md says: the assembly beside the program, the library on the loader's path.
    cp "$unpacked/lib/netstandard2.0/Qvconnector.Net.dll" "$dir/"
    (cd "$dir" && mcs -r:Qvconnector.Net.dll app.cs) >"$dir.log" 2>&1 ||
      fail "the C# example $n of docs/dotnet.md did not build: $(cat "$dir.log")"
  done
  local native=$unpacked/runtimes/linux-x64/native
  LD_LIBRARY_PATH=$native expect_output "the first C# example of docs/dotnet.md reads qvsim through the package" \
    "$first_example" mono "$work/dotnet-doc-1/app.exe"
  LD_LIBRARY_PATH=$native expect_output "the second C# example of docs/dotnet.md writes and reads qvsim" \
    "$second_example" mono "$work/dotnet-doc-2/app.exe"
}

parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(cpp reference dotnet)
for part in "${parts[@]}"; do
  case $part in
    cpp | reference | dotnet) "test_$part" ;;
    *) echo "test_bindings: unknown part '$part'" >&2; exit 2 ;;
  esac
done
