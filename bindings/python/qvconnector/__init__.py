"""qvconnector: laboratory instruments over Ethernet and USB, from Python.

    import qvconnector

    with qvconnector.Instrument.ethernet("192.168.1.2") as instrument:
        print(instrument.ip, instrument.mac, instrument.board_id)
        instrument.write_register(20, 0x1234)

    for device in qvconnector.list_usb():
        with qvconnector.Instrument.usb(device.position) as instrument:
            print(device, instrument.firmware_revision)

A failed operation raises InstrumentError; bad arguments raise ValueError or TypeError before
anything is sent. The package loads the qvconnector shared library with ctypes, on first use:
the file named by QVCONNECTOR_LIBRARY, else the copy inside the package, else the system's.
"""

from ._addresses import AddressText
from ._instrument import Instrument, InstrumentError, UsbDevice, list_usb
from ._library import __version__

__all__ = ["AddressText", "Instrument", "InstrumentError", "UsbDevice", "list_usb", "__version__"]
