"""Builds the qvconnector Python package: a wheel and an sdist, with the standard library only.

This is the package's build backend (the hooks pip calls through pyproject.toml), so that a
build needs nothing from a package index: pip's isolated build environment stays empty.

The version is the project's, read from the top-level CMakeLists.txt (or, in an sdist, from
PKG-INFO; in a copy of this directory, from version.txt), and written into the wheel as
qvconnector/_version.py. The licence is the project's
LICENSE (or, outside the source tree, the copy next to this package) and goes into the wheel's
.dist-info.

A wheel that carries the library: name the library file in QVCONNECTOR_WHEEL_LIBRARY (an absolute
path to libqvconnector.so* or qvconnector.dll); the wheel then holds it as
qvconnector/_lib/libqvconnector.so or qvconnector/_lib/qvconnector.dll, stripped (with binutils'
strip, MinGW-w64's x86_64-w64-mingw32-strip for the DLL), and is tagged for Linux or 64-bit
Windows accordingly.
"""

import base64
import hashlib
import io
import os
import re
import shutil
import subprocess
import sysconfig
import tarfile
import tempfile
import zipfile
from pathlib import Path

NAME = "qvconnector"
HERE = Path(__file__).resolve().parent.parent  # bindings/python, or the root of an sdist
SOURCE_TREE = HERE.parent.parent
BUNDLE_VARIABLE = "QVCONNECTOR_WHEEL_LIBRARY"
SUMMARY = "Python interface to the qvconnector library for laboratory instruments"
CLASSIFIERS = [
    "License :: OSI Approved :: MIT License",
    "Programming Language :: Python :: 3",
    "Operating System :: POSIX :: Linux",
    "Operating System :: Microsoft :: Windows",
    "Topic :: Scientific/Engineering",
]
# Zip entries carry a fixed time, so that the same sources give the same wheel.
ZIP_TIME = (1980, 1, 1, 0, 0, 0)
SOURCE_DATE_EPOCH = 315532800  # the same time, in seconds since 1970


def _project_cmake_lists():
    """The top-level CMakeLists.txt when this package sits in the qvconnector source tree."""
    cmake_lists = SOURCE_TREE / "CMakeLists.txt"
    if cmake_lists.is_file():
        found = re.search(r"project\(\s*qvconnector\s+VERSION\s+([0-9.]+)", cmake_lists.read_text())
        if found:
            return found
    return None


def project_version() -> str:
    """The project version: CMakeLists.txt in the source tree, else PKG-INFO in an sdist, else
    version.txt, kept for a build from a copy of this directory (pip before 21.3 copies it away
    from the source tree first); scripts/test_python.sh checks that it matches."""
    in_tree = _project_cmake_lists()
    if in_tree:
        return in_tree.group(1)
    pkg_info = HERE / "PKG-INFO"
    if pkg_info.is_file():
        found = re.search(r"^Version: (\S+)$", pkg_info.read_text(), re.MULTILINE)
        if found:
            return found.group(1)
    return (HERE / "version.txt").read_text().strip()


def license_text() -> str:
    """The project's LICENSE in the source tree, else the copy kept next to the package."""
    if _project_cmake_lists() and (SOURCE_TREE / "LICENSE").is_file():
        return (SOURCE_TREE / "LICENSE").read_text()
    return (HERE / "LICENSE").read_text()


def bundled_library():
    """(source file, name inside the package) of the library to carry, or None."""
    value = os.environ.get(BUNDLE_VARIABLE)
    if not value:
        return None
    source = Path(value)
    if not source.is_absolute() or not source.is_file():
        raise RuntimeError(f"{BUNDLE_VARIABLE}={value} is not an absolute path to a file")
    name = "qvconnector.dll" if source.suffix.lower() == ".dll" else "libqvconnector.so"
    return source, name


def stripped_library(source: Path, name: str) -> bytes:
    """The library's bytes without its symbol table and debug information, as the Debian package
    and the Windows zip have it: a build with debug information is many times the size."""
    if name.endswith(".dll"):
        tools = ["x86_64-w64-mingw32-strip", "strip"]
        package = "binutils-mingw-w64-x86-64"
    else:
        tools = ["strip"]
        package = "binutils"
    tool = next((found for found in map(shutil.which, tools) if found), None)
    if tool is None:
        raise RuntimeError(f"no {' or '.join(tools)} to strip {source} with "
                           f"(Debian package {package})")
    with tempfile.TemporaryDirectory() as directory:
        stripped = Path(directory) / name
        # strip writes the time into a DLL's header unless SOURCE_DATE_EPOCH gives one: that
        # of the wheel's entries, so that the same library gives the same wheel.
        environment = dict(os.environ, SOURCE_DATE_EPOCH=str(SOURCE_DATE_EPOCH))
        done = subprocess.run([tool, "--strip-all", "-o", str(stripped), str(source)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              env=environment)
        if done.returncode != 0:
            raise RuntimeError(f"{tool} could not strip {source}: {done.stdout.strip()}")
        return stripped.read_bytes()


def wheel_tag(bundle) -> str:
    """Pure Python runs anywhere; a carried library (loaded through ctypes, so any Python 3)
    ties the wheel to its platform."""
    if bundle is None:
        return "py3-none-any"
    if bundle[1].endswith(".dll"):
        return "py3-none-win_amd64"
    return "py3-none-" + re.sub(r"[-.]", "_", sysconfig.get_platform())


def metadata(version: str) -> str:
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {NAME}",
        f"Version: {version}",
        f"Summary: {SUMMARY}",
        "License: MIT",
        "License-File: LICENSE",
    ]
    lines += [f"Classifier: {classifier}" for classifier in CLASSIFIERS]
    lines += ["Requires-Python: >=3.8", "Description-Content-Type: text/markdown"]
    return "\n".join(lines) + "\n\n" + (HERE / "README.md").read_text()


