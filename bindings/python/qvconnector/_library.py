"""Finds, loads and describes the qvconnector shared library (ctypes).

The library is chosen, in order:
  1. the file named by the environment variable QVCONNECTOR_LIBRARY;
  2. the copy inside this package (_lib/), which a wheel built to carry the library holds;
  3. the system's installed library: libqvconnector.so.<major> through the dynamic loader on
     Linux, qvconnector.dll on the DLL search path (PATH included) on Windows.
The first of these that is present is the one loaded; when it cannot be loaded, that is an error
rather than a reason to try the next, so that a program never runs on a library it did not ask
for.
"""

import ctypes
import ctypes.util
import os
import sys
import threading
from pathlib import Path
from typing import Callable, Mapping, NamedTuple, Optional

from . import _trace

ENVIRONMENT_VARIABLE = "QVCONNECTOR_LIBRARY"
PACKAGE_DIR = Path(__file__).resolve().parent

try:
    from ._version import __version__
except ImportError:  # imported from the source tree: the build writes _version.py into a wheel
    try:
        __version__ = (PACKAGE_DIR.parent / "version.txt").read_text().strip()
    except OSError:
        __version__ = "0+unknown"


class LibraryChoice(NamedTuple):
    path: str  # a file path, or a bare name for the system's loader to search
    origin: str  # where the choice came from, for messages


def bundled_file_name(platform: str) -> str:
    return "qvconnector.dll" if platform == "win32" else "libqvconnector.so"


def choose_library(
    platform: str = sys.platform,
    environ: Mapping[str, str] = os.environ,
    package_dir: Path = PACKAGE_DIR,
    find_library: Callable[[str], Optional[str]] = ctypes.util.find_library,
) -> LibraryChoice:
    """The library to load, by the order in the module's description."""
    named = environ.get(ENVIRONMENT_VARIABLE)
    if named:
        return LibraryChoice(named, f"the environment variable {ENVIRONMENT_VARIABLE}")
    bundled = package_dir / "_lib" / bundled_file_name(platform)
    if bundled.is_file():
        return LibraryChoice(str(bundled), "the copy inside the qvconnector package")
    if platform == "win32":
        # Since Python 3.8 ctypes does not search PATH for a bare DLL name; find_library does.
        return LibraryChoice(find_library("qvconnector") or "qvconnector.dll", "the system")
    major = __version__.split(".")[0]
    return LibraryChoice(f"libqvconnector.so.{major}", "the system")


_u8 = ctypes.c_uint8
_i32 = ctypes.c_int32
_p = ctypes.c_void_p


class ConnectorConfig(ctypes.Structure):
    _fields_ = [("interfaceKind", _i32), ("deviceType", _i32), ("deviceInstance", _i32)]


# name: (result type, argument types) of the eighteen exports.
_PROTOTYPES = {
    "createInstance": (_p, [ctypes.POINTER(ConnectorConfig)]),
    "destroyInstance": (None, [_p]),
    "openConnection": (_u8, [_p, ctypes.c_char_p]),
    "closeConnection": (_u8, [_p]),
    "ipReader": (_u8, [_p, ctypes.POINTER(ctypes.c_uint32)]),
    "maskReader": (_u8, [_p, ctypes.POINTER(ctypes.c_uint32)]),
    "gatewayReader": (_u8, [_p, ctypes.POINTER(ctypes.c_uint32)]),
    "MACAddrReader": (_u8, [_p, ctypes.POINTER(ctypes.c_uint64)]),
    "ipChanger": (_u8, [_p, ctypes.c_uint32]),
    "maskChanger": (_u8, [_p, ctypes.c_uint32]),
    "gatewayChanger": (_u8, [_p, ctypes.c_uint32]),
    "boardIdReader": (_u8, [_p, ctypes.POINTER(ctypes.c_uint16)]),
    "boardFwRev": (_u8, [_p, ctypes.POINTER(ctypes.c_uint16)]),
    "accessRegister": (_u8, [_p, _i32, _i32, _i32, ctypes.POINTER(ctypes.c_uint16)]),
    "bootLoader": (_u8, [_p, _i32, _i32, _i32, ctypes.POINTER(ctypes.c_uint8)]),
    "compatibleModeIpReader": (_u8, [_p, ctypes.POINTER(ctypes.c_uint32)]),
    "compatibleModeIpChanger": (_u8, [_p, ctypes.c_uint32]),
    "getQVDevices": (_u8, [ctypes.POINTER(_i32)]),
}


