"""What a failed call raises, against qvsim on loopback: its class, and its reason and kind in
the words of the library's own `fail` line for the call (the same words qvctl gives); that it
survives pickling; and how the package reads the trace back."""

import ctypes
import json
import os
import pickle
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

import qvconnector
from qvconnector import _library, _trace
from simulator import SOURCE_TREE, Simulator, loopback_address_for

ENVIRONMENT = dict(os.environ)
QVCTL = os.environ.get("QVCTL", str(SOURCE_TREE / "build/linux/tools/qvctl/qvctl"))
PRIVATE_TRACE = ENVIRONMENT.get("QVCONNECTOR_REASONS", "") == ""


def nobody_address(test: unittest.TestCase) -> str:
    """A loopback address of this test's own where nothing listens."""
    with Simulator(test.id()) as sim:
        return sim.address


class TraceFile:
    """The package's private trace, read by the test itself: the library's own lines."""

    def __init__(self):
        self.tap = _library.tap()
        self.start = os.fstat(self.tap._fd).st_size

    def fail_lines(self):
        return [event for event in _trace.parse_lines(self.tap._read_from(self.start))
                if event.name == "fail"]


class StreamingPeer:
    """A peer on port 6653 that sends bytes without pause from the moment it accepts."""

    def __init__(self, key: str):
        self.address = loopback_address_for(key)
        self._server = socket.create_server((self.address, 6653))
        self._server.settimeout(0.2)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while not self._stop.is_set():
            try:
                peer, _ = self._server.accept()
            except OSError:  # a time-out, or the listener closed
                continue
            threading.Thread(target=self._stream, args=(peer,), daemon=True).start()

    def _stream(self, peer: socket.socket) -> None:
        with peer:
            try:
                while not self._stop.is_set():
                    peer.sendall(b"\x55" * 65536)
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self._stop.set()
        self._thread.join(5)
        self._server.close()


def qvctl_failure(*arguments):
    """What qvctl --json says of a failed command: (message, reason, kind)."""
    child = subprocess.run([QVCTL, "--json", *arguments], capture_output=True, text=True,
                           timeout=60, env=ENVIRONMENT)
    printed = json.loads(child.stdout.splitlines()[-1])  # after the values read, if any
    return printed["error"], printed["reason"], printed["kind"]


