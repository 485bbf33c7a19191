"""USB instruments on an emulated bus (umockdev, through the C interface of the USB tests' bus):
what a register report carries, and each kind of USB failure's class, reason and kind, in the
words of the library's own `fail` line. Runs where QV_USB_BUS names that library and the process
runs under umockdev-wrapper (the ctest `usb.python`); skipped elsewhere. The bus must exist
before the library's first USB call in a process, so each case runs in a child of its own."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

BUS = os.environ.get("QV_USB_BUS", "")

# The child: puts one instrument (type 5) at position 0, runs CASE and prints what happened.
CHILD = r"""
import ctypes, json, sys, qvconnector
from qvconnector import _library, _trace

case = sys.argv[2]
bus_library = ctypes.CDLL(sys.argv[1])
bus_library.qvtest_bus_new.restype = ctypes.c_void_p
bus_library.qvtest_bus_free.argtypes = [ctypes.c_void_p]
bus_library.qvtest_bus_add.restype = ctypes.c_void_p
bus_library.qvtest_bus_add.argtypes = [ctypes.c_void_p, ctypes.c_uint8, ctypes.c_uint16]
bus_library.qvtest_instrument_script_reply.argtypes = [ctypes.c_void_p, ctypes.c_char_p,
                                                       ctypes.c_size_t]
bus_library.qvtest_instrument_unplug.argtypes = [ctypes.c_void_p]
bus_library.qvtest_instrument_reports.argtypes = [ctypes.c_void_p]
bus_library.qvtest_instrument_reports.restype = ctypes.c_size_t
bus_library.qvtest_instrument_report.argtypes = [ctypes.c_void_p, ctypes.c_size_t,
                                                 ctypes.c_char_p, ctypes.c_size_t]
bus_library.qvtest_instrument_report.restype = ctypes.c_size_t
bus = bus_library.qvtest_bus_new()
assert bus, "no emulated bus: not under umockdev-wrapper"
device = bus_library.qvtest_bus_add(bus, 1, 0x0A05)

def script(reply):
    bus_library.qvtest_instrument_script_reply(device, reply, len(reply))

def reports():
    out = []
    for index in range(bus_library.qvtest_instrument_reports(device)):
        buffer = ctypes.create_string_buffer(4)
        bus_library.qvtest_instrument_report(device, index, buffer, 4)
        out.append(buffer.raw.hex())
    return out

result = {}
instrument = qvconnector.Instrument.usb(0, type=5)
try:
    if case == "not found":
        qvconnector.Instrument.usb(1, type=5).open()
    instrument.open()
    if case == "query":
        script(bytes(range(1, 21)))
        result["read"] = instrument.usb_query(255).hex()
        script(bytes([0x42] * 20))
        result["written"] = instrument.usb_query(3, write=True).hex()
        refused = []
        for call in (lambda: instrument.read_register(1), lambda: instrument.write_register(1, 5),
                     lambda: instrument.usb_query(256)):
            try:
                call()
            except (TypeError, ValueError) as error:
                refused.append(type(error).__name__)
                if isinstance(error, qvconnector.InstrumentError):
                    result.setdefault("refusals", []).append([error.kind, error.reason])
        result["refused"] = refused
        result["reports"] = reports()
    elif case == "compatible mode":
        instrument.compatible_ip
    elif case == "silent":
        instrument.ip
    elif case == "transfer error":
        script(bytes([0x42] * 70))  # more than a packet: the driver's overflow
        instrument.ip
    elif case == "removal":
        bus_library.qvtest_instrument_unplug(device)
        instrument.ip
    elif case == "short reply":
        script(bytes([0x34, 0x12, 0x56]))
        instrument.usb_query(4)
except qvconnector.InstrumentError as error:
    result.update(cls=type(error).__name__, reason=error.reason, kind=error.kind)
    fails = [event for event in _trace.parse_lines(_library.tap()._read_from(0))
             if event.name == "fail"]
    if fails:
        result["line"] = [fails[-1].keys["reason"].replace("_", " "), fails[-1].keys["kind"]]
sys.stdout.flush()
print("\n" + json.dumps(result))  # after the library's "Error: N", which ends no line
sys.stdout.flush()
del instrument
import gc
gc.collect()  # the instance goes before the bus it used
bus_library.qvtest_bus_free(ctypes.c_void_p(bus))
"""


@unittest.skipUnless(BUS and "libumockdev-preload" in os.environ.get("LD_PRELOAD", ""),
                     "needs the emulated USB bus (ctest usb.python)")
class UsbTest(unittest.TestCase):
    def run_case(self, case, trace=None):
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("QVCONNECTOR_TRACE", "QVCONNECTOR_REASONS")}
        if trace is not None:
            environment["QVCONNECTOR_TRACE"] = trace
        child = subprocess.run([sys.executable, "-c", CHILD, BUS, case], capture_output=True,
                               text=True, timeout=60, env=environment)
        self.assertEqual(child.returncode, 0, child.stderr)
        result = json.loads(child.stdout.splitlines()[-1])
        result["stderr"] = child.stderr
        return result

    def test_only_the_reports_own_query_reaches_the_instrument(self):
        result = self.run_case("query")
        self.assertEqual(result["read"], bytes(range(1, 21)).hex())
        self.assertEqual(result["written"], "42" * 20)
        # An access of a value has no USB form: the one class of such refusals, a TypeError.
        self.assertEqual(result["refused"],
                         ["InstrumentUnsupported", "InstrumentUnsupported", "ValueError"])
        for kind, reason in result["refusals"]:
            self.assertEqual(kind, "unsupported")
            self.assertRegex(reason, r"^not supported over USB; .*usb_query\(reg")
        # The read-out before each report reads; the reports are the two queries alone.
        self.assertEqual(result["reports"], ["fa0000ff", "fa010003"])

    def test_each_kind_of_usb_failure(self):
        # case, class, kind, reason (None: the fail line's words alone)
        cases = [
            ("not found", "InstrumentError", "usb", "USB not found (type 5, position 1)"),
            ("compatible mode", "InstrumentUnsupported", "unsupported", None),
            ("silent", "InstrumentTimeout", "timeout", "USB reply timed out"),
            ("transfer error", "InstrumentError", "usb", None),
            ("removal", "InstrumentError", "usb", None),
            ("short reply", "InstrumentError", "usb", None),
        ]
        for case, cls, kind, reason in cases:
            with self.subTest(case):
                result = self.run_case(case)
                self.assertEqual(result.get("cls"), cls, result)
                self.assertEqual([result["reason"], result["kind"]], result["line"])
                self.assertEqual(result["kind"], kind)
                if reason:
                    self.assertEqual(result["reason"], reason)

    def test_a_device_gone_says_so_whatever_the_trace(self):
        with tempfile.TemporaryDirectory() as directory:
            user_file = os.path.join(directory, "trace.log")
            for trace in (None, "0", "1", user_file):
                with self.subTest(trace=trace):
                    result = self.run_case("removal", trace)
                    self.assertEqual([result.get("cls"), result.get("kind"), result.get("reason")],
                                     ["InstrumentError", "usb", "USB device gone"])
                    # The user's trace holds the library's lines for "1" and the file only.
                    wire = result["stderr"]
                    if trace == user_file:
                        with open(user_file) as lines:
                            wire = lines.read()
                    self.assertEqual("fail call=ipReader kind=usb reason=USB_device_gone" in wire,
                                     trace in ("1", user_file), wire)

if __name__ == "__main__":
    unittest.main()
