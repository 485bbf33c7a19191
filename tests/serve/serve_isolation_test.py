"""qvctl serve with silent, slow and hostile neighbours: healthy instruments stay up in every
scrape, a running probe is shared by the scrapes it can serve and no others, clients that hang up
and a resolver that never answers cost at most the capped time, and the exporter's threads stay
bounded."""

import concurrent.futures
import json
import os
import socket
import tempfile
import time
import unittest

from serve_support import (get, parse_exposition, probe_url, sample, start_serve, start_sim,
                           wait_until)

NET = "127.23.6."
HEALTHY = [NET + str(1 + i) for i in range(20)]
SILENT = [NET + str(101 + i) for i in range(40)]
SLOW = NET + "60"
SLOW_SECONDS = 1.2  # 12 reads of the default module, 100 ms late each


def threads_of(process):
    with open("/proc/%d/status" % process.process.pid) as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count")


def scrape(serve, target, timeout):
    status, body, seconds = get(probe_url(serve, target),
                                {"X-Prometheus-Scrape-Timeout-Seconds": str(timeout)})
    assert status == 200, body
    samples = parse_exposition(body)
    failure = sample(samples, "qv_probe_failure_info")
    return (sample(samples, "qv_up")[2], failure[1]["kind"] if failure else None,
            sample(samples, "qv_probe_duration_seconds")[2], seconds)


class IsolationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sims = [start_sim(HEALTHY[0], count=len(HEALTHY)),
                    start_sim(SILENT[0], "--blackhole", count=len(SILENT)),
                    start_sim(SLOW, "--verbose", "--fault", "delay:100")]
        cls.addClassCleanup(lambda: [sim.stop() for sim in cls.sims])

    def test_silent_instruments_among_healthy_ones(self):
        # 40 silent and 20 healthy, all in the page's fleet too, scraped together every 5 s as
        # a Prometheus would: every healthy scrape is up, every silent one answers in time.
        targets = HEALTHY + SILENT
        fleet = [word for target in targets for word in ("--target", target)]
        serve = start_serve(NET + "250", "--allow", NET + "0/24", "--interval", "5", *fleet)
        try:
            with concurrent.futures.ThreadPoolExecutor(len(targets)) as pool:
                for _ in range(3):
                    start = time.monotonic()
                    answers = list(pool.map(lambda t: scrape(serve, t, 4), targets))
                    self.assertEqual([a[:2] for a in answers[:len(HEALTHY)]],
                                     [(1, None)] * len(HEALTHY))
                    for up, kind, waited, seconds in answers[len(HEALTHY):]:
                        self.assertEqual((up, kind), (0, "timeout"))
                        # The probe's own 3.5 s; the whole request with slack for a busy
                        # machine running 60 clients in one Python.
                        self.assertLess(waited, 3.6)
                        self.assertLess(seconds, 4 + 1.5)
                    # Silent instruments wait on a connect, not on a thread: the threads are the
                    # HTTP workers, a few of the exporter's own and those of the healthy.
                    self.assertLess(threads_of(serve), 64 + 8 + len(HEALTHY))
                    time.sleep(max(0, 5 - (time.monotonic() - start)))
        finally:
            self.assertEqual(serve.stop(), 0)

    def test_a_running_probe_is_shared_only_when_it_can_answer(self):
        serve = start_serve(NET + "251", config={"allow": [NET + "0/24"],
                                                 "probe_timeout_seconds": 5})
        try:
            reads = lambda: sum(" read word=0x0003" in l for l in self.sims[2].text())
            before = reads()
            # Two scrapes at once: one probe, whose own duration both report.
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                first, second = pool.map(lambda _: scrape(serve, SLOW, 5), range(2))
            self.assertEqual((first[:2], second[:2]), ((1, None), (1, None)))
            self.assertAlmostEqual(first[2], second[2], delta=0.05)
            self.assertGreater(first[2], SLOW_SECONDS * 0.8)
            self.assertEqual(reads() - before, 1)
            # A scrape whose time runs out leaves its probe running; the next scrape, at once,
            # is told so at once rather than given a result older than what it was told.
            up, kind, _, seconds = scrape(serve, SLOW, 0.6)
            self.assertEqual((up, kind), (0, "timeout"))
            # Its 0.6 s, with slack for a busy machine (the sanitizer build runs this too).
            self.assertLess(seconds, 0.6 + 1.0)
            up, kind, _, seconds = scrape(serve, SLOW, 5)
            self.assertEqual((up, kind), (0, "busy"))
            self.assertLess(seconds, 0.3)
            # Once it has ended, a scrape probes afresh, and is up.
            time.sleep(SLOW_SECONDS)
            self.assertEqual(scrape(serve, SLOW, 5)[:2], (1, None))
        finally:
            self.assertEqual(serve.stop(), 0)

    def test_the_page_reads_through_the_scrapes(self):
        # Scraped every second, the instrument is read once per scrape: the page (every 2 s)
        # shows the scrapes' answers. Left unscraped, the page probes it on its own.
        serve = start_serve(NET + "249", "--allow", NET + "0/24", "--interval", "2", "--target",
                            SLOW)
        try:
            reads = lambda: sum(" read word=0x0003" in l for l in self.sims[2].text())
            fleet = lambda: json.loads(get(serve.base + "/api/fleet")[1])["instruments"][0]
            wait_until(lambda: fleet()["probed"], 4, "the page's first round")
            time.sleep(0.2)
            before = reads()
            scrapes = 0
            for _ in range(5):
                start = time.monotonic()
                self.assertEqual(scrape(serve, SLOW, 5)[:2], (1, None))
                scrapes += 1
                time.sleep(max(0, 1 - (time.monotonic() - start)))
            self.assertEqual(reads() - before, scrapes)
            # What the page shows is the last scrape's observation.
            self.assertTrue(fleet()["up"])
            self.assertGreater(fleet()["latencyMs"], SLOW_SECONDS * 0.8 * 1000)
            before = reads()
            wait_until(lambda: reads() > before, 2 + 2 + SLOW_SECONDS, "the page's own probe")
        finally:
            self.assertEqual(serve.stop(), 0)

    def test_clients_asking_for_long_and_hanging_up(self):
        # 70 clients ask for 600 s of a silent instrument and hang up: each costs at most the
        # config's 2 s, and a healthy probe then answers at once.
        serve = start_serve(NET + "252", config={"allow": [NET + "0/24"],
                                                 "probe_timeout_seconds": 2})
        try:
            clients = []
            request = ("GET /probe?target=%s HTTP/1.1\r\nHost: x\r\n"
                       "X-Prometheus-Scrape-Timeout-Seconds: 600\r\n\r\n" % SILENT[0]).encode()
            for _ in range(70):
                client = socket.create_connection((NET + "252", 9815), timeout=5)
                client.sendall(request)
                clients.append(client)
            time.sleep(0.3)
            # While they wait, a healthy probe answers at once.
            up, kind, _, seconds = scrape(serve, HEALTHY[2], 4)
            self.assertEqual((up, kind), (1, None))
            self.assertLess(seconds, 0.5)
            for client in clients:
                client.close()
            hung_up = time.monotonic()
            wait_until(lambda: scrape(serve, HEALTHY[0], 4)[3] < 0.5, 2 + 1.5,
                       "a healthy probe answering at once after the capped time")
            self.assertLess(time.monotonic() - hung_up, 2 + 1.5)
            self.assertEqual(scrape(serve, HEALTHY[1], 4)[:2], (1, None))
            up, kind, _, seconds = scrape(serve, SILENT[0], 600)
            self.assertEqual((up, kind), (0, "timeout"))
            self.assertLess(seconds, 2 + 1.5)
        finally:
            self.assertEqual(serve.stop(), 0)

    def test_a_resolver_that_never_answers(self):
        # A name server that takes every query and answers none, given to qvctl alone in a
        # mount namespace of its own.
        resolver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        resolver.bind((NET + "253", 53))
        self.addCleanup(resolver.close)
        resolv = tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False)
        resolv.write("nameserver %s\noptions timeout:30 attempts:1\n" % (NET + "253"))
        resolv.close()
        self.addCleanup(os.unlink, resolv.name)
        serve = start_serve(NET + "254", config={"allow": [NET + "0/24"],
                                                 "probe_timeout_seconds": 2},
                            wrapper=["unshare", "-m", "sh", "-c",
                                     'mount --bind "$0" /etc/resolv.conf && exec "$@"',
                                     resolv.name])
        try:
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                # More lookups than the exporter's lookup threads, all left hanging.
                named = [pool.submit(scrape, serve, "instrument-%d.lab.invalid" % i, 10)
                         for i in range(8)]
                time.sleep(0.2)
                up, kind, _, seconds = scrape(serve, HEALTHY[0], 10)
                self.assertEqual((up, kind), (1, None))
                self.assertLess(seconds, 1.0)
                for answer in named:
                    up, kind, _, seconds = answer.result()
                    self.assertEqual((up, kind), (0, "timeout"))
                    # The capped 2 s, with slack for a busy machine.
                    self.assertLess(seconds, 2 + 1.5)
            self.assertEqual(scrape(serve, HEALTHY[1], 10)[:2], (1, None))
        finally:
            self.assertEqual(serve.stop(), 0)


if __name__ == "__main__":
    unittest.main()
