#!/usr/bin/env python3
"""Writes the man(3) pages of the C interface from the doc comments of qvconnector.h: one page
per exported function, named after it, and qvconnector(3), the overview, from the file's own
comment. The HTML reference (Doxyfile.in) is made from the same comments.

    make_man3.py HEADER TRACE_DOC OUTDIR VERSION

A function's page takes the doc comment right above its declaration, then the comment of the
member group it stands in (the "@name" comment before a /*@{*/ ... /*@}*/ block, as Doxygen
reads it). Its RETURN VALUE is what the prototype returns with the sentences of those comments
that say when it is true, false or null; its ERRORS the table of failure kinds and reasons in
TRACE_DOC (docs/trace.md), since no error is stored and a false result's cause is only in the
trace; its EXAMPLE a whole program around the call (EXAMPLES below).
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


# A program around the call: an Ethernet instance opened, BODY run, closed and destroyed; BODY
# sets status to 0 when what it did succeeded.
PROGRAM = """#include <stdio.h>
#include <qvconnector.h>

int main(void) {
    ConnectorConfig config = {QVCONNECTOR_ETHERNET, 0, 0};
    ConnectorInstance* instrument = qvconnector_createInstance(&config);
    int status = 1;
    if (qvconnector_openConnection(instrument, "192.168.1.2")) {
BODY
        qvconnector_closeConnection(instrument);
    }
    if (status != 0)
        fprintf(stderr, "failed: QVCONNECTOR_TRACE=1 shows why\\n");
    qvconnector_destroyInstance(instrument);
    return status;
}
"""

DOTTED = 'printf("%u.%u.%u.%u\\n", {0} >> 24, ({0} >> 16) & 255, ({0} >> 8) & 255, {0} & 255);'
READ_ADDRESS = """uint32_t {0};
if (qvconnector_{1}(instrument, &{0})) {{
    """ + DOTTED + """
    status = 0;
}}"""
CHANGE = """if (qvconnector_{0}(instrument, {1})) /* {2} */
    status = 0;"""
READ_WORD = """uint16_t {0};
if (qvconnector_{1}(instrument, &{0})) {{
    printf("{2} %u\\n", (unsigned){0});
    status = 0;
}}"""
CONNECTED = """puts("connected");
status = 0;"""

# The body of each function's example; a name that maps to None gets a program of its own.
EXAMPLES = {
    "qvconnector_createInstance": CONNECTED,
    "qvconnector_destroyInstance": CONNECTED,
    "qvconnector_openConnection": CONNECTED,
    "qvconnector_closeConnection": CONNECTED,
    "qvconnector_ipReader": READ_ADDRESS.format("ip", "ipReader"),
    "qvconnector_maskReader": READ_ADDRESS.format("mask", "maskReader"),
    "qvconnector_gatewayReader": READ_ADDRESS.format("gateway", "gatewayReader"),
    "qvconnector_MACAddrReader": """uint64_t mac;
if (qvconnector_MACAddrReader(instrument, &mac)) {
    for (int shift = 40; shift >= 0; shift -= 8)
        printf("%02x%c", (unsigned)(mac >> shift) & 255, shift ? ':' : '\\n');
    status = 0;
}""",
    "qvconnector_ipChanger": CHANGE.format("ipChanger", "0xC0A8010A", "192.168.1.10"),
    "qvconnector_maskChanger": CHANGE.format("maskChanger", "0xFFFFFF00", "255.255.255.0"),
    "qvconnector_gatewayChanger": CHANGE.format("gatewayChanger", "0xC0A80101", "192.168.1.1"),
    "qvconnector_boardIdReader": READ_WORD.format("id", "boardIdReader", "board id"),
    "qvconnector_boardFwRev": READ_WORD.format("revision", "boardFwRev", "firmware"),
    "qvconnector_accessRegister": """uint16_t value = 0x1234;
/* Write register 40 of page 0, then read it back. */
if (qvconnector_accessRegister(instrument, 1, 0, 40, &value) &&
    qvconnector_accessRegister(instrument, 0, 0, 40, &value)) {
    printf("register 40 = 0x%04x\\n", (unsigned)value);
    status = 0;
}""",
    "qvconnector_bootLoader": """const uint8_t data[2] = {0x34, 0x12}; /* the value 0x1234 */
if (qvconnector_bootLoader(instrument, 1, 0, 3, data))
    status = 0;""",
    "qvconnector_compatibleModeIpReader": """uint32_t ip; /* the first octet in the low byte */
if (qvconnector_compatibleModeIpReader(instrument, &ip)) {
    printf("%u.%u.%u.%u\\n", ip & 255, (ip >> 8) & 255, (ip >> 16) & 255, ip >> 24);
    status = 0;
}""",
    "qvconnector_compatibleModeIpChanger": CHANGE.format(
        "compatibleModeIpChanger", "0x1401A8C0", "192.168.1.20, the first octet in the low byte"),
    "qvconnector_getQVDevices": None,
}

USB_LISTING = """#include <stdio.h>
#include <qvconnector.h>

