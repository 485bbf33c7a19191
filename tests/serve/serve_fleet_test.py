"""A fleet of 100 simulated instruments, probed within one 15 s scrape interval: all at once by
/probe, as a Prometheus scraping them together would, and by the page's own polling."""

import concurrent.futures
import json
import time
import unittest

from serve_support import get, parse_exposition, probe_url, sample, start_serve, start_sim

NET = "127.23.4."
LISTEN = NET + "250"
COUNT = 100
INTERVAL = 15
ADDRESSES = [NET + str(1 + i) for i in range(COUNT)]


class FleetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = start_sim(ADDRESSES[0], count=COUNT)
        cls.addClassCleanup(cls.sim.stop)
        targets = [word for address in ADDRESSES for word in ("--target", address)]
        cls.serve = start_serve(LISTEN, "--allow", NET + "0/24", "--interval", str(INTERVAL),
                                *targets)
        cls.started = time.monotonic()
        cls.addClassCleanup(cls.serve.stop)

    def test_every_instrument_within_one_interval(self):
        def probe(address):
            status, body, seconds = get(probe_url(self.serve, address),
                                        {"X-Prometheus-Scrape-Timeout-Seconds": "10"})
            samples = parse_exposition(body)
            return (status, sample(samples, "qv_up")[2],
                    sample(samples, "qv_instrument_info")[1]["board_id"], seconds)

        start = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(COUNT) as pool:
            answers = list(pool.map(probe, ADDRESSES))
        elapsed = time.monotonic() - start
        first = int(answers[0][2])  # qvsim's default board id, one more for each instrument
        self.assertEqual([a[:3] for a in answers],
                         [(200, 1, str(first + i)) for i in range(COUNT)])
        self.assertLess(elapsed, INTERVAL)
        _, body, _ = get(self.serve.base + "/metrics")
        metrics = parse_exposition(body)
        self.assertEqual(sample(metrics, "qv_exporter_probes_total", source="probe",
                                result="up")[2], COUNT)
        self.assertEqual(sample(metrics, "qv_exporter_probes_total", source="probe",
                                result="down")[2], 0)
        self.assertEqual(sample(metrics, "qv_exporter_probe_duration_seconds_count",
                                source="probe")[2], COUNT)

        # The page's first round began as serve started, and ends within the interval too.
        while True:
            _, body, _ = get(self.serve.base + "/api/fleet")
            fleet = json.loads(body)["instruments"]
            if all(item["probed"] for item in fleet) or time.monotonic() - self.started > INTERVAL:
                break
            time.sleep(0.2)
        self.assertEqual([(item["address"], item["up"]) for item in fleet],
                         [(address, True) for address in ADDRESSES])


if __name__ == "__main__":
    unittest.main()
