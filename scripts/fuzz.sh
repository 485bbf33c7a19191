#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 in build/fuzz (tests/fuzz: the core with a scripted
# network, clock and USB driver) and runs each, side by side, for a fixed time from its seed
# corpus in tests/fuzz/corpus/<target>. A crash, a sanitizer report or a broken invariant fails
# the run; the input that did it is left in build/fuzz/artifacts/ (replay it with
# build/fuzz/tests/fuzz/<target> <file>, and QVFUZZ_TRACE=1 to see the wire).
#
#   scripts/fuzz.sh                          every target for FUZZ_SECONDS (15) each
#   FUZZ_SECONDS=3600 scripts/fuzz.sh usb_replies_fuzz     one target, an hour
#
# New inputs go to build/fuzz/corpus/<target>, which later runs start from as well.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-15}
build_jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(ethernet_replies_fuzz usb_replies_fuzz usb_discovery_fuzz ipv4_address_fuzz
  qvctl_command_line_fuzz)

CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_FUZZ=ON -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build build/fuzz -j "$build_jobs" --target "${targets[@]}"

mkdir -p build/fuzz/artifacts build/fuzz/logs
pids=()
for target in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$target"
  # -close_fd_mask=1: the transport prints failed transfers on standard output.
  build/fuzz/tests/fuzz/$target -max_total_time="$seconds" -timeout=10 -close_fd_mask=1 \
    -artifact_prefix="build/fuzz/artifacts/$target-" -print_final_stats=1 \
    "build/fuzz/corpus/$target" "tests/fuzz/corpus/$target" >"build/fuzz/logs/$target.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz: ${targets[$i]}: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' \
      "build/fuzz/logs/${targets[$i]}.log" | grep -o '[0-9]*$') inputs in ${seconds} s, clean"
  else
    echo "fuzz: ${targets[$i]} failed:" >&2
    grep -E 'invariant broken|ERROR|SUMMARY|Test unit written' "build/fuzz/logs/${targets[$i]}.log" >&2 || true
    failed=1
  fi
done
exit "$failed"
