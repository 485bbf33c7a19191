#!/usr/bin/env bash
# Runs every test: installs what is missing (as root), builds and tests on Linux, then
# cross-builds the Windows DLL, its tests and the release zip, and runs the Windows tests under
# Wine; last, the installs (prefix, add_subdirectory, Debian packages, Python package) and the
# build option combinations.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh --test
scripts/build_linux.sh
# Most tests wait on sockets rather than compute, so run more of them than there are cores.
ctest --test-dir build/linux --output-on-failure -j "$(( $(nproc) < 8 ? 16 : 2 * $(nproc) ))" --timeout 120
scripts/test_sanitizers.sh
scripts/fuzz.sh
scripts/build_windows.sh
scripts/test_windows.sh
scripts/test_bindings.sh
scripts/test_install.sh
scripts/test_options.sh