@unittest.skipUnless(PRIVATE_TRACE, "the package reads reasons of its own only when none were "
                                    "asked for")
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

    def check_fail_line(self, trace, error, call):
        """The exception's reason and kind are those of the library's last fail line."""
        lines = trace.fail_lines()
        self.assertTrue(lines, "the library wrote no fail line")
        last = lines[-1]
        self.assertEqual(last.keys["call"], call)
        self.assertEqual((error.reason, error.kind),
                         (last.keys["reason"].replace("_", " "), last.keys["kind"]))

    def check_qvctl(self, name, options, address, reason, kind):
        """qvctl's message and --json reason and kind for the same failure, on an instrument
        of its own (a closing one closes once)."""
        sim = Simulator(self.id() + name + "/qvctl", options=options) if options else None
        try:
            registers = "20..21" if name == "closing" else "20"
            message, said, said_kind = qvctl_failure("reg", "read", sim.address if sim else
                                                     address, registers)
        finally:
            if sim:
                sim.stop()
        self.assertEqual((said, said_kind), (reason, kind))
        self.assertTrue(message.endswith(": " + reason), message)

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
                    trace = TraceFile()
                    with self.assertRaises(cls) as raised:
                        self.open_and_read(instrument)
                    self.check(raised.exception, cls, operation, f"Ethernet instrument {address}",
                               reason, kind)
                    call = "openConnection" if operation.startswith("opening") else \
                        "accessRegister"
                    self.check_fail_line(trace, raised.exception, call)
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
                        # After a reconnect, which the reason's account then names.
                        self.assertTrue(again.exception.reason.startswith(reason),
                                        again.exception.reason)
                    instrument.close()
                    if os.path.exists(QVCTL):  # qvctl says the same of the same failure
                        self.check_qvctl(name, options, address, reason, kind)
                finally:
                    if sim:
                        sim.stop()

    def test_failures_the_library_finds_without_traffic(self):
        # An instrument never opened, USB instruments that are not there, a stream of bytes
        # nobody asked for: class, reason and kind as the library's fail line has them.
        not_open = qvconnector.Instrument.ethernet("127.0.0.1")
        absent = qvconnector.Instrument.usb(0, type=7)
        cases = [
            ("not open", lambda: not_open.ip, "ipReader", "not-open"),
            ("not open, a register", lambda: not_open.read_register(1), "accessRegister",
             "not-open"),
            ("USB not found", absent.open, "openConnection", "usb"),
            ("compatible mode over USB", lambda: absent.compatible_ip, "compatibleModeIpReader",
             None),
        ]
        for name, call, export, kind in cases:
            with self.subTest(name):
                trace = TraceFile()
                with self.assertRaises(qvconnector.InstrumentError) as raised:
                    call()
                self.check_fail_line(trace, raised.exception, export)
                if kind:
                    self.assertEqual(raised.exception.kind, kind)

    def test_a_stream_of_unasked_bytes(self):
        with StreamingPeer(self.id()) as peer:
            instrument = qvconnector.Instrument.ethernet(peer.address)
            trace = TraceFile()
            with self.assertRaises(qvconnector.InstrumentError) as raised:
                self.open_and_read(instrument)
            call = "openConnection" if not instrument.is_open else "accessRegister"
            self.check_fail_line(trace, raised.exception, call)
            instrument.close()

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

    def test_another_user_of_the_library_in_the_process_keeps_its_reasons(self):
        # A plain ctypes user of the same library creates instances between the package's and
        # fails a call of its own while the package's open is under way: each reason is the
        # call's own.
        lib = ctypes.CDLL(_library.library().path)
        lib.qvconnector_createInstance.restype = ctypes.c_void_p
        lib.qvconnector_createInstance.argtypes = [ctypes.POINTER(_library.ConnectorConfig)]
        lib.qvconnector_openConnection.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        lib.qvconnector_openConnection.restype = ctypes.c_uint8
        lib.qvconnector_destroyInstance.argtypes = [ctypes.c_void_p]
        config = _library.ConnectorConfig(0, 0, 0)
        others = [lib.qvconnector_createInstance(ctypes.byref(config)) for _ in range(3)]
        refusing = nobody_address(self)
        with Simulator(self.id(), options=["--blackhole"]) as blackholed:
            instrument = qvconnector.Instrument.ethernet(blackholed.address)
            extra = lib.qvconnector_createInstance(ctypes.byref(config))
            others.append(extra)

            def fail_meanwhile():
                time.sleep(0.5)
                lib.qvconnector_openConnection(extra, refusing.encode())

            thread = threading.Thread(target=fail_meanwhile)
            thread.start()
            with self.assertRaises(qvconnector.InstrumentTimeout) as raised:
                instrument.open()
            thread.join(30)
        self.assertEqual(raised.exception.reason,
                         "port 6653 timed out after 5.0 s, port 7 refused")
        for other in others:
            lib.qvconnector_destroyInstance(other)

    def test_bases_catch_what_python_code_expects(self):
        self.assertTrue(issubclass(qvconnector.InstrumentTimeout, TimeoutError))
        self.assertTrue(issubclass(qvconnector.InstrumentUnreachable, ConnectionError))
        for cls in (qvconnector.InstrumentTimeout, qvconnector.InstrumentUnreachable):
            self.assertTrue(issubclass(cls, qvconnector.InstrumentError))


# A child that fails to open ADDRESS and prints the class and the reason.
FAILING_OPEN = """
import sys, qvconnector
try:
    qvconnector.Instrument.ethernet(sys.argv[1]).open()
except qvconnector.InstrumentError as error:
    print(type(error).__name__, error.reason, sep=": ")
"""

# A child that runs the failure table on the instruments named in its argument (JSON: case name
# to address) and prints, as JSON, each case's class, kind and reason.
FAILURE_TABLE = """
import json, sys, qvconnector
addresses = json.loads(sys.argv[1])

def read_twice(address):
    with qvconnector.Instrument.ethernet(address) as instrument:
        for _ in range(2):  # the closing instrument closes after its first answer
            instrument.read_register(20)

cases = {name: (lambda address=address: read_twice(address)) for name, address in addresses.items()}
cases["argument"] = lambda: qvconnector.Instrument.ethernet("127.0.0.1").read_register(2048)
result = {}
for name, case in cases.items():
    try:
        case()
        result[name] = None
    except (qvconnector.InstrumentError, ValueError) as error:
        result[name] = [type(error).__name__, getattr(error, "kind", None),
                        getattr(error, "reason", str(error))]
print(json.dumps(result))
"""


