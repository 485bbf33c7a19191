#!/usr/bin/env bash
# Runs every test: installs what is missing (as root), builds and tests on Linux, then
# cross-builds the Windows DLL and checks its tables.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
scripts/build_linux.sh
ctest --test-dir build/linux --output-on-failure -j "$(nproc)" --timeout 120
scripts/build_windows.sh
