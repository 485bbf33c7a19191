"""Run under qvsim usb with two instruments: another program holds the one at position 0, and
this looks instruments up by MAC through qvctl and the Python package, printing one JSON object
of what each said. The holder is ended before this exits.

    python3 held_by_mac.py QVCTL HELD_MAC FREE_MAC
"""
import json
import subprocess
import sys

import qvconnector

BOUND = 30  # seconds: every run below takes well under one

HOLDER = """
import time
import qvconnector
instrument = qvconnector.Instrument.usb(0).open()
print("held", flush=True)
time.sleep(60)
"""


def qvctl(*arguments):
    done = subprocess.run([sys.argv[1], *arguments], capture_output=True, text=True,
                          timeout=BOUND)
    return [done.returncode, json.loads(done.stdout)]


def python_by_mac(mac):
    try:
        with qvconnector.Instrument.usb(mac=mac) as instrument:
            return {"position": instrument.position}
    except qvconnector.InstrumentError as error:
        return {"kind": error.kind, "reason": error.reason}


def main():
    held, free = sys.argv[2], sys.argv[3]
    holder = subprocess.Popen([sys.executable, "-c", HOLDER], stdout=subprocess.PIPE, text=True)
    try:
        line = holder.stdout.readline()
        assert line == "held\n", line
        results = {
            "list": qvctl("usb", "list", "--mac", "--json"),
            "free": qvctl("show", f"usb:mac={free}", "--json"),
            "held": qvctl("show", f"usb:mac={held}", "--json"),
            "python free": python_by_mac(free),
            "python held": python_by_mac(held),
            "python listed": [[r.position, r.mac, r.in_use] for r in qvconnector.usb_macs()],
        }
    finally:
        holder.kill()
        holder.wait(BOUND)
        holder.stdout.close()
    print(json.dumps(results))


if __name__ == "__main__":
    main()