class TraceSettingTest(unittest.TestCase):
    """The user's QVCONNECTOR_TRACE changes nothing the package raises, and gets what it asks."""

    def run_child(self, script, argument, trace):
        environment = {k: v for k, v in ENVIRONMENT.items()
                       if k not in ("QVCONNECTOR_TRACE", "QVCONNECTOR_REASONS")}
        if trace is not None:
            environment["QVCONNECTOR_TRACE"] = trace
        return subprocess.run([sys.executable, "-c", script, argument], env=environment,
                              capture_output=True, text=True, timeout=120)

    def test_the_failure_table_is_the_same_whatever_the_trace(self):
        read_options = ["--no-command", "--fault"]
        simulators = {"silent": read_options + ["silent"],
                      "garbled": read_options + ["garbage:3"]}
        expected = {
            "refused": ["InstrumentUnreachable", "unreachable",
                        "port 6653 refused, port 7 refused"],
            "silent": ["InstrumentTimeout", "timeout", "no reply within 2 s"],
            "garbled": ["InstrumentError", "garbled", "reply of 3 bytes, not one frame"],
            "closed": ["InstrumentUnreachable", "closed", "closed by the instrument"],
            "argument": ["ValueError", None, "register must be 0 to 2047, not 2048"],
        }
        sims = [Simulator(self.id() + name, options=options)
                for name, options in simulators.items()]
        try:
            addresses = dict(zip(simulators, (sim.address for sim in sims)),
                             refused=nobody_address(self))
            with tempfile.TemporaryDirectory() as directory:
                user_file = os.path.join(directory, "trace.log")
                for index, trace in enumerate((None, "0", "1", user_file)):
                    # An instrument closes once: each run has one of its own.
                    with self.subTest(trace=trace), Simulator(
                            f"{self.id()}closed{index}",
                            options=read_options + ["close-after:1"]) as closing:
                        addresses["closed"] = closing.address
                        child = self.run_child(FAILURE_TABLE, json.dumps(addresses), trace)
                        self.assertEqual(child.returncode, 0, child.stderr)
                        self.assertEqual(json.loads(child.stdout), expected)
                        # The user's trace holds what was asked for: nothing, or every line.
                        wire = child.stderr if trace == "1" else ""
                        if trace == user_file:
                            with open(user_file) as lines:
                                wire = lines.read()
                        for address in addresses.values():
                            self.assertEqual(f"connect addr={address} port=6653" in wire,
                                             trace in ("1", user_file), child.stderr)
                        self.assertEqual(wire.count(" fail call="),
                                         4 if trace in ("1", user_file) else 0, wire)
        finally:
            for sim in sims:
                sim.stop()

    def test_a_trace_set_up_by_another_user_first_gives_no_reason(self):
        # A ctypes user creates the library's first instance before the package: the library
        # has read the variables then, so the package's file stays empty, and it says so.
        first = (
            "import ctypes, sys, qvconnector\n"
            "from qvconnector import _library\n"
            "lib = ctypes.CDLL(_library.library().path)\n"
            "lib.qvconnector_createInstance.restype = ctypes.c_void_p\n"
            "lib.qvconnector_createInstance(ctypes.byref(_library.ConnectorConfig(0, 0, 0)))\n"
            + FAILING_OPEN.split("\n", 2)[2])
        for trace in (None, "1"):
            with self.subTest(trace=trace):
                child = self.run_child(first, nobody_address(self), trace)
                self.assertEqual(child.stdout, f"InstrumentError: {_trace.TAKEN}\n",
                                 child.stderr)

    def test_reasons_the_user_points_elsewhere_are_read_or_said_to_be_missing(self):
        address = nobody_address(self)
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "reasons.log")
            for reasons, said in [(path, "InstrumentUnreachable: port 6653 refused, port 7 "
                                         "refused"),
                                  ("0", f"InstrumentError: {_trace.OFF}")]:
                with self.subTest(reasons=reasons):
                    environment = dict(ENVIRONMENT, QVCONNECTOR_REASONS=reasons)
                    environment.pop("QVCONNECTOR_TRACE", None)
                    child = subprocess.run([sys.executable, "-c", FAILING_OPEN, address],
                                           env=environment, capture_output=True, text=True,
                                           timeout=60)
                    self.assertEqual(child.stdout, said + "\n", child.stderr)
            with open(path) as lines:
                self.assertIn("fail call=openConnection kind=unreachable", lines.read())


