#!/usr/bin/env bash
# Demo without hardware: builds the library and tools, starts the instrument simulator on a
# loopback address, then uses qvctl to show the instrument, change its address and show it again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
# The demo needs the library and the tools alone: those of an existing build/linux, else a build
# of just them.
if [ -f build/linux/build.ninja ]; then
  cmake --build build/linux --target qvsim qvctl >/dev/null
else
  scripts/build_linux.sh --no-tests >/dev/null
fi

address=127.0.0.42
sim_args=(--address "$address")
# The command protocol's port 7 needs root; without it the simulator serves the frame protocol.
[ "$(id -u)" -eq 0 ] || sim_args+=(--no-command)

build/linux/tools/qvsim/qvsim "${sim_args[@]}" >/tmp/qvsim-demo.log 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q listening /tmp/qvsim-demo.log && break; sleep 0.1; done
grep -q listening /tmp/qvsim-demo.log || { cat /tmp/qvsim-demo.log >&2; exit 1; }

qvctl() { echo "\$ qvctl $*"; build/linux/tools/qvctl/qvctl "$@"; echo; }
qvctl show "$address"
qvctl set "$address" --ip 192.168.1.20 --mask 255.255.0.0 --gateway 192.168.1.1
qvctl show "$address"
qvctl show "$address" --json
