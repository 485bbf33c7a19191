"""Bad arguments raise ValueError or TypeError before anything reaches the library's I/O, and
the address conversions follow the library's byte orders."""

import ipaddress
import unittest

import qvconnector
from qvconnector import _addresses


class AddressTextTest(unittest.TestCase):
    def test_conversions(self):
        self.assertEqual(_addresses.parse_ipv4("192.168.1.2", "address"), 0xC0A80102)
        self.assertEqual(_addresses.parse_ipv4(ipaddress.IPv4Address("10.0.0.1"), "a"), 0x0A000001)
        self.assertEqual(_addresses.format_ipv4(0xC0A80102), "192.168.1.2")
        # The compatible-mode word has the first octet in its low byte.
        self.assertEqual(_addresses.swap_octets(_addresses.parse_ipv4("192.168.1.20", "a")),
                         0x1401A8C0)
        self.assertEqual(_addresses.format_mac(0x025156000001), "02:51:56:00:00:01")

    def test_bad_addresses(self):
        for text in ["", "192.168.1", "192.168.1.2.3", "256.1.1.1", "01.2.3.4", " 1.2.3.4",
                     "host.example", "::1"]:
            with self.subTest(text=text):
                with self.assertRaises(ValueError):
                    qvconnector.Instrument.ethernet(text)
        for value in [None, b"1.2.3.4", 0xC0A80102]:
            with self.subTest(value=value):
                with self.assertRaises(TypeError):
                    qvconnector.Instrument.ethernet(value)


class ArgumentTest(unittest.TestCase):
    """On a closed instrument, so that a check made after the open-state check would show as an
    InstrumentError instead."""

    def setUp(self):
        self.instrument = qvconnector.Instrument.ethernet("127.0.0.1")

    def test_register_arguments(self):
        cases = [
            (ValueError, lambda i: i.read_register(2048)),
            (ValueError, lambda i: i.read_register(-1)),
            (ValueError, lambda i: i.read_register(1, page=16)),
            (TypeError, lambda i: i.read_register("1")),
            (TypeError, lambda i: i.read_register(True)),
            (ValueError, lambda i: i.write_register(1, 0x10000)),
            (ValueError, lambda i: i.write_register(1, -1)),
            (TypeError, lambda i: i.write_register(1, 1.0)),
            (ValueError, lambda i: i.boot_loader(1, 0x10000)),
            (TypeError, lambda i: i.boot_loader(1, 1, write=1)),
        ]
        for error, call in cases:
            with self.subTest(error=error.__name__):
                with self.assertRaises(error):
                    call(self.instrument)

    def test_setting_addresses(self):
        for name in ["ip", "netmask", "gateway", "compatible_ip"]:
            with self.subTest(name=name):
                with self.assertRaises(ValueError):
                    setattr(self.instrument, name, "1.2.3")
                with self.assertRaises(TypeError):
                    setattr(self.instrument, name, 0x01020304)

    def test_mac_is_read_only(self):
        with self.assertRaises(AttributeError):
            self.instrument.mac = "02:51:56:00:00:02"

    def test_usb_arguments(self):
        for error, position, kind in [(ValueError, 32, 1), (ValueError, -1, 1),
                                      (TypeError, "0", 1), (TypeError, 0, "1"),
                                      (ValueError, 0, 0)]:
            with self.subTest(position=position, type=kind):
                with self.assertRaises(error):
                    qvconnector.Instrument.usb(position, type=kind)

    def test_usb_instrument_without_a_connection(self):
        instrument = qvconnector.Instrument.usb(3, type=7)
        self.assertEqual((instrument.position, instrument.type, instrument.address), (3, 7, None))
        self.assertEqual(repr(instrument),
                         "<qvconnector.Instrument USB instrument at position 3 (type 7), closed>")


if __name__ == "__main__":
    unittest.main()
