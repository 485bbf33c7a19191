#!/usr/bin/env bash
# Runs a command inside a private, throw-away Wine session: a fresh 64-bit prefix and HOME in a
# temporary directory (the user's own ~/.wine is never touched), a wineserver that stays up for
# the whole command so that each Windows program starts in milliseconds, and everything removed
# afterwards, whatever the command's outcome.
#
#   scripts/wine_session.sh COMMAND [ARG...]
#
# COMMAND sees WINEPREFIX, HOME, WINEARCH, WINEDEBUG and WINEDLLOVERRIDES set; programs are run
# with scripts/wine_run.sh (which CMake uses as the emulator of the Windows build). The exit
# status is COMMAND's.
set -euo pipefail

wine=${QV_WINE:-/usr/lib/wine/wine64}
wineserver=${QV_WINESERVER:-/usr/lib/wine/wineserver64}
for program in "$wine" "$wineserver"; do
  [ -x "$program" ] || { echo "wine_session: $program not found (Debian package wine64)" >&2; exit 1; }
done
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }

root=$(mktemp -d "${TMPDIR:-/tmp}/qv-wine.XXXXXX")
export WINEPREFIX=$root/prefix
export HOME=$root/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export WINEARCH=win64
export WINEDEBUG=-all
# No desktop menu entries, no .NET or Gecko installers.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml="
export QV_WINE=$wine QV_WINESERVER=$wineserver
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME"

teardown() {
  local status=$?
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true
  rm -rf "$root"
  exit "$status"
}
trap teardown EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Create the prefix and wait until its first server has written the registry and gone.
"$wine" wineboot -i >/dev/null 2>&1
"$wineserver" -w
# One server for the whole session; without it every program start pays for a server start and
# a prefix update (seconds when stderr is a pipe, as it is under CTest). Its output goes to
# /dev/null, or it would hold a caller's pipe open.
"$wineserver" -p >/dev/null 2>&1 </dev/null
"$wine" wineboot >/dev/null 2>&1 </dev/null

"$@"
