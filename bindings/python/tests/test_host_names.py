"""Host names, taken as qvctl takes them: looked up in the package to one IPv4 address within
its bound, failing in qvctl's words; the library still gets dotted text alone."""

import json
import os
import socket
import subprocess
import time
import unittest
from unittest import mock

import qvconnector
from qvconnector import _host_names
from simulator import SOURCE_TREE, Simulator

QVCTL = os.environ.get("QVCTL", str(SOURCE_TREE / "build/linux/tools/qvctl/qvctl"))


class HostNameTest(unittest.TestCase):
    def test_localhost_reaches_the_instrument_on_it(self):
        # localhost is 127.0.0.1, which no other test of the package uses.
        with Simulator(self.id(), address="127.0.0.1", options=["--board-id", "0x0b0b"]):
            instrument = qvconnector.Instrument.ethernet("localhost")
            self.assertEqual((instrument.address, instrument.host_name),
                             ("127.0.0.1", "localhost"))
            self.assertEqual(repr(instrument), "<qvconnector.Instrument Ethernet instrument "
                                               "localhost (127.0.0.1), closed>")
            with instrument:
                self.assertEqual(instrument.read_register(20), 0x0B0B)

    def test_a_name_without_an_address_fails_in_qvctls_words(self):
        name = "no-such-instrument.invalid"
        with self.assertRaises(qvconnector.InstrumentError) as raised:
            qvconnector.Instrument.ethernet(name)
        error = raised.exception
        self.assertEqual((error.operation, error.instrument, error.kind),
                         ("looking up the host name", f"Ethernet instrument {name}", "address"))
        self.assertRegex(error.reason, f"^(no IPv4 address is known for the host name '{name}'"
                                       f"|the host name '{name}' could not be looked up: .+)$")
        if os.path.exists(QVCTL):
            child = subprocess.run([QVCTL, "--json", "show", name], capture_output=True,
                                   text=True, timeout=60)
            said = json.loads(child.stdout.splitlines()[-1])
            self.assertEqual((said["reason"], said["kind"]), (error.reason, error.kind))

    def test_a_lookup_that_does_not_end_is_given_up_at_the_bound(self):
        # A resolver that never answers cannot be had on loopback: a stand-in waits instead.
        def stuck(*arguments):
            time.sleep(3)
            raise socket.gaierror(socket.EAI_AGAIN, "stuck")

        with mock.patch.object(socket, "getaddrinfo", stuck):
            started = time.monotonic()
            word, why = _host_names.look_up_ipv4("lab-7", bound_s=0.3)
            took = time.monotonic() - started
        self.assertIsNone(word)
        self.assertEqual(why, "the host name 'lab-7' was not looked up within 0.3 s")
        self.assertLess(took, 2.5)

    def test_what_is_a_host_name(self):
        for text, is_name in [("lab-7", True), ("lab-7.example.org.", True), ("a", True),
                              ("127.1", False), ("0x7f.0.0.1", False), ("0x7f", False),
                              ("1.2.3.4", False), ("-lab", False), ("lab-", False),
                              ("lab_7", False), ("a..b", False), ("", False),
                              ("x" * 64, False), (".".join(["a" * 63] * 4), False)]:
            with self.subTest(text=text):
                self.assertEqual(_host_names.is_host_name(text), is_name)


if __name__ == "__main__":
    unittest.main()
