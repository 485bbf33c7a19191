"""qvconnector: laboratory instruments over Ethernet and USB, from Python.

    import qvconnector

    with qvconnector.Instrument.ethernet("192.168.1.2") as instrument:
        print(instrument.ip, instrument.mac, instrument.board_id)
        instrument.write_register(40, 0x1234)  # 40: a scratch register
        print(hex(instrument.read_register(40)))

    for device in qvconnector.list_usb():
        with qvconnector.Instrument.usb(device.position) as instrument:
            print(device, instrument.firmware_revision)

    with qvconnector.Instrument.usb(mac="02:51:56:00:00:01") as instrument:  # wherever it is
        print(instrument.position)

A failed operation raises InstrumentError (an OSError) with `operation`, `instrument` and
`reason`: InstrumentTimeout (also a TimeoutError) when the instrument did not answer in time,
InstrumentUnreachable (also a ConnectionError) when it refused, could not be reached or closed
the connection, InstrumentAccessDenied (also a PermissionError) when this user may not open a USB
instrument, InstrumentUnsupported (also a TypeError) for an operation with no form over USB. Bad
arguments raise ValueError or TypeError before anything is sent. Every failure is logged to
logging.getLogger("qvconnector") at INFO; the library's wire trace goes there at DEBUG when that
logger takes DEBUG records at the package's first use of the library.

scan(networks, timeout=...) finds the instruments answering on networks; apply(inventory)
gives the plan of `qvctl apply` for an inventory as data.

The package loads the qvconnector shared library with ctypes, on first use: the file named by
QVCONNECTOR_LIBRARY, else the copy inside the package, else the system's; library_info() says
which, and `python3 -m qvconnector` prints it.
"""

from ._addresses import AddressText
from ._discovery import FoundInstrument, apply, scan
from ._errors import (InstrumentAccessDenied, InstrumentError, InstrumentTimeout,
                      InstrumentUnreachable, InstrumentUnsupported)
from ._instrument import Instrument, UsbDevice, list_usb, usb_macs
from ._usb_mac import UsbMacReading
from ._library import LibraryInfo, __version__, library_info

__all__ = ["AddressText", "FoundInstrument", "Instrument", "InstrumentAccessDenied",
           "InstrumentError", "InstrumentTimeout", "InstrumentUnreachable", "InstrumentUnsupported",
           "LibraryInfo", "UsbDevice", "UsbMacReading", "apply", "library_info", "list_usb", "scan",
           "usb_macs", "__version__"]
