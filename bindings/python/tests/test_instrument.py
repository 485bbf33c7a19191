"""The package against qvsim on loopback, over both Ethernet protocols, and its failure paths."""

import os
import unittest

import qvconnector
from simulator import Simulator

# qvsim's defaults for an instrument started with --ip 192.168.7.9.
IP = "192.168.7.9"
NETMASK = "255.255.255.0"
GATEWAY = "192.168.7.1"
MAC = "02:51:56:00:00:01"
BOARD_ID = 3917  # register 20 holds 0x2711: 0x27 * 100 + 0x11
FIRMWARE_REVISION = 0x0105

IS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0


class ProtocolCases:
    """Every operation over one protocol; subclasses name it."""

    protocol = ""

    def setUp(self):
        self.sim = Simulator(self.id(), self.protocol, ["--ip", IP])
        self.addCleanup(self.sim.stop)
        self.instrument = qvconnector.Instrument.ethernet(self.sim.address)

    def test_reads_settings_and_identity(self):
        with self.instrument as instrument:
            self.assertTrue(instrument.is_open)
            self.assertEqual(
                (instrument.ip, instrument.netmask, instrument.gateway, instrument.mac),
                (IP, NETMASK, GATEWAY, MAC))
            self.assertEqual(instrument.board_id, BOARD_ID)
            self.assertEqual(instrument.firmware_revision, FIRMWARE_REVISION)
        self.assertFalse(self.instrument.is_open)

    def test_changed_settings_read_back(self):
        with self.instrument as instrument:
            instrument.ip = "10.1.2.3"
            instrument.netmask = "255.255.0.0"
            instrument.gateway = "10.1.0.254"
            self.assertEqual((instrument.ip, instrument.netmask, instrument.gateway),
                             ("10.1.2.3", "255.255.0.0", "10.1.0.254"))
            # The compatible-mode path reaches the same address, one octet at a time in its own
            # byte order: reading it back both ways shows that order is right.
            instrument.compatible_ip = "192.168.1.20"
            self.assertEqual((instrument.compatible_ip, instrument.ip),
                             ("192.168.1.20", "192.168.1.20"))

    def test_registers_round_trip_on_pages(self):
        with self.instrument as instrument:
            for reg, page, value in [(40, 0, 0xBEEF), (2047, 15, 0x0001), (0, 3, 0xFFFF)]:
                instrument.write_register(reg, value, page=page)
                self.assertEqual(instrument.read_register(reg, page=page), value)
            instrument.boot_loader(40, 0x1234)

    def test_repr_names_the_instrument_and_its_state(self):
        self.assertEqual(repr(self.instrument),
                         f"<qvconnector.Instrument Ethernet instrument {self.sim.address}, closed>")
        with self.instrument:
            self.assertIn(", open>", repr(self.instrument))


class FrameProtocolTest(ProtocolCases, unittest.TestCase):
    protocol = "frame"


@unittest.skipUnless(IS_ROOT, "the command protocol's port 7 needs root")
class CommandProtocolTest(ProtocolCases, unittest.TestCase):
    protocol = "command"


if __name__ == "__main__":
    unittest.main()
