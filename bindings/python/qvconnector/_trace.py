"""The library's reasons read back to say why a call failed (docs/trace.md, format 1), and the
wire trace handed to the "qvconnector" logger.

The library writes the `trace`, `create` and `fail` lines where QVCONNECTOR_REASONS says, read
once by the first call into the library, whatever QVCONNECTOR_TRACE (the wire trace) is set to.
When QVCONNECTOR_REASONS is unset or empty, the package sets it to a private file just for its
first call into the library and takes it away again at once, so that no child process inherits
it; it keeps that file small by emptying it between calls, and on POSIX removes its name once the
library holds it open. A setting of the user's is left as it is: a file is read (never emptied)
from where it ended when the call began; "0" (off) and standard error ("1") cannot be read back.

When the "qvconnector" logger takes DEBUG records at the package's first call, the wire trace's
lines go to it too: with QVCONNECTOR_TRACE unset, through a private file named for that first
call like the reasons file; with a file of the user's, read from its end on; "0" and "1" leave
the wire trace where the user put it.

Nothing is inferred from the lines: an instance's number is the one its `create` line gives its
handle, and a failed call's reason and kind are those of the `fail` line that the library wrote
for that call on that instance. Where there is no such line the reason says so.
"""

import logging
import os
import tempfile
import threading
from typing import Dict, List, NamedTuple, Optional

VARIABLE = "QVCONNECTOR_TRACE"
REASONS_VARIABLE = "QVCONNECTOR_REASONS"
PREFIX = "qvconnector "
NO_REASON = "no reason in the trace"
OFF = "no reason: reasons are off (QVCONNECTOR_REASONS=0)"
TO_STANDARD_ERROR = "no reason: reasons go to standard error (QVCONNECTOR_REASONS=1)"
TAKEN = ("no reason: another user of the library in this process set up its trace before the "
         "package could")
UNKNOWN = "unknown"  # the kind of a reason the trace does not give
# The private files are emptied when they have grown past this and no call is under way; past
# the hard limit the reasons file is emptied even then (a call under way may lose its lines).
SOFT_LIMIT = 1 << 20
HARD_LIMIT = 16 << 20

LOGGER = logging.getLogger("qvconnector")
LOGGER.addHandler(logging.NullHandler())  # a library's logger: the program chooses the handlers


class Event(NamedTuple):
    seconds: float
    instance: int  # 0 for the process itself
    name: str
    keys: Dict[str, str]


class Reason(NamedTuple):
    kind: str  # the library's kind (timeout, unreachable, closed, ...) or "unknown"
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


def parse_lines(text: str) -> List[Event]:
    events = (parse_line(line.rstrip("\r")) for line in text.split("\n"))
    return [event for event in events if event]


def handle_text(handle: int) -> str:
    """A handle as `create` lines write it."""
    return hex(handle)


def instance_number(events: List[Event], handle: int) -> Optional[int]:
    """The number the latest `create` line for this handle gives its instance."""
    text = handle_text(handle)
    for event in reversed(events):
        if event.name == "create" and event.keys.get("handle") == text:
            return event.instance
    return None


def failure_reason(events: List[Event], instance: int, call: str) -> Reason:
    """The reason and kind of the latest `fail` line of this call on this instance; without
    one, that the trace has none (and how many lines it lost)."""
    lost = 0
    for event in reversed(events):
        lost += int(event.keys.get("lost", "0")) if event.keys.get("lost", "").isdigit() else 0
        if (event.name == "fail" and event.instance == instance
                and event.keys.get("call") == call and event.keys.get("reason")):
            return Reason(event.keys.get("kind") or UNKNOWN,
                          event.keys["reason"].replace("_", " "))
    if lost:
        return Reason(UNKNOWN, f"{NO_REASON} ({lost} {'line' if lost == 1 else 'lines'} lost)")
    return Reason(UNKNOWN, NO_REASON)


class Mark(NamedTuple):
    position: int
    generation: int


def _file_size(fd: int) -> int:
    return os.fstat(fd).st_size


