#!/usr/bin/env python3
"""Checks a NuGet package as NuGet reads it: a zip with exactly the expected parts, a .nuspec
with the id, version and licence file, a content type for every part, relationships to parts
that are there, and the given files inside, byte for byte.

    check_nupkg.py PACKAGE VERSION PART=FILE...
"""
import sys
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path

NUSPEC = "{http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd}"
TYPES = "{http://schemas.openxmlformats.org/package/2006/content-types}"
RELS = "{http://schemas.openxmlformats.org/package/2006/relationships}"
PROPERTIES = "package/services/metadata/core-properties/Qvconnector.psmdcp"


def main():
    package, version, given = Path(sys.argv[1]), sys.argv[2], sys.argv[3:]
    errors = []
    expect = lambda condition, what: condition or errors.append(what)  # noqa: E731
    expect(package.name == f"Qvconnector.{version}.nupkg", f"the file name {package.name}")
    with zipfile.ZipFile(package) as archive:
        names = archive.namelist()
        wanted = {"Qvconnector.nuspec", "[Content_Types].xml", "_rels/.rels", PROPERTIES,
                  "lib/netstandard2.0/Qvconnector.Net.xml"}
        wanted |= {part.split("=", 1)[0] for part in given}
        expect(set(names) == wanted and len(names) == len(wanted),
               f"parts {sorted(names)}, expected {sorted(wanted)}")

        metadata = ET.fromstring(archive.read("Qvconnector.nuspec")).find(f"{NUSPEC}metadata")
        field = lambda tag: metadata.findtext(f"{NUSPEC}{tag}")  # noqa: E731
        expect(field("id") == "Qvconnector", f"id {field('id')}")
        expect(field("version") == version, f"version {field('version')}")
        license_element = metadata.find(f"{NUSPEC}license")
        expect(license_element is not None and license_element.get("type") == "file"
               and license_element.text in names, "no <license type=\"file\"> naming a part")
        expect(archive.read("LICENSE").startswith(b"MIT License"), "the licence is not MIT's")
        groups = metadata.findall(f"{NUSPEC}dependencies/{NUSPEC}group")
        expect([g.get("targetFramework") for g in groups] == [".NETStandard2.0"],
               "the dependency groups")

        types = ET.fromstring(archive.read("[Content_Types].xml"))
        defaults = {d.get("Extension") for d in types.findall(f"{TYPES}Default")}
        overrides = {o.get("PartName") for o in types.findall(f"{TYPES}Override")}
        for name in names:
            if name == "[Content_Types].xml":
                continue
            extension = name.rsplit("/", 1)[-1].rpartition(".")[2] if "." in name else None
            expect(extension in defaults or "/" + name in overrides, f"no content type for {name}")

        rels = ET.fromstring(archive.read("_rels/.rels"))
        targets = {r.get("Target").lstrip("/") for r in rels.findall(f"{RELS}Relationship")}
        expect(targets == {"Qvconnector.nuspec", PROPERTIES}, f"relationships to {targets}")

        for part, file in (entry.split("=", 1) for entry in given):
            if part in names and part != "LICENSE":
                expect(archive.read(part) == Path(file).read_bytes(), f"{part} is not {file}")
        expect(archive.testzip() is None, "a part fails its CRC")
    for error in errors:
        print(f"check_nupkg: {package.name}: {error}", file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
