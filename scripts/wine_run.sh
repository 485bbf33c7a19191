#!/usr/bin/env bash
# Runs one Windows program under Wine in the session that scripts/wine_session.sh set up. This is
# the CMAKE_CROSSCOMPILING_EMULATOR of the Windows build, so CTest runs every Windows test
# through it. It refuses to run outside a session rather than fall back to the user's ~/.wine.
#
#   wine_run.sh [--dll-dir DIR]... PROGRAM.exe [ARG...]
#
# Each --dll-dir adds a native directory to the DLL search path (WINEPATH), through drive Z:.
set -euo pipefail
while [ "${1:-}" = --dll-dir ]; do
  [ $# -ge 2 ] || { echo "wine_run: --dll-dir needs a directory" >&2; exit 2; }
  windows_dir="Z:${2//\//\\}"
  WINEPATH="$windows_dir${WINEPATH:+;$WINEPATH}"
  shift 2
done
export WINEPATH
if [ -z "${WINEPREFIX:-}" ] || [ "$WINEPREFIX" = "${HOME:-}/.wine" ]; then
  echo "wine_run: no private WINEPREFIX; run under scripts/wine_session.sh" >&2
  exit 125
fi
exec "${QV_WINE:-/usr/lib/wine/wine64}" "$@"
