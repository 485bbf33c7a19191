#!/usr/bin/env bash
# Checks that an assembly uses no type beyond .NET Standard 2.0: every type it refers to in
# another assembly must be one that Mono's netstandard.dll facade forwards.
#
#   check_netstandard.sh ASSEMBLY [NETSTANDARD_DLL]
set -euo pipefail
assembly=$1
facade=${2:-/usr/lib/mono/4.7.1-api/Facades/netstandard.dll}
for tool in ikdasm; do
  command -v "$tool" >/dev/null || { echo "check_netstandard: no $tool (Debian mono-devel)" >&2; exit 2; }
done
[ -f "$facade" ] || { echo "check_netstandard: no $facade (Debian mono-devel)" >&2; exit 2; }

standard=$(ikdasm "$facade" | sed -n 's/^\.class extern forwarder //p' | sort -u)
used=$(ikdasm "$assembly" | grep -oE '\[[A-Za-z0-9.]+\][A-Za-z0-9_.`]+' | sed 's/^\[[^]]*\]//' |
  sort -u)
[ -n "$used" ] || { echo "check_netstandard: $assembly refers to no type" >&2; exit 1; }
beyond=$(comm -23 <(echo "$used") <(echo "$standard"))
if [ -n "$beyond" ]; then
  echo "check_netstandard: $assembly uses types beyond .NET Standard 2.0:" >&2
  echo "$beyond" >&2
  exit 1
fi
echo "check_netstandard: the $(echo "$used" | wc -l) types $(basename "$assembly") uses are all in .NET Standard 2.0"