def package_files():
    """(name in the archive, bytes) of the package's sources, _version.py generated."""
    files = []
    package = HERE / NAME
    for path in sorted(package.iterdir()):
        if path.is_file() and (path.suffix == ".py" or path.name == "py.typed"):
            if path.name != "_version.py":
                files.append((f"{NAME}/{path.name}", path.read_bytes()))
    return files


def version_module(version: str) -> bytes:
    return ('"""Written by the build from the project version."""\n\n'
            f'__version__ = "{version}"\n').encode()


def dist_info_files(version: str, tag: str):
    wheel = ("Wheel-Version: 1.0\nGenerator: qvconnector_build\n"
             f"Root-Is-Purelib: {'true' if tag.endswith('-any') else 'false'}\nTag: {tag}\n")
    return [("METADATA", metadata(version).encode()), ("WHEEL", wheel.encode()),
            ("LICENSE", license_text().encode())]


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _add(archive: zipfile.ZipFile, name: str, data: bytes, mode: int = 0o644) -> None:
    info = zipfile.ZipInfo(name, ZIP_TIME)
    info.external_attr = mode << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    archive.writestr(info, data)


# ---- The hooks pip calls -------------------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    version = project_version()
    dist_info = f"{NAME}-{version}.dist-info"
    target = Path(metadata_directory) / dist_info
    target.mkdir(parents=True, exist_ok=True)
    for name, data in dist_info_files(version, wheel_tag(bundled_library())):
        (target / name).write_bytes(data)
    return dist_info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = project_version()
    bundle = bundled_library()
    tag = wheel_tag(bundle)
    dist_info = f"{NAME}-{version}.dist-info"
    entries = [(name, data, 0o644) for name, data in package_files()]
    entries.append((f"{NAME}/_version.py", version_module(version), 0o644))
    if bundle:
        entries.append((f"{NAME}/_lib/{bundle[1]}", stripped_library(*bundle), 0o755))
    entries += [(f"{dist_info}/{name}", data, 0o644)
                for name, data in dist_info_files(version, tag)]
    return _write_wheel(wheel_directory, f"{NAME}-{version}-{tag}.whl", dist_info, entries)


def _write_wheel(directory, wheel_name: str, dist_info: str, entries) -> str:
    """Writes (name, bytes, mode) entries and the RECORD of their hashes."""
    with zipfile.ZipFile(Path(directory) / wheel_name, "w") as archive:
        records = []
        for name, data, mode in entries:
            _add(archive, name, data, mode)
            records.append(_record_line(name, data))
        records.append(f"{dist_info}/RECORD,,")
        _add(archive, f"{dist_info}/RECORD", ("\n".join(records) + "\n").encode())
    return wheel_name


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """A wheel whose .pth file puts this directory on sys.path: the package is imported from
    the source tree (its version then comes from version.txt)."""
    version = project_version()
    tag = "py3-none-any"
    dist_info = f"{NAME}-{version}.dist-info"
    entries = [(f"{NAME}.pth", (str(HERE) + "\n").encode(), 0o644)]
    entries += [(f"{dist_info}/{name}", data, 0o644)
                for name, data in dist_info_files(version, tag)]
    return _write_wheel(wheel_directory, f"{NAME}-{version}-{tag}.whl", dist_info, entries)


def build_sdist(sdist_directory, config_settings=None):
    version = project_version()
    root = f"{NAME}-{version}"
    entries = [(name, data) for name, data in package_files()]
    for name in ("pyproject.toml", "README.md", "backend/qvconnector_build.py"):
        entries.append((name, (HERE / name).read_bytes()))
    entries += [("LICENSE", license_text().encode()), ("PKG-INFO", metadata(version).encode())]
    sdist_name = f"{root}.tar.gz"
    with tarfile.open(Path(sdist_directory) / sdist_name, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for name, data in entries:
            info = tarfile.TarInfo(f"{root}/{name}")
            info.size = len(data)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
    return sdist_name
