#!/usr/bin/env bash
# Builds and runs the benchmark of the library against the limit of the wire (bench/wire_bench):
# register accesses and opens against a raw ping-pong on the same connection, libmodbus against
# its own raw reference (when libmodbus-dev is installed), system calls and allocations per
# access, and 64 and 256 instances on their own threads. Prints Markdown tables and keeps them in
# build/bench/wire_bench.md. Not part of scripts/test.sh: it reports figures and asserts none.
#
#   scripts/bench.sh                  every case, one run
#   scripts/bench.sh --sound-limit    frame reads against the sound limit in ten runs each pinned
#                                     to one core (the benchmark and its simulator together) and
#                                     floating, alternately; then the median of each placement's
#                                     ratios (build/bench/sound_limit.md)
#
# Its simulators listen on 127.77.0.0/16. As root the run has a private network namespace of its
# own (so that other programs' loopback traffic stays apart, and port 7 can be bound); otherwise
# it runs as it is, and the command-protocol cases fail for want of port 7.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/linux/build.ninja ] || scripts/build_linux.sh
cmake --build build/linux --target wire_bench qvsim
mkdir -p build/bench
bench=build/linux/bench/wire_bench
case "${1:-}" in
  "")
    run=("$bench")
    output=build/bench/wire_bench.md
    ;;
  --sound-limit)
    # The last core, away from the first ones that interrupts favour.
    core=$(( $(nproc) - 1 ))
    # pipefail: a run that fails must fail the whole, not leave a median of fewer runs.
    run=(bash -c '
      set -o pipefail
      "$0" --sound-limit-header
      for i in $(seq 10); do
        taskset -c "$1" "$0" --sound-limit "pinned to core $1" || exit 1
        "$0" --sound-limit floating || exit 1
      done | tee /dev/stderr | awk -F"|" "
        /pinned/ { p[++np] = \$6 } /floating/ { f[++nf] = \$6 }
        function median(a, n,   i, j, t) {
          for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
          return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
        }
        END { printf \"\\nmedian library/sound limit: pinned %.3f, floating %.3f (%d runs each)\\n\", median(p, np), median(f, nf), np }
      " >&2' "$bench" "$core")
    output=build/bench/sound_limit.md
    ;;
  *) echo "usage: $0 [--sound-limit]" >&2; exit 2 ;;
esac
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  unshare -n bash -c 'ip link set lo up && exec "$@"' bench "${run[@]}" 2>&1 | tee "$output"
else
  "${run[@]}" 2>&1 | tee "$output"
fi
