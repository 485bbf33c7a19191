#!/usr/bin/env bash
# Configures and builds the Linux library, tools and tests in build/linux.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/linux
