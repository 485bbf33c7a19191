"""The library's wire trace, read back to say why a call failed (docs/trace.md, format 1).

The library writes its trace where QVCONNECTOR_TRACE says, read once when the first instance is
created. When the variable is unset or empty, the package points it at a private file before it
loads the library, keeps that file small by emptying it between calls, and on POSIX removes its
name at once so that nothing is left behind. A setting of the user's is left as it is: a file is
read (never emptied) from where it ended when the call began; "0" (off) and standard error ("1")
cannot be read back, so reasons are then "no reason in the trace".

For a failed call the lines of its instance written during the call give a reason and a kind,
by the rules of docs/trace.md, in the same words qvctl uses.
"""

import os
import tempfile
import threading
from typing import Dict, List, NamedTuple, Optional

VARIABLE = "QVCONNECTOR_TRACE"
PREFIX = "qvconnector "
NO_REASON = "no reason in the trace"
# The private file is emptied when it has grown past this and no call is under way; past the
# hard limit it is emptied even then (a call under way may lose the lines it had so far).
SOFT_LIMIT = 1 << 20
HARD_LIMIT = 16 << 20


class Event(NamedTuple):
    seconds: float
    instance: int  # 0 for the process itself (the trace line)
    name: str
    keys: Dict[str, str]


class Reason(NamedTuple):
    kind: str  # address, unreachable, timeout, closed, garbled, usb or unknown
    text: str


def parse_line(line: str) -> Optional[Event]:
    """One trace line (without its line end), or None for anything that is not one."""
    if not line.startswith(PREFIX):
        return None
    words = [word for word in line[len(PREFIX):].split(" ") if word]
    if len(words) < 3 or not words[1].startswith("#") or not words[1][1:].isdigit():
        return None
    try:
        seconds = float(words[0])
    except ValueError:
        return None
    keys = {}
    for word in words[3:]:
        key, equals, value = word.partition("=")
        if not equals or not key:
            return None
        keys[key] = value
    return Event(seconds, int(words[1][1:]), words[2], keys)


def _number(event: Event, key: str) -> Optional[int]:
    value = event.keys.get(key, "")
    return int(value) if value.isdigit() else None


def _after(ms: int) -> str:
    """A measured time in tenths of a second, as every reader writes it."""
    tenths = (ms + 50) // 100
    return f"{tenths // 10}.{tenths % 10} s"


def _within(ms: int) -> str:
    """A bound: whole seconds from 950 ms on, tenths below."""
    return f"{(ms + 500) // 1000} s" if ms >= 950 else _after(ms)


def _bytes(count: int) -> str:
    return "1 byte" if count == 1 else f"{count} bytes"


def _connect_part(event: Event) -> str:
    port = f"port {event.keys.get('port', '?')}"
    result = event.keys.get("result")
    if result == "refused":
        return f"{port} refused"
    if result == "timeout":
        return f"{port} timed out after {_after(_number(event, 'ms') or 0)}"
    if result == "connected":
        return f"{port} connected"
    return f"{port} unreachable"


def _usb_open(event: Event) -> Optional[Reason]:
    result = event.keys.get("result")
    where = f"(type {event.keys.get('type', '?')}, position {event.keys.get('position', '?')})"
    if result == "not-found":
        return Reason("usb", f"USB not found {where}")
    if result == "failed":
        return Reason("usb", f"USB could not be opened {where}")
    return None


def open_reason(events: List[Event]) -> Reason:
    """Why an open failed: every connection attempt in order, or the address or USB line."""
    parts, results = [], []  # every attempt counts as unreachable unless one timed out
    for event in events:
        if event.name == "address":
            return Reason("address", "address text invalid")
        if event.name == "usb-open":
            usb = _usb_open(event)
            if usb:
                return usb
        if event.name == "connect":
            parts.append(_connect_part(event))
            results.append(event.keys.get("result"))
    if not parts:
        return Reason("unknown", NO_REASON)
    return Reason("timeout" if "timeout" in results else "unreachable", ", ".join(parts))


def _reconnect_failed(last_connect: Optional[Event]) -> Reason:
    if last_connect is None:
        return Reason("unknown", "reconnect failed")
    result = last_connect.keys.get("result")
    kind = {"timeout": "timeout", "connected": "unknown"}.get(result, "unreachable")
    return Reason(kind, "reconnect failed, " + _connect_part(last_connect))


def _usb_transfer(event: Event) -> Reason:
    what = "reply" if event.keys.get("dir") == "in" else "request"
    result = event.keys.get("result")
    if result == "timeout":
        return Reason("timeout", f"USB {what} timed out")
    if result == "short":
        return Reason("usb", f"USB {what} short")
    if result == "no-device":
        return Reason("usb", "USB device gone")
    return Reason("usb", f"USB {what} failed")


