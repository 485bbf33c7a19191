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

# The simulator's log goes to a directory of this run's own, removed at the end.
log_dir=$(mktemp -d "${TMPDIR:-/tmp}/qvsim-demo.XXXXXX")
sim=
trap 'if [ -n "$sim" ]; then kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; fi; rm -rf "$log_dir"' EXIT
# shellcheck source=scripts/qvsim_start.sh
. scripts/qvsim_start.sh
qvsim_start build/linux/tools/qvsim/qvsim "$log_dir/qvsim.log" "${sim_args[@]}" || exit 1
sim=$qvsim_pid

qvctl() { echo "\$ qvctl $*"; build/linux/tools/qvctl/qvctl "$@"; echo; }
qvctl show "$address"
qvctl set "$address" --ip 192.168.1.20 --mask 255.255.0.0 --gateway 192.168.1.1
qvctl show "$address"
qvctl show "$address" --json
