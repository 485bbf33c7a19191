#!/usr/bin/env bash
# Packs Qvconnector.<version>.nupkg with zip: a NuGet package is a zip (an Open Packaging
# Conventions package) with the .nuspec, [Content_Types].xml, _rels/.rels and the core
# properties, and
#   lib/netstandard2.0/Qvconnector.Net.dll (and .xml)     the assembly, for every .NET
#   runtimes/win-x64/native/qvconnector.dll              the native library for each platform,
#   runtimes/linux-x64/native/libqvconnector.so          found by the runtime under its own name
#   LICENSE                                              the licence, named in the .nuspec
# The native libraries go in stripped, as the Debian package and the Windows zip have them: a
# build with debug information is many times the size.
#
#   pack.sh --version V --assembly DLL --doc XML --linux-library SO --windows-library DLL
#           --license FILE --out Qvconnector.V.nupkg
#           [--strip PROGRAM] [--windows-strip PROGRAM]    (strip, x86_64-w64-mingw32-strip)
set -euo pipefail
fail() { echo "pack.sh: $*" >&2; exit 1; }
strip="strip"
windows_strip=x86_64-w64-mingw32-strip
while [ $# -gt 1 ]; do
  case $1 in
    --version) version=$2 ;;
    --assembly) assembly=$2 ;;
    --doc) doc=$2 ;;
    --linux-library) linux_library=$2 ;;
    --windows-library) windows_library=$2 ;;
    --license) license=$2 ;;
    --out) out=$2 ;;
    --strip) strip=$2 ;;
    --windows-strip) windows_strip=$2 ;;
    *) fail "unknown option $1" ;;
  esac
  shift 2
done
[ $# -eq 0 ] || fail "usage: see the comment at the top of $0"
for name in version assembly doc linux_library windows_library license out; do
  [ -n "${!name:-}" ] || fail "--${name//_/-} is missing"
done
for file in "$assembly" "$doc" "$linux_library"; do
  [ -f "$file" ] || fail "no $file"
done
[ -f "$windows_library" ] ||
  fail "no Windows library $windows_library: run scripts/build_windows.sh (or set QV_WINDOWS_DLL)"
[ -f "$license" ] || fail "no licence file $license: the package must carry the licence"
for tool in "$strip" "$windows_strip"; do
  command -v "$tool" >/dev/null ||
    fail "no $tool to strip the native libraries with (Debian: binutils, binutils-mingw-w64-x86-64)"
done

id=Qvconnector
description="Talks to laboratory instruments over Ethernet and USB: the qvconnector library \
(native, for win-x64 and linux-x64) with its .NET interface, Qvconnector.Net."
stage=$(mktemp -d "${TMPDIR:-/tmp}/qv-nupkg.XXXXXX")
trap 'rm -rf "$stage"' EXIT

mkdir -p "$stage/lib/netstandard2.0" "$stage/runtimes/win-x64/native" \
  "$stage/runtimes/linux-x64/native" "$stage/_rels" "$stage/package/services/metadata/core-properties"
cp "$assembly" "$stage/lib/netstandard2.0/Qvconnector.Net.dll"
cp "$doc" "$stage/lib/netstandard2.0/Qvconnector.Net.xml"
# The files themselves, not links to them, under the names the runtime looks for. strip writes
# the time into a DLL's header unless SOURCE_DATE_EPOCH gives one, here the zip's.
SOURCE_DATE_EPOCH=946684800 "$windows_strip" --strip-all \
  -o "$stage/runtimes/win-x64/native/qvconnector.dll" "$windows_library" ||
  fail "$windows_strip failed on $windows_library"
"$strip" --strip-all -o "$stage/runtimes/linux-x64/native/libqvconnector.so" \
  "$(readlink -f "$linux_library")" || fail "$strip failed on $linux_library"
cp "$license" "$stage/LICENSE"

cat >"$stage/$id.nuspec" <<XML
<?xml version="1.0" encoding="utf-8"?>
<package xmlns="http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd">
  <metadata>
    <id>$id</id>
    <version>$version</version>
    <title>qvconnector</title>
    <authors>qvconnector developers</authors>
    <license type="file">LICENSE</license>
    <requireLicenseAcceptance>false</requireLicenseAcceptance>
    <description>$description</description>
    <tags>instrument laboratory ethernet usb native</tags>
    <dependencies>
      <group targetFramework=".NETStandard2.0" />
    </dependencies>
  </metadata>
</package>
XML

cat >"$stage/[Content_Types].xml" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml" />
  <Default Extension="psmdcp" ContentType="application/vnd.openxmlformats-package.core-properties+xml" />
  <Default Extension="nuspec" ContentType="application/octet" />
  <Default Extension="dll" ContentType="application/octet" />
  <Default Extension="xml" ContentType="application/octet" />
  <Default Extension="so" ContentType="application/octet" />
  <Override PartName="/LICENSE" ContentType="application/octet" />
</Types>
XML

properties=package/services/metadata/core-properties/$id.psmdcp
cat >"$stage/_rels/.rels" <<XML
<?xml version="1.0" encoding="utf-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Type="http://schemas.microsoft.com/packaging/2010/07/manifest" Target="/$id.nuspec" Id="R1" />
  <Relationship Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="/$properties" Id="R2" />
</Relationships>
XML

cat >"$stage/$properties" <<XML
<?xml version="1.0" encoding="utf-8"?>
<coreProperties xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns="http://schemas.openxmlformats.org/package/2006/metadata/core-properties">
  <dc:creator>qvconnector developers</dc:creator>
  <dc:description>$description</dc:description>
  <dc:identifier>$id</dc:identifier>
  <version>$version</version>
  <keywords>instrument laboratory ethernet usb native</keywords>
  <lastModifiedBy>bindings/dotnet/pack.sh</lastModifiedBy>
</coreProperties>
XML

# The same inputs give the same package: fixed times, a fixed order, no extra attributes.
find "$stage" -exec touch -h -d '2000-01-01 00:00:00 UTC' {} +
rm -f "$out"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
(cd "$stage" && LC_ALL=C find . -type f | sed 's|^\./||' | LC_ALL=C sort |
  TZ=UTC zip -q -X -D "$out" -@) || fail "zip failed"
echo "pack.sh: $out"
