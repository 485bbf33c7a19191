#!/usr/bin/env python3
"""Writes the man(3) pages of the C interface from the doc comments of qvconnector.h: one page
per exported function, named after it, and qvconnector(3), the overview, from the file's own
comment. The HTML reference (Doxyfile.in) is made from the same comments.

    make_man3.py HEADER OUTDIR VERSION

A function's page takes the doc comment right above its declaration, then the comment of the
member group it stands in (the "@name" comment before a /*@{*/ ... /*@}*/ block, as Doxygen
reads it).
"""
import re
import sys
from pathlib import Path

TOKEN = re.compile(r"/\*.*?\*/|[^/]+|/", re.S)
DECLARATION = re.compile(r"QVCONNECTOR_API\s+([^;]*?\b(qvconnector_\w+)\s*\([^;]*\))\s*;")


def comment_text(comment):
    """The text of a /** ... */ comment without its stars and Doxygen's @file and @name lines."""
    lines = comment[3:-2].split("\n")
    text = [lines[0].strip()] + [re.sub(r"^\s*\*( |$)", "", line).rstrip() for line in lines[1:]]
    text = [line for line in text if not line.startswith(("@file", "@name"))]
    return "\n".join(text).strip("\n")


def parse(header):
    """The file's comment, and (name, prototype, own text, group text) for each export."""
    tokens = TOKEN.findall(header)
    functions = []
    file_text, last_doc, group_doc, code = None, None, None, ""
    for token in tokens:
        if token.startswith("/*@{"):
            group_doc, last_doc = last_doc, None
        elif token.startswith("/*@}"):
            group_doc = None
        elif token.startswith("/**"):
            last_doc = comment_text(token)
            if file_text is None:
                file_text = last_doc
        elif not token.startswith("/*"):
            code += token
            match = DECLARATION.search(code)
            if match:
                prototype = " ".join(match.group(1).split()).replace("( ", "(")
                functions.append((match.group(2), prototype, last_doc, group_doc))
                last_doc, code = None, ""
            elif code.strip() and "QVCONNECTOR_API" not in code:
                last_doc, code = None, ""  # a macro or a type ends the comment above it
    return file_text, functions


def escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text.startswith((".", "'")) else text


def roff(text):
    """Comment text as man(7) paragraphs; lines indented by four spaces are code, and a line
    that begins "Ethernet...:" or "USB...:" begins a paragraph."""
    out, code = [], False
    for line in text.split("\n"):
        if line.startswith("    "):
            if not code:
                out += [".PP", ".RS 4", ".nf"]
                code = True
            out.append(escape(line[4:]))
            continue
        if code:
            out += [".fi", ".RE"]
            code = False
        if not line.strip():
            out.append(".PP")
        elif re.match(r"(Ethernet|USB)\b[^.:]*:", line):
            out += [".PP", escape(line)]
        else:
            out.append(escape(line))
    if code:
        out += [".fi", ".RE"]
    return "\n".join(out)


def summary(text):
    """The first sentence, without its full stop."""
    return re.split(r"(?<=\.)\s", " ".join(text.split()), maxsplit=1)[0].rstrip(".")


def page(name, version, title, synopsis, description, see_also):
    lines = [
        f'.TH {name.upper()} 3 "" "qvconnector {version}" "qvconnector"',
        ".SH NAME",
        f"{name} \\- {escape(title)}",
        ".SH SYNOPSIS",
        ".nf",
        ".B #include <qvconnector.h>",
    ]
    if synopsis:
        lines += [".PP", ".B " + escape(synopsis)]
    lines += [".fi", ".SH DESCRIPTION", description, ".SH SEE ALSO", see_also]
    return "\n".join(lines) + "\n"


def main():
    header, outdir, version = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3]
    file_text, functions = parse(header.read_text())
    names = [name for name, *_ in functions]
    if not functions or len(set(names)) != len(names):
        sys.exit(f"make_man3.py: no or repeated declarations in {header}")
    outdir.mkdir(parents=True, exist_ok=True)
    for name, prototype, own, group in functions:
        if not own:
            sys.exit(f"make_man3.py: {name} has no doc comment of its own")
        description = roff("\n\n".join(part for part in (own, group) if part))
        (outdir / f"{name}.3").write_text(
            page(name, version, summary(own), prototype, description, ".BR qvconnector (3)"))

    title, _, overview = file_text.partition("\n")
    listing = "".join(f"\n.TP\n.BR {name} (3)\n{escape(summary(own))}"
                      for name, _, own, _ in functions)
    description = roff(overview.strip("\n")) + "\n.SH FUNCTIONS" + listing
    (outdir / "qvconnector.3").write_text(
        page("qvconnector", version, title.partition(": ")[2].rstrip("."), None, description,
             ".BR qvctl (1),\n.BR qvsim (1)"))


if __name__ == "__main__":
    main()
