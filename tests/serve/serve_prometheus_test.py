"""A real Prometheus (Debian's) scraping qvctl serve in the multi-target pattern, its relabelling
as docs/monitoring.md gives it: through Prometheus' HTTP API, qv_up and the register gauges hold
what the simulators hold, a stopped simulator turns to qv_up 0 within one scrape, and a
blackholed one is answered within the scrape timeout."""

import json
import os
import shutil
import tempfile
import time
import unittest
import urllib.parse

from serve_support import Process, get, qvctl, start_serve, start_sim, wait_until

NET = "127.23.2."
LISTEN = NET + "250"
PROMETHEUS = NET + "251:9090"
SCRAPE_INTERVAL = 2
SCRAPE_TIMEOUT = 1.5
CONFIG = {
    "allow": [NET + "0/24"],
    "interval_seconds": 3600,
    "modules": {"lab": {"registers": [{"register": 300, "name": "setpoint", "scale": 0.25}]}},
}
LIVE = [NET + "1", NET + "2", NET + "3"]
BLACKHOLE = NET + "4"

PROMETHEUS_CONFIG = """
global:
  scrape_interval: {interval}s
  scrape_timeout: {timeout}ms
scrape_configs:
  - job_name: qv
    metrics_path: /probe
    params:
      module: [lab]
    static_configs:
      - targets: [{targets}]
    relabel_configs:
      - source_labels: [__address__]
        target_label: __param_target
      - source_labels: [__param_target]
        target_label: instance
      - target_label: __address__
        replacement: {exporter}
"""


class PrometheusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sims = {}
        cls.addClassCleanup(lambda: [sim.stop() for sim in cls.sims.values()])
        for index, address in enumerate(LIVE):
            cls.sims[address] = start_sim(address, "--no-frame" if index == 1 else "--verbose")
            result = qvctl("reg", "write", address, "300", str(100 + index))
            assert result.returncode == 0, result.stderr
        cls.sims[BLACKHOLE] = start_sim(BLACKHOLE, "--blackhole")
        cls.serve = start_serve(LISTEN, config=CONFIG)
        cls.addClassCleanup(cls.serve.stop)
        cls.directory = tempfile.mkdtemp(prefix="qv-prometheus-")
        cls.addClassCleanup(shutil.rmtree, cls.directory, ignore_errors=True)
        config = os.path.join(cls.directory, "prometheus.yml")
        with open(config, "w") as file:
            file.write(PROMETHEUS_CONFIG.format(
                interval=SCRAPE_INTERVAL, timeout=int(SCRAPE_TIMEOUT * 1000), exporter="%s:9815" % LISTEN,
                targets=", ".join(LIVE + [BLACKHOLE])))
        cls.prometheus = Process(
            ["prometheus", "--config.file", config, "--web.listen-address", PROMETHEUS,
             "--storage.tsdb.path", os.path.join(cls.directory, "data"),
             "--storage.tsdb.retention.time", "1h"], "prometheus")
        cls.addClassCleanup(cls.prometheus.stop)
        cls.prometheus.wait_for(r"Server is ready to receive web requests", seconds=30)

    def api(self, path, **query):
        status, body, _ = get("http://%s/api/v1/%s?%s" % (PROMETHEUS, path,
                                                          urllib.parse.urlencode(query)))
        self.assertEqual(status, 200, body)
        reply = json.loads(body)
        self.assertEqual(reply["status"], "success", body)
        return reply["data"]

    def values(self, query):
        """{instance: value} of an instant query."""
        return {item["metric"].get("instance"): float(item["value"][1])
                for item in self.api("query", query=query)["result"]}

    def targets(self):
        return {t["labels"]["instance"]: t for t in self.api("targets")["activeTargets"]}

    def test_scrapes(self):
        every = LIVE + [BLACKHOLE]
        wait_until(lambda: set(self.values("qv_up")) == set(every), 30,
                   "a qv_up sample of every instrument")
        # Each target scraped once more, so that the blackhole's abandoned open has been seen.
        first = {i: t["lastScrape"] for i, t in self.targets().items()}
        wait_until(lambda: all(t["lastScrape"] != first[i] for i, t in self.targets().items()),
                   3 * SCRAPE_INTERVAL + 5, "another scrape of each target")

        self.assertEqual(self.values("qv_up"), {**{a: 1 for a in LIVE}, BLACKHOLE: 0})
        self.assertEqual(self.values("qv_register"),
                         {a: (100 + i) * 0.25 for i, a in enumerate(LIVE)})
        protocols = {item["metric"]["instance"]: item["metric"]["protocol"]
                     for item in self.api("query", query="qv_instrument_info")["result"]}
        self.assertEqual(protocols, {LIVE[0]: "frame", LIVE[1]: "command-binary",
                                     LIVE[2]: "frame"})

        # The blackholed instrument's scrapes succeed, each within the scrape timeout.
        for instance, target in self.targets().items():
            self.assertEqual(target["health"], "up", (instance, target.get("lastError")))
            self.assertLess(target["lastScrapeDuration"], SCRAPE_TIMEOUT, instance)
        kinds = {item["metric"]["instance"]: item["metric"]["kind"]
                 for item in self.api("query", query="qv_probe_failure_info")["result"]}
        self.assertIn(kinds.get(BLACKHOLE), ("timeout", "busy"))

        # A stopped simulator is down at the first scrape after it stopped.
        stopped = LIVE[2]
        self.sims[stopped].stop()
        stopped_at = time.time()
        wait_until(lambda: self.targets()[stopped]["lastScrape"] and
                   _seconds(self.targets()[stopped]["lastScrape"]) > stopped_at + 0.1,
                   SCRAPE_INTERVAL + 5, "a scrape after the stop")
        self.assertEqual(self.values('qv_up{instance="%s"}' % stopped), {stopped: 0})
        self.assertEqual(self.values('qv_probe_failure_info{instance="%s"}' % stopped),
                         {stopped: 1})
        self.assertEqual(self.values("qv_up")[LIVE[0]], 1)


def _seconds(rfc3339):
    """Seconds since the epoch of Prometheus' lastScrape ("2026-12-26T00:30:01.123456789Z")."""
    import datetime
    text = rfc3339.rstrip("Z")
    whole, _, fraction = text.partition(".")
    stamp = datetime.datetime.strptime(whole, "%Y-%m-%dT%H:%M:%S").replace(
        tzinfo=datetime.timezone.utc).timestamp()
    return stamp + float("0." + (fraction or "0"))


if __name__ == "__main__":
    unittest.main()
