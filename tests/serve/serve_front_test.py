"""qvctl serve's HTTP front against hostile and careless clients: 150 clients trickling a byte at
a time, a request with a million headers and clients that hang up leave a healthy probe
answering at once, and the tricklers are cut off at the request deadline; the methods a path
takes, HEAD without a probe, the host names a loopback listener answers to, and the limit of
connections per client address."""

import socket
import threading
import time
import unittest
import urllib.request

from serve_support import get, parse_exposition, probe_url, sample, start_serve, start_sim, wait_until

NET = "127.23.20."
LISTEN = NET + "250"
LIMITED = NET + "249"
SIM = NET + "1"
REQUEST_TIMEOUT = 2


def request(url, method="GET", headers=None):
    """(status, headers, body) of one request, whatever its status."""
    req = urllib.request.Request(url, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as response:
            return response.status, response.headers, response.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read().decode()


def probes_run(serve):
    samples = parse_exposition(get(serve.base + "/metrics")[1])
    return sum(s[2] for s in samples if s[0] == "qv_exporter_probes_total" and
               s[1]["source"] == "probe")


def metric(serve, name, **labels):
    found = sample(parse_exposition(get(serve.base + "/metrics")[1]), name, **labels)
    return found[2] if found else None


def closed_by_server(sock, seconds):
    """Whether the server ends the connection within `seconds` (what it sends is read away)."""
    sock.settimeout(seconds)
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            if sock.recv(65536) == b"":
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False
    return False


class FrontTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = start_sim(SIM)
        cls.addClassCleanup(cls.sim.stop)
        cls.serve = start_serve(LISTEN, "--allow", NET + "0/24", "--web.request-timeout",
                                str(REQUEST_TIMEOUT), "--web.allowed-host", "tunnel.example")
        cls.addClassCleanup(cls.serve.stop)

    def test_hostile_clients_leave_a_healthy_probe_prompt(self):
        tricklers = [socket.create_connection((LISTEN, 9815)) for _ in range(150)]
        self.addCleanup(lambda: [s.close() for s in tricklers])
        stop = threading.Event()

        def trickle():
            text = b"GET /metrics HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + b"a" * 100
            for index in range(len(text)):
                if stop.wait(0.2):
                    return
                for sock in tricklers:
                    try:
                        sock.send(text[index:index + 1])
                    except OSError:
                        pass

        flood = {}

        def million_headers():
            sock = socket.create_connection((LISTEN, 9815))
            sent = 0
            try:
                sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: localhost\r\n")
                chunk = b"".join(b"X-H%07d: %s\r\n" % (i, b"v" * 96) for i in range(1000))
                for _ in range(1000):
                    sock.sendall(chunk)
                    sent += len(chunk)
            except OSError:
                pass
            flood["sent"] = sent
            try:
                sock.settimeout(2)
                flood["answer"] = sock.recv(200)
            except OSError:
                flood["answer"] = b""
            sock.close()

        def hang_up():
            for _ in range(20):
                sock = socket.create_connection((LISTEN, 9815))
                sock.sendall(("GET /probe?target=%s HTTP/1.1\r\nHost: localhost\r\n"
                              "X-Prometheus-Scrape-Timeout-Seconds: 600\r\n\r\n" % SIM).encode())
                sock.close()

        threads = [threading.Thread(target=f) for f in (trickle, million_headers, hang_up)]
        for thread in threads:
            thread.start()
        try:
            time.sleep(0.5)
            for _ in range(5):
                status, body, seconds = get(probe_url(self.serve, SIM))
                self.assertEqual(status, 200)
                self.assertIn("\nqv_up 1\n", body)
                self.assertLess(seconds, 1.0)
                self.assertLess(get(self.serve.base + "/metrics")[2], 1.0)
                time.sleep(0.2)
        finally:
            threads[1].join(30)
            threads[2].join(30)
        # The flood was ended long before its 110 MB, with an answer that says why (or a reset).
        self.assertLess(flood["sent"], 10 * 1024 * 1024)
        self.assertTrue(flood["answer"] == b"" or flood["answer"].startswith(b"HTTP/1.1 4"),
                        flood["answer"])
        # The tricklers are cut off at the request deadline, all of them.
        for sock in tricklers:
            self.assertTrue(closed_by_server(sock, REQUEST_TIMEOUT + 3))
        stop.set()
        threads[0].join(10)
        self.assertGreaterEqual(metric(self.serve, "qv_exporter_http_connections_cut_total"), 150)
        self.assertLess(metric(self.serve, "process_resident_memory_bytes"), 100e6)
        status, body, _ = get(probe_url(self.serve, SIM))
        self.assertEqual((status, "\nqv_up 1\n" in body), (200, True))

    def test_methods_and_head(self):
        cases = [
            ("GET", "/-/healthy", 200, None),
            ("GET", "/-/ready", 200, None),
            ("POST", "/metrics", 405, "GET, HEAD"),
            ("DELETE", "/probe?target=" + SIM, 405, "GET, HEAD"),
            ("GET", "/-/reload", 405, "POST, PUT"),
            ("POST", "/-/reload", 403, None),  # without --web.enable-lifecycle
            ("GET", "/nowhere", 404, None),
        ]
        for method, path, status, allow in cases:
            with self.subTest(method=method, path=path):
                got, headers, _ = request(self.serve.base + path, method)
                self.assertEqual(got, status)
                self.assertEqual(headers.get("Allow"), allow)
        before = probes_run(self.serve)
        status, headers, body = request(probe_url(self.serve, SIM), "HEAD")
        self.assertEqual((status, body), (200, ""))
        self.assertTrue(headers["Content-Type"].startswith("text/plain; version=0.0.4"))
        self.assertEqual(probes_run(self.serve), before)
        self.assertEqual(request(probe_url(self.serve, SIM))[0], 200)
        self.assertEqual(probes_run(self.serve), before + 1)

    def test_host_names_of_a_loopback_listener(self):
        cases = [
            ("localhost:9815", 200), (LISTEN + ":9815", 200), ("127.0.0.1", 200),
            ("tunnel.example", 200), ("attacker.example", 403), ("attacker.example:9815", 403),
            (LISTEN + ".attacker.example", 403),
        ]
        for host, status in cases:
            with self.subTest(host=host):
                for path in ("/", "/api/fleet", "/probe?target=" + SIM):
                    self.assertEqual(request(self.serve.base + path, headers={"Host": host})[0],
                                     status, path)

    def test_connections_per_address(self):
        serve = start_serve(LIMITED, "--allow", NET + "0/24", "--web.max-connections-per-address",
                            "2")
        self.addCleanup(serve.stop)
        idle = [socket.create_connection((LIMITED, 9815)) for _ in range(2)]
        wait_until(lambda: True, 0.2, "")
        third = socket.create_connection((LIMITED, 9815))
        third.sendall(b"GET /-/healthy HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.assertTrue(closed_by_server(third, 3))
        third.close()
        idle.pop().close()

        def healthy():
            try:
                return get(serve.base + "/-/healthy", seconds=2)[:2] == (200, "healthy\n")
            except OSError:
                return False  # the close not yet seen by the server

        # A place freed is taken as soon as the server has seen the close.
        wait_until(healthy, 2, "a connection after one closed", step=0.02)
        for sock in idle:
            sock.close()


if __name__ == "__main__":
    unittest.main()
