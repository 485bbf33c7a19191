"""Host names as qvctl takes them: checked by qvctl's rule and looked up, within a bound, to the
first IPv4 address the system's resolver gives, so that the library only ever gets dotted text."""

import ipaddress
import socket
import threading
from typing import Optional, Tuple

from ._addresses import BROADCAST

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