def access_reason(events: List[Event]) -> Reason:
    """Why an access failed: the first line of the call that tells."""
    last_connect = None
    for event in events:
        keys = event.keys
        if event.name == "connect":
            last_connect = event
        elif event.name == "timeout":
            got, ms = _number(event, "got") or 0, _number(event, "ms") or 0
            if got == 0:
                return Reason("timeout", f"no reply within {_within(ms)}")
            return Reason("timeout",
                          f"no whole reply within {_within(ms)} ({_bytes(got)} arrived)")
        elif event.name == "reply" and keys.get("link") == "frame" and keys.get("frame"):
            count = len(keys.get("hex", "")) // 2
            return Reason("garbled", f"reply of {_bytes(count)}, not one frame")
        elif event.name == "closed":
            return Reason("closed", "closed by the instrument")
        elif event.name == "rejected":
            return Reason("garbled", f"reply failed its checks ({keys.get('hex', '')})")
        elif event.name == "send-failed":
            return Reason("unknown", "request could not be sent")
        elif event.name == "discard" and keys.get("cut") == "deadline":
            return Reason("garbled", "unasked bytes still arriving at the deadline")
        elif event.name == "busy":
            return Reason("unknown", "another call was under way on the instance")
        elif (event.name == "resync" and keys.get("how") == "reconnect"
              and keys.get("result") == "failed"):
            return _reconnect_failed(last_connect)
        elif event.name == "usb-error":
            what = "reply" if keys.get("dir") == "in" else "request"
            return Reason("usb", f"USB {what} failed (error {keys.get('code', '')})")
        elif event.name == "usb-transfer":
            return _usb_transfer(event)
        elif event.name == "usb-open":
            usb = _usb_open(event)
            if usb:
                return usb
    return Reason("unknown", NO_REASON)


class Mark(NamedTuple):
    position: int
    generation: int


class TraceTap:
    """Where the trace goes and how the package reads back the lines of one call."""

    def __init__(self, environ=os.environ):
        self._lock = threading.Lock()
        self._in_flight = 0
        self._generation = 0
        self._instances = 0
        self._owned = False
        self._fd: Optional[int] = None
        self._start = 0  # where a file of the user's ended before this process wrote to it
        self.path: Optional[str] = None
        self.library_version: Optional[str] = None  # from the trace's first line, once read
        setting = environ.get(VARIABLE, "")
        if setting == "":
            self._fd, self.path = tempfile.mkstemp(prefix="qvconnector-trace-", suffix=".log")
            self._owned = True
            environ[VARIABLE] = self.path
            self.setting = "read back by the package from a private file"
        elif setting == "0":
            self.setting = "0: off, so failures carry no reason"
        elif setting == "1":
            self.setting = "1: to standard error, which the package cannot read back for reasons"
        else:
            self.path = setting
            self.setting = f"{setting}: the file named, which the package reads back"
            try:
                self._fd = os.open(setting, os.O_RDONLY | getattr(os, "O_BINARY", 0))
                self._start = self._end_of_file()
            except OSError:  # not there yet: the library creates it with the first instance
                pass

    @property
    def owned(self) -> bool:
        return self._owned

    @property
    def created_any(self) -> bool:
        return self._instances > 0

    def create_instance(self, create, *arguments):
        """(handle, the number the trace gives it) of a new instance."""
        with self._lock:
            handle = create(*arguments)
            if not handle:
                return handle, 0
            self._instances += 1
            if self._instances == 1:
                self._after_first_instance()
            return handle, self._instances

    def _after_first_instance(self) -> None:
        if self._fd is None and self.path:
            try:
                self._fd = os.open(self.path, os.O_RDONLY | getattr(os, "O_BINARY", 0))
            except OSError:
                pass
        if self._fd is not None:
            self.library_version = self._read_library_version()
        if self._owned:
            try:  # the library holds the file open now; nothing is left behind on POSIX
                os.unlink(self.path)
            except OSError:  # Windows: removed at exit instead
                import atexit
                atexit.register(self._remove)

    def _remove(self) -> None:
        try:
            os.close(self._fd)
            os.unlink(self.path)
        except OSError:
            pass

    def _end_of_file(self) -> int:
        return os.fstat(self._fd).st_size

    def _read_from(self, start: int, limit: int = -1) -> str:
        """The file from `start` on (to `limit` bytes). pread leaves the file position alone,
        which a forked process shares."""
        chunks, position = [], start
        while limit < 0 or position - start < limit:
            if hasattr(os, "pread"):
                chunk = os.pread(self._fd, 1 << 16, position)
            else:
                os.lseek(self._fd, position, os.SEEK_SET)
                chunk = os.read(self._fd, 1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
            position += len(chunk)
        return b"".join(chunks).decode("utf-8", "replace")

    def begin(self) -> Optional[Mark]:
        """Notes where the trace ends before a call."""
        if self._fd is None:
            return None
        with self._lock:
            position = self._end_of_file()
            if self._owned and (position > HARD_LIMIT or
                                (position > SOFT_LIMIT and self._in_flight == 0)):
                os.ftruncate(self._fd, 0)
                position = 0
                self._generation += 1
            self._in_flight += 1
            return Mark(position, self._generation)

    def end(self, mark: Optional[Mark], instance: int, failed: bool) -> List[Event]:
        """After a call: when it failed, the lines of its instance that the call added."""
        if mark is None:
            return []
        with self._lock:
            self._in_flight -= 1
            if not failed:
                return []
            start = mark.position if mark.generation == self._generation else 0
            text = self._read_from(min(start, self._end_of_file()))
        events = (parse_line(line.rstrip("\r")) for line in text.split("\n"))
        return [event for event in events if event and event.instance == instance]

    def _read_library_version(self) -> Optional[str]:
        """The library version from the trace line the first instance made it write."""
        for line in self._read_from(self._start, 1 << 16).split("\n"):
            event = parse_line(line)
            if event and event.instance == 0 and event.name == "trace":
                return event.keys.get("library")
        return None
