"""qvsim usb as its users run it: qvctl (its probes of USB targets through qvctl serve among
them), the Python package, a C program and a .NET program under `qvsim usb -- PROGRAM`,
unchanged, as a user without root.

Started by root (as CI is), the suite copies what it runs to a directory of a throwaway user
and starts itself anew as that user through setpriv, so that nothing in it relies on root. The
paths come from the environment that CMake gives the test (see CMakeLists.txt).

    python3 test_qvsim_usb.py [unittest arguments]
"""
import fcntl
import json
import os
import pathlib
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

QVSIM = os.environ["QVSIM"]
QVCTL = os.environ["QVCTL"]
LIBRARY = os.environ["QVCONNECTOR_LIBRARY"]  # also what the Python package loads
PACKAGE = os.environ["QV_PYTHON_PACKAGE"]  # bindings/python
CONSUMER = os.environ["QV_USB_CONSUMER"]
OPEN_FAILURE = os.environ["QV_OPEN_FAILURE"]
URB_CLIENT = os.environ["QV_URB_CLIENT"]
DOTNET_ASSEMBLY = os.environ.get("QV_DOTNET_ASSEMBLY", "")
MCS = os.environ.get("QV_MCS", "")
MONO = os.environ.get("QV_MONO", "")
HERE = pathlib.Path(__file__).resolve().parent
# The Python that the throwaway user runs: the system's, since another one may live where that
# user cannot reach it.
PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
# A user id with no account: nothing of it exists before the run or stays after it.
THROWAWAY_UID = 64731

