"""Address text by the library's rules, and the 32- and 48-bit address words it uses."""

import ipaddress
from typing import Optional, Union

AddressText = Union[str, ipaddress.IPv4Address]

RULE = ("four decimal octets 0-255 of one to three digits, like 192.168.1.2 (leading zeros are "
        "decimal)")
BROADCAST = 0xFFFFFFFF


def _octets(text: str):
    parts = text.split(".")
    if len(parts) != 4:
        return None
    octets = []
    for part in parts:
        # isdigit() also takes other scripts' digits and superscripts; the library takes 0-9.
        if not 1 <= len(part) <= 3 or not all("0" <= digit <= "9" for digit in part):
            return None
        octets.append(int(part, 10))
    return octets if all(octet <= 255 for octet in octets) else None


def parse_dotted(text: str) -> Optional[int]:
    """The address word of four decimal octets, or None."""
    octets = _octets(text)
    return None if octets is None else int.from_bytes(bytes(octets), "big")


def parse_ipv4(value: AddressText, what: str, broadcast: bool = False) -> int:
    """The address word of dotted IPv4 text (the first octet in the high byte), read as the
    library reads an instrument's address: "192.168.001.010" is 192.168.1.10, and hex, octal,
    shortened forms, spaces and (unless `broadcast`) 255.255.255.255 are refused."""
    if isinstance(value, ipaddress.IPv4Address):
        word = int(value)
    elif isinstance(value, str):
        octets = _octets(value)
        if octets is None:
            raise ValueError(f"{what} {value!r} is not {RULE}")
        word = int.from_bytes(bytes(octets), "big")
    else:
        raise TypeError(f"{what} must be dotted IPv4 text, not {type(value).__name__}")
    if word == BROADCAST and not broadcast:
        raise ValueError(f"{what} {value!s} is the broadcast address, which no instrument can be")
    return word


def parse_netmask(value: AddressText) -> int:
    """A netmask: address text whose bits are a run of ones, then zeros."""
    word = parse_ipv4(value, "netmask", broadcast=True)
    inverted = ~word & BROADCAST
    if inverted & (inverted + 1):
        raise ValueError(f"netmask {value!s} is not a run of ones then zeros, like 255.255.255.0")
    return word


def format_ipv4(word: int) -> str:
    return str(ipaddress.IPv4Address(word & 0xFFFFFFFF))


def swap_octets(word: int) -> int:
    """Between an address word and the compatible-mode word, whose low byte is the first octet."""
    return int.from_bytes((word & 0xFFFFFFFF).to_bytes(4, "big"), "little")


def format_mac(word: int) -> str:
    return ":".join(f"{octet:02x}" for octet in (word & 0xFFFFFFFFFFFF).to_bytes(6, "big"))