def _read_file(fd: int, start: int, limit: int = -1) -> bytes:
    """The file from `start` on (to `limit` bytes). pread leaves the file position alone, which
    a forked process shares."""
    chunks, position = [], start
    while limit < 0 or position - start < limit:
        if hasattr(os, "pread"):
            chunk = os.pread(fd, 1 << 16, position)
        else:
            os.lseek(fd, position, os.SEEK_SET)
            chunk = os.read(fd, 1 << 16)
        if not chunk:
            break
        chunks.append(chunk)
        position += len(chunk)
    return b"".join(chunks)


def _private_file() -> (int, str):
    return tempfile.mkstemp(prefix="qvconnector-trace-", suffix=".log")


def _remove_at_exit(fd: int, path: str) -> None:
    def remove() -> None:
        try:
            os.close(fd)
            os.unlink(path)
        except OSError:
            pass

    import atexit
    atexit.register(remove)


def _unlink_now_or_at_exit(fd: int, path: str) -> None:
    """The library holds the file open now; nothing is left behind on POSIX."""
    try:
        os.unlink(path)
    except OSError:  # Windows: removed at exit instead
        _remove_at_exit(fd, path)


class WireLog:
    """The wire trace's lines handed to the logger at DEBUG as the package's calls end."""

    def __init__(self, environ):
        self.fd: Optional[int] = None
        self.path: Optional[str] = None
        self.owned = False
        self._position = 0
        self._partial = b""
        self.setting = ""
        value = environ.get(VARIABLE, "")
        if value == "":
            self.fd, self.path = _private_file()
            self.owned = True
            self.setting = "the logger, through a private file"
        elif value in ("0", "1"):
            self.setting = f"where QVCONNECTOR_TRACE={value} puts it, not the logger"
        else:
            self.path = value
            self.setting = f"{value}, and the logger"
            self._open_user_file()

    def _open_user_file(self) -> None:
        try:
            self.fd = os.open(self.path, os.O_RDONLY | getattr(os, "O_BINARY", 0))
            self._position = _file_size(self.fd)
        except OSError:  # not there yet: the library creates it at its first call
            pass

    def after_first_call(self) -> None:
        if self.fd is None and self.path:
            self._open_user_file()
            self._position = 0
        if self.owned:
            _unlink_now_or_at_exit(self.fd, self.path)
        if self.fd is None:
            LOGGER.debug("wire trace lines do not reach this logger: %s", self.setting)

    def forward(self, calls_in_flight: int) -> None:
        """Hands the lines written since the last look to the logger. Under the tap's lock."""
        if self.fd is None:
            return
        end = _file_size(self.fd)
        if end < self._position:  # emptied by another reader of the user's file
            self._position = 0
        text = self._partial + _read_file(self.fd, self._position)
        self._position += len(text) - len(self._partial)
        *lines, self._partial = text.split(b"\n")
        for line in lines:
            LOGGER.debug("%s", line.decode("utf-8", "replace").rstrip("\r"))
        if self.owned and self._position > SOFT_LIMIT and calls_in_flight == 0:
            os.ftruncate(self.fd, 0)  # the library appends: its next line starts the file
            self._position = 0


