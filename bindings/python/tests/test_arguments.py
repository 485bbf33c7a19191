"""Bad arguments raise ValueError or TypeError before anything reaches the library's I/O, and
the address conversions follow the library's byte orders."""

import ipaddress
import unittest

import qvconnector
from qvconnector import _addresses


class AddressTextTest(unittest.TestCase):
    def test_conversions(self):
        self.assertEqual(_addresses.parse_ipv4(ipaddress.IPv4Address("10.0.0.1"), "a"), 0x0A000001)
        self.assertEqual(_addresses.format_ipv4(0xC0A80102), "192.168.1.2")
        # The compatible-mode word has the first octet in its low byte.
        self.assertEqual(_addresses.swap_octets(_addresses.parse_ipv4("192.168.1.20", "a")),
                         0x1401A8C0)
        self.assertEqual(_addresses.format_mac(0x025156000001), "02:51:56:00:00:01")

    def test_address_text_by_the_librarys_rules(self):
        # text: the address it is, or None where it is refused.
        cases = [
            ("192.168.1.2", "192.168.1.2"),
            ("127.000.000.001", "127.0.0.1"),  # leading zeros are decimal, never octal
            ("010.008.1.2", "10.8.1.2"),
            ("0.0.0.0", "0.0.0.0"),
            ("255.255.255.254", "255.255.255.254"),
            ("255.255.255.255", None),  # broadcast: no instrument can be it
            ("256.1.1.1", None), ("1.2.3.0004", None), ("1.2.3", None), ("1.2.3.4.5", None),
            ("127.1", None), ("0x7f.0.0.1", None), ("1.2.3.-4", None), ("+1.2.3.4", None),
            (" 1.2.3.4", None), ("1.2.3.4 ", None), ("1..3.4", None), ("", None),
            ("\u0661.2.3.4", None),  # a digit of another script
            ("::1", None), ("-host", None), ("host_name", None), ("a..b", None),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                if expected is None:
                    with self.assertRaisesRegex(ValueError, "four decimal octets.*or a host "
                                                            "name|broadcast"):
                        qvconnector.Instrument.ethernet(text)
                else:
                    self.assertEqual(qvconnector.Instrument.ethernet(text).address, expected)
        for value in [None, b"1.2.3.4", 0xC0A80102]:
            with self.subTest(value=value):
                with self.assertRaises(TypeError):
                    qvconnector.Instrument.ethernet(value)

    def test_netmasks_are_a_run_of_ones_then_zeros(self):
        for text, good in [("255.255.255.0", True), ("255.255.255.255", True),
                           ("0.0.0.0", True), ("255.255.128.0", True), ("255.0.255.0", False),
                           ("255.255.255.1", False), ("0.255.255.255", False)]:
            with self.subTest(text=text):
                if good:
                    self.assertEqual(_addresses.format_ipv4(_addresses.parse_netmask(text)), text)
                else:
                    with self.assertRaisesRegex(ValueError, "run of ones then zeros"):
                        _addresses.parse_netmask(text)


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
        with self.assertRaisesRegex(ValueError, "broadcast"):
            self.instrument.ip = "255.255.255.255"
        with self.assertRaisesRegex(ValueError, "ones then zeros"):
            self.instrument.netmask = "255.0.255.0"
        # Forced, the odd mask passes the check and reaches the library, which refuses a call
        # on an instrument that is not open.
        with self.assertRaises(qvconnector.InstrumentError) as raised:
            self.instrument.set_netmask("255.0.255.0", force=True)
        self.assertIn(raised.exception.kind, ("not-open", "unknown"))

    def test_the_constructor_is_private(self):
        with self.assertRaisesRegex(TypeError, "Instrument.ethernet"):
            qvconnector.Instrument(0, 0, 0, "127.0.0.1")

    def test_register_accesses_of_the_other_interface(self):
        # Over USB a report carries the direction and one register byte, no page and no value:
        # accesses of a value are Ethernet's, the raw report USB's, each refused on the other
        # before anything is sent.
        with self.assertRaisesRegex(TypeError, "read_register"):
            self.instrument.usb_query(1)
        usb = qvconnector.Instrument.usb(3, type=7)
        for call in (lambda: usb.read_register(1), lambda: usb.write_register(1, 5),
                     lambda: usb.write_register(300, 5)):
            with self.subTest(call=call):
                with self.assertRaisesRegex(TypeError, "usb_query"):
                    call()
        for error, call in [(ValueError, lambda: usb.usb_query(256)),
                            (ValueError, lambda: usb.usb_query(-1, write=True)),
                            (ValueError, lambda: usb.read_usb_reply(256)),
                            (TypeError, lambda: usb.usb_query(1, write=1))]:
            with self.subTest(error=error.__name__):
                with self.assertRaises(error):
                    call()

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

    def test_usb_mac_arguments(self):
        # Refused before anything is listed or opened.
        for error, arguments, keywords in [
                (ValueError, (), {"mac": "02:51:56:00:00"}),
                (ValueError, (), {"mac": "02-51-56-00-00-01"}),
                (ValueError, (), {"mac": "2:51:56:00:00:01"}),
                (ValueError, (), {"mac": "02:51:56:00:00:0g"}),
                (TypeError, (), {"mac": 0x025156000001}),
                (TypeError, (0,), {"mac": "02:51:56:00:00:01"}),
                (TypeError, (), {"type": 5, "mac": "02:51:56:00:00:01"}),
                (TypeError, (), {})]:
            with self.subTest(arguments=arguments, keywords=keywords):
                with self.assertRaises(error):
                    qvconnector.Instrument.usb(*arguments, **keywords)

    def test_usb_instrument_without_a_connection(self):
        instrument = qvconnector.Instrument.usb(3, type=7)
        self.assertEqual((instrument.position, instrument.type, instrument.address), (3, 7, None))
        self.assertEqual(repr(instrument),
                         "<qvconnector.Instrument USB instrument at position 3 (type 7), closed>")


if __name__ == "__main__":
    unittest.main()
