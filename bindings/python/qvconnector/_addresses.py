"""Conversions between the library's 32- and 48-bit address words and dotted text."""

import ipaddress
from typing import Union

AddressText = Union[str, ipaddress.IPv4Address]


def parse_ipv4(value: AddressText, what: str) -> int:
    """The address word of dotted IPv4 text: the first octet in the high byte."""
    if isinstance(value, ipaddress.IPv4Address):
        return int(value)
    if not isinstance(value, str):
        raise TypeError(f"{what} must be dotted IPv4 text, not {type(value).__name__}")
    try:
        return int(ipaddress.IPv4Address(value))
    except ipaddress.AddressValueError:
        raise ValueError(f"{what} {value!r} is not dotted IPv4 text like 192.168.1.2") from None


def format_ipv4(word: int) -> str:
    return str(ipaddress.IPv4Address(word & 0xFFFFFFFF))


def swap_octets(word: int) -> int:
    """Between an address word and the compatible-mode word, whose low byte is the first octet."""
    return int.from_bytes((word & 0xFFFFFFFF).to_bytes(4, "big"), "little")


def format_mac(word: int) -> str:
    return ":".join(f"{octet:02x}" for octet in (word & 0xFFFFFFFFFFFF).to_bytes(6, "big"))
