#!/bin/sh
# Runs the command in a network namespace of its own, with its own loopback, so that a test may
# take a fixed address such as 127.0.0.1 while other tests run; skipped (77) where no namespace
# can be made.
unshare -n true 2>/dev/null || { echo "own_loopback: no network namespace to be had" >&2; exit 77; }
exec unshare -n sh -c 'ip link set lo up && exec "$@"' own_loopback "$@"
