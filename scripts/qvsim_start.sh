# Sourced by the scripts that run a simulator: qvsim_start PROGRAM LOG [QVSIM OPTION...] starts
# PROGRAM (a qvsim) with its output in LOG, sets qvsim_pid, and returns once it says it is
# listening (at most 5 s); otherwise it stops it, prints the log on standard error and returns 1.
qvsim_start() {
  local program=$1 log=$2
  shift 2
  "$program" "$@" >"$log" 2>&1 &
  qvsim_pid=$!
  for _ in $(seq 50); do
    grep -q listening "$log" && return 0
    kill -0 "$qvsim_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$qvsim_pid" 2>/dev/null
  wait "$qvsim_pid" 2>/dev/null
  echo "qvsim did not start: $(cat "$log")" >&2
  return 1
}
