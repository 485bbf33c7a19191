"""The fleet page in a headless Chromium (Debian's, through chromedriver): the table shows every
instrument, a stopped one turns to down without a reload, the plots draw points, and the page
fits a phone's width."""

import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

from serve_support import qvctl, start_serve, start_sim, wait_until

NET = "127.23.3."
LISTEN = NET + "250"
FLEET = [NET + "1", NET + "2", NET + "3"]
# A fleet entry that is no address reaches the page as text, never as markup.
MARKUP = '<img id="injected" src="x">'
CONFIG = {
    "interval_seconds": 1,
    "default_module": "lab",
    "modules": {"lab": {"registers": [
        {"register": 40, "name": "level", "help": "a level", "scale": 2}]}},
    "fleet": FLEET + [MARKUP],
}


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
                         "--window-size=375,800", "--no-proxy-server"):
            options.add_argument(argument)
        cls.browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        cls.addClassCleanup(cls.browser.quit)
        cls.browser.set_page_load_timeout(30)

    # The page redraws itself each poll, so what it shows is read in one script, at once.
    def rows(self):
        """{target: (class, [cell texts])} of the table."""
        rows = self.browser.execute_script(
            "return [...document.querySelectorAll('#fleet tbody tr')].map(r => "
            "[r.dataset.target, r.className, [...r.cells].map(c => c.textContent)]);")
        return {target: (state, cells) for target, state, cells in rows}

    def states(self):
        return {target: state for target, (state, _) in self.rows().items()}

    def test_the_page(self):
        self.browser.get(self.serve.base + "/")
        wait_until(lambda: self.states() == {**{a: "up" for a in FLEET}, MARKUP: "down"}, 20,
                   "every instrument up in the table, the entry that is no address down")
        self.assertEqual(self.rows()[MARKUP][1][0], MARKUP)
        self.assertFalse(self.browser.execute_script(
            "return document.getElementById('injected') !== null;"))
        cells = self.rows()[FLEET[1]][1]
        self.assertEqual(cells[:3], [FLEET[1], "up", "901"])
        self.assertEqual(cells[4], "02:51:56:00:00:01")

        # Two polls or more: each instrument's level is a line with points in its plot.
        def lines():
            return [points.split() for points in self.browser.execute_script(
                "return [...document.querySelectorAll('svg.plot polyline')]"
                ".map(p => p.getAttribute('points'));")]
        wait_until(lambda: len([line for line in lines() if len(line) >= 2]) >= 2 * len(FLEET), 20,
                   "plots of latency and level with two points each")
        headings = self.browser.execute_script(
            "return [...document.querySelectorAll('h2')].map(h => h.textContent);")
        self.assertIn("level (register 40, page 0): a level", headings)

        # Usable at a phone's width: nothing but the table's own scroller is wider.
        width = self.browser.execute_script("return document.documentElement.scrollWidth")
        inner = self.browser.execute_script("return window.innerWidth")
        self.assertLessEqual(width, inner)

        self.sims[FLEET[2]].stop()
        wait_until(lambda: self.states().get(FLEET[2]) == "down", 15, "the stopped one down")
        cells = self.rows()[FLEET[2]][1]
        self.assertEqual(cells[1], "DOWN")
        self.assertIn("refused", cells[6])
        self.assertEqual(self.states()[FLEET[0]], "up")
        summary = self.browser.execute_script(
            "return document.getElementById('summary').textContent;")
        self.assertIn("2 of 4 up, 2 DOWN", summary)


if __name__ == "__main__":
    unittest.main()
