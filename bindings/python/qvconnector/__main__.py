"""`python3 -m qvconnector`: which package and library this is, and the USB instruments seen."""

import sys

from . import _library, list_usb
from ._errors import InstrumentError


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
    sys.exit(main())
