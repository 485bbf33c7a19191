"""What a failed call raises, against qvsim on loopback: its class, its reason in the trace's
words, and that it survives pickling; and how the package reads the trace back."""

import json
import os
import pickle
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

import qvconnector
from qvconnector import _library, _trace
from simulator import Simulator

ENVIRONMENT = dict(os.environ)
# The reading rules' cases, shared with qvctl's tests.
REASONS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                            os.pardir, "tests", "shared", "trace_reasons.json")


def nobody_address(test: unittest.TestCase) -> str:
    """A loopback address of this test's own where nothing listens."""
    with Simulator(test.id()) as sim:
        return sim.address


class FailureClassTest(unittest.TestCase):
    def check(self, error, cls, operation, instrument, reason, kind):
        self.assertIs(type(error), cls)
        self.assertIsInstance(error, OSError)
        self.assertEqual((error.operation, error.instrument, error.reason, error.kind),
                         (operation, instrument, reason, kind))
        self.assertEqual(str(error), f"{operation} failed on {instrument}: {reason}")
        copy = pickle.loads(pickle.dumps(error))
        self.assertIs(type(copy), cls)
        self.assertEqual((copy.operation, copy.instrument, copy.reason, copy.kind, str(copy)),
                         (operation, instrument, reason, kind, str(error)))

    def open_and_read(self, instrument):
        instrument.open()
        for _ in range(2):  # the closing instrument closes after its first answer
            self.assertEqual(instrument.read_register(20), 0x2711)

    def test_each_kind_of_failure(self):
        read = "reading register 20 of page 0"
        frame_only = ["--no-command"]
        # name, qvsim's options (None: nothing listens), what fails, class, kind, reason
        cases = [
            ("refused", None, "opening the connection", qvconnector.InstrumentUnreachable,
             "unreachable", "port 6653 refused, port 7 refused"),
            # Port 6653 blackholed, port 7 closed (qvsim serves one protocol here).
            ("blackholed", ["--blackhole"], "opening the connection",
             qvconnector.InstrumentTimeout, "timeout",
             "port 6653 timed out after 5.0 s, port 7 refused"),
            ("silent", frame_only + ["--fault", "silent"], read, qvconnector.InstrumentTimeout,
             "timeout", "no reply within 2 s"),
            ("garbling", frame_only + ["--fault", "garbage:3"], read, qvconnector.InstrumentError,
             "garbled", "reply of 3 bytes, not one frame"),
            ("closing", frame_only + ["--fault", "close-after:1"], read,
             qvconnector.InstrumentUnreachable, "closed", "closed by the instrument"),
        ]
        for name, options, operation, cls, kind, reason in cases:
            with self.subTest(name):
                sim = Simulator(self.id() + name, options=options) if options else None
                address = sim.address if sim else nobody_address(self)
                try:
                    instrument = qvconnector.Instrument.ethernet(address)
                    started = time.monotonic()
                    with self.assertRaises(cls) as raised:
                        self.open_and_read(instrument)
                    self.check(raised.exception, cls, operation, f"Ethernet instrument {address}",
                               reason, kind)
                    self.assertLess(time.monotonic() - started, 5 + 5)
                    if operation == "opening the connection":
                        self.assertFalse(instrument.is_open)
                    # The next call at once: the instrument that closed its connection once is
                    # reconnected and answers; the others fail the same way again.
                    if name == "closing":
                        self.assertEqual(instrument.read_register(20), 0x2711)
                    elif name != "blackholed":
                        with self.assertRaises(cls) as again:
                            self.open_and_read(instrument)
                        self.assertEqual(again.exception.reason, reason)
                    instrument.close()
                finally:
                    if sim:
                        sim.stop()

    def test_an_open_from_another_thread_fails_the_same_way(self):
        # Only the main thread hands an open to a worker; other threads call the library.
        address = nobody_address(self)
        raised = []

        def open_it():
            try:
                qvconnector.Instrument.ethernet(address).open()
            except qvconnector.InstrumentError as error:
                raised.append(error)

        thread = threading.Thread(target=open_it)
        thread.start()
        thread.join(30)
        self.assertEqual([(type(error), error.reason) for error in raised],
                         [(qvconnector.InstrumentUnreachable, "port 6653 refused, port 7 refused")])

    def test_bases_catch_what_python_code_expects(self):
        self.assertTrue(issubclass(qvconnector.InstrumentTimeout, TimeoutError))
        self.assertTrue(issubclass(qvconnector.InstrumentUnreachable, ConnectionError))
        for cls in (qvconnector.InstrumentTimeout, qvconnector.InstrumentUnreachable):
            self.assertTrue(issubclass(cls, qvconnector.InstrumentError))

    def test_operations_on_a_closed_instrument_raise_without_io(self):
        instrument = qvconnector.Instrument.ethernet("127.0.0.1")
        for operation in (lambda: instrument.ip, lambda: instrument.read_register(1),
                          lambda: setattr(instrument, "ip", "10.0.0.1"),
                          lambda: instrument.boot_loader(1, 2)):
            with self.subTest(operation=operation):
                with self.assertRaisesRegex(qvconnector.InstrumentError, "not open") as raised:
                    operation()
                self.assertEqual(raised.exception.kind, "not-open")


