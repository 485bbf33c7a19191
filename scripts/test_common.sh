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

# shellcheck source=scripts/qvsim_start.sh
. "$top/scripts/qvsim_start.sh"
start_sim() {
  local address=$1
  shift
  qvsim_start "$qvsim" "$work/qvsim-$address.log" --address "$address" --no-command "$@" ||
    fail "qvsim did not start on $address"
  sims+=("$qvsim_pid")
}