# In a build under AddressSanitizer, umockdev's library is preloaded ahead of the sanitizer's
# runtime in every program run under qvsim usb.
if os.environ.get("QV_ASAN"):
    os.environ["ASAN_OPTIONS"] = ":".join(
        filter(None, [os.environ.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0"]))

# Every run below is bounded: each library call over USB takes at most half a second.
RUN_TIMEOUT = 60


def stage(home):
    """Copies what the suite runs into `home`, which the throwaway user owns: a build tree or a
    checkout below a directory closed to other users (root's home, say) stays out of its
    reach. Returns the environment that names the copies."""
    bin_dir, lib_dir = os.path.join(home, "bin"), os.path.join(home, "lib")
    os.makedirs(bin_dir)
    os.makedirs(lib_dir)
    staged = {}
    for variable in ("QVSIM", "QVCTL", "QV_USB_CONSUMER", "QV_URB_CLIENT", "QV_OPEN_FAILURE"):
        staged[variable] = shutil.copy2(os.environ[variable], bin_dir)
    # qvsim finds its USB helper beside itself.
    shutil.copy2(os.path.join(os.path.dirname(QVSIM), "qvsim-usb"), bin_dir)
    library_dir = os.path.dirname(LIBRARY)
    for name in os.listdir(library_dir):
        if name.startswith("libqvconnector.so"):
            shutil.copy2(os.path.join(library_dir, name), lib_dir, follow_symlinks=False)
    staged["QVCONNECTOR_LIBRARY"] = os.path.join(lib_dir, os.path.basename(LIBRARY))
    # The programs' run path names the build tree; the copies find the library here instead.
    staged["LD_LIBRARY_PATH"] = lib_dir
    ignore = shutil.ignore_patterns("__pycache__", "*.egg-info", "build")
    # The package's tests read the version from the build tree beside it.
    staged["QV_PYTHON_PACKAGE"] = shutil.copytree(PACKAGE, os.path.join(home, "bindings/python"),
                                                  ignore=ignore)
    os.makedirs(os.path.join(home, "build/linux/include"))
    shutil.copy2(os.environ["QV_VERSION_HEADER"], os.path.join(home, "build/linux/include"))
    tests = shutil.copytree(HERE, os.path.join(home, "tests"), ignore=ignore)
    if os.path.exists(DOTNET_ASSEMBLY):
        staged["QV_DOTNET_ASSEMBLY"] = shutil.copy2(DOTNET_ASSEMBLY, lib_dir)
    return staged, os.path.join(tests, os.path.basename(__file__))


def as_throwaway_user():
    """Starts this suite anew as THROWAWAY_UID, on copies it can reach, when it runs as root."""
    if os.geteuid() != 0:
        return
    home = tempfile.mkdtemp(prefix="qvsim-usb-home-")
    try:
        staged, script = stage(home)
        for root, directories, files in os.walk(home):
            for name in [root] + [os.path.join(root, entry) for entry in directories + files]:
                os.lchown(name, THROWAWAY_UID, THROWAWAY_UID)
        environment = dict(os.environ, HOME=home, TMPDIR=home, USER="qvsim-usb-test", **staged)
        command = ["setpriv", f"--reuid={THROWAWAY_UID}", f"--regid={THROWAWAY_UID}",
                   "--clear-groups", "--inh-caps=-all", PYTHON, script, *sys.argv[1:]]
        status = subprocess.call(command,
                                 env=sanitizer_options_for(environ_without_preload(environment)))
    finally:
        shutil.rmtree(home, ignore_errors=True)
    sys.exit(status)


def sanitizer_options_for(environment):
    """The sanitizers' options without a log file, which the throwaway user may not be able to
    write: its reports go to standard error instead, and the sanitizer's exit status fails the
    run that made them."""
    for variable in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if variable in environment:
            environment[variable] = ":".join(
                option for option in environment[variable].split(":")
                if not option.startswith("log_path="))
    return environment


def environ_without_preload(environment):
    return {key: value for key, value in environment.items() if key != "LD_PRELOAD"}


def under_usb(options, program, **keywords):
    """Runs PROGRAM under `qvsim usb OPTIONS`; the completed process, output as text."""
    return subprocess.run([QVSIM, "usb", *options, "--", *program], capture_output=True,
                          text=True, timeout=RUN_TIMEOUT, **keywords)


def python_environment():
    return dict(os.environ, PYTHONPATH=PACKAGE, QVCONNECTOR_LIBRARY=LIBRARY)


def probe(options, *names):
    """The probe's results for each name, under `qvsim usb OPTIONS`."""
    run = under_usb(options, [PYTHON, str(HERE / "probe.py"), *names],
                    env=python_environment())
    if run.returncode != 0:
        raise AssertionError(f"the probe failed ({run.returncode}): {run.stdout}{run.stderr}")
    # A transfer that completes with an error has the library print "Error: N" on standard
    # output, without a line break.
    return json.loads(re.sub(r"^(Error: -?[0-9]+)+", "", run.stdout))


def read_to_end(descriptor, deadline):
    """What a pipe holds until its writers close it, read by `deadline` (time.monotonic());
    closes the descriptor."""
    chunks = []
    with open(descriptor, "rb", buffering=0) as pipe:
        while time.monotonic() < deadline:
            if not select.select([pipe], [], [], max(0.0, deadline - time.monotonic()))[0]:
                break
            chunk = pipe.read(65536)
            if not chunk:
                break
            chunks.append(chunk)
    return b"".join(chunks).decode()


def ok(value):
    return {"value": value}


UNCLEAR = {"kind": "garbled", "reason": "USB reply not told from unasked reports"}


# The emulated instrument's defaults, and its reply to a read of register 20: registers 20 to 29
# of page 0, least significant byte first (board id 0x2711, the MAC in 26 to 28).
DEFAULTS = {"ip": "192.168.1.2", "netmask": "255.255.255.0", "gateway": "192.168.1.1",
            "mac": "02:51:56:00:00:01", "board_id": 3917, "firmware_revision": 5}
REGISTER_20 = "1127" + "0000" * 5 + "5102" + "0056" + "0100" + "0000"
REGISTER_21 = "0000" * 5 + "5102" + "0056" + "0100" + "0000" * 2


class QvctlCommands(unittest.TestCase):
    """qvctl's USB commands read and change the emulated instrument, and the state file keeps
    what they changed."""

    def qvctl(self, options, *arguments, status=0):
        run = under_usb(options, [QVCTL, *arguments])
        self.assertEqual(run.returncode, status, run.stdout + run.stderr)
        return run.stdout

    def test_list_and_show_two_instruments_of_different_types(self):
        two = ["--count", "2", "--type", "5,12"]
        listed = json.loads(self.qvctl(two, "usb", "list", "--json"))
        self.assertEqual(listed, [{"position": 0, "type": 5}, {"position": 1, "type": 12}])
        shown = json.loads(self.qvctl(two, "show", "usb:1:12", "--json"))
        self.assertEqual(shown, {"address": "192.168.1.3", "netmask": "255.255.255.0",
                                 "gateway": "192.168.1.1", "mac": "02:51:56:00:00:02",
                                 "boardId": 3918, "firmwareRevision": 5, "errors": []})
        # Another product's type at a position does not open it.
        self.qvctl(two, "show", "usb:0:12", status=1)
        scanned = json.loads(self.qvctl(two, "scan", "--json"))
        self.assertEqual([(entry["address"], entry["type"], entry["boardId"])
                          for entry in scanned], [("usb:0", 5, 3917), ("usb:1", 12, 3918)])

    def test_set_is_kept_in_the_state_file_and_read_back(self):
        with tempfile.TemporaryDirectory() as work:
            state = os.path.join(work, "state.json")
            options = ["--state", state]
            self.qvctl(options, "set", "usb:0", "--ip", "10.1.2.3", "--mask", "255.255.0.0",
                       "--gateway", "10.1.0.1")
            with open(state) as file:
                registers = json.load(file)["instruments"][0]["registers"]
            self.assertEqual([registers.get(f"0x000{n}") for n in range(3, 9)],
                             [0x0A01, 0x0203, 0xFFFF, 0x0000, 0x0A01, 0x0001])
            shown = json.loads(self.qvctl(options, "show", "usb:0", "--json"))
            self.assertEqual((shown["address"], shown["netmask"], shown["gateway"]),
                             ("10.1.2.3", "255.255.0.0", "10.1.0.1"))

    def test_state_file_written_by_hand_sets_the_identity(self):
        with tempfile.TemporaryDirectory() as work:
            state = os.path.join(work, "state.json")
            with open(state, "w") as file:
                json.dump({"registers": {"20": 4660, "9": "0x0207"}}, file)
            shown = json.loads(self.qvctl(["--state", state], "show", "usb:0", "--json"))
            self.assertEqual((shown["boardId"], shown["firmwareRevision"]), (4660, 7))

    def test_registers_boot_loader_watch_and_doctor(self):
        self.assertEqual(self.qvctl([], "reg", "read", "usb:0", "20").split(),
                         [REGISTER_20[i:i + 2] for i in range(0, 40, 2)])
        # A register write over USB carries no value: the report is a query with the write
        # direction, answered like a read.
        self.qvctl([], "reg", "write", "usb:0", "21", "0x1234")
        self.qvctl([], "bootloader", "usb:0", "1", "0x1234")
        watched = self.qvctl([], "watch", "usb:0", "20", "--count", "2", "--interval", "10")
        self.assertIn("0x2711", watched)
        doctor = json.loads(self.qvctl([], "doctor", "usb:0", "--json"))
        self.assertTrue(doctor["ok"], doctor)
        # The compatible mode has no USB form.
        self.qvctl([], "set", "usb:0", "--compat-ip", "10.1.2.3", status=1)

    def test_interrupt_endpoint(self):
        shown = json.loads(self.qvctl(["--endpoint", "interrupt:8"], "show", "usb:0", "--json"))
        self.assertEqual(shown["errors"], [])
        self.assertEqual(shown["boardId"], DEFAULTS["board_id"])

    def test_serve_probes_usb_positions(self):
        # qvctl serve started by the program under qvsim usb, probed over loopback.
        run = under_usb(["--count", "2", "--type", "5,12"],
                        [PYTHON, str(HERE / "serve_probe.py"), QVCTL, "127.24.0.1:9817",
                         "usb:0", "usb:1", "usb:5"])
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        answers = json.loads(run.stdout)
        for target, board_id, ip in (("usb:0", 3917, "192.168.1.2"),
                                     ("usb:1", 3918, "192.168.1.3")):
            with self.subTest(target=target):
                status, body = answers[target]
                self.assertEqual(status, 200)
                self.assertIn("qv_up 1\n", body)
                self.assertIn(f'qv_instrument_info{{board_id="{board_id}",', body)
                self.assertIn(f'address="{target}",protocol="usb"}} 1', body)
                self.assertIn(f'qv_network_info{{ip="{ip}",', body)
        status, body = answers["usb:5"]
        self.assertEqual(status, 200)
        self.assertIn("qv_up 0\n", body)
        # The label is the kind's one phrase; the detail (no instrument at position 5) is logged.
        self.assertIn('qv_probe_failure_info{kind="usb",reason="the USB instrument could not be '
                      'used"} 1', body)


MAC_A, MAC_B = "02:51:56:00:00:0a", "02:51:56:00:00:0b"


class ByMac(unittest.TestCase):
    """usb:mac= names an instrument by the MAC it reports, wherever it was plugged in: each
    listed position is opened in turn to read its MAC, and the one found is read again once
    opened."""

    def qvctl(self, macs, *arguments, status=0):
        run = under_usb(["--count", str(len(macs)), "--mac", ",".join(macs)], [QVCTL, *arguments])
        self.assertEqual(run.returncode, status, run.stdout + run.stderr)
        return run

    def test_found_whichever_order_they_were_plugged_in(self):
        for macs in ([MAC_A, MAC_B], [MAC_B, MAC_A]):
            with self.subTest(macs=macs):
                # Instrument i has board id 3917 + i: the board id tells the position read.
                shown = json.loads(self.qvctl(macs, "show", f"usb:mac={MAC_B}", "--json").stdout)
                self.assertEqual((shown["mac"], shown["boardId"]),
                                 (MAC_B, 3917 + macs.index(MAC_B)))
                listed = json.loads(self.qvctl(macs, "usb", "list", "--mac", "--json").stdout)
                self.assertEqual([(entry["position"], entry["mac"], entry["inUse"])
                                  for entry in listed], [(0, macs[0], False), (1, macs[1], False)])

    def test_plain_listing_opens_nothing(self):
        run = under_usb(["--count", "2", "--verbose"], [QVCTL, "usb", "list"])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "POSITION   TYPE\n0          5\n1          5\n")
        self.assertNotIn("report", run.stderr)

    def test_a_mac_that_matches_none_or_two(self):
        # (instruments' MACs, the one asked for, the reason)
        cases = [
            ([MAC_A, MAC_B], "02:51:56:00:00:0c",
             "no USB instrument reports MAC 02:51:56:00:00:0c (usb:0 02:51:56:00:00:0a, "
             "usb:1 02:51:56:00:00:0b)"),
            ([MAC_A, MAC_A], MAC_A,
             "2 USB instruments report MAC 02:51:56:00:00:0a (usb:0, usb:1): name one by its "
             "position"),
        ]
        for macs, asked, reason in cases:
            with self.subTest(asked=asked, macs=macs):
                run = self.qvctl(macs, "show", f"usb:mac={asked}", "--json", status=1)
                self.assertEqual(json.loads(run.stdout),
                                 {"error": f"finding usb:mac={asked} failed: {reason}",
                                  "reason": reason, "kind": "usb"})
                self.assertIn(f"qvctl: finding usb:mac={asked} failed: {reason}\n", run.stderr)

    def test_an_instrument_another_program_holds_is_named_in_use(self):
        run = under_usb(["--count", "2", "--mac", f"{MAC_A},{MAC_B}"],
                        [PYTHON, str(HERE / "held_by_mac.py"), QVCTL, MAC_A, MAC_B],
                        env=python_environment())
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        results = json.loads(run.stdout)
        status, listed = results["list"]
        self.assertEqual(status, 0)
        self.assertEqual([(entry["position"], entry["mac"], entry["inUse"], entry.get("kind"))
                          for entry in listed], [(0, None, True, "in-use"), (1, MAC_B, False, None)])
        status, shown = results["free"]
        self.assertEqual((status, shown["mac"], shown["boardId"]), (0, MAC_B, 3918))
        reason = f"no USB instrument reports MAC {MAC_A} (usb:0 in use, usb:1 {MAC_B})"
        self.assertEqual(results["held"], [1, {"error": f"finding usb:mac={MAC_A} failed: {reason}",
                                               "reason": reason, "kind": "usb"}])
        self.assertEqual(results["python free"], {"position": 1})
        self.assertEqual(results["python held"], {"kind": "usb", "reason": reason})
        self.assertEqual(results["python listed"], [[0, None, True], [1, MAC_B, False]])

    def test_every_command_takes_a_mac(self):
        macs = [MAC_B, MAC_A]
        target = f"usb:mac={MAC_A}"
        self.qvctl(macs, "set", target, "--gateway", "10.0.0.9")
        self.assertEqual(self.qvctl(macs, "reg", "read", target, "20").stdout.split()[:2],
                         ["12", "27"])  # board id 0x2712: position 1
        doctor = json.loads(self.qvctl(macs, "doctor", target, "--json").stdout)
        self.assertTrue(doctor["ok"], doctor)

    # For each MAC on the command line: the position and board id of Instrument.usb(mac=...),
    # or the failure's class, kind and reason; then what usb_macs() read.
    PYTHON_BY_MAC = """
import json, sys, qvconnector
found = {}
for mac in sys.argv[1:]:
    try:
        with qvconnector.Instrument.usb(mac=mac) as instrument:
            found[mac] = [instrument.position, instrument.board_id, instrument.usb_mac]
    except qvconnector.InstrumentError as error:
        found[mac] = [type(error).__name__, error.kind, error.reason]
listed = [[r.position, r.mac, r.in_use] for r in qvconnector.usb_macs()]
print(json.dumps({"found": found, "listed": listed}))
"""

    def test_python_finds_by_mac(self):
        for macs in ([MAC_A, MAC_B], [MAC_B, MAC_A]):
            with self.subTest(macs=macs):
                run = under_usb(["--count", "2", "--mac", ",".join(macs)],
                                [PYTHON, "-c", self.PYTHON_BY_MAC, MAC_B.upper(),
                                 "02:51:56:00:00:0c"], env=python_environment())
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                result = json.loads(run.stdout)
                self.assertEqual(result["found"][MAC_B.upper()],
                                 [macs.index(MAC_B), 3917 + macs.index(MAC_B), MAC_B])
                self.assertEqual(result["found"]["02:51:56:00:00:0c"], [
                    "InstrumentError", "usb",
                    f"no USB instrument reports MAC 02:51:56:00:00:0c (usb:0 {macs[0]}, "
                    f"usb:1 {macs[1]})"])
                self.assertEqual(result["listed"], [[0, macs[0], False], [1, macs[1], False]])
        run = under_usb(["--count", "2", "--mac", f"{MAC_A},{MAC_A}"],
                        [PYTHON, "-c", self.PYTHON_BY_MAC, MAC_A], env=python_environment())
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(json.loads(run.stdout)["found"][MAC_A], [
            "InstrumentError", "usb",
            f"2 USB instruments report MAC {MAC_A} (usb:0, usb:1): name one by its position"])

    @unittest.skipUnless(MCS and MONO and os.path.exists(DOTNET_ASSEMBLY),
                         "no Mono or no .NET assembly")
    def test_dotnet_finds_by_mac(self):
        with tempfile.TemporaryDirectory() as work:
            program = os.path.join(work, "UsbByMac.exe")
            subprocess.run([MCS, "-target:exe", "-warnaserror+", f"-r:{DOTNET_ASSEMBLY}",
                            f"-out:{program}", str(HERE / "UsbByMac.cs")], check=True,
                           capture_output=True, timeout=RUN_TIMEOUT)
            environment = dict(os.environ, MONO_PATH=os.path.dirname(DOTNET_ASSEMBLY),
                               LD_LIBRARY_PATH=os.path.dirname(LIBRARY))
            for macs in ([MAC_A, MAC_B], [MAC_B, MAC_A]):
                with self.subTest(macs=macs):
                    run = under_usb(["--count", "2", "--mac", ",".join(macs)],
                                    [MONO, program, MAC_B.upper(), "02:51:56:00:00:0c"],
                                    env=environment)
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                    position = macs.index(MAC_B)
                    self.assertEqual(run.stdout.splitlines(), [
                        f"{MAC_B.upper()} found USB instrument {MAC_B} at position {position} "
                        f"(type 5) {3917 + position}",
                        "02:51:56:00:00:0c failed usb no USB instrument reports MAC "
                        f"02:51:56:00:00:0c (usb:0 {macs[0]}, usb:1 {macs[1]})",
                        f"read 0 {macs[0]} False", f"read 1 {macs[1]} False"])
            run = under_usb(["--count", "2", "--mac", f"{MAC_A},{MAC_A}"], [MONO, program, MAC_A],
                            env=environment)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertEqual(run.stdout.splitlines()[0],
                             f"{MAC_A} failed usb 2 USB instruments report MAC {MAC_A} (usb:0, "
                             "usb:1): name one by its position")

    def test_a_mac_reads_the_same_over_usb_and_ethernet(self):
        # qvsim over TCP (the frame port alone, which needs no root) with the same MAC: the
        # MAC that show prints over Ethernet names the instrument over USB.
        simulator = subprocess.Popen([QVSIM, "--no-command", "--address", "127.24.0.3", "--mac",
                                      MAC_B.upper()], stdout=subprocess.PIPE, text=True)
        try:
            self.assertIn("listening", simulator.stdout.readline())
            ethernet = subprocess.run([QVCTL, "show", "127.24.0.3", "--json"], capture_output=True,
                                      text=True, timeout=RUN_TIMEOUT)
            self.assertEqual(ethernet.returncode, 0, ethernet.stderr)
        finally:
            simulator.terminate()
            simulator.wait(RUN_TIMEOUT)
            simulator.stdout.close()
        mac = json.loads(ethernet.stdout)["mac"]
        self.assertEqual(mac, MAC_B)
        shown = json.loads(self.qvctl([MAC_A, MAC_B], "show", f"usb:mac={mac}", "--json").stdout)
        self.assertEqual(shown["mac"], mac)

    def test_serve_probes_a_mac_target(self):
        run = under_usb(["--count", "2", "--mac", f"{MAC_B},{MAC_A}", "--verbose"],
                        [PYTHON, str(HERE / "serve_probe.py"), QVCTL, "127.24.0.2:9817",
                         f"usb:mac={MAC_A}", f"usb:mac={MAC_A}", "usb:mac=02:51:56:00:00:0c"])
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        answers = json.loads(run.stdout)
        status, body = answers[f"usb:mac={MAC_A}"]
        self.assertEqual(status, 200)
        self.assertIn("qv_up 1\n", body)
        self.assertIn('qv_instrument_info{board_id="3918",', body)
        self.assertIn(f'address="usb:mac={MAC_A}",protocol="usb"}} 1', body)
        status, body = answers["usb:mac=02:51:56:00:00:0c"]
        self.assertIn("qv_up 0\n", body)
        self.assertIn('qv_probe_failure_info{kind="usb",reason="the USB instrument could not be '
                      'used"} 1', body)
        # The first probe read both MACs; the later ones found the positions in the exporter's
        # map, the listing being the same, and opened position 0 no more.
        self.assertIn("usb:1-1 report 1 network-read f9010003", run.stderr)
        self.assertNotIn("usb:1-1 report 2 ", run.stderr)
        self.assertGreaterEqual(run.stderr.count("usb:1-2 report 1 network-read f9010003"), 1)

        # Looked up again once the listing changes: gone with the instruments, found again once
        # they are back, reading position 0 once more.
        target = f"usb:mac={MAC_A}"
        run = under_usb(["--count", "2", "--mac", f"{MAC_B},{MAC_A}", "--verbose"],
                        [PYTHON, str(HERE / "serve_probe.py"), QVCTL, "127.24.0.5:9817",
                         target, "unplug", target, "replug", target])
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        answers = json.loads(run.stdout)
        self.assertEqual([("qv_up 1\n" in answers[key][1]) for key in
                          (target, f"{target}#2", f"{target}#3")], [True, False, True])
        self.assertIn("usb:1-1 report 2 network-read f9010003", run.stderr)

        # The fleet's members by MAC, the page's own probes.
        run = under_usb(["--count", "2", "--mac", f"{MAC_B},{MAC_A}"],
                        [PYTHON, str(HERE / "serve_probe.py"), QVCTL, "127.24.0.4:9817",
                         f"fleet=usb:mac={MAC_A}", "fleet=usb:mac=02:51:56:00:00:0c"])
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        members = {member["target"]: member for member in json.loads(run.stdout)["fleet"]}
        found = members[f"usb:mac={MAC_A}"]
        self.assertEqual((found["up"], found["mac"], found["boardId"]), (True, MAC_A, "3918"))
        missing = members["usb:mac=02:51:56:00:00:0c"]
        self.assertFalse(missing["up"])
        self.assertIn("no USB instrument reports MAC 02:51:56:00:00:0c", missing["lastFailure"])


class Transfers(unittest.TestCase):
    """The usbfs URBs of a client that keeps several reads pending: they complete in the order
    they were submitted, a cancelled one comes back cancelled, and those a program leaves
    behind when it ends are dropped with its device node rather than taking later replies."""

    def test_several_reads_pending(self):
        run = under_usb([], ["sh", "-c", f"{URB_CLIENT} abandon && {URB_CLIENT} pending"])
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(run.stdout.splitlines(), [
            "read 0 0201a8c00000", "read 1 6401" + "00" * 18, "read 2 cancelled"])

    def test_several_reads_pending_on_an_interrupt_endpoint(self):
        run = under_usb(["--endpoint", "interrupt:5"], [URB_CLIENT, "pending"])
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(run.stdout.splitlines()[:2],
                         ["read 0 0201a8c00000", "read 1 6401" + "00" * 18])


class FaultRules(unittest.TestCase):
    """Each fault rule shows in the library's results as the trace gives its reason: a failure
    where the reply did not come whole and in time, and never a wrong value, within what the
    library's header promises; past it, what the header says."""

    def test_rules_within_the_header(self):
        names = ["ip", "netmask", "gateway", "board_id"]
        right = [ok(DEFAULTS[name]) for name in names]
        timed_out = {"kind": "timeout", "reason": "USB reply timed out"}
        cases = [
            ([], right),
            (["late:30"], right),
            (["noise"], right),
            (["silent@2"], [right[0], timed_out, right[2], right[3]]),
            # Late past the exchange but within the window: read out before the next one.
            (["late:250@1"], [timed_out] + right[1:]),
            (["untaken@3"],
             right[:2] + [{"kind": "timeout", "reason": "USB request timed out"}, right[3]]),
            (["remove-after:2"],
             right[:2] + [{"kind": "usb", "reason": "USB device gone"}] * 2),
        ]
        for rules, expected in cases:
            with self.subTest(rules=rules):
                options = [f"--fault={rule}" for rule in rules]
                results = probe(options, *names)
                for name, result, wanted in zip(names, results, expected):
                    if wanted is None:
                        self.assertNotIn("value", result, name)
                    elif result == UNCLEAR and rules == ["noise"]:
                        # The noise came before the reply was taken: which of the two answers
                        # cannot be told, so the exchange fails rather than guess.
                        continue
                    else:
                        self.assertEqual(result, wanted, name)

    def test_unasked_reports_are_read_out(self):
        # Every 20 ms the instrument repeats its last reply (noise before the first one): read
        # out before each exchange, or, when one comes while an exchange waits, taken for its
        # reply, which then still carries the same setting. Only the first read can meet noise.
        # One that comes after the write, beside the reply, makes that exchange fail: which of
        # the two answers cannot be told. Never is a stray taken for a value.
        results = probe(["--fault=unasked:20"], *["ip"] * 8)
        for result in results[1:]:
            self.assertIn(result, [ok(DEFAULTS["ip"]), UNCLEAR])
        self.assertIn(ok(DEFAULTS["ip"]), results)

    def test_unasked_reports_on_a_slowly_polled_endpoint_are_never_a_value(self):
        # Every 5 ms an unasked report, on an IN endpoint the controller polls every 32 ms:
        # the device's queue never empties, one report a poll, so no exchange can tell its
        # answer apart. Each read fails and says so; none shows another field's value.
        run = under_usb(["--endpoint", "interrupt:32", "--fault=unasked:5"],
                        [QVCTL, "show", "usb:0"])
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertEqual(run.stdout.count("(could not be read)"), 6, run.stdout)
        self.assertIn("unasked reports still arriving at the deadline", run.stderr)

    def test_replies_cut_or_overlong_fail(self):
        # Whatever the reason the trace gives, a reply that is not whole is no value.
        for rule in ["short@1", "short:3@1", "oversized@1", "oversized:59@1"]:
            with self.subTest(rule=rule):
                results = probe([f"--fault={rule}"], "ip", "netmask")
                self.assertNotIn("value", results[0])
                self.assertEqual(results[1], ok(DEFAULTS["netmask"]))
        self.assertEqual(probe(["--fault=oversized@1"], "ip")[0],
                         {"kind": "usb", "reason": "USB reply failed (error -8)"})
        # A register read needs all 20 bytes of its reply: fewer would leave bytes in the
        # caller's area that the instrument never sent.
        self.assertEqual(probe(["--fault=short:3@1"], "reg:20")[0],
                         {"kind": "usb", "reason": "USB reply of 3 bytes, 20 needed"})

    def test_a_reply_later_than_its_window_is_taken_for_the_next_one(self):
        # Report 1's reply comes 450 ms late, after the next exchange's read-out (400 ms from
        # report 1) and before report 2's own reply: the header says such a reply cannot be
        # told apart from the next report's, and so it is taken.
        results = probe(["--fault=late:450@1", "--fault=late:80@2"], "reg:20", "reg:21",
                        "reg:22")
        self.assertEqual(results[0]["kind"], "timeout")
        self.assertEqual(results[1], ok(REGISTER_20))

    def test_chaos_never_gives_a_wrong_value(self):
        names = ["ip", "netmask", "gateway", "mac", "board_id", "firmware_revision"] * 4
        for seed in ["3", "11"]:
            with self.subTest(seed=seed):
                results = probe(["--chaos", seed, "--chaos-rate", "0.5", "--chaos-delay", "90"],
                                *names)
                values = [result for result in results if "value" in result]
                self.assertTrue(0 < len(values) < len(names), results)
                for name, result in zip(names, results):
                    if "value" in result:
                        self.assertEqual(result["value"], DEFAULTS[name], name)


class SignalsAndStatus(unittest.TestCase):
    """SIGUSR1 removes the instruments and SIGUSR2 plugs them back; other signals go on to
    PROGRAM, whose exit status qvsim usb ends with."""

    def test_removal_and_replug_at_a_signal(self):
        script = """
import json, os, signal, time
import qvconnector

def wait_for(count):
    # The count the wait ended on: a listing taken again while the bus is still settling after
    # the removal could see the device's sysfs entry once more.
    deadline = time.monotonic() + 5
    seen = len(qvconnector.list_usb())
    while seen != count and time.monotonic() < deadline:
        time.sleep(0.02)
        seen = len(qvconnector.list_usb())
    return seen

results = {}
instrument = qvconnector.Instrument.usb(0).open()
results["before"] = instrument.ip
os.kill(os.getppid(), signal.SIGUSR1)
results["listed after removal"] = wait_for(0)
try:
    instrument.ip
    results["read after removal"] = "a value"
except qvconnector.InstrumentError as error:
    results["read after removal"] = error.reason
instrument.close()
os.kill(os.getppid(), signal.SIGUSR2)
results["listed after replug"] = wait_for(1)
with qvconnector.Instrument.usb(0) as again:
    results["after replug"] = again.ip
print(json.dumps(results))
"""
        run = under_usb([], [PYTHON, "-c", script], env=python_environment())
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        # The reads kept pending end with the driver's error as the device goes, printed.
        self.assertEqual(json.loads(re.sub(r"^(Error: -?[0-9]+)+", "", run.stdout)), {
            "before": "192.168.1.2", "listed after removal": 0,
            "read after removal": "USB device gone", "listed after replug": 1,
            "after replug": "192.168.1.2"})

    def test_replug_rule(self):
        run = under_usb(["--fault=remove-after:1", "--fault=replug:200"],
                        ["sh", "-c", f"{QVCTL} reg read usb:0 20 && {QVCTL} usb list; "
                                     f"sleep 0.5; {QVCTL} usb list"])
        self.assertEqual(run.stdout.splitlines()[1:], [
            "no USB instruments found", "POSITION   TYPE", "0          5"], run.stdout)
        self.assertEqual(run.stderr.count("plugged in"), 2, run.stderr)

    def test_exit_status_and_forwarded_signals(self):
        self.assertEqual(under_usb([], ["sh", "-c", "exit 7"]).returncode, 7)
        self.assertEqual(under_usb([], ["/nonexistent/qvsim-test-program"]).returncode, 127)
        process = subprocess.Popen([QVSIM, "usb", "--", "sleep", "30"], stderr=subprocess.PIPE,
                                   text=True)
        try:
            self.assertIn("running sleep", process.stderr.readline() + process.stderr.readline())
            process.send_signal(signal.SIGTERM)
            self.assertEqual(process.wait(timeout=10), 128 + signal.SIGTERM)
        finally:
            process.kill()
            process.wait()
            process.stderr.close()

    def test_a_testbed_directory_or_state_file_it_cannot_make_is_named(self):
        with tempfile.TemporaryDirectory() as work:
            closed = os.path.join(work, "closed")
            os.mkdir(closed, 0o500)
            plain = os.path.join(work, "plain")
            open(plain, "w").close()
            for tmpdir in [os.path.join(work, "missing"), closed, plain]:
                with self.subTest(tmpdir=tmpdir):
                    run = under_usb([], ["true"], env=dict(os.environ, TMPDIR=tmpdir))
                    self.assertEqual(run.returncode, 125, run.stderr)
                    self.assertIn(f"cannot make the testbed's directory in {tmpdir} (TMPDIR): ",
                                  run.stderr)
                    self.assertIn("set TMPDIR to a directory this user may write", run.stderr)
            # The state file is written when PROGRAM ends: one that cannot be is refused first.
            for state in [os.path.join(work, "missing", "state.json"),
                          os.path.join(closed, "state.json")]:
                with self.subTest(state=state):
                    run = under_usb(["--state", state], ["true"])
                    self.assertEqual(run.returncode, 2, run.stderr)
                    self.assertIn(f"cannot write the state file {state} in ", run.stderr)

    def small_pipe(self):
        """A pipe that holds one page, as a reader that has stopped reading leaves it soon."""
        reader, writer = os.pipe()
        fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, 4096)
        return reader, writer

    def test_a_log_nobody_reads_holds_up_nothing(self):
        # PROGRAM's many reports fill the log's pipe long before it ends; qvsim usb goes on,
        # ends within a second of PROGRAM, and then tells a reader how many lines it lost.
        reader, writer = self.small_pipe()
        with tempfile.TemporaryDirectory() as work:
            ended = os.path.join(work, "ended")
            script = ("import time, qvconnector\n"
                      "with qvconnector.Instrument.usb(0) as instrument:\n"
                      "    for _ in range(120): instrument.read_usb_reply(20)\n"
                      f"open({ended!r}, 'w').write(str(time.monotonic()))\n")
            process = subprocess.Popen([QVSIM, "usb", "--verbose", "--", PYTHON, "-c", script],
                                       stderr=writer, env=python_environment(),
                                       stdout=subprocess.DEVNULL)
            os.close(writer)
            try:
                deadline = time.monotonic() + RUN_TIMEOUT
                while not os.path.exists(ended) and time.monotonic() < deadline:
                    self.assertIsNone(process.poll())
                    time.sleep(0.01)
                text = read_to_end(reader, deadline)  # its end: qvsim usb's exit
                finished = time.monotonic()
                self.assertEqual(process.wait(timeout=RUN_TIMEOUT), 0)
                with open(ended) as file:
                    self.assertLess(finished - float(file.read()), 1.0)
            finally:
                process.kill()
                process.wait()
        lines = text.splitlines()
        self.assertTrue(text.endswith("\n") and all(line.startswith("qvsim usb ")
                                                     for line in lines), text)
        # The count comes on the next line written (` lost=N`), or, at the end, as a line of
        # its own.
        counts = [int(found.group(1) or found.group(2)) for found in
                  (re.search(r" lost=([0-9]+)$| ([0-9]+) log lines? lost: standard error had no "
                             r"room$", line) for line in lines) if found]
        self.assertTrue(counts and min(counts) > 0, lines[-3:])

    def test_a_second_request_to_stop_ends_a_program_that_ignores_the_first(self):
        reader, writer = self.small_pipe()
        script = ("import signal, time\n"
                  "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                  "print('ready', flush=True)\n"
                  "time.sleep(30)\n")
        process = subprocess.Popen([QVSIM, "usb", "--verbose", "--", PYTHON, "-c", script],
                                   stderr=writer, stdout=subprocess.PIPE, text=True)
        os.close(writer)
        try:
            self.assertEqual(process.stdout.readline(), "ready\n")
            process.send_signal(signal.SIGTERM)
            with self.assertRaises(subprocess.TimeoutExpired):
                process.wait(timeout=0.3)
            process.send_signal(signal.SIGTERM)
            self.assertEqual(process.wait(timeout=1.0), 128 + signal.SIGTERM)
        finally:
            process.kill()
            process.wait()
            process.stdout.close()
            os.close(reader)

    def test_program_output_is_its_own(self):
        run = under_usb(["--verbose"], [QVCTL, "show", "usb:0", "--json"])
        self.assertEqual(json.loads(run.stdout)["errors"], [])
        self.assertIn(" report 1 ", run.stderr)  # the log, reports included, on stderr

    def test_bad_command_lines(self):
        for options in (["--count", "0"], ["--type", "28"], ["--fault", "late"],
                        ["--endpoint", "interrupt:0"], ["--fault", "unasked:5@1"]):
            with self.subTest(options=options):
                run = under_usb(options, ["true"])
                self.assertEqual(run.returncode, 2, run.stderr)
        run = subprocess.run([QVSIM, "usb", "--count", "1"], capture_output=True, text=True,
                             timeout=RUN_TIMEOUT)
        self.assertEqual(run.returncode, 2)
        self.assertIn("no program to run", run.stderr)

    def test_without_its_helper_qvsim_says_so(self):
        with tempfile.TemporaryDirectory() as work:
            alone = shutil.copy2(QVSIM, work)
            run = subprocess.run([alone, "usb", "--", "true"], capture_output=True, text=True,
                                 timeout=RUN_TIMEOUT)
        self.assertEqual(run.returncode, 125)
        self.assertIn("qvsim usb needs its helper", run.stderr)

    def test_without_umockdev_qvsim_says_what_to_install(self):
        # umockdev's library is hidden behind an empty file in a mount namespace of this test's
        # own, as on a machine where it was never installed.
        listing = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True,
                                 timeout=RUN_TIMEOUT).stdout
        found = re.search(r"^\s*libumockdev\.so\.0 \(.*\) => (\S+)$", listing, re.M)
        self.assertIsNotNone(found, "umockdev's library is not in the loader's cache")
        if subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode != 0:
            self.skipTest("no user and mount namespaces here")
        hide = f"mount --bind /dev/null {os.path.realpath(found.group(1))} && exec \"$@\""
        run = subprocess.run(["unshare", "-rm", "sh", "-c", hide, "sh", QVSIM, "usb", "--",
                              "true"], capture_output=True, text=True, timeout=RUN_TIMEOUT)
        self.assertEqual(run.returncode, 125, run.stderr)
        self.assertIn("qvsim usb needs umockdev, which is not installed", run.stderr)
        self.assertIn("apt install umockdev", run.stderr)


