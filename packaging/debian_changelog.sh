#!/usr/bin/env bash
# Writes debian/changelog from CHANGELOG.md: one Debian entry per version there, newest first,
# its bullet points as the entry's items, signed by the Maintainer of debian/control on the
# version's date. The newest version must be the one in project() of CMakeLists.txt; an
# Unreleased section is left out.
#
#   packaging/debian_changelog.sh            rewrites debian/changelog
#   packaging/debian_changelog.sh --check    fails when debian/changelog is not what it would write
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

version=$(sed -n 's/^project(qvconnector VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
source=$(sed -n 's/^Source: //p' "$top/debian/control")
maintainer=$(sed -n 's/^Maintainer: //p' "$top/debian/control")
[ -n "$version" ] && [ -n "$source" ] && [ -n "$maintainer" ] ||
  { echo "debian_changelog: no version in CMakeLists.txt or no Source/Maintainer in debian/control" >&2; exit 1; }

# An "## [Unreleased]" section (changes not yet in a version) is not a Debian entry.
newest=$(sed -n 's/^## \[\([^]]*\)\].*/\1/p' "$top/CHANGELOG.md" | grep -vx Unreleased | head -n 1)
[ "$newest" = "$version" ] ||
  { echo "debian_changelog: the newest entry of CHANGELOG.md is '$newest', the project's version $version" >&2; exit 1; }

# "## [X.Y.Z] - YYYY-MM-DD" opens an entry; "- text" opens an item, indented lines continue it;
# "### Kind" headings and other text are left out. Each entry is signed at noon of its day less
# one hour per newer entry, so that versions released on one day still follow each other.
changelog() {
  awk -v source="$source" -v maintainer="$maintainer" '
    function close_entry() {
      if (entry == "") return
      printf "\n -- %s  %s\n", maintainer, date
      entry = ""
    }
    /^## \[Unreleased\]/ { close_entry(); next }
    /^## \[/ {
      close_entry()
      if (done++) printf "\n"
      entry = $0; sub(/^## \[/, "", entry); sub(/\].*/, "", entry)
      day = $0; sub(/.*\] - /, "", day)
      cmd = "LC_ALL=C date -u -R -d \"" day " 12:00:00 UTC " (done - 1) " hours ago\""
      cmd | getline date; close(cmd)
      printf "%s (%s) unstable; urgency=medium\n\n", source, entry
      next
    }
    entry != "" && /^- / { sub(/^- /, ""); printf "  * %s\n", $0; next }
    entry != "" && /^  [^ ]/ { sub(/^  /, ""); printf "    %s\n", $0; next }
    END { close_entry() }' "$top/CHANGELOG.md"
}

if [ "${1:-}" = "--check" ]; then
  if ! diff -u "$top/debian/changelog" <(changelog) >&2; then
    echo "debian_changelog: debian/changelog is not CHANGELOG.md's; run packaging/debian_changelog.sh" >&2
    exit 1
  fi
else
  changelog >"$top/debian/changelog"
fi
