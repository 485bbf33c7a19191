#!/usr/bin/env bash
# Checks a built qvconnector.dll: 64-bit, exactly the expected export names, system imports only.
set -euo pipefail
dll=$1
top="$(dirname "$0")/.."
dump=$(x86_64-w64-mingw32-objdump -p "$dll")

grep -q "file format pei-x86-64" <<<"$(x86_64-w64-mingw32-objdump -f "$dll")" ||
  { echo "FAIL: $dll is not a 64-bit PE image" >&2; exit 1; }

exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
  sed -n 's/^\s*\[ *[0-9]*\] //p' | sort)
if ! diff <(echo "$exports") "$top/cmake/exported_names.txt" >/dev/null; then
  echo "FAIL: export table differs from cmake/exported_names.txt:" >&2
  diff <(echo "$exports") "$top/cmake/exported_names.txt" >&2 || true
  exit 1
fi

allowed='^(KERNEL32|WS2_32|SETUPAPI|ADVAPI32|msvcrt)\.dll$'
imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$dump")
for name in $imports; do
  grep -qiE "$allowed" <<<"$name" || { echo "FAIL: unexpected import $name" >&2; exit 1; }
done
echo "ok: $dll exports $(wc -l <<<"$exports") names; imports: $(echo $imports)"
