"""Run under qvsim usb: starts `qvctl serve` (which inherits the emulated bus), fetches /probe for
each USB target named on the command line, and prints {target: [status, body]} as JSON. Targets
given as fleet=T make the page's fleet instead (polled every 5 s): their entries of /api/fleet,
once each was probed, are then under "fleet". The word unplug between targets removes the
instruments (SIGUSR1 to qvsim usb) and replug plugs them back (SIGUSR2), each waiting until the
listing shows it. A target probed again is keyed "T#2", "T#3", ... Every wait is bounded."""

import json
import os
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

qvctl, listen = sys.argv[1], sys.argv[2]
targets = [target for target in sys.argv[3:] if not target.startswith("fleet=")]
fleet = [target[len("fleet="):] for target in sys.argv[3:] if target.startswith("fleet=")]
options = [word for target in fleet for word in ("--target", target)]
if fleet:
    options += ["--interval", "5"]


def signal_bus(signal_number, listed):
    """Signals qvsim usb and waits until `qvctl usb list` shows instruments, or none."""
    os.kill(os.getppid(), signal_number)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        listing = subprocess.run([qvctl, "usb", "list", "--json"], capture_output=True,
                                 text=True, timeout=20)
        if listing.returncode == 0 and bool(json.loads(listing.stdout)) == listed:
            return
        time.sleep(0.05)
    sys.exit("the listing did not follow the signal")


serve = subprocess.Popen([qvctl, "serve", "--listen", listen, "--allow", "usb", *options],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
ready = threading.Event()
lines = []


def follow():
    for line in serve.stdout:
        lines.append(line)
        if "serving on" in line:
            ready.set()


threading.Thread(target=follow, daemon=True).start()
try:
    if not ready.wait(10):
        sys.exit("qvctl serve did not start:\n" + "".join(lines))
    results = {}
    for target in targets:
        if target in ("unplug", "replug"):
            signal_bus(signal.SIGUSR1 if target == "unplug" else signal.SIGUSR2,
                       target == "replug")
            continue
        key, again = target, 1
        while key in results:
            again += 1
            key = f"{target}#{again}"
        url = f"http://{listen}/probe?target={urllib.parse.quote(target)}"
        try:
            with urllib.request.urlopen(url, timeout=20) as response:
                results[key] = [response.status, response.read().decode()]
        except urllib.error.HTTPError as error:
            results[key] = [error.code, error.read().decode()]
    if fleet:
        deadline = time.monotonic() + 20
        while True:
            with urllib.request.urlopen(f"http://{listen}/api/fleet", timeout=20) as response:
                members = json.loads(response.read())["instruments"]
            if all(member["probed"] for member in members) or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        results["fleet"] = members
    print(json.dumps(results))
finally:
    serve.terminate()
    try:
        serve.wait(10)
    except subprocess.TimeoutExpired:
        serve.kill()
        serve.wait(10)
