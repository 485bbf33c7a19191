"""Finding a USB instrument by the MAC address it reports. The library lists positions and types
only, and positions follow the order instruments were plugged in, so each listed position is
opened in turn (which claims its interface: one that another program holds cannot be read, and
is named as in use), its MAC read, and closed again."""

from typing import List, NamedTuple, Optional

from ._errors import InstrumentError, failure
from ._trace import Reason

# The kind of a USB open refused because the interface is claimed elsewhere.
IN_USE_KIND = "in-use"


class UsbMacReading(NamedTuple):
    """What one listed position answered when asked its MAC: the MAC as text, or the failure
    that kept it from being read (`in_use` when another program holds the instrument)."""

    position: int
    type: int
    mac: Optional[str]
    error: Optional[InstrumentError]

    @property
    def in_use(self) -> bool:
        return self.error is not None and self.error.kind == IN_USE_KIND

    def summary(self) -> str:
        where = f"usb:{self.position}"
        if self.mac is not None:
            return f"{where} {self.mac}"
        if self.in_use:
            return f"{where} in use"
        return f"{where} not read ({self.error.reason if self.error else 'no reason'})"


def parse_mac(value: object) -> int:
    """The 48-bit word of MAC text as qvctl takes it: six two-digit hex groups separated by
    colons, either case."""
    if not isinstance(value, str):
        raise TypeError(f"mac must be text like 02:51:56:00:00:01, not {type(value).__name__}")
    groups = value.split(":")
    if len(groups) != 6 or not all(
            len(group) == 2 and all(c in "0123456789abcdefABCDEF" for c in group)
            for group in groups):
        raise ValueError(f"mac {value!r} is not six two-digit hex numbers separated by colons, "
                         "like 02:51:56:00:00:01")
    return int("".join(groups), 16)


def read_usb_macs(instrument_class, devices) -> List[UsbMacReading]:
    """Opens each of `devices` (list_usb()'s) in turn and reads its MAC."""
    readings = []
    for device in devices:
        instrument = instrument_class.usb(device.position, type=device.type)
        try:
            with instrument:
                readings.append(UsbMacReading(device.position, device.type, instrument.mac, None))
        except InstrumentError as error:
            readings.append(UsbMacReading(device.position, device.type, None, error))
    return readings


def match(mac: str, readings: List[UsbMacReading]) -> UsbMacReading:
    """The one reading that carries `mac`; InstrumentError (kind usb) when none or several do."""
    found = [reading for reading in readings if reading.mac == mac]
    if len(found) == 1:
        return found[0]
    if not readings:
        reason = "no USB instrument is listed"
    elif not found:
        reason = (f"no USB instrument reports MAC {mac} ("
                  + ", ".join(reading.summary() for reading in readings) + ")")
    else:
        reason = (f"{len(found)} USB instruments report MAC {mac} ("
                  + ", ".join(f"usb:{reading.position}" for reading in found)
                  + "): name one by its position")
    raise failure("finding the instrument", f"usb:mac={mac}", Reason("usb", reason))
