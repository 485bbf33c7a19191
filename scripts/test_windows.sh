#!/usr/bin/env bash
# Runs the Windows test suites of build/windows (scripts/build_windows.sh) under Wine, in a
# private throw-away session (scripts/wine_session.sh), against the real DLL and the native
# qvsim of build/linux; then checks the release zip as a user takes it
# (scripts/check_windows_release.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/windows/CMakeCache.txt)
zip=build/windows/qvconnector-$version-win64.zip
[ -f "$zip" ] || { echo "test_windows: no $zip; run scripts/build_windows.sh" >&2; exit 1; }
# As on Linux, most tests wait on sockets or pipes rather than compute.
jobs=$(( $(nproc) < 8 ? 16 : 2 * $(nproc) ))
# Now and then (about one full run in fifteen here) Wine fails to start one test program: it ends
# at once with no output at all. A failed test is therefore run once more; a real fault fails
# both times.
scripts/wine_session.sh bash -euo pipefail -c '
  ctest --test-dir build/windows --output-on-failure -j "$1" --timeout 120 --repeat until-pass:2
  scripts/check_windows_release.sh "$2" build/linux' test_windows "$jobs" "$zip"