int main(void) {
    int32_t slots[QVCONNECTOR_USB_SLOTS];
    if (!qvconnector_getQVDevices(slots)) {
        fprintf(stderr, "failed: QVCONNECTOR_TRACE=1 shows why\\n");
        return 1;
    }
    for (int position = 0; position < QVCONNECTOR_USB_SLOTS; ++position)
        if (slots[position] != 0)
            printf("usb:%d type %d\\n", position, (int)slots[position]);
    return 0;
}
"""


def example(name):
    body = EXAMPLES[name]
    if body is None:
        return USB_LISTING
    return PROGRAM.replace("BODY", "\n".join("        " + line for line in body.split("\n")))


def code(text):
    return "\n".join([".PP", ".RS 4", ".nf"] + [escape(line) for line in text.rstrip("\n").split("\n")]
                     + [".fi", ".RE"])


def sentences(text):
    return re.split(r"(?<=\.)\s+", " ".join(text.split()))


def return_value(prototype, own, group):
    """RETURN VALUE: what the result means, with the comments' own sentences about it."""
    result = prototype.split("qvconnector_")[0].strip()
    said = [sentence for part in (own, group) if part for sentence in sentences(part)
            if re.search(r"\b(true|false|null|[Rr]eturns?|[Ff]ailed)\b", sentence)
            and "QVCONNECTOR_TRACE" not in sentence]
    if result == "void":
        first = "None: the call cannot fail."
    elif result.endswith("*"):
        first = "The new instance, which the caller destroys with qvconnector_destroyInstance(3)."
    else:
        first = ("A QvBool: nonzero (true) when the call succeeded, 0 (false) when it failed. The "
                 "result is the only report of the outcome.")
    return "\n".join([escape(first)] + [".PP\n" + escape(sentence) for sentence in said])


def trace_kinds(trace_doc):
    """The rows (kind, reason, when) of the "Kinds and reasons" table of docs/trace.md."""
    text = trace_doc.split("### Kinds and reasons", 1)[1]
    rows = []
    for line in text.split("\n"):
        if not line.startswith("|"):
            if rows:
                break
            continue
        cells = [cell.strip().replace("\\|", "|") for cell in re.split(r"(?<!\\)\|", line)[1:-1]]
        if len(cells) == 3 and cells[0] not in ("kind", "---") and not cells[0].startswith("-"):
            rows.append(tuple(re.sub(r"`([^`]*)`|\*([^*]*)\*", r"\1\2", cell) for cell in cells))
    if not rows:
        sys.exit("make_man3.py: no table of kinds and reasons in the trace document")
    return rows


def errors(name, kinds):
    """ERRORS: nothing is stored; the cause of a false result is in the opt-in trace alone."""
    if name == "qvconnector_destroyInstance":
        return "None."
    call = name.split("_", 1)[1]
    intro = (
        "No error code is stored and nothing else is set: a false result is the whole "
        "report. Its cause is only in the wire trace, which is off unless QVCONNECTOR_TRACE "
        "names standard error (1) or a file before the library is first used: a call that fails "
        f"writes one line \"fail call={call} kind=K reason=R\" as it returns, R with each space "
        "written as _. The kinds, each with its reasons (docs/trace.md has the format):")
    if name == "qvconnector_createInstance":
        intro = ("No error code is stored: a null result is the whole report, when config is "
                 "null or memory runs out. Calls that return false on the instance write their "
                 "cause to the opt-in trace (QVCONNECTOR_TRACE); see qvconnector(3).")
        return escape(intro)
    lines = [escape(intro)]
    for kind, reason, when in kinds:
        lines += [".TP", ".B " + escape(kind), f'"{escape(reason)}" \\(em ' + escape(when)]
    return "\n".join(lines)


def page(name, version, title, synopsis, description, see_also, sections=()):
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
    lines += [".fi", ".SH DESCRIPTION", description]
    for heading, text in sections:
        lines += [".SH " + heading, text]
    lines += [".SH SEE ALSO", see_also]
    return "\n".join(lines) + "\n"


def main():
    header, trace_doc, outdir, version = (Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3]),
                                          sys.argv[4])
    file_text, functions = parse(header.read_text())
    kinds = trace_kinds(trace_doc.read_text())
    names = [name for name, *_ in functions]
    if not functions or len(set(names)) != len(names):
        sys.exit(f"make_man3.py: no or repeated declarations in {header}")
    if set(names) != set(EXAMPLES):
        sys.exit(f"make_man3.py: examples for {sorted(set(EXAMPLES) ^ set(names))} do not match "
                 "the header's functions")
    outdir.mkdir(parents=True, exist_ok=True)
    for name, prototype, own, group in functions:
        if not own:
            sys.exit(f"make_man3.py: {name} has no doc comment of its own")
        description = roff("\n\n".join(part for part in (own, group) if part))
        sections = [("RETURN VALUE", return_value(prototype, own, group)),
                    ("ERRORS", errors(name, kinds)), ("EXAMPLE", code(example(name)))]
        (outdir / f"{name}.3").write_text(
            page(name, version, summary(own), prototype, description,
                 ".BR qvconnector (3),\n.BR qvctl (1)", sections))

    title, _, overview = file_text.partition("\n")
    listing = "".join(f"\n.TP\n.BR {name} (3)\n{escape(summary(own))}"
                      for name, _, own, _ in functions)
    description = roff(overview.strip("\n")) + "\n.SH FUNCTIONS" + listing
    sections = [("RETURN VALUE", escape(
        "Every function but qvconnector_createInstance (an instance, or null) and "
        "qvconnector_destroyInstance (nothing) returns a QvBool: nonzero for success, 0 for "
        "failure. Each function's page says what else its result means.")),
        ("ERRORS", errors("qvconnector_overview", kinds).replace("call=overview", "call=NAME")),
        ("EXAMPLE", code(example("qvconnector_accessRegister")))]
    (outdir / "qvconnector.3").write_text(
        page("qvconnector", version, title.partition(": ")[2].rstrip("."), None, description,
             ".BR qvctl (1),\n.BR qvsim (1)", sections))


if __name__ == "__main__":
    main()
