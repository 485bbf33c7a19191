"""Ctrl-C during a long call: a program that gets SIGINT during a blackholed open stops at once
with KeyboardInterrupt, and can go on using the library meanwhile."""

import signal
import subprocess
import sys
import time
import unittest

from simulator import Simulator

# Opens BLACKHOLED from the main thread; after Ctrl-C drops that instrument, reads register 20
# of ANSWERING (the library is not held up by the open still running) and re-raises.
CHILD = """
import gc, sys, time, qvconnector
blackholed, answering = sys.argv[1:]
instrument = qvconnector.Instrument.ethernet(blackholed)
print("opening", flush=True)
try:
    instrument.open()
except KeyboardInterrupt:
    print("interrupted", instrument.is_open, flush=True)
    del instrument
    gc.collect()
    with qvconnector.Instrument.ethernet(answering) as other:
        print("read", hex(other.read_register(20)), flush=True)
    raise
"""


@unittest.skipIf(sys.platform == "win32", "sends SIGINT")
class InterruptTest(unittest.TestCase):
    def test_ctrl_c_during_a_blackholed_open(self):
        with Simulator(self.id() + "/blackholed", options=["--blackhole"]) as blackholed, \
                Simulator(self.id() + "/answering") as answering:
            child = subprocess.Popen(
                [sys.executable, "-c", CHILD, blackholed.address, answering.address],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                self.assertEqual(child.stdout.readline(), "opening\n")
                time.sleep(0.5)  # well inside the open's first 5 s connection attempt
                sent = time.monotonic()
                child.send_signal(signal.SIGINT)
                out, err = child.communicate(timeout=20)
                took = time.monotonic() - sent
            finally:
                if child.poll() is None:
                    child.kill()
                    child.communicate()
        self.assertEqual(out, "interrupted False\nread 0x2711\n", err)
        self.assertIn("KeyboardInterrupt", err)
        self.assertEqual(child.returncode, -signal.SIGINT, err)
        self.assertLess(took, 3.0, "the interrupt took effect only after the open")


if __name__ == "__main__":
    unittest.main()
