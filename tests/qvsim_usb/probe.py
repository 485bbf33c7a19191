"""Reads the settings named on the command line from the USB instrument at position 0, one
after another on one open instance, as a busy program does, and prints one JSON list: for each
name {"value": ...} or {"kind": ..., "reason": ...} of its failure, as the package reports it.

    python3 probe.py [--set-ip A] NAME...      (NAME: ip netmask gateway mac board_id
                                               firmware_revision, or reg:N for a register read)
"""
import json
import sys

import qvconnector


def main(arguments):
    results = []
    with qvconnector.Instrument.usb(0) as instrument:
        if arguments[:1] == ["--set-ip"]:
            instrument.ip = arguments[1]
            arguments = arguments[2:]
        for name in arguments:
            try:
                if name.startswith("reg:"):
                    value = instrument.read_usb_reply(int(name[4:])).hex()
                else:
                    value = getattr(instrument, name)
                results.append({"value": value})
            except qvconnector.InstrumentError as error:
                results.append({"kind": error.kind, "reason": error.reason})
    print(json.dumps(results))


if __name__ == "__main__":
    main(sys.argv[1:])