class Consumers(unittest.TestCase):
    """The Python package's own USB tests, a C program and a .NET program under qvsim usb,
    unchanged; what they change lands in the state file."""

    def state_after(self, options, program, **keywords):
        with tempfile.TemporaryDirectory() as work:
            state = os.path.join(work, "state.json")
            run = under_usb(["--state", state, *options], program, **keywords)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            with open(state) as file:
                return run.stdout, json.load(file)["instruments"]

    def test_python_package_tests(self):
        run = under_usb([], [PYTHON, "-m", "unittest", "-q", "test_arguments",
                             "test_library"],
                        env=python_environment(), cwd=os.path.join(PACKAGE, "tests"))
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_python_script_changes_the_address(self):
        output, instruments = self.state_after(
            [], [PYTHON, str(HERE / "probe.py"), "--set-ip", "10.9.8.7", "ip", "mac"],
            env=python_environment())
        self.assertEqual(json.loads(output), [ok("10.9.8.7"), ok(DEFAULTS["mac"])])
        self.assertEqual(instruments[0]["registers"]["0x0003"], 0x0A09)
        self.assertEqual(instruments[0]["registers"]["0x0004"], 0x0807)

    def test_c_program(self):
        output, instruments = self.state_after(["--count", "2", "--type", "7,3"],
                                               [CONSUMER, "172.16.5.4"])
        self.assertEqual(output, "types 7 3\nbefore 192.168.1.2\nafter 172.16.5.4\n")
        self.assertEqual(instruments[0]["registers"]["0x0003"], 0xAC10)
        self.assertEqual(instruments[1]["registers"]["0x0003"], 0xC0A8)  # untouched

    @unittest.skipUnless(MCS and MONO and os.path.exists(DOTNET_ASSEMBLY),
                         "no Mono or no .NET assembly")
    def test_dotnet_program(self):
        with tempfile.TemporaryDirectory() as work:
            program = os.path.join(work, "UsbSettings.exe")
            subprocess.run([MCS, "-target:exe", "-warnaserror+", f"-r:{DOTNET_ASSEMBLY}",
                            f"-out:{program}", str(HERE / "UsbSettings.cs")], check=True,
                           capture_output=True, timeout=RUN_TIMEOUT)
            environment = dict(os.environ, MONO_PATH=os.path.dirname(DOTNET_ASSEMBLY),
                               LD_LIBRARY_PATH=os.path.dirname(LIBRARY))
            output, instruments = self.state_after(["--type", "9"],
                                                   [MONO, program, "0A000001"], env=environment)
        self.assertEqual(output, "types 9\nboard id 3917\ngateway 10.0.0.1\n")
        self.assertEqual(instruments[0]["registers"]["0x0007"], 0x0A00)
        self.assertEqual(instruments[0]["registers"]["0x0008"], 0x0001)


