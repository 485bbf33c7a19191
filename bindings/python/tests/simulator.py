"""Runs qvsim, the instrument simulator of the Linux build, for the package's tests.

Each simulator listens on its own loopback address, derived from the test's id, so that tests
run side by side. QVSIM names the program; the default is build/linux/tools/qvsim/qvsim of the
source tree these tests sit in.
"""

import hashlib
import os
import subprocess
import threading
from pathlib import Path
from typing import List, Optional

SOURCE_TREE = Path(__file__).resolve().parents[3]
QVSIM = os.environ.get("QVSIM", str(SOURCE_TREE / "build/linux/tools/qvsim/qvsim"))
LISTEN_TIMEOUT_S = 5.0
EXIT_BIND_FAILED = 3


def loopback_address_for(key: str) -> str:
    digest = hashlib.sha256(("python:" + key).encode()).digest()
    return "127." + ".".join(str(1 + octet % 254) for octet in digest[:3])


class SimulatorError(Exception):
    pass


class Simulator:
    """qvsim on a loopback address, serving one protocol ("frame" on 6653, "command" on 7)."""

    def __init__(self, key: str, protocol: str = "frame", options: Optional[List[str]] = None,
                 address: Optional[str] = None):
        self.address = address or loopback_address_for(key)
        disable = {"frame": "--no-command", "command": "--no-frame"}[protocol]
        arguments = [QVSIM, "--address", self.address, disable] + (options or [])
        self._process = subprocess.Popen(arguments, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True)
        self._listening = threading.Event()
        self._reader = threading.Thread(target=self._read_output, daemon=True)
        self._reader.start()
        if not self._listening.wait(LISTEN_TIMEOUT_S):
            self._process.kill()
            errors = self._process.communicate(timeout=5)[1]
            self.stop()
            raise SimulatorError(f"qvsim did not listen on {self.address}: {errors.strip()}")

    def _read_output(self) -> None:
        for line in self._process.stdout:
            if line.startswith("qvsim: listening on "):
                self._listening.set()

    def stop(self) -> None:
        if self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait(timeout=5)
        self._reader.join(timeout=5)
        for stream in (self._process.stdout, self._process.stderr):
            if stream:
                stream.close()

    def __enter__(self) -> "Simulator":
        return self

    def __exit__(self, *exception: object) -> None:
        self.stop()
