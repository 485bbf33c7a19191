#!/bin/sh
# Starts one native (Linux) program for a Windows test process that runs under Wine. Wine gives a
# native program neither the Windows pipes of its parent nor a process handle, so everything
# passes through files in DIR, a directory that the test made:
#   DIR/out, DIR/err  the program's stdout and stderr
#   DIR/pid           its process id, once it runs
#   DIR/exit          its exit status (128 + n after signal n), once it has ended and its
#                     output is complete
# The test rewrites DIR/alive every second. When that stops for 10 s (the test process is gone)
# or the file is removed, the program is terminated, so nothing outlives a crashed test.
#
#   native_launcher.sh DIR PROGRAM [ARG...]
PATH=/usr/local/bin:/usr/bin:/bin
export PATH
dir=$1
shift

"$@" >"$dir/out" 2>"$dir/err" </dev/null &
child=$!
echo "$child" >"$dir/pid.new" && mv "$dir/pid.new" "$dir/pid"

(
  while kill -0 "$child" 2>/dev/null; do
    if [ -z "$(find "$dir/alive" -newermt '10 seconds ago' 2>/dev/null)" ]; then
      kill -TERM "$child" 2>/dev/null
      sleep 1
      kill -KILL "$child" 2>/dev/null
      break
    fi
    sleep 0.5
  done
) </dev/null >/dev/null 2>&1 &
watchdog=$!

wait "$child"
status=$?
kill "$watchdog" 2>/dev/null
echo "$status" >"$dir/exit.new" && mv "$dir/exit.new" "$dir/exit"
