# Sourced by the scripts that test installs and bindings against the Linux build: sets top,
# build, qvsim, version and work (a scratch directory, removed on exit); fail and ok print the
# result lines; start_sim ADDRESS [QVSIM OPTION...] starts a simulator serving the frame protocol
# on ADDRESS, stopped on exit.
test_name=$(basename "$0" .sh)
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$top/build/linux
qvsim=$build/tools/qvsim/qvsim
[ -x "$qvsim" ] || { echo "$test_name: no $qvsim; run scripts/build_linux.sh" >&2; exit 2; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-${test_name#test_}.XXXXXX")
sims=()
cleanup() {
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }

start_sim() {
  local address=$1 log=$work/qvsim-$1.log
  shift
  "$qvsim" --address "$address" --no-command "$@" >"$log" 2>&1 &
  sims+=($!)
  for _ in $(seq 50); do grep -q listening "$log" && return 0; sleep 0.1; done
  fail "qvsim did not start on $address: $(cat "$log")"
}
