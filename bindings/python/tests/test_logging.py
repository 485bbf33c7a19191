"""Failures reach logging.getLogger("qvconnector") at INFO; the wire trace's lines reach it at
DEBUG when the logger takes DEBUG records at the package's first use of the library. The
logger's level counts at that first use only, so each case runs in a child of its own."""

import os
import subprocess
import sys
import tempfile
import unittest

from simulator import Simulator

ENVIRONMENT = {key: value for key, value in os.environ.items()
               if key not in ("QVCONNECTOR_TRACE", "QVCONNECTOR_REASONS")}

# The child: logs at LEVEL to standard output, fails an open of ADDRESS, and says what it caught.
CHILD = """
import logging, sys
logging.basicConfig(level=sys.argv[2], stream=sys.stdout, format="%(levelname)s %(message)s")
import qvconnector
try:
    qvconnector.Instrument.ethernet(sys.argv[1]).open()
except qvconnector.InstrumentUnreachable as error:
    print("caught", error.kind)
"""


class LoggingTest(unittest.TestCase):
    def run_child(self, address, level, trace=None):
        environment = dict(ENVIRONMENT)
        if trace is not None:
            environment["QVCONNECTOR_TRACE"] = trace
        child = subprocess.run([sys.executable, "-c", CHILD, address, level], env=environment,
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(child.returncode, 0, child.stderr)
        return child

    def nobody(self):
        with Simulator(self.id()) as sim:
            return sim.address

    def test_failures_reach_the_logger_and_wire_lines_at_debug(self):
        address = self.nobody()
        failure = (f"INFO opening the connection failed on Ethernet instrument {address}: "
                   "port 6653 refused, port 7 refused")
        with tempfile.TemporaryDirectory() as directory:
            user_file = os.path.join(directory, "trace.log")
            # level, QVCONNECTOR_TRACE, whether wire lines reach the logger
            for level, trace, wire in [("INFO", None, False), ("DEBUG", None, True),
                                       ("DEBUG", user_file, True), ("DEBUG", "1", False),
                                       ("DEBUG", "0", False)]:
                with self.subTest(level=level, trace=trace):
                    lines = self.run_child(address, level, trace).stdout.splitlines()
                    self.assertIn(failure, lines)
                    self.assertEqual(lines[-1], "caught unreachable")
                    debug = [line for line in lines if line.startswith("DEBUG ")]
                    self.assertEqual(any(line.startswith("DEBUG qvconnector ") and
                                         f" connect addr={address} port=6653 result=refused"
                                         in line for line in debug), wire, lines)
                    self.assertEqual(any(" fail call=openConnection kind=unreachable " in line
                                         for line in debug), wire, lines)
                    if level == "DEBUG" and not wire:  # the logger is told where they went
                        self.assertIn(f"DEBUG wire trace lines do not reach this logger: where "
                                      f"QVCONNECTOR_TRACE={trace} puts it, not the logger",
                                      lines)


if __name__ == "__main__":
    unittest.main()
