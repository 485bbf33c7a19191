"""Finding instruments on the network, and a lab's inventory planned, from Python.

scan() finds the instruments that answer on given networks as `qvctl scan` does: every address
is tried on TCP 6653 and TCP 7 at once, many addresses in flight, each given `timeout` for its
port check; each address that accepts is then opened through the library and read for its MAC
and board id. The timeout bounds the port check only: once a port answers, the library's own
fixed waits apply to the open and the reads (up to 12 s for an open, 2 s a read, as its header
states).

apply() hands an inventory to `qvctl apply` and gives its plan (or, with dry_run=False, its
report too) as data, so that a script and the command line plan alike.
"""

import errno
import ipaddress
import json
import os
import selectors
import shutil
import socket
import subprocess
import tempfile
import time
from typing import Any, Dict, Iterable, List, NamedTuple, Optional, Union

from ._errors import InstrumentError
from ._instrument import Instrument

FRAME_PORT = 6653
COMMAND_PORT = 7
WIDEST_PREFIX = 16  # at most 65536 addresses a network, as qvctl scan allows
IN_FLIGHT = 256  # addresses tried at once (two connection attempts each)


class FoundInstrument(NamedTuple):
    """One instrument scan() found: its address, the protocol it answered ("frame" on TCP 6653,
    "command" on TCP 7, where `qvctl scan` adds the encoding its probe found), its MAC and board
    id, and the error when it accepted a connection but could not be opened or read (mac and
    board_id are then None)."""
    address: str
    protocol: str
    mac: Optional[str]
    board_id: Optional[int]
    error: Optional[InstrumentError] = None


def _addresses_of(networks: Union[str, Iterable[str]]) -> List[str]:
    if isinstance(networks, str):
        networks = [networks]
    addresses: List[str] = []
    for text in networks:
        if not isinstance(text, str):
            raise TypeError(f"a network is text such as '192.168.1.0/24', not {text!r}")
        try:
            network = ipaddress.IPv4Network(text, strict=False)
        except ValueError as error:
            raise ValueError(f"'{text}' is not an address range such as 192.168.1.0/24") \
                from error
        if network.prefixlen < WIDEST_PREFIX:
            raise ValueError(f"'{text}' is wider than a /16; scan at most 65536 addresses at a "
                             "time")
        hosts = [network.network_address] if network.prefixlen == 32 else network.hosts()
        addresses.extend(str(address) for address in hosts)
    return list(dict.fromkeys(addresses))


def _check_ports(addresses: List[str], timeout: float) -> Dict[str, str]:
    """The protocol of each address that accepted a connection: "frame" when TCP 6653 did,
    else "command"."""
    answered: Dict[str, str] = {}
    pending = list(reversed(addresses))
    selector = selectors.DefaultSelector()
    flying: Dict[str, List[Any]] = {}  # address: [deadline, open attempts]

    def start(address: str) -> None:
        attempts = []
        for port in (FRAME_PORT, COMMAND_PORT):
            attempt = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            attempt.setblocking(False)
            code = attempt.connect_ex((address, port))
            if code in (0, errno.EINPROGRESS):
                selector.register(attempt, selectors.EVENT_WRITE, (address, port))
                attempts.append(attempt)
            else:
                attempt.close()
        flying[address] = [time.monotonic() + timeout, attempts]

    def settle(address: str, attempt: socket.socket, port: int) -> None:
        selector.unregister(attempt)
        flying[address][1].remove(attempt)
        if attempt.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
            if port == FRAME_PORT or address not in answered:
                answered[address] = "frame" if port == FRAME_PORT else "command"
        attempt.close()

    try:
        while pending or flying:
            while pending and len(flying) < IN_FLIGHT:
                start(pending.pop())
            now = time.monotonic()
            wait = min([entry[0] for entry in flying.values()], default=now) - now
            for key, _ in selector.select(max(0.0, min(wait, 0.05))) if selector.get_map() \
                    else []:
                address, port = key.data
                settle(address, key.fileobj, port)
            now = time.monotonic()
            for address in list(flying):
                deadline, attempts = flying[address]
                if attempts and now < deadline:
                    continue
                for attempt in attempts:
                    selector.unregister(attempt)
                    attempt.close()
                del flying[address]
    finally:
        for _, attempts in flying.values():
            for attempt in attempts:
                attempt.close()
        selector.close()
    return answered


def scan(networks: Union[str, Iterable[str]], timeout: float = 0.5) -> List[FoundInstrument]:
    """The instruments answering on the networks ("192.168.1.0/24", or a list of such), in
    address order. `timeout` (seconds) bounds each address's port check; the library's own
    waits apply to an instrument once a port answered. A range wider than a /16, or text that
    is no range, raises ValueError before anything is sent."""
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or timeout <= 0:
        raise ValueError(f"timeout must be a positive number of seconds, not {timeout!r}")
    addresses = _addresses_of(networks)
    answered = _check_ports(addresses, float(timeout))
    found = []
    for address in addresses:
        if address not in answered:
            continue
        try:
            with Instrument.ethernet(address) as instrument:
                found.append(FoundInstrument(address, answered[address], instrument.mac,
                                             instrument.board_id))
        except InstrumentError as error:
            found.append(FoundInstrument(address, answered[address], None, None, error))
    return found


def _qvctl() -> str:
    program = os.environ.get("QVCTL") or shutil.which("qvctl")
    if not program:
        raise FileNotFoundError("apply() runs qvctl, which was not found: install "
                                "qvconnector-tools, or name it in QVCTL")
    return program


def apply(inventory: Union[str, "os.PathLike[str]", Dict[str, Any]], dry_run: bool = True,
          timeout: Optional[float] = None) -> Dict[str, Any]:
    """The plan of `qvctl apply` for an inventory (a file, JSON or CSV, or the JSON form as a
    dict), as data: {"instruments": [...], "refusals": [...], "asDeclared": bool, ...}. With
    dry_run=False the plan is applied and "report" says how each instrument ended. Nothing is
    written with dry_run=True. `timeout` (seconds) bounds each address's port check. An
    inventory that cannot be read raises ValueError."""
    arguments = [_qvctl(), "apply", "--json"]
    if not dry_run:
        arguments.append("--yes")
    if timeout is not None:
        arguments += ["--timeout", str(max(10, int(timeout * 1000)))]
    with tempfile.TemporaryDirectory() as directory:
        if isinstance(inventory, dict):
            path = os.path.join(directory, "inventory.json")
            with open(path, "w", encoding="utf-8") as file:
                json.dump(inventory, file)
        else:
            path = os.fspath(inventory)
        result = subprocess.run(arguments + [path], capture_output=True, text=True, check=False)
    lines = [line for line in result.stdout.splitlines() if line.strip()]
    answer = json.loads(lines[-1]) if lines else {}
    if "instruments" not in answer:
        raise ValueError(answer.get("error") or result.stderr.strip() or
                         f"qvctl apply ended with status {result.returncode}")
    return answer
