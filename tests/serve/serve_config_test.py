"""qvctl serve's configuration: the installed example and the Prometheus configuration that
docs/monitoring.md gives are valid, and a config that cannot be used is refused at start with
exit status 2 and a reason that says where."""

import json
import os
import re
import subprocess
import tempfile
import unittest

from serve_support import QVCTL, get, start_serve

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
LISTEN = "127.23.5.250"


def serve_refuses(config_text, *options):
    with tempfile.NamedTemporaryFile("w", suffix=".json") as file:
        file.write(config_text)
        file.flush()
        return subprocess.run([QVCTL, "serve", "--listen", LISTEN + ":9815", "--config",
                               file.name] + list(options), capture_output=True, text=True,
                              timeout=10)


class ConfigTest(unittest.TestCase):
    def test_the_example_config_serves(self):
        with open(os.path.join(ROOT, "packaging", "serve", "qvctl-serve.json")) as file:
            config = json.load(file)
        config["fleet"] = []  # its instruments are not on this machine
        serve = start_serve(LISTEN, config=config)
        try:
            status, body, _ = get(serve.base + "/probe?target=127.23.5.1&module=furnace")
            self.assertEqual((status, body.strip()),
                             (400, "'127.23.5.1' is not among the targets this exporter may reach"))
        finally:
            self.assertEqual(serve.stop(), 0)

    def test_unusable_configs(self):
        cases = [
            ("not JSON", "{", "not valid JSON"),
            ("unknown key", '{"allow": [], "alow": []}', "unknown key 'alow'"),
            ("bad CIDR", '{"allow": ["10.0.0.0/33"]}', r"allow\[0\]: '10.0.0.0/33'"),
            ("bad register", '{"modules": {"m": {"registers": [{"register": 4096}]}}}',
             r"modules\.m\.registers\[0\]\.register: must be a whole number 0-2047"),
            ("bad name", '{"modules": {"m": {"registers": [{"register": 1, "name": "a\\"b"}]}}}',
             r"\.name: must be 1-64 letters"),
            ("unknown fleet module", '{"fleet": [{"target": "127.0.0.1", "module": "x"}]}',
             r"fleet\[0\] \(127\.0\.0\.1\): no module 'x'"),
            ("nothing to serve", "{}", "nothing to serve"),
        ]
        for name, text, reason in cases:
            with self.subTest(name):
                result = serve_refuses(text)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertRegex(result.stderr, reason)
        result = subprocess.run([QVCTL, "serve", "--allow", "10.0.0.0/8", "--listen", "nowhere"],
                                capture_output=True, text=True, timeout=10)
        self.assertEqual(result.returncode, 2)
        self.assertIn("ADDRESS:PORT", result.stderr)

    def test_the_documented_prometheus_configuration(self):
        # The scrape configuration with the shipped rules, a site's labels and the global
        # Prometheus federating the sites: each as Prometheus itself reads it.
        with open(os.path.join(ROOT, "docs", "monitoring.md")) as file:
            blocks = re.findall(r"```yaml\n(.*?)```", file.read(), re.S)
        self.assertEqual(len(blocks), 3)
        rules = os.path.join(ROOT, "packaging", "serve", "qvctl-serve-alerts.yml")
        configs = {"site": "rule_files: [%s]\n%s%s" % (rules, blocks[1], blocks[0]),
                   "global": blocks[2]}
        with tempfile.TemporaryDirectory() as directory:
            for name, text in configs.items():
                with self.subTest(name):
                    config = os.path.join(directory, name + ".yml")
                    with open(config, "w") as file:
                        file.write(text)
                    result = subprocess.run(["promtool", "check", "config", config],
                                            capture_output=True, text=True, timeout=30)
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
