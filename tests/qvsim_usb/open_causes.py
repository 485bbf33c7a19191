"""Run under qvsim usb: makes the instrument at position 0 one that cannot be opened for CAUSE,
then tries to open it through every way a user has, and prints one JSON object of what each
said.

    python3 open_causes.py CAUSE LISTEN QVCTL CXX_PROGRAM [MONO DOTNET_PROGRAM]

LISTEN is the loopback address and port for the `qvctl serve` whose probe is tried too.

CAUSE is `denied` (its device node closed to this user) or `in-use` (another program holds it;
afterwards that program is killed, and the instrument is opened once more).
"""
import glob
import json
import os
import select
import subprocess
import sys

import qvconnector

BOUND = 30  # seconds: every run below takes well under one


def close_the_node():
    # The testbed's node is the file the emulated /dev/bus/usb/BBB/DDD opens.
    nodes = glob.glob(os.path.join(os.environ["UMOCKDEV_DIR"], "dev/bus/usb/*/*"))
    assert len(nodes) == 1, nodes
    os.chmod(nodes[0], 0)


HOLDER = """
import sys, time
import qvconnector
instrument = qvconnector.Instrument.usb(0).open()
print("held", flush=True)
time.sleep(60)
"""


def hold():
    holder = subprocess.Popen([sys.executable, "-c", HOLDER], stdout=subprocess.PIPE, text=True)
    ready = select.select([holder.stdout], [], [], BOUND)[0]
    line = holder.stdout.readline() if ready else "nothing"
    assert line == "held\n", line
    return holder


def run(*command):
    # Each program finds its own reasons: this one's trace setting is not theirs.
    environment = {key: value for key, value in os.environ.items()
                   if key != "QVCONNECTOR_TRACE"}
    done = subprocess.run(command, capture_output=True, text=True, timeout=BOUND,
                          env=environment)
    return done.returncode, done.stdout, done.stderr


def python_open():
    try:
        qvconnector.Instrument.usb(0).open().close()
        return {"opened": True}
    except qvconnector.InstrumentError as error:
        return {"class": type(error).__name__, "permission": isinstance(error, PermissionError),
                "kind": error.kind, "reason": error.reason}


def main(cause, listen, qvctl, cxx, *dotnet):
    holder = hold() if cause == "in-use" else None
    if cause == "denied":
        close_the_node()
    results = {}
    status, _, error = run(qvctl, "show", "usb:0")
    results["qvctl"] = {"status": status, "error": error.strip()}
    status, output, _ = run(qvctl, "doctor", "usb:0", "--json")
    results["doctor"] = dict(json.loads(output), status=status)
    status, output, _ = run(qvctl, "doctor", "usb:0")
    results["doctor text"] = output
    served = json.loads(run(sys.executable, os.path.join(os.path.dirname(__file__),
                                                         "serve_probe.py"),
                            qvctl, listen, "usb:0")[1])
    results["serve"] = [line for line in served["usb:0"][1].splitlines()
                        if line.startswith("qv_probe_failure_info")]
    results["python"] = python_open()
    results["c++"] = json.loads(run(cxx)[1])
    if dotnet:
        results[".net"] = json.loads(run(*dotnet)[1])
    if holder:
        results["holder pid"] = holder.pid
        holder.kill()
        holder.wait(timeout=BOUND)
        holder.stdout.close()
        # Its end released the claim.
        results["after the holder ended"] = python_open()
    print(json.dumps(results))


if __name__ == "__main__":
    main(*sys.argv[1:])
