"""What the qvctl serve tests share: qvsim and qvctl serve started as processes and waited for,
HTTP requests with their time, and the Prometheus text format read back.

Every wait is bounded. Each test module uses addresses of its own in 127.23.N.0/24, so the tests
can run side by side."""

import json
import os
import re
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

QVCTL = os.environ.get("QVCTL", "qvctl")
QVSIM = os.environ.get("QVSIM", "qvsim")
PORT = 9815


class Process:
    """A child whose standard error (and output) is collected line by line."""

    def __init__(self, args, name):
        self.name = name
        self.args = args
        self.lines = []
        self._changed = threading.Condition()
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, bufsize=1)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self._changed:
                self.lines.append(line.rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def wait_for(self, pattern, seconds=10, count=1):
        """Waits until `count` lines match the regular expression; returns them."""
        expression = re.compile(pattern)
        deadline = time.monotonic() + seconds
        with self._changed:
            while True:
                found = [line for line in self.lines if expression.search(line)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError("%s: no line like %r within %s s; it wrote:\n%s" % (
                        self.name, pattern, seconds, "\n".join(self.lines[-40:])))
                self._changed.wait(min(left, 0.2))

    def text(self):
        with self._changed:
            return list(self.lines)

    def stop(self, seconds=10):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(seconds)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(seconds)
        self._reader.join(seconds)
        self.process.stdout.close()
        return self.process.returncode


def start_sim(address, *options, count=1):
    """A qvsim at `address`, waited for until every instrument listens."""
    args = [QVSIM, "--address", address]
    if count > 1:
        args += ["--count", str(count)]
    sim = Process(args + list(options), "qvsim " + address)
    sim.wait_for(r"listening on", count=count)
    return sim


def start_serve(listen_address, *options, config=None, wrapper=()):
    """qvctl serve on listen_address:PORT, with a config file written from `config`, run by the
    `wrapper` command when one is given (which must exec it)."""
    args = list(wrapper) + [QVCTL, "serve", "--listen", "%s:%d" % (listen_address, PORT)]
    config_file = None
    if config is not None:
        config_file = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
        json.dump(config, config_file)
        config_file.close()
        args += ["--config", config_file.name]
    serve = Process(args + list(options), "qvctl serve")
    try:
        serve.wait_for(r"serving on")
    finally:
        if config_file is not None:
            os.unlink(config_file.name)
    serve.base = "http://%s:%d" % (listen_address, PORT)
    return serve


def get(url, headers=None, seconds=30):
    """(status, body, seconds taken) of a GET."""
    request = urllib.request.Request(url, headers=headers or {})
    start = time.monotonic()
    try:
        with urllib.request.urlopen(request, timeout=seconds) as response:
            body = response.read().decode("utf-8")
            status = response.status
    except urllib.error.HTTPError as error:
        body = error.read().decode("utf-8")
        status = error.code
    return status, body, time.monotonic() - start


def probe_url(serve, target, module=None):
    query = {"target": target}
    if module is not None:
        query["module"] = module
    return serve.base + "/probe?" + urllib.parse.urlencode(query)


_SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$')
_LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"(,|$)')


def parse_exposition(text):
    """[(name, {label: value}, float)] of a text exposition; comments are skipped."""
    samples = []
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = _SAMPLE.match(line)
        if not match:
            raise AssertionError("not a sample line: %r" % line)
        labels = {}
        body = match.group(3) or ""
        position = 0
        while position < len(body):
            label = _LABEL.match(body, position)
            if not label:
                raise AssertionError("bad labels in %r" % line)
            labels[label.group(1)] = re.sub(r'\\(.)', lambda m: {"n": "\n"}.get(m.group(1), m.group(1)),
                                            label.group(2))
            position = label.end()
        samples.append((match.group(1), labels, float(match.group(4))))
    return samples


def sample(samples, metric, **labels):
    """The one sample of that metric whose labels include `labels`; None when there is none."""
    found = [s for s in samples
             if s[0] == metric and all(s[1].get(k) == v for k, v in labels.items())]
    if len(found) > 1:
        raise AssertionError("several samples %s %s" % (metric, labels))
    return found[0] if found else None


def promtool_check(text):
    """Prometheus' own parser and linter on the exposition; returns its complaints ("" if none)."""
    result = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                            text=True, timeout=30)
    if result.returncode != 0:
        return (result.stdout + result.stderr).strip() or "promtool exit %d" % result.returncode
    return ""


def qvctl(*args):
    return subprocess.run([QVCTL] + list(args), capture_output=True, text=True, timeout=30)


def wait_until(condition, seconds, what, step=0.1):
    """Calls condition() until it returns something true, at most `seconds`; returns that."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("not within %s s: %s" % (seconds, what))
        time.sleep(step)
