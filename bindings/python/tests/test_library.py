"""Which library file the package loads, on Linux and on Windows (chosen by platform name, so
the Windows choice is tested here without Windows), and the version it reports."""

import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import qvconnector
from qvconnector import _library
from simulator import SOURCE_TREE


def choose(platform, environ=None, bundled=None, found=None):
    """The choice for a package directory holding `bundled` (a file name in _lib/) or nothing."""
    with tempfile.TemporaryDirectory() as package_dir:
        if bundled:
            (Path(package_dir) / "_lib").mkdir()
            (Path(package_dir) / "_lib" / bundled).touch()
        choice = _library.choose_library(platform, environ or {}, Path(package_dir),
                                         lambda name: found)
        return choice.path.replace(package_dir, "PKG"), choice.origin


class ChoiceTest(unittest.TestCase):
    def test_order_of_choices(self):
        named = {"QVCONNECTOR_LIBRARY": "/opt/lib/libqvconnector.so.0"}
        major = qvconnector.__version__.split(".")[0]
        cases = [
            # The variable comes first, then the package's copy, then the system.
            ("linux", named, "libqvconnector.so", None, "/opt/lib/libqvconnector.so.0"),
            ("linux", {}, "libqvconnector.so", None, "PKG/_lib/libqvconnector.so"),
            ("linux", {}, None, None, f"libqvconnector.so.{major}"),
            # A Linux copy in the package does not count on Windows, nor the other way round.
            ("linux", {}, "qvconnector.dll", None, f"libqvconnector.so.{major}"),
            ("win32", {}, "libqvconnector.so", None, "qvconnector.dll"),
            ("win32", {"QVCONNECTOR_LIBRARY": r"C:\qv\bin\qvconnector.dll"}, "qvconnector.dll",
             None, r"C:\qv\bin\qvconnector.dll"),
            ("win32", {}, "qvconnector.dll", None, os.path.join("PKG", "_lib", "qvconnector.dll")),
            # The system's DLL, found on the search path (PATH included), or left to the loader.
            ("win32", {}, None, r"C:\qv\bin\qvconnector.dll", r"C:\qv\bin\qvconnector.dll"),
            ("win32", {}, None, None, "qvconnector.dll"),
        ]
        for platform, environ, bundled, found, expected in cases:
            with self.subTest(platform=platform, environ=environ, bundled=bundled):
                path, _ = choose(platform, environ, bundled, found)
                self.assertEqual(path.replace("\\", "/"), expected.replace("\\", "/"))

    def test_a_named_file_that_does_not_load_is_an_error(self):
        choice = _library.LibraryChoice("/nonexistent/libqvconnector.so", "the environment")
        with self.assertRaisesRegex(OSError, "QVCONNECTOR_LIBRARY"):
            _library.Library(choice)


def built_version() -> str:
    header = SOURCE_TREE / "build/linux/include/qvconnector_version.h"
    return re.search(r'QVCONNECTOR_VERSION_STRING "([^"]+)"', header.read_text()).group(1)


class VersionTest(unittest.TestCase):
    def test_version_is_the_librarys(self):
        self.assertEqual(qvconnector.__version__, built_version())


class LoadedLibraryTest(unittest.TestCase):
    def test_library_info_names_the_file_and_its_version(self):
        info = qvconnector.library_info()
        self.assertTrue(os.path.isabs(info.path) and os.path.isfile(info.path), info.path)
        self.assertTrue(os.path.basename(info.path).startswith("libqvconnector.so"), info.path)
        self.assertEqual(info.version, built_version())
        if os.environ.get("QVCONNECTOR_LIBRARY"):
            self.assertEqual(os.path.realpath(info.path),
                             os.path.realpath(os.environ["QVCONNECTOR_LIBRARY"]))
            self.assertIn("QVCONNECTOR_LIBRARY", info.origin)

    def test_running_the_package_describes_it(self):
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("QVCONNECTOR_TRACE", "QVCONNECTOR_REASONS")}
        run = subprocess.run([sys.executable, "-m", "qvconnector"], capture_output=True,
                             text=True, timeout=30, env=environment)
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = run.stdout.splitlines()
        info = qvconnector.library_info()
        self.assertEqual(lines[0], f"qvconnector package {qvconnector.__version__} "
                                   f"({os.path.dirname(qvconnector.__file__)})")
        self.assertEqual(lines[1:3], [f"library {info.version}: {info.path}",
                                      f"  chosen by {info.origin}"])
        self.assertEqual(lines[3:5], ["trace (QVCONNECTOR_TRACE): off",
                                      "reasons (QVCONNECTOR_REASONS): read back by the package "
                                      "from a private file"])
        # No USB instruments on a test machine, or those it has, one line each.
        self.assertTrue(lines[5:] == ["USB instruments: none"] or
                        all(line.startswith("USB instrument at position ") for line in lines[5:]),
                        lines)


if __name__ == "__main__":
    unittest.main()
