"""qvctl serve under a lab's load, watched by a real Prometheus: 1000 simulated instruments (5 %
blackholed, 2.5 % slow, 2.5 % flapping), all scraped through the exporter and all in its fleet
page, for a set time. Prints what Prometheus recorded (failed scrapes, healthy scrapes that were
down), how long /metrics took, and the exporter's threads, open files and memory over the run.
Exits 1 when a figure is not what docs/monitoring.md promises.

Run it through scripts/soak_serve.sh, which gives it a private network namespace: every address
is in 127.0.0.0/8. Every wait is bounded."""

import argparse
import json
import os
import shutil
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "serve"))
from serve_support import Process, get, start_serve, start_sim  # noqa: E402

# Each group on a /16 of its own, so --count's consecutive addresses never meet.
GROUPS = [  # name, first address, share of the instruments, qvsim options
    ("healthy", "127.50.0.1", 0.90, []),
    ("silent", "127.51.0.1", 0.05, ["--blackhole"]),
    ("slow", "127.52.0.1", 0.025, ["--fault", "delay:300"]),
    ("flapping", "127.53.0.1", 0.025, ["--chaos", "7", "--chaos-rate", "0.05"]),
]
EXPORTER = "127.54.0.1"
PROMETHEUS = "127.54.0.2:9090"


def addresses(first, count):
    a, b, c, d = (int(part) for part in first.split("."))
    base = (a << 24) | (b << 16) | (c << 8) | d
    return [".".join(str((base + i) >> shift & 255) for shift in (24, 16, 8, 0))
            for i in range(count)]


def proc_figures(pid):
    figures = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(("Threads:", "VmRSS:")):
                name, value = line.split()[:2]
                figures[name.rstrip(":")] = int(value)
    figures["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    return {"threads": figures["Threads"], "rss_mb": figures["VmRSS"] / 1024,
            "fds": figures["fds"]}


def query(expression):
    url = "http://%s/api/v1/query?%s" % (PROMETHEUS, urllib.parse.urlencode({"query": expression}))
    status, body, _ = get(url, seconds=60)
    if status != 200:
        raise RuntimeError("%s: %s" % (expression, body))
    result = json.loads(body)["data"]["result"]
    return float(result[0]["value"][1]) if result else 0.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--instruments", type=int, default=1000)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--interval", type=float, default=15, help="scrape interval, seconds")
    parser.add_argument("--timeout", type=float, default=10, help="scrape timeout, seconds")
    options = parser.parse_args()

    sims = []
    groups = {}
    work = tempfile.mkdtemp(prefix="qv-serve-soak-")
    prometheus = serve = None
    try:
        for name, first, share, qvsim_options in GROUPS:
            count = max(1, round(options.instruments * share))
            groups[name] = addresses(first, count)
            for start in range(0, count, 1024):  # qvsim's largest --count
                chunk = groups[name][start:start + 1024]
                sims.append(start_sim(chunk[0], *qvsim_options, count=len(chunk)))
        every = [address for name in groups for address in groups[name]]
        config = {"interval_seconds": options.interval,
                  "probe_timeout_seconds": options.timeout, "allow": ["127.0.0.0/8"],
                  "fleet": every}
        serve = start_serve(EXPORTER, config=config)
        scrape = "\n".join(
            "      - targets: [%s]\n        labels: {group: %s}" % (", ".join(groups[name]), name)
            for name in groups)
        prometheus_config = os.path.join(work, "prometheus.yml")
        with open(prometheus_config, "w") as file:
            file.write("""global:
  scrape_interval: {interval}s
  scrape_timeout: {timeout}s
scrape_configs:
  - job_name: qv
    metrics_path: /probe
    static_configs:
{scrape}
    relabel_configs:
      - source_labels: [__address__]
        target_label: __param_target
      - source_labels: [__param_target]
        target_label: instance
      - target_label: __address__
        replacement: {exporter}:9815
  - job_name: qv_exporter
    static_configs:
      - targets: [{exporter}:9815]
""".format(interval=int(options.interval), timeout=int(options.timeout), scrape=scrape,
                exporter=EXPORTER))
        prometheus = Process(["prometheus", "--config.file", prometheus_config,
                              "--web.listen-address", PROMETHEUS, "--storage.tsdb.path",
                              os.path.join(work, "data")], "prometheus")
        prometheus.wait_for(r"Server is ready to receive web requests", seconds=60)
        started = time.monotonic()
        print("%d instruments (%s), scraped every %g s (timeout %g s), for %g min" % (
            len(every), ", ".join("%d %s" % (len(groups[n]), n) for n in groups),
            options.interval, options.timeout, options.minutes), flush=True)

        samples = []
        end = started + options.minutes * 60
        while time.monotonic() < end:
            status, _, seconds = get(serve.base + "/metrics", seconds=30)
            figures = proc_figures(serve.process.pid)
            figures.update(t=time.monotonic() - started, metrics_s=seconds, status=status)
            samples.append(figures)
            print("%5.0f s  threads %4d  fds %5d  rss %7.1f MB  /metrics %6.3f s" % (
                figures["t"], figures["threads"], figures["fds"], figures["rss_mb"], seconds),
                flush=True)
            time.sleep(max(0, min(10, end - time.monotonic())))

        span = "%ds" % int(options.minutes * 60)
        results = {
            "scrapes": query('sum(count_over_time(up{job="qv"}[%s]))' % span),
            "failed_scrapes": query('sum(count_over_time(up{job="qv"}[%s])) - '
                                    'sum(sum_over_time(up{job="qv"}[%s]))' % (span, span)),
            "healthy_scrapes": query('sum(count_over_time(qv_up{group="healthy"}[%s]))' % span),
            "healthy_down": query('sum(count_over_time(qv_up{group="healthy"}[%s])) - '
                                  'sum(sum_over_time(qv_up{group="healthy"}[%s]))' % (span, span)),
            "longest_probe_scrape_s": query('max(max_over_time(scrape_duration_seconds'
                                            '{job="qv"}[%s]))' % span),
            "longest_metrics_scrape_s": query('max(max_over_time(scrape_duration_seconds'
                                              '{job="qv_exporter"}[%s]))' % span),
        }
        settled = [s for s in samples if s["t"] >= 60] or samples
        results.update(
            longest_metrics_get_s=max(s["metrics_s"] for s in samples),
            threads=(min(s["threads"] for s in settled), max(s["threads"] for s in settled)),
            fds=(min(s["fds"] for s in settled), max(s["fds"] for s in settled)),
            rss_mb=(settled[0]["rss_mb"], max(s["rss_mb"] for s in settled),
                    settled[-1]["rss_mb"]))
        print(json.dumps(results, indent=1))
        healthy_expected = len(groups["healthy"]) * options.minutes * 60 / options.interval
        problems = []
        if results["failed_scrapes"] > 0:
            problems.append("failed scrapes")
        if results["healthy_down"] > 0:
            problems.append("healthy scrapes down")
        # Prometheus spreads its first scrapes over the first interval.
        if results["healthy_scrapes"] < healthy_expected * 0.75:
            problems.append("healthy scrapes missing")
        if results["longest_metrics_get_s"] > 1:
            problems.append("/metrics slow")
        # Flat after the first minute: no steady growth of threads or open files, memory
        # within the page's history.
        if results["threads"][1] - results["threads"][0] > 40:
            problems.append("threads grew")
        if results["fds"][1] - results["fds"][0] > 200:
            problems.append("open files grew")
        print("ok" if not problems else "NOT OK: " + ", ".join(problems))
        return 1 if problems else 0
    finally:
        for process in [prometheus, serve] + sims:
            if process is not None:
                process.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