class OpenCauses(unittest.TestCase):
    """An instrument that cannot be opened says why, in the same kind and reason through qvctl,
    qvctl doctor, Python, C++ and .NET (and qvctl serve's probe, in its phrase for the kind): its device node closed to this user, or another program
    holding it (released when that program dies)."""

    @classmethod
    def setUpClass(cls):
        cls.dotnet = []
        if MCS and MONO and os.path.exists(DOTNET_ASSEMBLY):
            cls.work = tempfile.TemporaryDirectory()
            program = os.path.join(cls.work.name, "OpenFailure.exe")
            subprocess.run([MCS, "-target:exe", "-warnaserror+", f"-r:{DOTNET_ASSEMBLY}",
                            f"-out:{program}", str(HERE / "OpenFailure.cs")], check=True,
                           capture_output=True, timeout=RUN_TIMEOUT)
            cls.dotnet = [MONO, program]

    @classmethod
    def tearDownClass(cls):
        if cls.dotnet:
            cls.work.cleanup()

    def causes(self, cause, listen):
        environment = dict(python_environment(), MONO_PATH=os.path.dirname(DOTNET_ASSEMBLY),
                           LD_LIBRARY_PATH=os.path.dirname(LIBRARY))
        run = under_usb([], [PYTHON, str(HERE / "open_causes.py"), cause, listen, QVCTL,
                             OPEN_FAILURE, *self.dotnet], env=environment)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        return json.loads(run.stdout)

    def check_everywhere(self, results, kind, reason, phrase):
        self.assertEqual(results["serve"],
                         [f'qv_probe_failure_info{{kind="{kind}",reason="{phrase}"}} 1'])
        self.assertEqual(results["qvctl"], {"status": 1,
                                            "error": f"qvctl: opening usb:0 failed: {reason}"})
        doctor = results["doctor"]
        self.assertEqual((doctor["status"], doctor["kind"], doctor["reason"]), (1, kind, reason))
        for language in ["python", "c++"] + ([".net"] if self.dotnet else []):
            with self.subTest(language=language):
                said = results[language]
                self.assertEqual((said["kind"], said["reason"]), (kind, reason))
        return doctor

    def test_a_node_this_user_may_not_open(self):
        results = self.causes("denied", "127.24.0.4:9817")
        node = "/dev/bus/usb/001/002"
        doctor = self.check_everywhere(
            results, "denied", f"USB access denied to {node} (type 5, position 0): install "
                               "qvconnector-udev or join the group plugdev",
            "this user may not open the USB instrument")
        self.assertEqual((results["python"]["class"], results["python"]["permission"]),
                         ("InstrumentAccessDenied", True))
        access = [check for check in doctor["checks"] if check["check"] == "access"]
        self.assertEqual(len(access), 1, doctor)
        self.assertIn(f"{node} is c---------", access[0]["detail"])
        self.assertEqual(doctor["verdict"], "this user may not open the USB instrument")
        # Whichever step this machine lacks (the rule, or its effect on the node: the emulated
        # node is never in plugdev), the fix names udev.
        self.assertIn("udev", doctor["next"])
        self.assertIn("this user may not open the USB instrument", results["doctor text"])

    def test_an_instrument_another_program_holds(self):
        results = self.causes("in-use", "127.24.0.5:9817")
        node = "/dev/bus/usb/001/002"
        doctor = self.check_everywhere(
            results, "in-use", f"USB in use by another program (type 5, position 0, {node})",
            "another program holds the USB instrument")
        holder = f"python3 (pid {results['holder pid']})"
        self.assertEqual(doctor["verdict"], "another program holds the USB instrument")
        self.assertEqual(doctor["next"], f"close {holder}, then try again")
        self.assertEqual(results["after the holder ended"], {"opened": True})


if __name__ == "__main__":
    as_throwaway_user()
    assert os.geteuid() != 0, "the suite runs as a user without root"
    unittest.main()
