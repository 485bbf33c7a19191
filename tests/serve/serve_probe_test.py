"""qvctl serve's /probe against qvsim instruments of every kind, and against bad requests: the
answer parses (promtool), holds what the simulator holds, comes within the scrape timeout, and
no instrument is asked twice at once."""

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
    "modules": {"lab": MODULE},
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
        cls.sims += [cls.blackhole, cls.chaos, cls.watched, cls.outside]
        cls.serve = start_serve(LISTEN, config=CONFIG)
        cls.addClassCleanup(cls.serve.stop)

    def test_z_serve_ends_cleanly_on_sigterm(self):
        # Last (by name): blackholed opens may still be running, which must not hold it up.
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
                if protocol is None:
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
                                               "gateway": NET + "1", "compatible_ip": address})
                    expected = registers_of(octet)
                    for wanted in MODULE["registers"]:
                        reg, page = wanted["register"], wanted.get("page", 0)
                        got = sample(samples, "qv_register", register=str(reg), page=str(page),
                                     name=wanted["name"])
                        self.assertAlmostEqual(got[2], expected[(reg, page)] * wanted.get("scale", 1))
                else:
                    reason = sample(samples, "qv_probe_failure_info")[1]
                    self.assertEqual(reason["kind"], failure)
                    self.assertIsNone(sample(samples, "qv_register"))
        samples, _ = self.probe(NET + "5")
        self.assertEqual(sample(samples, "qv_probe_failure_info")[1]["reason"],
                         "port 6653 refused, port 7 refused")
        samples, _ = self.probe(NET + "4")
        self.assertRegex(sample(samples, "qv_probe_failure_info")[1]["reason"], r"^no reply within")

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

    def test_a_scrape_timeout_shorter_than_an_open(self):
        # A blackholed instrument holds an open for 10 s; the probe answers within the scrape's
        # 1.5 s, and the call left running still holds the instrument: the next probe, at once,
        # is told so in time rather than opening it a second time.
        samples, seconds = self.probe(NET + "6", timeout=1.5)
        self.assertLess(seconds, 1.5)
        self.assertEqual(sample(samples, "qv_up")[2], 0)
        self.assertEqual(sample(samples, "qv_probe_failure_info")[1]["kind"], "timeout")
        samples, seconds = self.probe(NET + "6", timeout=2)
        self.assertLess(seconds, 2)
        failure = sample(samples, "qv_probe_failure_info")[1]
        self.assertEqual(failure["kind"], "busy")
        status, body, _ = get(self.serve.base + "/metrics")
        self.assertEqual(promtool_check(body), "", body)
        in_flight = sample(parse_exposition(body), "qv_exporter_instruments_in_flight")[2]
        self.assertGreaterEqual(in_flight, 1)
        # A bad or missing header: the config's own limit (6 s) applies.
        samples, seconds = self.probe(NET + "6", timeout="soon")
        self.assertLess(seconds, 6.5)
        self.assertEqual(sample(samples, "qv_up")[2], 0)

    def test_the_global_limit(self):
        # With one probe at a time, a blackholed instrument's open holds the exporter's only
        # slot past its probe; a probe of another instrument is told so within its time.
        serve = start_serve(NET + "251", config={**CONFIG, "max_concurrent": 1, "fleet": []})
        try:
            _, body, seconds = get(probe_url(serve, NET + "6"),
                                   {"X-Prometheus-Scrape-Timeout-Seconds": "1"})
            self.assertEqual(sample(parse_exposition(body), "qv_up")[2], 0)
            _, body, seconds = get(probe_url(serve, NET + "1"),
                                   {"X-Prometheus-Scrape-Timeout-Seconds": "1"})
            self.assertLess(seconds, 1)
            failure = sample(parse_exposition(body), "qv_probe_failure_info")[1]
            self.assertEqual(failure, {"kind": "busy", "reason":
                                       "the exporter's limit of 1 probes at once was reached"})
        finally:
            self.assertEqual(serve.stop(), 0)

    def test_bad_requests_reach_no_instrument(self):
        cases = [
            ("no target", self.serve.base + "/probe", "target parameter is missing"),
            ("empty target", self.serve.base + "/probe?target=", "target parameter is missing"),
            ("outside the config", probe_url(self.serve, "127.23.9.1"), "not among the targets"),
            ("host name outside", probe_url(self.serve, "localhost"), r"127\.0\.0\.1 \(localhost\)"),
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
        # second; six asked at once, and the page's polls each second, read it one at a time.
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            answers = list(pool.map(lambda _: self.probe(NET + "8", timeout=20), range(6)))
        for samples, seconds in answers:
            self.assertEqual(sample(samples, "qv_up")[2], 1,
                             sample(samples, "qv_probe_failure_info"))
            self.assertLess(seconds, 20)
        events = []
        for line in self.watched.wait_for(r" (frame|command) (connect|disconnect) ", count=12):
            stamp, _, event = line.split()[:3]
            # qvsim logs a disconnect when its session next reads, which on a busy machine can
            # come a few milliseconds after the next probe's connection was accepted; a probe
            # holds the instrument for a quarter of a second, so 50 ms of slack hides no overlap.
            events.append((float(stamp) - (0.05 if event == "disconnect" else 0), event))
        events.sort()
        open_now = 0
        for _, event in events:
            open_now += 1 if event == "connect" else -1
            self.assertIn(open_now, (0, 1), events)


if __name__ == "__main__":
    unittest.main()