class TraceTap:
    """Where the reasons go and how the package reads back the lines of one call."""

    def __init__(self, environ=os.environ):
        self._environ = environ
        self._lock = threading.Lock()
        if hasattr(os, "register_at_fork"):  # a child forked while a thread held it starts free
            os.register_at_fork(after_in_child=self._after_fork)
        self._in_flight = 0
        self._generation = 0
        self._instances = 0
        self._chosen = False  # the package has made its first call into the library
        self._owned = False
        self._fd: Optional[int] = None
        self._start = 0  # where a file of the user's ended before this process wrote to it
        self._none = None  # why no reason can be had, when none can
        self.path: Optional[str] = None
        self.library_version: Optional[str] = None  # from the trace's first line, once read
        # The wire trace reaches the logger only when it takes DEBUG records now.
        self._wire = WireLog(environ) if LOGGER.isEnabledFor(logging.DEBUG) else None
        setting = environ.get(REASONS_VARIABLE, "")
        if setting == "":
            self._fd, self.path = _private_file()
            self._owned = True
            self.setting = "read back by the package from a private file"
        elif setting == "0":
            self._none = OFF
            self.setting = "QVCONNECTOR_REASONS=0: off, so failures carry no reason"
        elif setting == "1":
            self._none = TO_STANDARD_ERROR
            self.setting = ("QVCONNECTOR_REASONS=1: to standard error, which the package cannot "
                            "read back")
        else:
            self.path = setting
            self.setting = f"{setting}: the file QVCONNECTOR_REASONS names, which the package reads"
            self._open_user_file()
        trace = environ.get(VARIABLE, "")
        self.wire_setting = ("off" if trace in ("", "0") else "standard error" if trace == "1"
                             else trace)
        if self._wire:
            self.wire_setting = self._wire.setting

    def _after_fork(self) -> None:
        self._lock = threading.Lock()
        self._in_flight = 0

    def _open_user_file(self) -> None:
        try:
            self._fd = os.open(self.path, os.O_RDONLY | getattr(os, "O_BINARY", 0))
            self._start = self._end_of_file()
        except OSError:  # not there yet: the library creates it with its first call
            pass

    @property
    def owned(self) -> bool:
        return self._owned

    @property
    def created_any(self) -> bool:
        return self._instances > 0

    def create_instance(self, create, *arguments):
        """(handle, the number its `create` line gives it, or None) of a new instance."""
        with self._lock:
            before = self._end_of_file() if self._fd is not None else 0
            handle = self._choosing_sink(create, *arguments)
            self._forward_wire()
            if not handle:
                return handle, None
            self._instances += 1
            if self._fd is None:
                return handle, None
            return handle, instance_number(parse_lines(self._read_from(before)), handle)

    def call(self, function, *arguments):
        """A library call of the process (one without an instance), which may be the first the
        package makes and so the one that has the library choose its sinks."""
        with self._lock:
            return self._choosing_sink(function, *arguments)

    def _choosing_sink(self, function, *arguments):
        """Runs a library call with the lock held. The library reads the variables at the first
        call made into it, so the package's first call runs with its private files named there,
        and the names are taken away again at once: no child process is to inherit them."""
        if self._chosen:
            return function(*arguments)
        self._chosen = True
        named = {}
        if self._owned:
            named[REASONS_VARIABLE] = self.path
        if self._wire and self._wire.owned:
            named[VARIABLE] = self._wire.path
        self._environ.update(named)
        try:
            result = function(*arguments)
        finally:
            for name, value in named.items():
                if self._environ.get(name) == value:
                    del self._environ[name]
        self._after_first_use()
        return result

    def _after_first_use(self) -> None:
        if self._fd is None and self.path:
            self._open_user_file()
            self._start = 0
        if self._fd is not None:
            self.library_version = self._read_library_version()
        if self._owned:
            # The library writes its first line when it opens its sink: an empty file means it
            # chose its sinks before the package could name this one.
            if self._end_of_file() == 0:
                self._none = TAKEN
            _unlink_now_or_at_exit(self._fd, self.path)
        if self._wire:
            self._wire.after_first_call()

    def _forward_wire(self) -> None:
        if self._wire:
            self._wire.forward(self._in_flight)

    def _end_of_file(self) -> int:
        return _file_size(self._fd)

    def _read_from(self, start: int, limit: int = -1) -> str:
        return _read_file(self._fd, start, limit).decode("utf-8", "replace")

    def begin(self) -> Optional[Mark]:
        """Notes where the reasons end before a call."""
        if self._fd is None:
            if self._wire:
                with self._lock:
                    self._in_flight += 1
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

    def end(self, mark: Optional[Mark], instance: Optional[int], call: str,
            failed: bool) -> Optional[Reason]:
        """After a call: when it failed, its reason from its `fail` line (instance 0 for a call
        with no instance); None when it succeeded."""
        text = ""
        if mark is not None or self._wire:
            with self._lock:
                self._in_flight -= 1
                self._forward_wire()
                if mark is not None and failed and self._none is None and instance is not None:
                    start = mark.position if mark.generation == self._generation else 0
                    text = self._read_from(min(start, self._end_of_file()))
        if not failed:
            return None
        if mark is None or self._none is not None:
            return Reason(UNKNOWN, self._none or NO_REASON)
        if instance is None:  # its create line is not in the trace
            return Reason(UNKNOWN, NO_REASON)
        return failure_reason(parse_lines(text), instance, call)

    def _read_library_version(self) -> Optional[str]:
        """The library version from the trace line the first call made it write."""
        for event in parse_lines(self._read_from(self._start, 1 << 16)):
            if event.instance == 0 and event.name == "trace":
                return event.keys.get("library")
        return None
