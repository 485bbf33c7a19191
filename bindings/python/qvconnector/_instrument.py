"""Instruments over Ethernet or USB, on top of the library's C interface."""

import ctypes
import threading
import weakref
from typing import List, NamedTuple, Optional, Union

from . import _addresses
from ._addresses import AddressText
from ._library import ConnectorConfig, Library, library

_ETHERNET = 0
_USB = 1
USB_SLOTS = 32
_USB_REPLY_BYTES = 20
MAX_REGISTER = 2047
MAX_PAGE = 15


class InstrumentError(Exception):
    """An instrument operation failed. `operation` and `instrument` say which, on what."""

    def __init__(self, operation: str, instrument: str, detail: Optional[str] = None):
        super().__init__(f"{operation} failed on {instrument}" + (f": {detail}" if detail else ""))
        self.operation = operation
        self.instrument = instrument


class UsbDevice(NamedTuple):
    """An instrument on USB: its enumeration position and its instrument type."""

    position: int
    type: int


def _check_int(value: object, what: str, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{what} must be {low} to {high}, not {value}")
    return value


def list_usb() -> List[UsbDevice]:
    """The instruments attached by USB, in position order."""
    slots = (ctypes.c_int32 * USB_SLOTS)()
    if not library().getQVDevices(slots):
        raise InstrumentError("listing USB instruments", "the USB bus")
    return [UsbDevice(position, kind) for position, kind in enumerate(slots) if kind != 0]


class Instrument:
    """One instrument, reached over Ethernet or USB.

    Make one with Instrument.ethernet(address) or Instrument.usb(position); open it with open()
    or by using it as a context manager, which closes it again:

        with qvconnector.Instrument.ethernet("192.168.1.2") as instrument:
            print(instrument.ip, instrument.board_id)

    Every operation blocks for a bounded time (see the library's documentation) and raises
    InstrumentError when it fails. One instrument is used by one thread at a time (calls from
    several threads wait for each other).
    """

    def __init__(self, kind: int, device_type: int, position: int, address: Optional[str]):
        self._kind = kind
        self._type = device_type
        self._position = position
        self._address = address
        self._open = False
        self._lock = threading.RLock()
        self._lib: Library = library()
        config = ConnectorConfig(kind, device_type, position)
        self._handle = self._lib.createInstance(ctypes.byref(config))
        if not self._handle:
            raise MemoryError("the library could not create an instance")
        self._finalizer = weakref.finalize(self, self._lib.destroyInstance, self._handle)

    @classmethod
    def ethernet(cls, address: AddressText) -> "Instrument":
        """The instrument at this IPv4 address (dotted text), not yet opened."""
        _addresses.parse_ipv4(address, "address")
        return cls(_ETHERNET, 0, 0, str(address))

    @classmethod
    def usb(cls, position: int, type: Optional[int] = None) -> "Instrument":
        """The USB instrument at this enumeration position (0 to 31), not yet opened.

        Without `type`, the instrument type is the one list_usb() reports at that position.
        """
        _check_int(position, "position", 0, USB_SLOTS - 1)
        if type is None:
            found = [device.type for device in list_usb() if device.position == position]
            if not found:
                raise InstrumentError("finding the instrument", f"USB position {position}",
                                      "no instrument there")
            type = found[0]
        _check_int(type, "type", 1, 0x7FFFFFFF)
        return cls(_USB, type, position, None)

    # ---- Connection ------------------------------------------------------------------------

    @property
    def is_ethernet(self) -> bool:
        return self._kind == _ETHERNET

    @property
    def address(self) -> Optional[str]:
        """The IPv4 address of an Ethernet instrument; None over USB."""
        return self._address

    @property
    def position(self) -> Optional[int]:
        """The USB enumeration position; None over Ethernet."""
        return None if self.is_ethernet else self._position

    @property
    def type(self) -> Optional[int]:
        """The USB instrument type; None over Ethernet."""
        return None if self.is_ethernet else self._type

    @property
    def is_open(self) -> bool:
        return self._open

    def open(self) -> "Instrument":
        """Connects to the instrument (nothing happens when it is open already)."""
        with self._lock:
            if not self._open:
                address = self._address.encode("ascii") if self._address else None
                if not self._lib.openConnection(self._handle, address):
                    raise InstrumentError("opening the connection", self._name())
                self._open = True
        return self

    def close(self) -> None:
        """Closes the connection (nothing happens when it is closed already)."""
        with self._lock:
            if self._open:
                self._open = False
                self._lib.closeConnection(self._handle)

    def __enter__(self) -> "Instrument":
        return self.open()

    def __exit__(self, *exception: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<qvconnector.Instrument {self._name()}, {'open' if self._open else 'closed'}>"

    def _name(self) -> str:
        if self.is_ethernet:
            return f"Ethernet instrument {self._address}"
        return f"USB instrument at position {self._position} (type {self._type})"

    def _call(self, operation: str, function, *arguments) -> None:
        with self._lock:
            if not self._open:
                raise InstrumentError(operation, self._name(), "the connection is not open")
            if not function(self._handle, *arguments):
                raise InstrumentError(operation, self._name())

    # ---- Network settings ------------------------------------------------------------------

    def _read_word(self, operation: str, function, word_type=ctypes.c_uint32) -> int:
        word = word_type()
        self._call(operation, function, ctypes.byref(word))
        return word.value

    def _write_address(self, what: str, function, value: AddressText) -> None:
        word = _addresses.parse_ipv4(value, what)
        self._call(f"setting the {what}", function, word)

    @property
    def ip(self) -> str:
        """The instrument's IPv4 address, as dotted text; settable."""
        return _addresses.format_ipv4(self._read_word("reading the IP address", self._lib.ipReader))

    @ip.setter
    def ip(self, value: AddressText) -> None:
        self._write_address("IP address", self._lib.ipChanger, value)

    @property
    def netmask(self) -> str:
        """The instrument's netmask, as dotted text; settable."""
        return _addresses.format_ipv4(self._read_word("reading the netmask", self._lib.maskReader))

    @netmask.setter
    def netmask(self, value: AddressText) -> None:
        self._write_address("netmask", self._lib.maskChanger, value)

    @property
    def gateway(self) -> str:
        """The instrument's gateway, as dotted text; settable."""
        word = self._read_word("reading the gateway", self._lib.gatewayReader)
        return _addresses.format_ipv4(word)

    @gateway.setter
    def gateway(self, value: AddressText) -> None:
        self._write_address("gateway", self._lib.gatewayChanger, value)

    @property
    def compatible_ip(self) -> str:
        """The instrument's compatible-mode address (Ethernet only), as dotted text; settable."""
        word = self._read_word("reading the compatible-mode address",
                               self._lib.compatibleModeIpReader)
        return _addresses.format_ipv4(_addresses.swap_octets(word))

    @compatible_ip.setter
    def compatible_ip(self, value: AddressText) -> None:
        word = _addresses.swap_octets(_addresses.parse_ipv4(value, "compatible-mode address"))
        self._call("setting the compatible-mode address", self._lib.compatibleModeIpChanger, word)

    @property
    def mac(self) -> str:
        """The instrument's MAC address, as text like 02:51:56:00:00:01."""
        word = self._read_word("reading the MAC address", self._lib.MACAddrReader, ctypes.c_uint64)
        return _addresses.format_mac(word)

    # ---- Identity, registers, boot loader --------------------------------------------------

    @property
    def board_id(self) -> int:
        """The board identifier, in its decimal form (for example 3917)."""
        return self._read_word("reading the board id", self._lib.boardIdReader, ctypes.c_uint16)

    @property
    def firmware_revision(self) -> int:
        """The firmware revision, as the instrument reports it."""
        return self._read_word("reading the firmware revision", self._lib.boardFwRev,
                               ctypes.c_uint16)

    def read_register(self, reg: int, page: int = 0) -> Union[int, bytes]:
        """Reads register `reg` (0 to 2047) of page `page` (0 to 15).

        Over Ethernet the result is the register's 16-bit value. Over USB the instrument answers
        with a 20-byte reply, which is returned as it is (only the low byte of `reg` is sent).
        """
        _check_int(reg, "register", 0, MAX_REGISTER)
        _check_int(page, "page", 0, MAX_PAGE)
        area = (ctypes.c_uint16 * (_USB_REPLY_BYTES // 2))()
        self._call(f"reading register {reg} of page {page}", self._lib.accessRegister, 0, page,
                   reg, area)
        return area[0] if self.is_ethernet else bytes(area)

    def write_register(self, reg: int, value: int, page: int = 0) -> None:
        """Writes the 16-bit `value` to register `reg` (0 to 2047) of page `page` (0 to 15)."""
        _check_int(reg, "register", 0, MAX_REGISTER)
        _check_int(value, "value", 0, 0xFFFF)
        _check_int(page, "page", 0, MAX_PAGE)
        area = (ctypes.c_uint16 * (_USB_REPLY_BYTES // 2))(value)
        self._call(f"writing register {reg} of page {page}", self._lib.accessRegister, 1, page,
                   reg, area)

    def boot_loader(self, reg: int, value: int, page: int = 0, write: bool = True) -> None:
        """Passes the 16-bit `value` for register `reg` of page `page` to the boot loader.

        `write` sets the write bit of the register word (command protocol). Over USB this sends
        the enter-boot-loader report and the other arguments are not used.
        """
        _check_int(reg, "register", 0, MAX_REGISTER)
        _check_int(value, "value", 0, 0xFFFF)
        _check_int(page, "page", 0, MAX_PAGE)
        if not isinstance(write, bool):
            raise TypeError(f"write must be a bool, not {type(write).__name__}")
        data = (ctypes.c_uint8 * 2)(value & 0xFF, value >> 8)
        self._call("passing a value to the boot loader", self._lib.bootLoader, int(write), page,
                   reg, data)