@unittest.skipUnless(PRIVATE_TRACE, "the package reads reasons of its own only when none were "
                                    "asked for")
class PrivateTraceTest(unittest.TestCase):
    @unittest.skipUnless(hasattr(os, "fork"), "forks")
    def test_children_forked_while_threads_fail_calls_go_on(self):
        # Threads fail opens (each writes trace lines and reads the trace back) while the
        # program forks: every child fails an open of its own with its reason and exits.
        address = nobody_address(self)
        stop = threading.Event()

        def fail_opens():
            instrument = qvconnector.Instrument.ethernet(address)
            while not stop.is_set():
                try:
                    instrument.open()
                except qvconnector.InstrumentError:
                    pass

        threads = [threading.Thread(target=fail_opens) for _ in range(3)]
        for thread in threads:
            thread.start()
        children = []
        try:
            for _ in range(20):
                pid = os.fork()
                if pid == 0:  # the child: one failed open, then out without cleanup
                    code = 1
                    try:
                        qvconnector.Instrument.ethernet(address).open()
                    except qvconnector.InstrumentUnreachable as error:
                        code = 0 if error.reason == "port 6653 refused, port 7 refused" else 3
                    except BaseException:
                        code = 4
                    os._exit(code)
                children.append(pid)
                time.sleep(0.01)
        finally:
            stop.set()
            for thread in threads:
                thread.join(30)
        codes, deadline = {}, time.monotonic() + 30
        while len(codes) < len(children) and time.monotonic() < deadline:
            for pid in children:
                if pid not in codes:
                    done, status = os.waitpid(pid, os.WNOHANG)
                    if done:
                        codes[pid] = os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1
            time.sleep(0.05)
        for pid in children:
            if pid not in codes:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
        self.assertEqual(sorted(codes.values()), [0] * len(children),
                         f"{len(children) - len(codes)} children hung")

    def test_no_child_process_inherits_the_private_variable(self):
        qvconnector.Instrument.ethernet("127.0.0.1")  # the first instance starts the trace
        self.assertNotIn(_trace.REASONS_VARIABLE, os.environ)
        child = subprocess.run([sys.executable, "-c",
                                "import os; print(os.environ.get('QVCONNECTOR_REASONS'))"],
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(child.stdout, "None\n")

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
    """The reader on lines in the library's format: it takes, never infers."""

    def events(self, lines):
        return [_trace.parse_line(f"qvconnector 1.000000 {line}") for line in lines]

    def test_the_calls_own_fail_line_gives_the_reason(self):
        refused = ("#1 fail call=openConnection kind=unreachable "
                   "reason=port_6653_refused,_port_7_timed_out_after_5.0_s")
        busy = "#2 fail call=ipReader kind=busy reason=another_call_was_under_way lost=3"
        cases = [
            ([refused], 1, "openConnection",
             ("unreachable", "port 6653 refused, port 7 timed out after 5.0 s")),
            ([refused, busy], 2, "ipReader", ("busy", "another call was under way")),
            # Another instance's or another call's line is not this call's reason.
            ([refused], 2, "openConnection", ("unknown", _trace.NO_REASON)),
            ([refused], 1, "ipReader", ("unknown", _trace.NO_REASON)),
            ([busy], 1, "ipReader", ("unknown", f"{_trace.NO_REASON} (3 lines lost)")),
            (["#1 timeout link=frame ms=1990 got=0"], 1, "ipReader",
             ("unknown", _trace.NO_REASON)),
        ]
        for lines, instance, call, expected in cases:
            with self.subTest(lines=lines, instance=instance, call=call):
                self.assertEqual(_trace.failure_reason(self.events(lines), instance, call),
                                 expected)

    def test_a_handle_maps_to_its_latest_create_line(self):
        lines = self.events(["#3 create handle=0x55d4c3a0b2c0 kind=ethernet",
                             "#4 create handle=0x55d4c3a0b2c8 kind=usb",
                             "#5 create handle=0x55d4c3a0b2c0 kind=ethernet"])
        self.assertEqual(_trace.instance_number(lines, 0x55d4c3a0b2c0), 5)
        self.assertEqual(_trace.instance_number(lines[:2], 0x55d4c3a0b2c0), 3)
        self.assertIsNone(_trace.instance_number(lines, 0x10))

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
