#!/usr/bin/env bash
# Builds and runs the benchmark of the library against the limit of the wire (bench/wire_bench):
# register accesses and opens against a raw ping-pong on the same connection, libmodbus against
# its own raw reference (when libmodbus-dev is installed), system calls and allocations per
# access, and 64 and 256 instances on their own threads. Prints Markdown tables and keeps them in
# build/bench/wire_bench.md. Not part of scripts/test.sh: it reports figures and asserts none.
#
# Its simulators listen on 127.77.0.0/16. As root the run has a private network namespace of its
# own (so that other programs' loopback traffic stays apart, and port 7 can be bound); otherwise
# it runs as it is, and the command-protocol cases fail for want of port 7.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/linux/build.ninja ] || scripts/build_linux.sh
cmake --build build/linux --target wire_bench qvsim
mkdir -p build/bench
run=(build/linux/bench/wire_bench)
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  unshare -n bash -c 'ip link set lo up && exec "$@"' bench "${run[@]}" | tee build/bench/wire_bench.md
else
  "${run[@]}" | tee build/bench/wire_bench.md
fi