class LibraryInfo(NamedTuple):
    """The library the package loaded."""

    path: str  # the file loaded
    origin: str  # where the choice came from: the variable, the package or the system
    version: Optional[str]  # as the library reports it in its trace; None when unknown
    trace: str  # where the wire trace goes (QVCONNECTOR_TRACE)
    reasons: str  # where the reasons go and whether the package reads them (QVCONNECTOR_REASONS)


def _loaded_file(dll: ctypes.CDLL, fallback: str) -> str:
    """The file the loader took for `dll` (a bare name is searched for)."""
    if sys.platform == "win32":
        buffer = ctypes.create_unicode_buffer(32768)
        length = ctypes.windll.kernel32.GetModuleFileNameW(ctypes.c_void_p(dll._handle), buffer,
                                                           len(buffer))
        return buffer.value if length else fallback
    # The mapping that holds one of the library's functions is the library's file.
    address = ctypes.cast(dll.qvconnector_createInstance, ctypes.c_void_p).value
    try:
        with open("/proc/self/maps") as maps:
            for line in maps:
                fields = line.split(maxsplit=5)
                start, _, end = fields[0].partition("-")
                if len(fields) == 6 and int(start, 16) <= address < int(end, 16):
                    return fields[5].strip()
    except (OSError, ValueError):
        pass
    return fallback


class Library:
    """The loaded library: each export as an attribute without its qvconnector_ prefix."""

    def __init__(self, choice: LibraryChoice):
        self.choice = choice
        self.path = choice.path
        try:
            self._dll = ctypes.CDLL(choice.path)
        except OSError as error:
            raise OSError(
                f"cannot load the qvconnector library {choice.path} (from {choice.origin}): "
                f"{error}. Install the library, or name its file in {ENVIRONMENT_VARIABLE}."
            ) from error
        for name, (result, arguments) in _PROTOTYPES.items():
            function = getattr(self._dll, "qvconnector_" + name)
            function.restype = result
            function.argtypes = arguments
            setattr(self, name, function)
        self.path = _loaded_file(self._dll, choice.path)


_loaded: Optional[Library] = None
_tap: Optional[_trace.TraceTap] = None
_loading = threading.Lock()


def _reset_loading_lock() -> None:
    global _loading
    _loading = threading.Lock()


if hasattr(os, "register_at_fork"):  # a child forked while a thread held it starts free
    os.register_at_fork(after_in_child=_reset_loading_lock)


def library() -> Library:
    """The library, loaded on first use (so that importing the package never fails), with the
    package's reading of the trace setting as it stood then."""
    global _loaded, _tap
    with _loading:
        if _loaded is None:
            if _tap is None:
                _tap = _trace.TraceTap()
            _loaded = Library(choose_library())
        return _loaded


def tap() -> _trace.TraceTap:
    library()
    return _tap


def library_info() -> LibraryInfo:
    """The loaded library's file, where it came from, its version and the trace settings.

    Loads the library, and creates (and destroys) one instance when none was created yet, since
    the library reports its version when the first instance starts its trace."""
    loaded = library()
    if _tap.library_version is None and not _tap.created_any:
        config = ConnectorConfig(1, 1, 0)  # a USB instance: creating one touches no device
        handle, _ = _tap.create_instance(loaded.createInstance, ctypes.byref(config))
        if handle:
            loaded.destroyInstance(handle)
    version = _tap.library_version or _version_from_file_name(loaded.path)
    return LibraryInfo(loaded.path, loaded.choice.origin, version, _tap.wire_setting,
                       _tap.setting)


def _version_from_file_name(path: str) -> Optional[str]:
    """libqvconnector.so.0.2.0 is version 0.2.0 (when the trace cannot tell)."""
    name = os.path.basename(os.path.realpath(path))
    prefix = "libqvconnector.so."
    if name.startswith(prefix) and name[len(prefix):].count(".") == 2:
        return name[len(prefix):]
    return None
