"""The library's wire trace, read back to say why a call failed (docs/trace.md, format 1).

The library writes its trace where QVCONNECTOR_TRACE says, read once when the first instance is
created. When the variable is unset or empty, the package sets it to a private file just for the
creation of its first instance and takes it away again at once, so that no child process
inherits it; it keeps that file small by emptying it between calls, and on POSIX removes its name
once the library holds it open. A setting of the user's is left as it is: a file is read (never
emptied) from where it ended when the call began; "0" (off) and standard error ("1") cannot be
read back, and then failures say that they carry no reason.

Nothing is inferred from the lines: an instance's number is the one its `create` line gives its
handle, and a failed call's reason and kind are those of the `fail` line that the library wrote
for that call on that instance. Where there is no such line the reason says so.
"""

import os
import tempfile
import threading
from typing import Dict, List, NamedTuple, Optional

VARIABLE = "QVCONNECTOR_TRACE"
PREFIX = "qvconnector "
NO_REASON = "no reason in the trace"
OFF = "no reason: the trace is off (QVCONNECTOR_TRACE=0)"
TO_STANDARD_ERROR = "no reason: the trace goes to standard error (QVCONNECTOR_TRACE=1)"
TAKEN = ("no reason: another user of the library in this process set up its trace before the "
         "package could")
UNKNOWN = "unknown"  # the kind of a reason the trace does not give
# The private file is emptied when it has grown past this and no call is under way; past the
# hard limit it is emptied even then (a call under way may lose the lines it had so far).
SOFT_LIMIT = 1 << 20
HARD_LIMIT = 16 << 20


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


class TraceTap:
    """Where the trace goes and how the package reads back the lines of one call."""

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
        setting = environ.get(VARIABLE, "")
        if setting == "":
            self._fd, self.path = tempfile.mkstemp(prefix="qvconnector-trace-", suffix=".log")
            self._owned = True
            self.setting = "read back by the package from a private file"
        elif setting == "0":
            self._none = OFF
            self.setting = "0: off, so failures carry no reason"
        elif setting == "1":
            self._none = TO_STANDARD_ERROR
            self.setting = "1: to standard error, which the package cannot read back for reasons"
        else:
            self.path = setting
            self.setting = f"{setting}: the file named, which the package reads back"
            self._open_user_file()

    def _after_fork(self) -> None:
        self._lock = threading.Lock()
        self._in_flight = 0

    def _open_user_file(self) -> None:
        try:
            self._fd = os.open(self.path, os.O_RDONLY | getattr(os, "O_BINARY", 0))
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
        """(handle, the number its `create` line gives it, or None) of a new instance."""
        with self._lock:
            before = self._end_of_file() if self._fd is not None else 0
            handle = self._choosing_sink(create, *arguments)
            if not handle:
                return handle, None
            self._instances += 1
            if self._fd is None:
                return handle, None
            return handle, instance_number(parse_lines(self._read_from(before)), handle)

    def call(self, function, *arguments):
        """A library call of the process (one without an instance), which may be the first the
        package makes and so the one that has the library choose its sink."""
        with self._lock:
            return self._choosing_sink(function, *arguments)

    def _choosing_sink(self, function, *arguments):
        """Runs a library call with the lock held. The library reads the variable at the first
        call made into it, so the package's first call runs with its private file named there,
        and the name is taken away again at once: no child process is to inherit it."""
        if self._chosen:
            return function(*arguments)
        self._chosen = True
        if self._owned:
            self._environ[VARIABLE] = self.path
        try:
            result = function(*arguments)
        finally:
            if self._owned and self._environ.get(VARIABLE) == self.path:
                del self._environ[VARIABLE]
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
            # chose its sink before the package could name this one.
            if self._end_of_file() == 0:
                self._none = TAKEN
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

    def end(self, mark: Optional[Mark], instance: Optional[int], call: str,
            failed: bool) -> Optional[Reason]:
        """After a call: when it failed, its reason from its `fail` line (instance 0 for a call
        with no instance); None when it succeeded."""
        text = ""
        if mark is not None:
            with self._lock:
                self._in_flight -= 1
                if failed and self._none is None and instance is not None:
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
        """The library version from the trace line the first instance made it write."""
        for event in parse_lines(self._read_from(self._start, 1 << 16)):
            if event.instance == 0 and event.name == "trace":
                return event.keys.get("library")
        return None
