"""The exceptions of a failed instrument operation, one class per kind of failure."""

from . import _trace


class InstrumentError(OSError):
    """An instrument operation failed.

    `operation` says what was attempted ("reading register 40 of page 0"), `instrument` on what
    ("Ethernet instrument 192.168.1.2"), `reason` why, in the words of the library's trace
    ("no reply within 2 s"), and `kind` is the library's kind of the failure: timeout,
    unreachable, closed, garbled, usb, address, busy, not-open, unsupported, argument, denied or
    in-use (or another the library adds later, to be taken as usb), or unknown when the trace
    gives no reason. Instances survive pickling, so they cross process
    pools.
    """

    def __init__(self, operation: str, instrument: str, reason: str = _trace.NO_REASON,
                 kind: str = "unknown"):
        super().__init__(f"{operation} failed on {instrument}: {reason}")
        self.operation = operation
        self.instrument = instrument
        self.reason = reason
        self.kind = kind

    def __reduce__(self):
        return type(self), (self.operation, self.instrument, self.reason, self.kind)


class InstrumentTimeout(InstrumentError, TimeoutError):
    """The instrument did not answer, or a connection attempt to it timed out, within its bound."""


class InstrumentUnreachable(InstrumentError, ConnectionError):
    """The instrument refused the connection, could not be reached, or closed the connection."""


class InstrumentAccessDenied(InstrumentError, PermissionError):
    """This user may not open the instrument's USB device (on Linux: its node under
    /dev/bus/usb; the reason names it and the fix)."""


class InstrumentUnsupported(InstrumentError, TypeError):
    """The operation has no form over this interface (a register's value, or the compatible-mode
    address, over USB). A TypeError too, as the package's refusal of a register access over USB
    was before."""


_CLASS_OF_KIND = {
    "timeout": InstrumentTimeout,
    "unreachable": InstrumentUnreachable,
    "closed": InstrumentUnreachable,
    "unsupported": InstrumentUnsupported,
    "denied": InstrumentAccessDenied,
}


def failure(operation: str, instrument: str, reason: _trace.Reason) -> InstrumentError:
    """The exception for a failure of this kind, logged to the "qvconnector" logger at INFO as
    it is made (the caller raises it, and decides whether it matters)."""
    error = _CLASS_OF_KIND.get(reason.kind, InstrumentError)(operation, instrument, reason.text,
                                                             reason.kind)
    _trace.LOGGER.info("%s", error, extra={"operation": operation, "instrument": instrument,
                                          "reason": reason.text, "kind": reason.kind})
    return error
