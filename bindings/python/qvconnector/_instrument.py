"""Instruments over Ethernet or USB, on top of the library's C interface."""

import ctypes
import threading
import weakref
from typing import Callable, List, NamedTuple, Optional

from . import _addresses, _host_names, _usb_mac
from ._addresses import AddressText
from ._errors import InstrumentError, failure
from ._library import ConnectorConfig, Library, library, tap
from ._trace import Reason

_ETHERNET = 0
_USB = 1
USB_SLOTS = 32
_USB_REPLY_BYTES = 20
MAX_REGISTER = 2047
MAX_PAGE = 15
# How often a caller waiting for a call on another thread looks up, so that Ctrl-C is seen on
# every platform (on Windows a wait is not interrupted by it).
_WAIT_SLICE_S = 0.05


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
    lib, trace = library(), tap()
    mark = trace.begin()
    listed = False
    try:
        listed = bool(trace.call(lib.getQVDevices, slots))
    finally:
        reason = trace.end(mark, 0, "getQVDevices", failed=not listed)
    if not listed:
        raise failure("listing USB instruments", "the USB bus", reason)
    return [UsbDevice(position, kind) for position, kind in enumerate(slots) if kind != 0]


def usb_macs() -> List[_usb_mac.UsbMacReading]:
    """Every instrument attached by USB with the MAC it reports, in position order. Unlike
    list_usb(), this opens each instrument in turn (claiming it while its MAC is read); one that
    cannot be opened or read has `mac` None and the failure in `error` (`in_use` when another
    program holds it)."""
    return _usb_mac.read_usb_macs(Instrument, list_usb())


class _Handle:
    """The library instance behind an Instrument, destroyed once nothing uses it: an open that
    runs on after Ctrl-C keeps it until the open has returned. `number` is the one its `create`
    line gives it (None when the trace does not say)."""

    def __init__(self, lib: Library, config: ConnectorConfig):
        self.lib = lib
        self.pointer, self.number = tap().create_instance(lib.createInstance, ctypes.byref(config))
        if not self.pointer:
            raise MemoryError("the library could not create an instance")
        self.lock = threading.Lock()
        self.busy = False  # a call runs on a worker thread
        self.released = False

    def release(self) -> None:
        with self.lock:
            self.released = True
            if not self.busy:
                self.destroy()

    def destroy(self) -> None:  # with lock held
        if self.pointer:
            self.lib.destroyInstance(self.pointer)
            self.pointer = None


class _Job:
    def __init__(self):
        self.done = threading.Event()
        self.result = 0
        self.error: Optional[BaseException] = None  # what the call raised, if it did
        self.abandoned = False