# A child that fails to open ADDRESS and prints the class and the reason.
FAILING_OPEN = """
import sys, qvconnector
try:
    qvconnector.Instrument.ethernet(sys.argv[1]).open()
except qvconnector.InstrumentError as error:
    print(type(error).__name__, error.reason, sep=": ")
"""


class TraceSettingTest(unittest.TestCase):
    def run_child(self, address, trace):
        environment = dict(ENVIRONMENT, QVCONNECTOR_TRACE=trace)
        return subprocess.run([sys.executable, "-c", FAILING_OPEN, address], env=environment,
                              capture_output=True, text=True, timeout=60)

    def test_a_trace_file_of_the_users_is_read_and_kept(self):
        address = nobody_address(self)
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "trace.log")
            with open(path, "w") as trace:
                trace.write("an earlier line\n")
            child = self.run_child(address, path)
            self.assertEqual(child.stdout,
                             "InstrumentUnreachable: port 6653 refused, port 7 refused\n",
                             child.stderr)
            with open(path) as trace:
                lines = trace.read().splitlines()
        self.assertEqual(lines[0], "an earlier line")
        self.assertTrue(any(f"connect addr={address} port=7 result=refused" in line
                            for line in lines), lines)

    def test_a_trace_to_standard_error_or_none_stays_so(self):
        address = nobody_address(self)
        for setting, on_stderr in [("1", True), ("0", False)]:
            with self.subTest(setting=setting):
                child = self.run_child(address, setting)
                self.assertEqual(child.stdout, "InstrumentError: no reason in the trace\n")
                self.assertEqual(f"connect addr={address} port=6653 result=refused" in
                                 child.stderr, on_stderr, child.stderr)


@unittest.skipUnless(ENVIRONMENT.get("QVCONNECTOR_TRACE", "") == "",
                     "the package reads a trace of its own only when none was asked for")
class PrivateTraceTest(unittest.TestCase):
    def test_the_private_file_leaves_nothing_behind_and_stays_small(self):
        tap = _library.tap()
        qvconnector.Instrument.ethernet("127.0.0.1")  # the first instance starts the trace
        self.assertTrue(tap.owned)
        self.assertFalse(os.path.exists(tap.path), "the private trace file has a name still")
        limit = 8192
        with Simulator(self.id(), options=["--no-command", "--fault", "garbage:3@150"]) as sim:
            with mock.patch.object(_trace, "SOFT_LIMIT", limit):
                with qvconnector.Instrument.ethernet(sim.address) as instrument:
                    for _ in range(149):  # about 1 kB of trace each
                        self.assertEqual(instrument.read_register(20), 0x2711)
                        self.assertLess(os.fstat(tap._fd).st_size, limit + 4096)
                    with self.assertRaises(qvconnector.InstrumentError) as raised:
                        instrument.read_register(20)
        self.assertEqual(raised.exception.reason, "reply of 3 bytes, not one frame")


class TraceRulesTest(unittest.TestCase):
    """The reading rules, on lines as the library writes them."""

    def reason(self, lines, opening=False):
        events = [_trace.parse_line(f"qvconnector 1.000000 #1 {line}") for line in lines]
        return (_trace.open_reason if opening else _trace.access_reason)(events)

    def test_reasons(self):
        # The cases are shared with qvctl's reader, so that both give the same words.
        with open(REASONS_FILE, encoding="utf-8") as cases:
            for case in json.load(cases):
                with self.subTest(lines=case["lines"]):
                    self.assertEqual(self.reason(case["lines"], case["call"] == "open"),
                                     (case["kind"], case["reason"]))

    def test_what_is_a_trace_line(self):
        event = _trace.parse_line("qvconnector 12.345678 #0 trace format=1 library=0.2.0")
        self.assertEqual((event.instance, event.name, event.keys["library"]),
                         (0, "trace", "0.2.0"))
        for line in ["qvconnector 1.0 #x connect", "qvconnector 1.0 3 connect",
                     "qvconnector 1.0 #1 connect port", "qvsim 1.0 #1 connect", "qvconnector 1.0"]:
            with self.subTest(line=line):
                self.assertIsNone(_trace.parse_line(line))


if __name__ == "__main__":
    unittest.main()
