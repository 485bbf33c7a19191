"""Address text by the library's rules, host names as qvctl takes them, and the 32- and 48-bit
address words the library uses."""

import ipaddress
import socket
import threading
from typing import Optional, Tuple, Union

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


# A host name is looked up within this bound; the lookup, which cannot be stopped, may run on
# after it on a thread of its own.
LOOKUP_BOUND_S = 5.0
_LONGEST_HOST_NAME = 253
_LONGEST_LABEL = 63


def _alnum(character: str) -> bool:
    return character.isascii() and character.isalnum()


def _looks_numeric(label: str) -> bool:
    """A label a resolver could read as a number (decimal, octal, or hex after 0x)."""
    if label[:2].lower() == "0x":
        return all(c in "0123456789abcdefABCDEF" for c in label[2:])
    return all("0" <= c <= "9" for c in label)


def is_host_name(text: str) -> bool:
    """Labels of letters, digits and inner hyphens, 1-63 characters each, 253 in all, one
    trailing dot allowed, at least one label that no resolver reads as a number (so that no
    numeric form such as 127.1 or 0x7f.1 reaches a resolver): qvctl's rule."""
    name = text[:-1] if text.endswith(".") else text
    if not name or len(name) > _LONGEST_HOST_NAME:
        return False
    labels = name.split(".")
    for label in labels:
        if not 1 <= len(label) <= _LONGEST_LABEL or not _alnum(label[0]) or not _alnum(label[-1]):
            return False
        if not all(_alnum(c) or c == "-" for c in label):
            return False
    return not all(_looks_numeric(label) for label in labels)


def look_up_ipv4(name: str, bound_s: float = LOOKUP_BOUND_S) -> Tuple[Optional[int], str]:
    """(the first IPv4 address the system's resolver gives for the name, "") or (None, why), in
    qvctl's words, within `bound_s`."""
    found = {}

    def look_up() -> None:
        try:
            found["infos"] = socket.getaddrinfo(name, None, socket.AF_INET, socket.SOCK_STREAM)
        except socket.gaierror as error:
            found["error"] = error
        except (OSError, UnicodeError) as error:
            found["error"] = error

    thread = threading.Thread(target=look_up, name="qvconnector host lookup", daemon=True)
    thread.start()
    thread.join(bound_s)
    if thread.is_alive():
        return None, f"the host name '{name}' was not looked up within {bound_s:g} s"
    error = found.get("error")
    if isinstance(error, socket.gaierror) and error.errno not in (
            getattr(socket, "EAI_NONAME", None), getattr(socket, "EAI_NODATA", None),
            getattr(socket, "EAI_FAMILY", None)):
        return None, f"the host name '{name}' could not be looked up: {error.strerror}"
    infos = found.get("infos") or []
    if error is not None or not infos:
        return None, f"no IPv4 address is known for the host name '{name}'"
    word = int(ipaddress.IPv4Address(infos[0][4][0]))
    if word == BROADCAST:
        return None, f"the host name '{name}' stands for the broadcast address"
    return word, ""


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
