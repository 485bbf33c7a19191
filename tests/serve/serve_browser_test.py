"""The fleet page in a headless Chromium (Debian's, through chromedriver), at a desktop's width
(1280 px) and a phone's (390 px): the table shows every instrument, a stopped one turns to down
without a reload and its reason stays on screen at a phone's width, the plots draw points on a
value and a time axis with rounded ticks, and the tooltip names the point under the pointer.
Screenshots of both widths are written beside the test's output (their paths are printed)."""

import math
import os
import re
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.actions.action_builder import ActionBuilder

from serve_support import qvctl, start_serve, start_sim, wait_until

NET = "127.23.3."
LISTEN = NET + "250"
FLEET = [NET + "1", NET + "2", NET + "3"]
# A fleet entry that is no address reaches the page as text, never as markup.
MARKUP = '<img id="injected" src="x">'
SCALE = 2
CONFIG = {
    "interval_seconds": 1,
    "default_module": "lab",
    "modules": {"lab": {"registers": [
        {"register": 40, "name": "level", "help": "a level", "scale": SCALE}]}},
    "fleet": FLEET + [MARKUP],
}
LEVEL_PLOT = "lab/level"
WIDTHS = (1280, 390)
# The steps the time axis may take, in seconds.
TIME_STEPS = (1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1200, 1800, 3600)
SCREENSHOTS = os.path.abspath("screenshots")


