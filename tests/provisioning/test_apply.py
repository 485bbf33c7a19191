"""qvctl apply and qvctl inventory against benches of simulated instruments, and the Python
package's scan() and apply() on the same benches.

A TCP bench is one qvsim with --follow-address (an instrument moves its listener when its
address changes, as one that applies a new address at once) and --quiet-network (free local
addresses stay silent, as on a real network, instead of refusing). Since the quiet network
holds for a whole network namespace, the suite starts itself anew in one of its own (`unshare
-n` as root, `unshare -rn` otherwise); its simulators then have 127.0.0.0/8 to themselves.
Every check that nothing was written reads the simulator's --verbose log.

    python3 test_apply.py [unittest arguments]
"""
import csv
import io
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

QVSIM = os.environ["QVSIM"]
QVCTL = os.environ["QVCTL"]
LIBRARY = os.environ["QVCONNECTOR_LIBRARY"]
PACKAGE = os.environ["QV_PYTHON_PACKAGE"]
SCAN_CASES = os.environ["QV_SCAN_CASES"]
NAMESPACED = "QV_PROVISIONING_NAMESPACE"
RUN_TIMEOUT = 90

# In a build under AddressSanitizer the Python processes load the sanitized library after
# their own start, which the runtime is told to accept; the interpreter's own allocations at its
# exit are not the library's leaks, so leak checks stay with the programs the suite starts.
PROGRAM_ASAN_OPTIONS = None
if os.environ.get("QV_ASAN"):
    os.environ.setdefault("QV_PROGRAM_ASAN_OPTIONS", ":".join(
        filter(None, [os.environ.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0"])))
    PROGRAM_ASAN_OPTIONS = os.environ["QV_PROGRAM_ASAN_OPTIONS"]
    os.environ["ASAN_OPTIONS"] = PROGRAM_ASAN_OPTIONS + ":detect_leaks=0"
PYTHON_ENVIRONMENT = dict(os.environ, PYTHONPATH=PACKAGE)


def in_own_namespace():
    """Starts the suite anew inside a network namespace of its own with loopback up."""
    if os.environ.get(NAMESPACED):
        return
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    script = 'ip link set lo up && exec "$0" "$@"'
    command = unshare + ["sh", "-c", script, sys.executable, os.path.abspath(__file__),
                         *sys.argv[1:]]
    sys.exit(subprocess.call(command, env=dict(PYTHON_ENVIRONMENT, **{NAMESPACED: "1"})))


sys.path.insert(0, PACKAGE)
os.environ["QVCTL"] = QVCTL


def mac(i):
    return f"02:51:56:00:00:{i + 1:02x}"


class Simulator:
    """qvsim on loopback with --verbose, its log kept; stopped when the test ends."""

    def __init__(self, test, options, listening=1):
        self.lines = []
        self._lock = threading.Lock()
        self._process = subprocess.Popen([QVSIM, "--verbose", *options], stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, text=True,
                                         env=program_environment())
        test.addCleanup(self.stop)
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + 5
        while self.count("listening on") < listening:
            if time.monotonic() > deadline or self._process.poll() is not None:
                raise AssertionError("qvsim did not start: " + "\n".join(self.lines))
            time.sleep(0.02)

    def _read(self):
        for line in self._process.stdout:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

    def count(self, text):
        with self._lock:
            return sum(text in line for line in self.lines)

    def settle(self, quiet=0.3, limit=5.0):
        """Waits until the log has had no new line for `quiet` seconds (at most `limit`): the
        reading thread may still be behind a run that has just ended."""
        deadline = time.monotonic() + limit
        seen = -1
        while time.monotonic() < deadline:
            with self._lock:
                now = len(self.lines)
            if now == seen:
                return
            seen = now
            time.sleep(quiet)

    def writes(self):
        """The register writes it has taken so far."""
        with self._lock:
            return [line for line in self.lines if " write word=" in line]

    def requests(self):
        with self._lock:
            return [line for line in self.lines if " word=0x" in line and " rx=" in line]

    def stop(self):
        if self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(5)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        self._process.stdout.close()


def bench(test, count, first="127.0.0.10", extra=()):
    return Simulator(test, ["--address", first, "--count", str(count), "--follow-address",
                            "--quiet-network", *extra], listening=count)


def program_environment():
    """The environment of the programs the suite starts: their leaks are checked."""
    environment = dict(os.environ)
    if PROGRAM_ASAN_OPTIONS is not None:
        environment["ASAN_OPTIONS"] = PROGRAM_ASAN_OPTIONS
    return environment


def qvctl(*arguments, status=None):
    run = subprocess.run([QVCTL, *arguments], capture_output=True, text=True,
                         timeout=RUN_TIMEOUT, env=program_environment())
    if status is not None and run.returncode != status:
        raise AssertionError(f"qvctl {' '.join(arguments)} ended with {run.returncode}, not "
                             f"{status}:\n{run.stdout}{run.stderr}")
    return run


def last_json(run):
    return json.loads(run.stdout.strip().splitlines()[-1])


def write_inventory(test, document, suffix=".json"):
    directory = tempfile.mkdtemp()
    test.addCleanup(lambda: [os.remove(os.path.join(directory, name))
                             for name in os.listdir(directory)] and os.rmdir(directory))
    path = os.path.join(directory, "inventory" + suffix)
    with open(path, "w", encoding="utf-8") as file:
        file.write(document if isinstance(document, str) else json.dumps(document))
    return path


def moved_inventory(count, networks=("127.0.0.0/24",)):
    """Instrument i of a bench from 127.0.0.10 moves to 127.0.1.(10 + i), on a /16."""
    return {"networks": list(networks), "instruments": [
        {"mac": mac(i), "name": f"bench-{i}", "address": f"127.0.1.{10 + i}",
         "netmask": "255.255.0.0", "gateway": "127.0.0.1"} for i in range(count)]}


def statuses(answer):
    return [entry["status"] for entry in answer["report"]]


class TcpBench(unittest.TestCase):
    """Twenty instruments over TCP, brought to an inventory that gives each its own address."""

    def test_plan_then_apply_then_nothing_left_to_do(self):
        sim = bench(self, 20)
        path = write_inventory(self, moved_inventory(20))

        plan = last_json(qvctl("apply", path, "--json", status=1))
        self.assertEqual([entry["plan"] for entry in plan["instruments"]], ["change"] * 20)
        self.assertEqual(plan["instruments"][3]["found"], "127.0.0.13")
        changed = [s["setting"] for s in plan["instruments"][3]["settings"] if s["change"]]
        self.assertEqual(changed, ["netmask", "address"])  # the gateway is as declared already
        self.assertEqual(sim.writes(), [], "a plan without --yes wrote")
        table = qvctl("apply", path, status=1).stdout
        self.assertIn("nothing was changed", table)
        self.assertRegex(table, r"bench-3\)\s+127\.0\.0\.13\s+netmask\s+255\.255\.255\.0\s+"
                                r"255\.255\.0\.0")

        done = last_json(qvctl("apply", path, "--yes", "--json", status=0))
        self.assertEqual(statuses(done), ["applied"] * 20)
        self.assertEqual(done["report"][19]["answersAt"], "127.0.1.29")
        self.assertTrue(done["asDeclared"])
        shown = last_json(qvctl("show", "127.0.1.17", "--json", status=0))
        self.assertEqual((shown["mac"], shown["netmask"]), (mac(7), "255.255.0.0"))

        sim.settle()
        writes = len(sim.writes())
        again = last_json(qvctl("apply", path, "--yes", "--json", status=0))
        self.assertEqual(statuses(again), ["already as declared"] * 20)
        sim.settle()
        self.assertEqual(sim.writes()[writes:], [], "a second run wrote")

    def test_csv_inventory_from_a_spreadsheet(self):
        sim = bench(self, 3)
        sheet = ("# exported from the lab's sheet\n"
                 "MAC Address;Name;IP;Mask;Gateway;Find\n"
                 f'{mac(0)};"bench; left";127.0.2.1;255.255.0.0;127.0.0.1;127.0.0.8/29\n'
                 f"{mac(1).upper().replace(':', '-')};;127.0.2.2;;;\n"
                 f"{mac(2)};right;127.0.0.12;;;\n")
        path = write_inventory(self, sheet, ".csv")
        done = last_json(qvctl("apply", path, "--yes", "--json", status=0))
        self.assertEqual(statuses(done), ["applied", "applied", "already as declared"])
        self.assertEqual(done["instruments"][0]["name"], "bench; left")
        sim.settle()
        self.assertEqual(len(sim.writes()), 2 + 2 + 2)  # netmask and address, address
        self.assertEqual(last_json(qvctl("show", "127.0.2.2", "--json"))["netmask"],
                         "255.255.255.0")  # left as it was: not declared

    def test_a_chain_of_moves_goes_in_order(self):
        # 0 takes 1's address, which 1 leaves for a free one: 1 must go first.
        bench(self, 2)
        path = write_inventory(self, {"networks": ["127.0.0.8/29"], "instruments": [
            {"mac": mac(0), "address": "127.0.0.11"}, {"mac": mac(1), "address": "127.0.3.1"}]})
        done = last_json(qvctl("apply", path, "--yes", "--json", status=0))
        self.assertEqual([(e["mac"], e["status"]) for e in done["report"]],
                         [(mac(1), "applied"), (mac(0), "applied")])

    def test_an_address_whose_holder_cannot_be_read_is_not_taken(self):
        # 1 is to leave 127.0.0.11 for 0, but keeps answering there (it takes its new address
        # only later), and its MAC read before 0's write goes unanswered: 0 must not be written
        # onto an address something still answers on. The check's MAC read is the 26th request
        # 1 takes.
        bench(self, 1)
        Simulator(self, ["--address", "127.0.0.11", "--mac", mac(1), "--quiet-network",
                         "--fault", "silent@26"])
        path = write_inventory(self, {"networks": ["127.0.0.8/29"], "instruments": [
            {"mac": mac(0), "address": "127.0.0.11"}, {"mac": mac(1), "address": "127.0.3.1"}]})
        done = last_json(qvctl("apply", path, "--yes", "--json", status=1))
        self.assertIn("report", done, done)
        self.assertEqual([(e["mac"], e["status"]) for e in done["report"]],
                         [(mac(1), "pending"), (mac(0), "failed")])
        self.assertIn("127.0.0.11 still answers", done["report"][1]["reason"])
        self.assertEqual(done["report"][1]["sent"], [])

    def test_an_address_not_taken_yet_is_pending(self):
        # Without --follow-address the instrument keeps answering on its old address.
        sim = Simulator(self, ["--address", "127.0.0.10", "--quiet-network"])
        path = write_inventory(self, {"networks": ["127.0.0.8/29"], "instruments": [
            {"mac": mac(0), "address": "127.0.4.4"}]})
        done = last_json(qvctl("apply", path, "--yes", "--json", status=1))
        self.assertEqual(statuses(done), ["pending"])
        self.assertEqual(done["report"][0]["readBack"], ["address"])
        self.assertIn("does not answer on 127.0.4.4 yet", done["report"][0]["reason"])
        # Later runs say so too, and write nothing more.
        sim.settle()
        writes = len(sim.writes())
        again = last_json(qvctl("apply", path, "--yes", "--json", status=1))
        self.assertEqual(again["instruments"][0]["plan"], "pending")
        self.assertEqual(again["report"][0]["answersAt"], "127.0.0.10")
        self.assertIn("answers on 127.0.0.10, not yet on 127.0.4.4", again["report"][0]["reason"])
        sim.settle()
        self.assertEqual(sim.writes()[writes:], [])

    def test_inventory_round_trip(self):
        sim = bench(self, 20)
        for form in ([], ["--csv"]):
            written = qvctl("inventory", "127.0.0.0/24", *form, status=0).stdout
            if form:
                rows = list(csv.DictReader(io.StringIO(written)))
                self.assertEqual(len(rows), 20)
                self.assertEqual(rows[0]["find"], "127.0.0.0/24")
            else:
                document = json.loads(written)
                self.assertEqual([e["mac"] for e in document["instruments"]],
                                 [mac(i) for i in range(20)])
                self.assertNotIn("compatibleModeAddress", document["instruments"][0])
            path = write_inventory(self, written, ".csv" if form else ".json")
            again = last_json(qvctl("apply", path, "--yes", "--json", status=0))
            self.assertEqual(statuses(again), ["already as declared"] * 20)
        self.assertEqual(sim.writes(), [])
        # The compatible-mode address only on request, since reading it writes register 10.
        document = json.loads(qvctl("inventory", "127.0.0.8/30", "--compat", status=0).stdout)
        self.assertEqual(document["instruments"][0]["compatibleModeAddress"], "127.0.0.10")
        self.assertTrue(all("word=0x800a" in line for line in sim.writes()))

    def test_python_scan_and_plan_on_the_same_bench(self):
        import qvconnector
        bench(self, 20)
        found = qvconnector.scan("127.0.0.0/24", timeout=0.3)
        scanned = last_json(qvctl("scan", "127.0.0.0/24", "--json", status=0))
        self.assertEqual([(f.address, f.protocol, f.mac, f.board_id) for f in found],
                         [(s["address"], s["protocol"], s["mac"], s["boardId"])
                          for s in scanned])
        self.assertEqual(len(found), 20)
        inventory = moved_inventory(20)
        plan = qvconnector.apply(inventory, dry_run=True)
        self.assertEqual(plan, last_json(qvctl("apply", write_inventory(self, inventory),
                                               "--json")))
        self.assertFalse(plan["applied"])


class Refusals(unittest.TestCase):
    """Each inventory that cannot be applied is refused whole, and nothing reaches the bench."""

    CASES = [
        ("one address for two", [(0, "127.0.1.1"), (1, "127.0.1.1")], "is also given to"),
        ("a MAC listed twice", [(0, "127.0.1.1"), (0, "127.0.1.2")], "is listed twice"),
        ("a gateway outside the network",
         [(0, "127.0.1.1", {"netmask": "255.255.255.0", "gateway": "127.0.2.1"})],
         "is outside its network"),
        ("a gateway outside the netmask it keeps", [(0, "127.0.1.1", {"gateway": "127.0.2.1"})],
         "(its netmask now)"),
        ("an address that is its network's", [(0, "127.0.1.0", {"netmask": "255.255.255.0"})],
         "network address"),
        ("an address held by an unlisted instrument", [(0, "127.0.0.11")],
         "which the inventory does not list"),
        ("a swap", [(0, "127.0.0.11"), (1, "127.0.0.10")], "would take each other's addresses"),
    ]

    def test_refused_before_any_write(self):
        for name, rows, expected in self.CASES:
            with self.subTest(name):
                sim = bench(self, 2)
                instruments = [{"mac": mac(row[0]), "address": row[1],
                                **(row[2] if len(row) > 2 else {})} for row in rows]
                path = write_inventory(self, {"networks": ["127.0.0.8/29"],
                                              "instruments": instruments})
                run = qvctl("apply", path, "--yes", "--json", status=1)
                answer = last_json(run)
                self.assertTrue(any(expected in refusal for refusal in answer["refusals"]),
                                answer["refusals"])
                self.assertIn("nothing was written", run.stderr)
                self.assertEqual(sim.writes(), [])
                sim.stop()

    def test_an_address_where_a_host_refuses(self):
        # Without the quiet network every free loopback address refuses, as a host would.
        sim = Simulator(self, ["--address", "127.0.0.10", "--follow-address"])
        path = write_inventory(self, {"networks": ["127.0.0.10/32"],
                                      "instruments": [{"mac": mac(0), "address": "127.0.5.5"}]})
        answer = last_json(qvctl("apply", path, "--yes", "--json", status=1))
        self.assertIn("held by a host at 127.0.5.5 that refuses ports 6653 and 7",
                      answer["refusals"][0])
        self.assertEqual(sim.writes(), [])

    def test_inventories_that_cannot_be_read(self):
        for text, expected in [("{\"instruments\": [{\"mac\": \"02:51:56\", "
                                "\"address\": \"127.0.1.1\"}], \"usb\": true}", "mac must be"),
                               ("mac,address\n", "lists no instruments"),
                               ("name\nx\n", "needs the columns mac and address"),
                               (f"mac,address\n{mac(0)},127.0.1.1\n", "nowhere to look")]:
            with self.subTest(text):
                run = qvctl("apply", write_inventory(self, text), "--json", status=2)
                self.assertIn(expected, last_json(run)["error"])


class Midway(unittest.TestCase):
    """An instrument that stops answering in the middle of its address: the report says what
    went, and where the instrument answers now."""

    INVENTORY = {"networks": ["127.0.0.8/29"], "instruments": [
        {"mac": mac(0), "address": "127.1.9.20", "netmask": "255.0.0.0"}]}

    def second_half_request(self, path):
        """The number of the request that carries the address's second half, from a twin."""
        twin = bench(self, 1)
        qvctl("apply", path, "--yes", status=0)
        requests = twin.requests()
        twin.stop()
        return next(i for i, line in enumerate(requests) if "write word=0x8003" in line) + 1

    def test_only_the_first_half_went(self):
        path = write_inventory(self, self.INVENTORY)
        second = self.second_half_request(path)
        # The connection closes after the first half's reply: the second is never taken.
        sim = bench(self, 1, extra=["--fault", f"close-after:{second - 1}"])
        report = last_json(qvctl("apply", path, "--yes", "--json", status=1))["report"][0]
        self.assertEqual(report["status"], "failed")
        self.assertEqual(report["mixedAddress"], "127.0.9.20")
        # The host cannot tell a second half the instrument never took from one it took without
        # answering; the report names both addresses, and where the instrument answers.
        self.assertIn("the instrument holds 127.0.9.20 (the new low half, the old high half) "
                      "or 127.1.9.20; it answers on 127.0.9.20", report["reason"])
        self.assertEqual(report["answersAt"], "127.0.9.20")
        self.assertEqual(report["sent"][0], "netmask 255.0.0.0")
        self.assertEqual(report["notSent"], ["address, high half: sent, not answered"])
        # It answers on the mixed address at once, with the first half and the netmask taken.
        shown = last_json(qvctl("show", "127.0.9.20", "--json", status=0))
        self.assertEqual((shown["mac"], shown["netmask"]), (mac(0), "255.0.0.0"))
        # A run that looks there too finishes the job.
        self.INVENTORY["networks"].append("127.0.9.16/29")
        try:
            done = last_json(qvctl("apply", write_inventory(self, self.INVENTORY), "--yes",
                                   "--json", status=0))
        finally:
            self.INVENTORY["networks"].pop()
        self.assertEqual(statuses(done), ["applied"])
        self.assertEqual(len([w for w in sim.writes() if "word=0x8003" in w]), 1)

    def test_the_second_half_went_unanswered(self):
        path = write_inventory(self, self.INVENTORY)
        second = self.second_half_request(path)
        # The instrument takes the second half but never answers it.
        bench(self, 1, extra=["--fault", f"silent@{second}"])
        report = last_json(qvctl("apply", path, "--yes", "--json", status=1))["report"][0]
        self.assertIn("the second sent but not answered: the instrument holds 127.0.9.20 "
                      "(the new low half, the old high half) or 127.1.9.20", report["reason"])
        self.assertEqual(report["answersAt"], "127.1.9.20")
        self.assertEqual(report["notSent"], ["address, high half: sent, not answered"])


class Discovery(unittest.TestCase):
    """The scan cases that qvctl scan and the Python package's scan() share."""

    def test_scan_cases(self):
        import qvconnector
        with open(SCAN_CASES, encoding="utf-8") as file:
            cases = json.load(file)["cases"]
        for number, case in enumerate(cases):
            with self.subTest(case["name"]):
                if "error" in case:
                    run = qvctl("scan", case["range"], "--json", status=2)
                    self.assertIn(case["error"], last_json(run)["error"])
                    with self.assertRaisesRegex(ValueError, case["error"]):
                        qvconnector.scan(case["range"])
                    continue
                base = f"127.0.{number + 40}."
                sims = []
                for instrument in case["instruments"]:
                    link = {"frame": ["--no-command"], "command": ["--no-frame"],
                            "both": []}[instrument["link"]]
                    sims.append(Simulator(self, ["--address", base + str(instrument["offset"]),
                                                 *link]))
                network = base + "0/29"
                expected = [(base + str(offset), link) for offset, link in case["found"]]
                scanned = last_json(qvctl("scan", network, "--json", status=0))
                self.assertEqual([(s["address"], s["protocol"].split("/")[0])
                                  for s in scanned], expected)
                found = qvconnector.scan([network], timeout=0.3)
                self.assertEqual([(f.address, f.protocol) for f in found], expected)
                self.assertEqual([f.mac for f in found], [s["mac"] for s in scanned])
                for sim in sims:
                    sim.stop()

    def test_python_module_scan(self):
        Simulator(self, ["--address", "127.0.0.5", "--no-command"])
        run = subprocess.run([sys.executable, "-m", "qvconnector", "scan", "127.0.0.0/29",
                              "--timeout", "0.3"], capture_output=True, text=True,
                             timeout=RUN_TIMEOUT, env=PYTHON_ENVIRONMENT)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertRegex(run.stdout, r"127\.0\.0\.5\s+frame\s+02:51:56:00:00:01\s+3917")


class UsbBench(unittest.TestCase):
    """Sixteen instruments under qvsim usb, all at one factory address, told apart over USB and
    given their own addresses; TCP reaches the same instruments (qvsim usb --tcp)."""

    FACTORY = ["--count", "16", "--tcp", "--address", "127.0.0.50", "--shared-address",
               "--quiet-network", "--verbose"]

    def under_usb(self, state, *arguments, status):
        run = subprocess.run([QVSIM, "usb", *self.FACTORY, "--state", state, "--", QVCTL,
                              *arguments], capture_output=True, text=True, timeout=RUN_TIMEOUT,
                             env=program_environment())
        if run.returncode != status:
            raise AssertionError(f"{arguments} ended with {run.returncode}:\n{run.stdout}"
                                 f"{run.stderr}")
        usb_writes = [line for line in run.stderr.splitlines() if " network-write " in line]
        tcp_writes = [line for line in run.stderr.splitlines() if " write word=" in line]
        return last_json(run), usb_writes + tcp_writes

    def test_a_factory_bench_set_up_over_usb(self):
        with tempfile.TemporaryDirectory() as work:
            state = os.path.join(work, "state.json")
            path = write_inventory(self, {"networks": ["127.0.0.48/29"], "usb": True,
                                          "instruments": [
                                              {"mac": mac(i), "address": f"127.0.1.{i + 1}",
                                               "compatibleModeAddress": f"127.0.1.{i + 1}"}
                                              for i in range(16)]})
            plan, writes = self.under_usb(state, "apply", path, "--json", status=1)
            self.assertEqual([(e["via"], e["plan"]) for e in plan["instruments"]],
                             [(f"usb:{i}", "change") for i in range(16)])
            self.assertEqual(writes, [])

            done, writes = self.under_usb(state, "apply", path, "--yes", "--json", status=0)
            self.assertEqual(statuses(done), ["applied"] * 16)
            self.assertEqual(done["report"][5]["answersAt"], "127.0.1.6")
            self.assertEqual(len([w for w in writes if "network-write" in w]), 16)

            again, writes = self.under_usb(state, "apply", path, "--yes", "--json", status=0)
            self.assertEqual(statuses(again), ["already as declared"] * 16)
            self.assertEqual([w for w in writes if "word=0x800a" not in w], [])

    def test_an_instrument_another_program_holds(self):
        # PROGRAM holds usb:1 open through the Python package while qvctl applies.
        holder = ("import subprocess, sys, qvconnector\n"
                  "held = qvconnector.Instrument.usb(1).open()\n"
                  "sys.exit(subprocess.run(sys.argv[1:]).returncode)\n")
        path = write_inventory(self, {"networks": ["127.0.0.48/29"], "usb": True,
                                      "instruments": [{"mac": mac(i), "address": f"127.0.1.{i + 1}"}
                                                      for i in range(3)]})
        run = subprocess.run([QVSIM, "usb", "--count", "3", "--tcp", "--address", "127.0.0.50",
                              "--shared-address", "--quiet-network", "--", sys.executable, "-c",
                              holder, QVCTL, "apply", path, "--yes", "--json"],
                             capture_output=True, text=True, timeout=RUN_TIMEOUT,
                             env=PYTHON_ENVIRONMENT)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        done = last_json(run)
        self.assertEqual(statuses(done), ["applied", "in use", "applied"])
        self.assertIn("usb:1 is in use by another program", done["report"][1]["reason"])

    def test_a_tcp_half_that_cannot_listen_starts_no_program(self):
        # Another program holds port 6653 on every address, so the quiet network cannot be had:
        # PROGRAM must not run as though the bench were there.
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.bind(("0.0.0.0", 6653))
            holder.listen()
            run = subprocess.run([QVSIM, "usb", "--count", "1", "--tcp", "--address",
                                  "127.0.0.50", "--quiet-network", "--", sys.executable, "-c",
                                  "print('PROGRAM ran')"],
                                 capture_output=True, text=True, timeout=RUN_TIMEOUT,
                                 env=PYTHON_ENVIRONMENT)
        self.assertEqual(run.returncode, 125, run.stdout + run.stderr)
        self.assertNotIn("PROGRAM ran", run.stdout)
        self.assertIn("TCP", run.stderr)

    def test_a_shared_address_is_ambiguous_without_usb(self):
        with tempfile.TemporaryDirectory() as work:
            state = os.path.join(work, "state.json")
            path = write_inventory(self, {"networks": ["127.0.0.48/29"], "instruments": [
                {"mac": mac(i), "address": f"127.0.1.{i + 1}"} for i in range(2)]})
            done, writes = self.under_usb(state, "apply", path, "--yes", "--json", status=1)
            self.assertEqual([e["plan"] for e in done["instruments"]], ["ambiguous"] * 2)
            self.assertIn("several instruments answer on 127.0.0.50", done["report"][0]["reason"])
            self.assertEqual(writes, [])


if __name__ == "__main__":
    in_own_namespace()
    unittest.main()
