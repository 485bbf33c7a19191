"""qvctl serve behind TLS and a password (--web.config.file): HTTPS with and without a login,
wrong and missing passwords refused, a web config key it does not know refused at start, the
certificate re-read on SIGHUP, and a real Prometheus scraping it over HTTPS with basic auth.
Certificates are made for each run with openssl; bcrypt hashes with libcrypt (Python's crypt)."""

import base64
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import unittest
import urllib.parse
import urllib.request
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

from serve_support import QVCTL, Process, start_serve, start_sim, wait_until

NET = "127.23.21."
PLAIN_TLS = NET + "250"   # TLS, no login
LOGIN = NET + "249"       # TLS and a login
PROMETHEUS = NET + "251:9090"
SIM = NET + "1"
USER, PASSWORD = "prometheus", "correct horse: battery"


def make_certificate(directory, name, address):
    cert, key = (os.path.join(directory, name + ext) for ext in (".crt", ".key"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=qvctl test", "-addext",
                    "subjectAltName=IP:" + address],
                   check=True, capture_output=True, timeout=30)
    return cert, key


def fingerprint(address):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection((address, 9815), timeout=5) as raw:
        with context.wrap_socket(raw) as sock:
            return hashlib.sha256(sock.getpeercert(binary_form=True)).hexdigest()


class TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="qv-tls-")
        cls.addClassCleanup(shutil.rmtree, cls.directory, ignore_errors=True)
        cls.sim = start_sim(SIM)
        cls.addClassCleanup(cls.sim.stop)
        cls.servers = {}
        for address, users in ((PLAIN_TLS, None), (LOGIN, {USER: PASSWORD})):
            cert, key = make_certificate(cls.directory, address, address)
            web = os.path.join(cls.directory, address + ".yml")
            with open(web, "w") as file:
                # Relative paths: the file's own folder.
                file.write("tls_server_config:\n  cert_file: %s\n  key_file: %s\n" % (
                    os.path.basename(cert), os.path.basename(key)))
                if users:
                    file.write("basic_auth_users:\n")
                    for user, password in users.items():
                        hashed = crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH,
                                                                    rounds=16))
                        file.write("  %s: '%s'\n" % (user, hashed))
            serve = start_serve(address, "--allow", NET + "0/24", "--web.config.file", web)
            cls.addClassCleanup(serve.stop)
            serve.base = "https://%s:9815" % address
            serve.cert, serve.key, serve.web = cert, key, web
            cls.servers[address] = serve

    def fetch(self, address, path, auth=None):
        """(status, body) over HTTPS, the server's certificate checked."""
        context = ssl.create_default_context(cafile=self.servers[address].cert)
        headers = {}
        if auth is not None:
            headers["Authorization"] = "Basic " + base64.b64encode(
                ("%s:%s" % auth).encode()).decode()
        request = urllib.request.Request(self.servers[address].base + path, headers=headers)
        try:
            with urllib.request.urlopen(request, context=context, timeout=10) as response:
                return response.status, response.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode()

    def test_https_without_a_login(self):
        status, body = self.fetch(PLAIN_TLS, "/probe?target=" + SIM)
        self.assertEqual(status, 200)
        self.assertIn("\nqv_up 1\n", body)
        # Plain HTTP to the TLS port gets no answer in the clear.
        with self.assertRaises(Exception):
            urllib.request.urlopen("http://%s:9815/-/healthy" % PLAIN_TLS, timeout=5).read()
        self.assertEqual(self.fetch(PLAIN_TLS, "/-/healthy"), (200, "healthy\n"))

    def test_https_with_a_login(self):
        cases = [
            ("no login", None, 401),
            ("wrong password", (USER, "wrong"), 401),
            ("unknown user", ("someone", PASSWORD), 401),
            ("right", (USER, PASSWORD), 200),
            ("right again, remembered", (USER, PASSWORD), 200),
            ("wrong after right", (USER, PASSWORD + "x"), 401),
        ]
        for name, auth, status in cases:
            with self.subTest(name):
                for path in ("/metrics", "/probe?target=" + SIM, "/", "/-/healthy"):
                    self.assertEqual(self.fetch(LOGIN, path, auth)[0], status, path)
        context = ssl.create_default_context(cafile=self.servers[LOGIN].cert)
        try:
            urllib.request.urlopen(self.servers[LOGIN].base + "/metrics", context=context,
                                   timeout=10)
            self.fail("answered without a login")
        except urllib.error.HTTPError as error:
            self.assertEqual(error.headers["WWW-Authenticate"][:12], 'Basic realm=')

    def test_certificate_reread_on_reload(self):
        serve = self.servers[PLAIN_TLS]
        before = fingerprint(PLAIN_TLS)
        fresh_cert, fresh_key = make_certificate(self.directory, "fresh", PLAIN_TLS)
        shutil.copy(fresh_cert, serve.cert)
        shutil.copy(fresh_key, serve.key)
        serve.process.send_signal(signal.SIGHUP)
        serve.wait_for(r'msg="config reloaded"')
        served = fingerprint(PLAIN_TLS)
        self.assertNotEqual(served, before)
        self.assertEqual(self.fetch(PLAIN_TLS, "/-/healthy"), (200, "healthy\n"))

        # A key that is not the certificate's is refused, and the pair in force still served.
        other_cert, other_key = make_certificate(self.directory, "other", PLAIN_TLS)
        shutil.copy(other_key, serve.key)
        serve.process.send_signal(signal.SIGHUP)
        serve.wait_for(r'level=error msg="reload refused.*%s' % re.escape(serve.cert))
        self.assertEqual(fingerprint(PLAIN_TLS), served)
        self.assertEqual(self.fetch(PLAIN_TLS, "/-/healthy"), (200, "healthy\n"))
        shutil.copy(fresh_key, serve.key)

    def test_unknown_keys_refused_at_start(self):
        web = os.path.join(self.directory, "unknown.yml")
        with open(web, "w") as file:
            file.write("tls_server_config:\n  cert_file: a\n  key_file: b\n"
                       "  client_auth_type: RequireAndVerifyClientCert\n")
        result = subprocess.run([QVCTL, "serve", "--listen", NET + "248:9815", "--allow",
                                 NET + "0/24", "--web.config.file", web],
                                capture_output=True, text=True, timeout=10)
        self.assertEqual(result.returncode, 2)
        self.assertIn("tls_server_config.client_auth_type: is not supported (supported keys: "
                      "tls_server_config.cert_file, tls_server_config.key_file, "
                      "basic_auth_users)", result.stderr)

    def test_prometheus_scrapes_over_https_with_basic_auth(self):
        password_file = os.path.join(self.directory, "password")
        with open(password_file, "w") as file:
            file.write(PASSWORD)
        tls = "    scheme: https\n    tls_config: {ca_file: %s}\n    basic_auth: {username: %s, " \
              "password_file: %s}\n" % (self.servers[LOGIN].cert, USER, password_file)
        config = os.path.join(self.directory, "prometheus.yml")
        with open(config, "w") as file:
            file.write("global: {scrape_interval: 1s, scrape_timeout: 900ms}\nscrape_configs:\n"
                       "  - job_name: exporter\n" + tls +
                       "    static_configs: [{targets: ['%s:9815']}]\n" % LOGIN +
                       "  - job_name: qv\n    metrics_path: /probe\n" + tls +
                       "    static_configs: [{targets: ['%s']}]\n" % SIM +
                       "    relabel_configs:\n"
                       "      - {source_labels: [__address__], target_label: __param_target}\n"
                       "      - {target_label: __address__, replacement: '%s:9815'}\n" % LOGIN)
        prometheus = Process(
            ["prometheus", "--config.file", config, "--web.listen-address", PROMETHEUS,
             "--storage.tsdb.path", os.path.join(self.directory, "data")], "prometheus")
        self.addCleanup(prometheus.stop)
        prometheus.wait_for(r"Server is ready to receive web requests", seconds=30)

        def values(query):
            url = "http://%s/api/v1/query?%s" % (PROMETHEUS, urllib.parse.urlencode(
                {"query": query}))
            with urllib.request.urlopen(url, timeout=10) as response:
                result = json.loads(response.read())["data"]["result"]
            return {item["metric"]["job"]: float(item["value"][1]) for item in result}

        wait_until(lambda: values("up") == {"exporter": 1, "qv": 1}, 30,
                   "both jobs scraped over HTTPS")
        wait_until(lambda: values("qv_up") == {"qv": 1}, 10, "qv_up of the instrument")
        self.assertEqual(values("qv_exporter_build_info"), {"exporter": 1})


if __name__ == "__main__":
    unittest.main()