class Instrument:
    """One instrument, reached over Ethernet or USB.

    Make one with Instrument.ethernet(address) or Instrument.usb(position); open it with open()
    or by using it as a context manager, which closes it again:

        with qvconnector.Instrument.ethernet("192.168.1.2") as instrument:
            print(instrument.ip, instrument.board_id)

    Every operation blocks for a bounded time (see the library's documentation) and raises
    InstrumentError when it fails: InstrumentTimeout when the instrument did not answer in time,
    InstrumentUnreachable when it refused or could not be reached; `reason` says why. One
    instrument is used by one thread at a time (calls from several threads wait for each other).
    """

    def __init__(self, *arguments: object, **keywords: object):
        """Not called directly: Instrument.ethernet(address) or Instrument.usb(position)."""
        raise TypeError("make an Instrument with Instrument.ethernet(address) or "
                        "Instrument.usb(position)")

    @classmethod
    def _make(cls, kind: int, device_type: int, position: int,
              address: Optional[str]) -> "Instrument":
        self = cls.__new__(cls)
        self._kind = kind
        self._type = device_type
        self._position = position
        self._address = address
        self._host_name: Optional[str] = None
        self._mac: Optional[str] = None  # found by its MAC: the MAC it must report once open
        self._open = False
        self._lock = threading.RLock()
        self._lib: Library = library()
        self._tap = tap()
        self._handle = self._new_handle()
        return self

    def _new_handle(self) -> _Handle:
        handle = _Handle(self._lib, ConnectorConfig(self._kind, self._type, self._position))
        weakref.finalize(self, handle.release)
        return handle

    @classmethod
    def ethernet(cls, address: AddressText) -> "Instrument":
        """The instrument at this IPv4 address or host name, not yet opened.

        The address is four decimal octets 0-255 (leading zeros are decimal: "192.168.001.010"
        is 192.168.1.10), an ipaddress.IPv4Address, or a host name, which is looked up here, as
        qvctl does, to the first IPv4 address the system's resolver gives, within 5 s (a name
        with none, or not looked up in time, raises InstrumentError of kind "address"). Other
        text, and 255.255.255.255, raise ValueError.
        """
        if isinstance(address, str) and _host_names.is_host_name(address):
            word, why = _host_names.look_up_ipv4(address)
            if word is None:
                raise failure("looking up the host name", f"Ethernet instrument {address}",
                              Reason("address", why))
            instrument = cls._make(_ETHERNET, 0, 0, _addresses.format_ipv4(word))
            instrument._host_name = address
            return instrument
        if isinstance(address, str) and _addresses.parse_dotted(address) is None:
            raise ValueError(f"address {address!r} is not an instrument address: give "
                             f"{_addresses.RULE}, or a host name")
        word = _addresses.parse_ipv4(address, "address")
        return cls._make(_ETHERNET, 0, 0, _addresses.format_ipv4(word))

    @classmethod
    def usb(cls, position: Optional[int] = None, type: Optional[int] = None, *,
            mac: Optional[str] = None) -> "Instrument":
        """The USB instrument at this enumeration position (0 to 31), or the one that reports
        this MAC (text like 02:51:56:00:00:01), not yet opened.

        Without `type`, the instrument type is the one list_usb() reports at that position.
        Positions follow the order instruments were plugged in; `mac` finds one wherever it
        is: each listed instrument is opened in turn and its MAC read (see usb_macs()), and
        InstrumentError (kind usb) says so when none or two of them report it. open() then
        reads the MAC again and fails if it differs.
        """
        if mac is not None:
            if position is not None or type is not None:
                raise TypeError("give a USB instrument's position or its mac, not both")
            wanted = _addresses.format_mac(_usb_mac.parse_mac(mac))
            found = _usb_mac.match(wanted, usb_macs())
            instrument = cls._make(_USB, found.type, found.position, None)
            instrument._mac = wanted
            return instrument
        if position is None:
            raise TypeError("give a USB instrument's position or its mac")
        _check_int(position, "position", 0, USB_SLOTS - 1)
        if type is None:
            found = [device.type for device in list_usb() if device.position == position]
            if not found:
                raise failure("finding the instrument", f"USB position {position}",
                              Reason("usb", "no instrument there"))
            type = found[0]
        _check_int(type, "type", 1, 0x7FFFFFFF)
        return cls._make(_USB, type, position, None)

    # ---- Connection ------------------------------------------------------------------------

    @property
    def is_ethernet(self) -> bool:
        return self._kind == _ETHERNET

    @property
    def address(self) -> Optional[str]:
        """The IPv4 address of an Ethernet instrument (a host name's, once looked up); None
        over USB."""
        return self._address

    @property
    def host_name(self) -> Optional[str]:
        """The host name the instrument was given by, if it was; None otherwise."""
        return self._host_name

    @property
    def usb_mac(self) -> Optional[str]:
        """The MAC a USB instrument was found by (Instrument.usb(mac=...)); None otherwise."""
        return self._mac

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
        """Connects to the instrument (nothing happens when it is open already).

        Over Ethernet this takes up to 12 s when nothing answers. Ctrl-C in the main thread
        raises KeyboardInterrupt at once; the library's call then runs on to its end on its
        own thread with the instance it was given, a connection it makes is closed again, and
        the instrument goes on with a new instance, so that nothing waits for that call.
        """
        with self._lock:
            if not self._open:
                address = self._address.encode("ascii") if self._address else None
                number = self._handle.number
                mark = self._tap.begin()
                try:
                    opened = self._interruptible(self._lib.openConnection, address)
                except BaseException:
                    self._tap.end(mark, number, "openConnection", failed=False)
                    raise
                reason = self._tap.end(mark, number, "openConnection", failed=not opened)
                if not opened:
                    raise failure("opening the connection", self._name(), reason)
                self._open = True
                if self._mac is not None:
                    self._check_mac()
        return self

    def _check_mac(self) -> None:
        """Once an instrument found by its MAC is open: the MAC read again, and the open
        undone when it cannot be read or differs (another instrument sits at its position)."""
        try:
            now = self.mac
        except InstrumentError as error:
            self.close()
            raise type(error)("opening the connection", self._name(),
                              f"its MAC could not be read again: {error.reason}",
                              error.kind) from None
        if now != self._mac:
            self.close()
            raise failure("opening the connection", self._name(),
                          Reason("usb", f"the instrument at usb:{self._position} now reports MAC "
                                        f"{now} (instruments were plugged in or out since it "
                                        "was found)"))

    def close(self) -> None:
        """Closes the connection (nothing happens when it is closed already)."""
        with self._lock:
            if self._open:
                self._open = False
                self._lib.closeConnection(self._handle.pointer)

    def _interruptible(self, function: Callable, *arguments: object) -> int:
        """function(instance, *arguments), from the main thread on a worker thread that the
        caller waits for in short slices, so that KeyboardInterrupt is raised at once. The call
        itself cannot be stopped: it runs to its end, a successful open that nobody waits for
        any more is closed, and the instance outlives the call; the instrument takes a new
        one."""
        handle = self._handle
        if threading.current_thread() is not threading.main_thread():
            return function(handle.pointer, *arguments)
        job = _Job()

        def work() -> None:
            result = 0
            try:
                result = function(handle.pointer, *arguments)
            except BaseException as error:  # handed to the caller; the waits below still end
                job.error = error
            with handle.lock:
                job.result = result
                if job.abandoned and result:
                    handle.lib.closeConnection(handle.pointer)
                handle.busy = False
                if handle.released:
                    handle.destroy()
            job.done.set()

        worker = threading.Thread(target=work, name="qvconnector call", daemon=True)
        with handle.lock:
            handle.busy = True
        try:
            worker.start()
        except BaseException:  # no thread to be had: nothing runs, nothing to wait for
            with handle.lock:
                handle.busy = False
            raise
        try:
            while not job.done.wait(_WAIT_SLICE_S):
                pass
        except BaseException:
            with handle.lock:
                if handle.busy:
                    job.abandoned = True
                elif job.result:  # it returned just now; the caller is told it did not
                    handle.lib.closeConnection(handle.pointer)
            # The abandoned call keeps its instance until it returns; the next call of this
            # instrument uses a new one and waits for nothing.
            handle.release()
            self._handle = self._new_handle()
            raise
        if job.error is not None:
            raise job.error
        return job.result

    def __enter__(self) -> "Instrument":
        return self.open()

    def __exit__(self, *exception: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<qvconnector.Instrument {self._name()}, {'open' if self._open else 'closed'}>"

    def _name(self) -> str:
        if self.is_ethernet and self._host_name:
            return f"Ethernet instrument {self._host_name} ({self._address})"
        if self.is_ethernet:
            return f"Ethernet instrument {self._address}"
        if self._mac is not None:
            return f"USB instrument {self._mac} at position {self._position} (type {self._type})"
        return f"USB instrument at position {self._position} (type {self._type})"

    def _call(self, operation: str, function, *arguments) -> None:
        """function(instance, *arguments); on an instrument that is not open the library
        refuses it without any traffic and gives the reason, as for every other failure."""
        with self._lock:
            number = self._handle.number
            mark = self._tap.begin()
            succeeded = False
            try:
                succeeded = bool(function(self._handle.pointer, *arguments))
            finally:
                reason = self._tap.end(mark, number, function.__name__[len("qvconnector_"):],
                                       failed=not succeeded)
            if not succeeded:
                raise failure(operation, self._name(), reason)

    # ---- Network settings ------------------------------------------------------------------

    def _read_word(self, operation: str, function, word_type=ctypes.c_uint32) -> int:
        """One value that the library writes through a pointer."""
        word = word_type()
        self._call(operation, function, ctypes.byref(word))
        return word.value

    def _write_address(self, what: str, function, value: AddressText) -> None:
        word = _addresses.parse_ipv4(value, what)
        self._call(f"setting the {what}", function, word)

    def set_netmask(self, value: AddressText, force: bool = False) -> None:
        """Sets the netmask; one that is not a run of ones then zeros raises ValueError unless
        `force` (it is then sent as it is)."""
        if not isinstance(force, bool):
            raise TypeError(f"force must be a bool, not {type(force).__name__}")
        if force:
            word = _addresses.parse_ipv4(value, "netmask", broadcast=True)
        else:
            word = _addresses.parse_netmask(value)
        self._call("setting the netmask", self._lib.maskChanger, word)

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
        self.set_netmask(value)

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

    def read_register(self, reg: int, page: int = 0) -> int:
        """The 16-bit value of register `reg` (0 to 2047) of page `page` (0 to 15), over
        Ethernet. (A USB instrument answers with a 20-byte reply instead: usb_query.)"""
        _check_int(reg, "register", 0, MAX_REGISTER)
        _check_int(page, "page", 0, MAX_PAGE)
        operation = f"reading register {reg} of page {page}"
        self._refuse_over_usb(operation, "a USB instrument answers a register report with a "
                                         "20-byte reply: usb_query(reg)")
        area = (ctypes.c_uint16 * (_USB_REPLY_BYTES // 2))()
        self._call(operation, self._lib.accessRegister, 0, page, reg, area)
        return area[0]

    def write_register(self, reg: int, value: int, page: int = 0) -> None:
        """Writes the 16-bit `value` to register `reg` (0 to 2047) of page `page` (0 to 15),
        over Ethernet. (A USB report carries no value: usb_query(reg, write=True).)"""
        _check_int(reg, "register", 0, MAX_REGISTER)
        _check_int(value, "value", 0, 0xFFFF)
        _check_int(page, "page", 0, MAX_PAGE)
        operation = f"writing register {reg} of page {page}"
        self._refuse_over_usb(operation, "a USB register report carries no value: "
                                         "usb_query(reg, write=True)")
        area = (ctypes.c_uint16 * (_USB_REPLY_BYTES // 2))(value)
        self._call(operation, self._lib.accessRegister, 1, page, reg, area)

    def usb_query(self, reg: int, write: bool = False) -> bytes:
        """The 20-byte reply of a USB instrument to the register report for register `reg`
        (0 to 255) in the direction `write`. The report carries the direction and that one
        byte, and no page and no value."""
        _check_int(reg, "register", 0, 255)
        if not isinstance(write, bool):
            raise TypeError(f"write must be a bool, not {type(write).__name__}")
        if self.is_ethernet:
            raise TypeError("usb_query is for USB instruments; over Ethernet read_register and "
                            "write_register access the register's value")
        area = (ctypes.c_uint16 * (_USB_REPLY_BYTES // 2))()
        verb = "writing" if write else "reading"
        self._call(f"{verb} register {reg}", self._lib.accessRegister, int(write), 0, reg, area)
        return bytes(area)

    def read_usb_reply(self, reg: int) -> bytes:
        """usb_query(reg): the 20-byte reply to a read report for register `reg`."""
        return self.usb_query(reg)

    def _refuse_over_usb(self, operation: str, instead: str) -> None:
        """An operation with no USB form raises InstrumentUnsupported (also a TypeError), as the
        library's refusals over USB do, before any report."""
        if not self.is_ethernet:
            raise failure(operation, self._name(),
                          Reason("unsupported", f"not supported over USB; {instead}"))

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