def level_of(index):
    return (10 + index) * SCALE


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sims = {}
        cls.addClassCleanup(lambda: [sim.stop() for sim in cls.sims.values()])
        for index, address in enumerate(FLEET):
            cls.sims[address] = start_sim(address, "--board-id", str(900 + index))
            result = qvctl("reg", "write", address, "40", str(10 + index))
            assert result.returncode == 0, result.stderr
        cls.serve = start_serve(LISTEN, config=CONFIG)
        cls.addClassCleanup(cls.serve.stop)
        options = webdriver.ChromeOptions()
        for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--window-size=1280,900", "--no-proxy-server"):
            options.add_argument(argument)
        cls.browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        cls.addClassCleanup(cls.browser.quit)
        cls.browser.set_page_load_timeout(30)
        cls.browser.set_script_timeout(10)
        os.makedirs(SCREENSHOTS, exist_ok=True)

    def script(self, text, *arguments):
        return self.browser.execute_script(text, *arguments)

    def at_width(self, width):
        """The viewport `width` pixels wide, as a phone's below 600 (its viewport tag read)."""
        self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": 900, "deviceScaleFactor": 1, "mobile": width < 600})
        wait_until(lambda: self.script("return window.innerWidth") == width, 10,
                   "the viewport %d px wide" % width)
        # The plots are redrawn at the new width.
        wait_until(lambda: self.script(
            "const s = document.querySelector('svg.plot');"
            "return s !== null && Math.abs(s.getBoundingClientRect().right -"
            " document.getElementById('plots').getBoundingClientRect().right) < 8;"), 10,
            "the plots redrawn at %d px" % width)

    def screenshot(self, name):
        path = os.path.join(SCREENSHOTS, "fleet-page-%s.png" % name)
        self.browser.save_screenshot(path)
        print("screenshot: %s" % path, flush=True)

    # The page redraws itself each poll, so what it shows is read in one script, at once.
    def rows(self):
        """{target: (class, [cell texts])} of the table."""
        rows = self.script(
            "return [...document.querySelectorAll('#fleet tbody tr')].map(r => "
            "[r.dataset.target, r.className, [...r.cells].map(c => c.textContent)]);")
        return {target: (state, cells) for target, state, cells in rows}

    def states(self):
        return {target: state for target, (state, _) in self.rows().items()}

    def open_page(self):
        self.browser.get(self.serve.base + "/")
        wait_until(lambda: all(self.states().get(a) == "up" for a in FLEET), 20,
                   "every instrument up in the table")

    def axes(self):
        """{plot key: {'width', 'height', 'values': [(label, y)], 'times': [(label, x)],
        'outside': [labels drawn outside the plot], 'lines': {series: [(x, y)]}}}."""
        return self.script("""
            const plots = {};
            for (const box of document.querySelectorAll('.chart')) {
              const chart = box.querySelector('svg.plot');
              const width = Number(chart.getAttribute('width'));
              const height = Number(chart.getAttribute('height'));
              const ticks = name => [...chart.querySelectorAll('text.' + name)].map(
                  t => [t.textContent, Number(t.getAttribute(name === 'value-tick' ? 'y' : 'x'))]);
              const outside = [...chart.querySelectorAll('text')].filter(t => {
                const b = t.getBBox();
                return b.x < 0 || b.y < 0 || b.x + b.width > width || b.y + b.height > height;
              }).map(t => t.textContent);
              const lines = {};
              for (const line of chart.querySelectorAll('polyline')) {
                lines[line.dataset.label] = (lines[line.dataset.label] || []).concat(
                    line.getAttribute('points').split(' ').map(p => p.split(',').map(Number)));
              }
              plots[box.dataset.key] = {width, height, values: ticks('value-tick'),
                                        times: ticks('time-tick'), outside, lines};
            }
            return plots;""")

    def check_value_axis(self, key, ticks):
        labels = [label for label, _ in ticks]
        self.assertGreaterEqual(len(ticks), 2, key)
        values = [float(label) for label in labels]
        step = values[1] - values[0]
        self.assertGreater(step, 0, labels)
        mantissa = step / 10 ** math.floor(math.log10(step) + 1e-9)
        self.assertTrue(any(math.isclose(mantissa, m) for m in (1, 2, 5)), (key, labels))
        decimals = max(0, -math.floor(math.log10(step) + 1e-9))
        for label, value in zip(labels, values):
            # No more digits than the step needs, and every tick a whole number of steps.
            self.assertEqual(label, "%.*f" % (decimals, value), (key, labels))
            self.assertTrue(math.isclose(value / step, round(value / step), abs_tol=1e-6),
                            (key, labels))
        for (a, b) in zip(values, values[1:]):
            self.assertTrue(math.isclose(b - a, step, rel_tol=1e-6), (key, labels))
        ys = [y for _, y in ticks]
        self.assertEqual(ys, sorted(ys, reverse=True), (key, ticks))
        return values

    def check_time_axis(self, key, ticks, width):
        labels = [label for label, _ in ticks]
        self.assertGreaterEqual(len(ticks), 2, (key, labels))
        seconds = []
        for label in labels:
            self.assertRegex(label, r"^\d\d:\d\d(:\d\d)?$", key)
            parts = [int(part) for part in label.split(":")] + [0]
            seconds.append(parts[0] * 3600 + parts[1] * 60 + parts[2])
        step = seconds[1] - seconds[0]
        self.assertIn(step, TIME_STEPS, (key, labels))
        self.assertEqual(all(len(label) == 8 for label in labels), step < 60, labels)
        for second in seconds:
            self.assertEqual(second % step, 0, (key, labels))  # on whole steps of the clock
        for (a, b) in zip(seconds, seconds[1:]):
            self.assertEqual(b - a, step, (key, labels))
        xs = [x for _, x in ticks]
        for (a, b) in zip(xs, xs[1:]):
            self.assertGreaterEqual(b - a, 60, (key, ticks))  # labels never overlap
        self.assertTrue(all(0 < x < width for x in xs), (key, ticks))

    def hover_last_point(self, key, label):
        """Moves the pointer onto the last point of `label`'s line in plot `key`. The page
        redraws each poll, so the point is found and placed in one script."""
        at = self.script("""
            const box = [...document.querySelectorAll('.chart')].find(b => b.dataset.key === arguments[0]);
            const chart = box.querySelector('svg.plot');
            chart.scrollIntoView({block: 'center'});
            const line = [...chart.querySelectorAll('polyline')].find(p => p.dataset.label === arguments[1]);
            const [px, py] = line.getAttribute('points').split(' ').pop().split(',').map(Number);
            const r = chart.getBoundingClientRect();
            return [r.left + px * r.width / Number(chart.getAttribute('width')),
                    r.top + py * r.height / Number(chart.getAttribute('height'))];""", key, label)
        actions = ActionBuilder(self.browser)
        actions.pointer_action.move_to_location(round(at[0]), round(at[1]))
        actions.perform()

    def tooltip(self, key):
        return self.script("""
            const box = [...document.querySelectorAll('.chart')].find(b => b.dataset.key === arguments[0]);
            const tip = box && box.querySelector('.tip');
            if (!tip || tip.hidden) return null;
            const r = tip.getBoundingClientRect();
            return {lines: tip.innerText.split('\\n'), left: r.left, right: r.right,
                    now: new Date().toTimeString().slice(0, 8)};""", key)

    def test_plots_axes_and_tooltip_at_both_widths(self):
        self.open_page()
        for width in WIDTHS:
            with self.subTest(width=width):
                self.at_width(width)
                # Two polls or more: each instrument's level is a line with points in its plot.
                wait_until(lambda: all(len(self.axes()[LEVEL_PLOT]["lines"].get(a, [])) >= 2
                                       for a in FLEET), 20, "level lines of two points each")
                plots = self.axes()
                self.assertEqual(set(plots), {"latency", LEVEL_PLOT})
                for key, plot in plots.items():
                    self.assertEqual(plot["outside"], [], key)  # no label cut off
                    values = self.check_value_axis(key, plot["values"])
                    self.check_time_axis(key, plot["times"], plot["width"])
                    if key == LEVEL_PLOT:
                        levels = [level_of(index) for index in range(len(FLEET))]
                        self.assertLessEqual(values[0], min(levels))
                        self.assertGreaterEqual(values[-1], max(levels))
                    self.assertLessEqual(plot["width"], width)

                self.hover_last_point(LEVEL_PLOT, FLEET[1])
                wait_until(lambda: self.tooltip(LEVEL_PLOT) is not None, 5, "a tooltip")
                tip = self.tooltip(LEVEL_PLOT)
                self.assertEqual(tip["lines"][0], FLEET[1], tip)
                shown_time, _, value = tip["lines"][1].partition(" \u00b7 ")
                self.assertEqual(value, str(level_of(1)), tip)
                self.assertRegex(shown_time, r"^\d\d:\d\d:\d\d$")
                # The point is at most two polls old (1 s each), by the browser's clock.
                seconds = lambda text: sum(int(p) * f for p, f in zip(text.split(":"), (3600, 60, 1)))
                self.assertLessEqual((seconds(tip["now"]) - seconds(shown_time)) % 86400, 5, tip)
                self.assertGreaterEqual(tip["left"], 0, tip)
                self.assertLessEqual(tip["right"], width, tip)
                # It stays while the page redraws under the pointer.
                summary = self.script("return document.getElementById('summary').textContent")
                wait_until(lambda: self.script(
                    "return document.getElementById('summary').textContent") != summary, 10,
                    "a redraw")
                self.assertIsNotNone(self.tooltip(LEVEL_PLOT))
                self.screenshot("plots-%d" % width)
                actions = ActionBuilder(self.browser)
                actions.pointer_action.move_to_location(2, 2)  # off the plots
                actions.perform()
                wait_until(lambda: self.tooltip(LEVEL_PLOT) is None, 5, "the tooltip gone")
        self.at_width(WIDTHS[0])

    def test_the_table_and_a_stopped_instrument(self):
        self.browser.get(self.serve.base + "/")
        wait_until(lambda: self.states() == {**{a: "up" for a in FLEET}, MARKUP: "down"}, 20,
                   "every instrument up in the table, the entry that is no address down")
        self.assertEqual(self.rows()[MARKUP][1][0], MARKUP)
        self.assertFalse(self.script("return document.getElementById('injected') !== null;"))
        cells = self.rows()[FLEET[1]][1]
        self.assertEqual(cells[:3], [FLEET[1], "up", "901"])
        self.assertEqual(cells[4], "02:51:56:00:00:01")
        headings = self.script("return [...document.querySelectorAll('h2')].map(h => h.textContent);")
        self.assertIn("level (register 40, page 0): a level", headings)

        self.sims[FLEET[2]].stop()
        wait_until(lambda: self.states().get(FLEET[2]) == "down", 15, "the stopped one down")
        # A probe under way when the simulator stopped may end another way (its time ran out on
        # a busy machine); the next one meets the refused port.
        wait_until(lambda: "refused" in self.rows()[FLEET[2]][1][6], 15,
                   "the stopped one's reason: its port refused")
        cells = self.rows()[FLEET[2]][1]
        self.assertEqual(cells[1], "DOWN")
        self.assertEqual(self.states()[FLEET[0]], "up")
        summary = self.script("return document.getElementById('summary').textContent;")
        self.assertIn("2 of 4 up, 2 DOWN", summary)

        for width in WIDTHS:
            with self.subTest(width=width):
                self.at_width(width)
                # Nothing but the table's own scroller is wider than the screen, and the reason
                # a row is down is on screen, uncovered, without scrolling sideways.
                self.assertLessEqual(self.script("return document.documentElement.scrollWidth"),
                                     width)
                reason = self.script("""
                    const row = [...document.querySelectorAll('#fleet tbody tr')].find(
                        r => r.dataset.target === arguments[0]);
                    const cell = row.querySelector('td.reason');
                    cell.scrollIntoView({block: 'center'});
                    const r = cell.getBoundingClientRect();
                    const top = document.elementFromPoint(r.left + 2, r.top + r.height / 2);
                    return {left: r.left, right: r.right, width: r.width,
                            onTop: top === cell || cell.contains(top), text: cell.innerText};""",
                                     FLEET[2])
                self.assertGreaterEqual(reason["left"], 0, reason)
                self.assertLessEqual(reason["right"], width, reason)
                self.assertTrue(reason["onTop"], reason)
                self.assertIn("refused", reason["text"])
                self.screenshot("down-%d" % width)
        self.at_width(WIDTHS[0])


if __name__ == "__main__":
    unittest.main()
