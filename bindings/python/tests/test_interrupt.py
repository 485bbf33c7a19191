"""Ctrl-C during a long call: a program that gets SIGINT during a blackholed open gets
KeyboardInterrupt at once, can go on using the library meanwhile, opens the same instrument again
without waiting for the interrupted open (on a new instance, whose reason is its own), and the
instance of the interrupted open outlives that open, and no more."""

import signal
import subprocess
import sys
import tempfile
import time
import unittest

from simulator import Simulator

# Opens BLACKHOLED from the main thread. After Ctrl-C: reads register 20 of ANSWERING (the
# library is not held up by the open still running), opens BLACKHOLED again, which takes its own
# 5 s and not the interrupted open's remaining time too, then drops the instrument, waits for
# the interrupted open to end, which destroys its instance, and re-raises.
CHILD = """
import gc, sys, threading, time, qvconnector
blackholed, answering = sys.argv[1:]

def interrupted(instrument):
    try:
        instrument.open()
    except KeyboardInterrupt:  # leaving this block drops the traceback and its frames
        return True
    return False

instrument = qvconnector.Instrument.ethernet(blackholed)
first = instrument._handle
print("opening", flush=True)
if interrupted(instrument):
    print("interrupted", instrument.is_open, flush=True)
    print("kept while the open runs", instrument._handle is not first and first.released
          and first.pointer is not None, flush=True)
    with qvconnector.Instrument.ethernet(answering) as other:
        print("read", hex(other.read_register(20)), flush=True)
    started = time.monotonic()
    try:
        instrument.open()
    except qvconnector.InstrumentTimeout as error:
        print("opened again", error.reason, time.monotonic() - started < 7.5, flush=True)
    del instrument
    gc.collect()
    for thread in threading.enumerate():
        if thread.name == "qvconnector call":
            thread.join(15)
    print("destroyed after the open", first.pointer is None, flush=True)
    raise KeyboardInterrupt
"""


@unittest.skipIf(sys.platform == "win32", "sends SIGINT")
class InterruptTest(unittest.TestCase):
    def test_ctrl_c_during_a_blackholed_open(self):
        with Simulator(self.id() + "/blackholed", options=["--blackhole"]) as blackholed, \
                Simulator(self.id() + "/answering") as answering, \
                tempfile.TemporaryFile("w+") as errors:
            child = subprocess.Popen(
                [sys.executable, "-c", CHILD, blackholed.address, answering.address],
                stdout=subprocess.PIPE, stderr=errors, text=True)
            try:
                self.assertEqual(child.stdout.readline(), "opening\n")
                time.sleep(0.5)  # well inside the open's first 5 s connection attempt
                sent = time.monotonic()
                child.send_signal(signal.SIGINT)
                first = child.stdout.readline()
                took = time.monotonic() - sent
                child.wait(timeout=60)  # its few lines wait in the pipe
                out = child.stdout.read()
            finally:
                if child.poll() is None:
                    child.kill()
                    child.wait()
                child.stdout.close()
            errors.seek(0)
            err = errors.read()
        self.assertEqual(first, "interrupted False\n", err)
        self.assertLess(took, 3.0, "the interrupt took effect only after the open")
        self.assertEqual(out, "kept while the open runs True\nread 0x2711\n"
                              "opened again port 6653 timed out after 5.0 s, port 7 refused True\n"
                              "destroyed after the open True\n", err)
        self.assertIn("KeyboardInterrupt", err)
        self.assertEqual(child.returncode, -signal.SIGINT, err)

    def test_an_open_that_raises_on_the_worker_raises_in_the_caller(self):
        # The call that runs on the worker thread raises (here a stand-in for the library's
        # function); the caller gets that exception instead of waiting for ever, and the
        # instrument is usable afterwards.
        child = subprocess.run([sys.executable, "-c", RAISING_CHILD], capture_output=True,
                               text=True, timeout=30)
        self.assertEqual(child.stdout, "raised refused by the test\nclosed False\n",
                         child.stderr)
        self.assertEqual(child.returncode, 0, child.stderr)


RAISING_CHILD = """
import ctypes, qvconnector

class Raising:
    def __init__(self, lib):
        self._lib = lib
    def __getattr__(self, name):
        return getattr(self._lib, name)
    def openConnection(self, *arguments):
        raise ctypes.ArgumentError("refused by the test")

instrument = qvconnector.Instrument.ethernet("127.0.0.1")
instrument._lib = Raising(instrument._lib)
try:
    instrument.open()
except ctypes.ArgumentError as error:
    print("raised", error, flush=True)
instrument.close()
print("closed", instrument.is_open, flush=True)
"""


if __name__ == "__main__":
    unittest.main()
