"""qvctl serve's /probe against qvsim instruments of every kind, and against bad requests: the
answer parses (promtool), holds what the simulator holds, comes within the scrape timeout, no
instrument is asked twice at once, and nothing is written to one unless its module asks."""

import concurrent.futures
import re
import time
import unittest

from serve_support import (get, parse_exposition, probe_url, promtool_check, qvctl, sample,
                           start_serve, start_sim, wait_until)

NET = "127.23.1."
LISTEN = NET + "250"
MODULE = {"registers": [
    {"register": 100, "name": "temperature", "help": "tenths of a degree", "scale": 0.1},
    {"register": 101, "name": "counts"},
    {"register": 7, "page": 2, "name": "paged"},
]}
CONFIG = {
    "allow": [NET + "0/24"],
    "probe_timeout_seconds": 6,
    # The page polls the instrument that the overlap test probes, as often as it may.
    "interval_seconds": 1,
    "fleet": [{"target": NET + "8", "module": "lab"}],
    "modules": {"lab": MODULE, "compatible": {"compatible_mode_address": True}},
}

# name, last octet, qvsim options, the protocol (None: not opened), the failure kind (None: up)
INSTRUMENTS = [
    ("frame", 1, [], "frame", None),
    ("command binary", 2, ["--no-frame"], "command-binary", None),
    ("command text", 3, ["--no-frame", "--encoding", "text"], "command-text", None),
    # Two reads of 2 s each before the probe gives up on it.
    ("silent", 4, ["--fault", "silent"], "frame", "timeout"),
    ("refusing", 5, None, None, "unreachable"),
]


# One fixed phrase per kind: the detailed reason (byte counts, timings) is for the log alone.
PHRASES = {"timeout": "the instrument did not answer in time",
           "unreachable": "the instrument refused the connection or could not be reached",
           "busy": "the instrument was being read by another probe"}


def registers_of(index):
    return {(100, 0): 200 + index, (101, 0): 7000 + index, (7, 2): 30 + index}


class ProbeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sims = []
        cls.addClassCleanup(lambda: [sim.stop() for sim in cls.sims])
        for name, octet, options, protocol, failure in INSTRUMENTS:
            if options is None:
                continue
            address = NET + str(octet)
            cls.sims.append(start_sim(address, "--board-id", str(500 + octet), "--mac",
                                      "02:00:00:00:01:%02x" % octet, "--fw-rev", "0x0203",
                                      *options))
            if failure is None:
                for (reg, page), value in registers_of(octet).items():
                    result = qvctl("reg", "write", address, str(reg), str(value), "--page",
                                   str(page))
                    assert result.returncode == 0, result.stderr
        cls.blackhole = start_sim(NET + "6", "--blackhole")
        cls.chaos = start_sim(NET + "7", "--chaos", "11", "--chaos-rate", "0.05", "--chaos-delay",
                              "500", "--board-id", "77", "--mac", "02:00:00:00:00:77")
        cls.watched = start_sim(NET + "8", "--verbose", "--fault", "delay:20")
        cls.outside = start_sim("127.23.9.1", "--verbose")
        cls.written = start_sim(NET + "9", "--verbose")
        cls.sims += [cls.blackhole, cls.chaos, cls.watched, cls.outside, cls.written]
        cls.serve = start_serve(LISTEN, config=CONFIG)
        cls.addClassCleanup(cls.serve.stop)

    def test_z_serve_ends_cleanly_on_sigterm(self):
        # Last (by name): probes of the silent instrument may still be running, which must not
        # hold it up. The page's polls of its instrument wrote nothing to it.
        self.assertEqual([line for line in self.watched.text() if " write " in line], [])
        self.assertEqual(self.serve.stop(), 0)

    def probe(self, target, module="lab", timeout=None):
        headers = {"X-Prometheus-Scrape-Timeout-Seconds": str(timeout)} if timeout else {}
        status, body, seconds = get(probe_url(self.serve, target, module), headers)
        self.assertEqual(status, 200, body)
        self.assertEqual(promtool_check(body), "", body)
        return parse_exposition(body), seconds

    def test_each_kind_of_instrument(self):
        for name, octet, options, protocol, failure in INSTRUMENTS:
            with self.subTest(name):
                address = NET + str(octet)
                samples, seconds = self.probe(address, timeout=8)
                self.assertLess(seconds, 8)
                self.assertEqual(sample(samples, "qv_up")[2], 0 if failure else 1)
                self.assertIsNotNone(sample(samples, "qv_probe_duration_seconds"))
                info = sample(samples, "qv_instrument_info")
                if protocol is None or failure is not None:
                    # Never an _info series with labels it could not read.
                    self.assertIsNone(info)
                else:
                    self.assertEqual(info[1]["protocol"], protocol)
                    self.assertEqual(info[1]["address"], address)
                if failure is None:
                    self.assertIsNone(sample(samples, "qv_probe_failure_info"))
                    self.assertEqual(info[1]["board_id"], str(500 + octet))
                    self.assertEqual(info[1]["firmware"], str(0x0203))
                    self.assertEqual(info[1]["mac"], "02:00:00:00:01:%02x" % octet)
                    network = sample(samples, "qv_network_info")[1]
                    self.assertEqual(network, {"ip": address, "netmask": "255.255.255.0",
                                               "gateway": NET + "1"})
                    expected = registers_of(octet)
                    for wanted in MODULE["registers"]:
                        reg, page = wanted["register"], wanted.get("page", 0)
                        got = sample(samples, "qv_register", register=str(reg), page=str(page),
                                     name=wanted["name"])
                        self.assertAlmostEqual(got[2], expected[(reg, page)] * wanted.get("scale", 1))
                else:
                    reason = sample(samples, "qv_probe_failure_info")[1]
                    self.assertEqual(reason, {"kind": failure, "reason": PHRASES[failure]})
                    self.assertIsNone(sample(samples, "qv_register"))

    def test_the_default_module_reads_identity_alone(self):
        samples, _ = self.probe(NET + "1", module=None)
        self.assertEqual(sample(samples, "qv_up")[2], 1)
        self.assertIsNone(sample(samples, "qv_register"))
        self.assertEqual(sample(samples, "qv_instrument_info")[1]["board_id"], "501")

    def test_chaos_answers_in_time_and_never_wrongly(self):
        # About one request in twenty misbehaves, so some probes are up and some are not.
        ups = 0
        for _ in range(12):
            samples, seconds = self.probe(NET + "7", timeout=3)
            self.assertLess(seconds, 3)
            up = sample(samples, "qv_up")[2]
            if up:
                ups += 1
                info = sample(samples, "qv_instrument_info")[1]
                self.assertEqual(info["board_id"], "77")
                self.assertEqual(info["mac"], "02:00:00:00:00:77")
                self.assertEqual(sample(samples, "qv_network_info")[1]["ip"], NET + "7")
                for wanted in MODULE["registers"]:
                    self.assertEqual(sample(samples, "qv_register", name=wanted["name"])[2], 0)
            else:
                self.assertIsNotNone(sample(samples, "qv_probe_failure_info"))
        self.assertTrue(0 < ups < 12, ups)

    def in_flight(self, serve=None):
        _, body, _ = get((serve or self.serve).base + "/metrics")
        self.assertEqual(promtool_check(body), "", body)
        return sample(parse_exposition(body), "qv_exporter_instruments_in_flight")[2]

    def test_a_blackholed_instrument_never_enters_the_library(self):
        # The exporter's own connect finds no answer, and the probe ends at its deadline with
        # nothing left running: the next probe is a probe again, not "still busy".
        for timeout in (1.5, 2, "soon"):
            with self.subTest(timeout):
                samples, seconds = self.probe(NET + "6", timeout=timeout)
                # A bad header: the config's own limit (6 s) applies.
                self.assertLess(seconds, 1.5 if timeout == 1.5 else 2 if timeout == 2 else 6.5)
                self.assertEqual(sample(samples, "qv_up")[2], 0)
                self.assertEqual(sample(samples, "qv_probe_failure_info")[1]["kind"], "timeout")
                wait_until(lambda: self.in_flight() == 0, 1, "the probe ended with its answer")

    def test_a_blackholed_instrument_holds_no_probe_thread(self):
        # With one probe thread, a blackholed instrument's probe does not keep a healthy one
        # waiting: it is waiting on a connect, not on the thread.
        serve = start_serve(NET + "251", config={**CONFIG, "max_concurrent": 1, "fleet": []})
        try:
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                silent = pool.submit(get, probe_url(serve, NET + "6"),
                                     {"X-Prometheus-Scrape-Timeout-Seconds": "3"})
                wait_until(lambda: self.in_flight(serve) == 1, 2, "the silent probe started")
                _, body, seconds = get(probe_url(serve, NET + "1"),
                                       {"X-Prometheus-Scrape-Timeout-Seconds": "3"})
                self.assertLess(seconds, 1)
                self.assertEqual(sample(parse_exposition(body), "qv_up")[2], 1, body)
                self.assertEqual(sample(parse_exposition(silent.result()[1]), "qv_up")[2], 0)
        finally:
            self.assertEqual(serve.stop(), 0)

    def test_nothing_is_written_unless_the_module_asks(self):
        # The compatible-mode address is read by selecting each octet in the index register.
        for module, writes in (("default", 0), ("lab", 0), ("compatible", 4)):
            with self.subTest(module):
                before = len(self.written.text())
                samples, _ = self.probe(NET + "9", module=module)
                self.assertEqual(sample(samples, "qv_up")[2], 1)
                network = sample(samples, "qv_network_info")[1]
                self.assertEqual("compatible_ip" in network, writes > 0)
                if writes:
                    self.assertEqual(network["compatible_ip"], NET + "9")
                    self.written.wait_for(r" write word=0x800a value=0x0004", count=1)
                time.sleep(0.2)
                lines = [line for line in self.written.text()[before:] if " write " in line]
                self.assertEqual(len(lines), writes, lines)
                self.assertTrue(all("word=0x800a" in line for line in lines), lines)

    def test_bad_requests_reach_no_instrument(self):
        cases = [
            ("no target", self.serve.base + "/probe", "target parameter is missing"),
            ("empty target", self.serve.base + "/probe?target=", "target parameter is missing"),
            ("outside the config", probe_url(self.serve, "127.23.9.1"), "not among the targets"),
            # The answer never tells what a name resolves to.
            ("host name outside", probe_url(self.serve, "localhost"),
             r"^'localhost' is not among the targets[^0-9]*$"),
            ("bad text", probe_url(self.serve, "127.23.1.999"), "not an instrument address"),
            ("markup", probe_url(self.serve, '<b x="1">'), "not an instrument address"),
            ("usb not allowed", probe_url(self.serve, "usb:0"), "USB targets are not allowed"),
            ("unknown module", probe_url(self.serve, NET + "1", "nonesuch"), "no module named"),
        ]
        for name, url, reason in cases:
            with self.subTest(name):
                status, body, _ = get(url)
                self.assertEqual(status, 400)
                self.assertRegex(body, reason)
        time.sleep(0.3)
        self.assertFalse([line for line in self.outside.text() if " connect " in line])

    def test_no_two_probes_of_one_instrument_overlap(self):
        # Each reply is 20 ms late, so a probe holds the instrument for about a quarter of a
        # second; six scrapes at once, and the page's polls each second, read it one probe at a
        # time: the instrument sees whole probes, one after another, and the scrapes that came
        # while a probe was running take its result.
        before = len(self.watched.text())
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            answers = list(pool.map(lambda _: self.probe(NET + "8", timeout=20), range(6)))
        during = [line for line in self.watched.text()[before:] if " read word=0x0003" in line]
        # At most a page's poll already running, which they all took, and one of their own.
        self.assertLessEqual(len(during), 2, "six scrapes at once share one probe")
        for samples, seconds in answers:
            self.assertEqual(sample(samples, "qv_up")[2], 1,
                             sample(samples, "qv_probe_failure_info"))
            self.assertLess(seconds, 20)
        time.sleep(1.5)  # a page's poll or two as well
        reads = [re.search(r" read word=(0x[0-9a-f]+)", line).group(1)
                 for line in self.watched.text() if " read word=" in line]
        probes = []
        for word in reads:
            if word == "0x0003" or not probes:  # each probe's first read: the address
                probes.append([])
            probes[-1].append(word)
        self.assertGreater(len(probes), 2)
        whole = probes[1]
        for probe in probes[1:-1]:
            self.assertEqual(probe, whole)


if __name__ == "__main__":
    unittest.main()
