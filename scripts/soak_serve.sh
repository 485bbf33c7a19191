#!/usr/bin/env bash
# qvctl serve soaked with a real Prometheus and simulated instruments, e.g.
#   scripts/soak_serve.sh                      # 1000 instruments for 10 minutes
#   scripts/soak_serve.sh --minutes 2 --instruments 200
# Builds what is missing, then runs bench/serve_soak.py (see --help) in a private network
# namespace (as root), so its loopback addresses cannot meet another run's and port 7 can be
# bound. Prints the figures docs/monitoring.md quotes; exits 1 when one is not as promised.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build_linux.sh >/dev/null
export QVCTL=$PWD/build/linux/tools/qvctl/qvctl QVSIM=$PWD/build/linux/tools/qvsim/qvsim
# A thousand instruments listen on two ports each, and the exporter's connections come on top.
ulimit -n 65536 2>/dev/null || true
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  exec unshare -n bash -c 'ip link set lo up && exec /usr/bin/python3 "$@"' soak \
    bench/serve_soak.py "$@"
fi
exec /usr/bin/python3 bench/serve_soak.py "$@"
