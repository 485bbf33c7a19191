#!/usr/bin/env bash
# Builds the Linux suites with clang 14 under AddressSanitizer and UndefinedBehaviorSanitizer
# (build/asan) and runs them all; then builds the threaded suites (64 Ethernet instances on their
# own threads, several USB instances on the emulated bus) and qvsim under ThreadSanitizer
# (build/tsan) and runs those. Every report makes the run fail: the sanitizers stop at the first
# error, which fails the test, and the reports that would not fail a test by themselves (those
# of the qvsim and qvctl processes that tests start, leak reports at their exit among them) land
# in build/<kind>/reports, which must stay empty.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(( $(nproc) < 8 ? 16 : 2 * $(nproc) ))
build_jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))
runtime=$(clang++-14 -print-runtime-dir)

# Configures build/<kind> with clang 14 and the given sanitizer flags.
configure() {
  local dir=$1 compile=$2 link=$3
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQV_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS="$compile" -DCMAKE_CXX_FLAGS="$compile" \
    -DCMAKE_EXE_LINKER_FLAGS="$link" -DCMAKE_SHARED_LINKER_FLAGS="$link" >/dev/null
}

# Fails when a sanitizer wrote any report below the directory, and shows the reports.
check_reports() {
  local dir=$1
  if compgen -G "$dir/*" >/dev/null; then
    echo "test_sanitizers: sanitizer reports in $dir:" >&2
    cat "$dir"/* >&2
    exit 1
  fi
}

# ---- AddressSanitizer and UndefinedBehaviorSanitizer: every Linux suite ----------------------
# The library is a shared object built with -Wl,--no-undefined, so the sanitizer runtime is the
# shared one, found through the programs' run path.
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
configure build/asan "$sanitize" "-fsanitize=address,undefined -shared-libsan -Wl,-rpath,$runtime"
cmake --build build/asan -j "$build_jobs"
reports=$PWD/build/asan/reports
rm -rf "$reports" && mkdir -p "$reports"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:log_path=$reports/asan"
# UndefinedBehaviorSanitizer aborts the program at its first report (-fno-sanitize-recover), which
# fails the test; its log_path is left unset, as opening the log under umockdev's preloaded
# library crashes the USB test programs.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 120
check_reports "$reports"
unset ASAN_OPTIONS UBSAN_OPTIONS

# ---- ThreadSanitizer: the threaded suites ------------------------------------------------------
# clang 14's shared ThreadSanitizer runtime does not start on Debian 12, so these suites link the
# core statically and the runtime goes into each program.
configure build/tsan "-fsanitize=thread -fno-omit-frame-pointer" "-fsanitize=thread"
cmake --build build/tsan -j "$build_jobs" --target ethernet_thread_tests usb_thread_tests qvsim
reports=$PWD/build/tsan/reports
rm -rf "$reports" && mkdir -p "$reports"
tsan="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/sanitizers/tsan.supp"
# The Ethernet suite's reports, its qvsim processes' included, go to files; the USB suite's go to
# standard error and fail the test, as a log file opened by the sanitizer keeps umockdev's
# preloaded library from taking over the USB device files.
TSAN_OPTIONS="$tsan:log_path=$reports/tsan" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 120 -R '^ethernet\.threads\.'
TSAN_OPTIONS="$tsan" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 120 -R '^usb\.threads\.'
check_reports "$reports"
