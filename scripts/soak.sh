#!/usr/bin/env bash
# The long soak of the library against chaos-mode simulators, e.g.
#   scripts/soak.sh --accesses 100000 --seed 7
# Builds what is missing, then runs build/linux/tests/soak/soak with the given options (see
# --help) and prints its counts: calls, failures, wrong values (must be 0), calls past their
# bound, longest call. As root it runs in a private network namespace, so its loopback addresses
# cannot meet another run's and port 7 can be bound.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build_linux.sh
soak=build/linux/tests/soak/soak
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  exec unshare -n bash -c 'ip link set lo up && exec "$@"' soak "$soak" "$@"
fi
exec "$soak" "$@"
