"""`python3 -m qvconnector`: which package and library this is, and the USB instruments seen.
`python3 -m qvconnector scan NETWORK... [--timeout S]`: the instruments answering there."""

import argparse
import sys

from . import _library, list_usb, scan
from ._errors import InstrumentError


def scan_main(arguments) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m qvconnector scan",
                                     description="find the instruments answering on networks")
    parser.add_argument("networks", nargs="+", metavar="NETWORK",
                        help="address range such as 192.168.1.0/24 (at most a /16)")
    parser.add_argument("--timeout", type=float, default=0.5,
                        help="seconds for each address's port check (default 0.5)")
    options = parser.parse_args(arguments)
    try:
        found = scan(options.networks, timeout=options.timeout)
    except ValueError as error:
        parser.error(str(error))
    if not found:
        print("no instruments found in " + ", ".join(options.networks))
    else:
        print(f"{'ADDRESS':<16} {'PROTOCOL':<9} {'MAC':<17} BOARD")
    for entry in found:
        if entry.error is not None:
            print(f"{entry.address:<16} {entry.protocol:<9} (could not be opened: "
                  f"{entry.error.reason})")
        else:
            print(f"{entry.address:<16} {entry.protocol:<9} {entry.mac:<17} {entry.board_id}")
    return 0


def main() -> int:
    print(f"qvconnector package {_library.__version__} ({_library.PACKAGE_DIR})")
    try:
        info = _library.library_info()
    except OSError as error:
        print(f"library: {error}")
        return 1
    print(f"library {info.version or '(version unknown)'}: {info.path}")
    print(f"  chosen by {info.origin}")
    print(f"trace ({_library._trace.VARIABLE}): {info.trace}")
    print(f"reasons ({_library._trace.REASONS_VARIABLE}): {info.reasons}")
    try:
        devices = list_usb()
    except InstrumentError as error:
        print(f"USB instruments: {error}")
        return 1
    if not devices:
        print("USB instruments: none")
    for device in devices:
        print(f"USB instrument at position {device.position}: type {device.type}")
    return 0


if __name__ == "__main__":
    sys.exit(scan_main(sys.argv[2:]) if sys.argv[1:2] == ["scan"] else main())
