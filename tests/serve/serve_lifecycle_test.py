"""qvctl serve run as exporters are run: SIGHUP and POST /-/reload take a good config and keep the
page's history of the instruments kept, refuse a bad one and keep the old (and say so in
qv_exporter_config_last_reload_successful), --check-config, JSON and logfmt logs whose hostile
values stay in their field, and SIGTERM ending at once with probes still in flight."""

import json
import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from serve_support import (QVCTL, Process, get, parse_exposition, probe_url, sample, start_sim,
                           wait_until)

NET = "127.23.22."
SIMS = [NET + "1", NET + "2"]
BLACKHOLE = NET + "3"
HOSTILE = 'no"where\nlevel=error msg=forged \\ \x01'


def write(path, content):
    with open(path, "w") as file:
        file.write(content if isinstance(content, str) else json.dumps(content))


def config(fleet, modules=None):
    return {"allow": [NET + "0/24"], "interval_seconds": 1, "fleet": fleet,
            "modules": modules or {}}


def reload_state(serve):
    samples = parse_exposition(get(serve.base + "/metrics")[1])
    return sample(samples, "qv_exporter_config_last_reload_successful")[2]


def start(listen, config_file, *options):
    serve = Process([QVCTL, "serve", "--listen", listen + ":9815", "--config", config_file] +
                    list(options), "qvctl serve")
    serve.wait_for(r"serving on")
    serve.base = "http://%s:9815" % listen
    return serve


def fleet(serve):
    return {m["target"]: m for m in json.loads(get(serve.base + "/api/fleet")[1])["instruments"]}


class LifecycleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sims = [start_sim(address) for address in SIMS]
        cls.sims.append(start_sim(BLACKHOLE, "--blackhole"))
        cls.addClassCleanup(lambda: [sim.stop() for sim in cls.sims])
        cls.directory = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.directory.cleanup)

    def path(self, name):
        return os.path.join(self.directory.name, name)

    def test_reload_takes_a_good_config_and_keeps_the_old_for_a_bad_one(self):
        listen = NET + "250"
        config_file = self.path("reload.json")
        write(config_file, config([SIMS[0]]))
        web_file = self.path("reload.yml")
        write(web_file, "")
        serve = start(listen, config_file, "--web.config.file", web_file,
                      "--web.enable-lifecycle")
        self.addCleanup(serve.stop)
        wait_until(lambda: len(fleet(serve)[SIMS[0]]["latency"]) >= 2, 10, "two polls")
        kept = len(fleet(serve)[SIMS[0]]["latency"])

        good = config([SIMS[0], SIMS[1]], {"lab": {"registers": [{"register": 9}]}})
        write(config_file, good)
        serve.process.send_signal(signal.SIGHUP)
        serve.wait_for(r'msg="config reloaded" cause=SIGHUP fleet=2')
        self.assertEqual(set(fleet(serve)), set(SIMS))
        self.assertGreaterEqual(len(fleet(serve)[SIMS[0]]["latency"]), kept)  # history kept
        self.assertIn("\nqv_up 1\n", get(probe_url(serve, SIMS[1], "lab"))[1])
        self.assertEqual(reload_state(serve), 1)

        bad = [
            ("SIGHUP", "not JSON", "{", None, "not valid JSON"),
            ("SIGHUP", "limit changed", dict(good, max_concurrent=3), None,
             "max_concurrent changes only with a restart"),
            ("http", "unknown module", dict(good, fleet=[{"target": SIMS[0], "module": "x"}]),
             None, "no module 'x'"),
            ("http", "unknown web key", good, "http_server_config: {}\n",
             "http_server_config: is not supported"),
        ]
        for cause, name, text, web, reason in bad:
            with self.subTest(name):
                write(config_file, text)
                write(web_file, web or "")
                if cause == "SIGHUP":
                    serve.process.send_signal(signal.SIGHUP)
                else:
                    status, body, _ = get_post(serve.base + "/-/reload")
                    self.assertEqual(status, 500)
                    self.assertIn(reason, body)
                line = serve.wait_for(r"level=error msg=\"reload refused.*cause=%s.*%s" % (
                    cause, re.escape(reason)))[-1]
                self.assertNotIn("\n", line)
                self.assertEqual(reload_state(serve), 0)
                # The old config still serves.
                self.assertIn("\nqv_up 1\n", get(probe_url(serve, SIMS[1], "lab"))[1])
                self.assertEqual(set(fleet(serve)), set(SIMS))

        write(config_file, config([SIMS[1]]))
        write(web_file, "")
        self.assertEqual(get_post(serve.base + "/-/reload")[:2], (200, "reloaded\n"))
        self.assertEqual(reload_state(serve), 1)
        self.assertEqual(set(fleet(serve)), {SIMS[1]})

    def test_check_config(self):
        good, bad, web = self.path("good.json"), self.path("bad.json"), self.path("bad.yml")
        write(good, config([SIMS[0]]))
        write(bad, config([{"target": SIMS[0], "module": "nope"}]))
        write(web, "basic_auth_users:\n  prom: plain\n")
        cases = [
            ([good], 0, "the config can be used", ""),
            ([bad], 2, "", "no module 'nope'"),
            ([good, "--web.config.file", web], 2, "", "must be a bcrypt hash"),
            ([self.path("missing.json")], 2, "", "cannot be read"),
        ]
        for args, code, out, err in cases:
            with self.subTest(args=args):
                result = subprocess.run([QVCTL, "serve", "--check-config"] + args,
                                        capture_output=True, text=True, timeout=10)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(out, result.stdout)
                self.assertIn(err, result.stderr)

    def test_json_logs_and_sigterm_with_probes_in_flight(self):
        listen = NET + "249"
        config_file = self.path("term.json")
        write(config_file, config([BLACKHOLE, HOSTILE]))
        serve = start(listen, config_file, "--log.format", "json", "--log.level", "debug")
        self.addCleanup(serve.stop)
        # The hostile target's failure is one line of valid JSON that gives the value back.
        line = serve.wait_for(r'"msg":"probe failed".*"source":"fleet".*"kind":"address"')[0]
        entries = [json.loads(l) for l in serve.text() if l.startswith("{")]
        hostile = [e for e in entries if e.get("target") == HOSTILE]
        self.assertTrue(hostile, line)
        self.assertEqual(hostile[0]["level"], "info")
        self.assertEqual(hostile[0]["kind"], "address")
        get(probe_url(serve, SIMS[0]))
        serve.wait_for(r'"msg":"probe","source":"probe"')

        # A scrape of the blackhole is in flight (and the page's poll of it) when SIGTERM comes.
        def scrape_blackhole():
            try:
                get(probe_url(serve, BLACKHOLE),
                    headers={"X-Prometheus-Scrape-Timeout-Seconds": "20"}, seconds=30)
            except OSError:
                pass  # the exporter ended under it, as it should

        scrape = threading.Thread(target=scrape_blackhole, daemon=True)
        scrape.start()
        time.sleep(0.5)
        started = time.monotonic()
        serve.process.send_signal(signal.SIGTERM)
        self.assertEqual(serve.process.wait(10), 0)
        self.assertLess(time.monotonic() - started, 1.0 + 0.5)
        serve.wait_for(r'"msg":"stopping","signal":"SIGTERM"')


def get_post(url):
    import urllib.request
    request = urllib.request.Request(url, method="POST")
    start = time.monotonic()
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, response.read().decode(), time.monotonic() - start
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode(), time.monotonic() - start


if __name__ == "__main__":
    unittest.main()
