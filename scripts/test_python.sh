#!/usr/bin/env bash
# Tests the Python package as a user takes it up, offline (PIP_NO_INDEX=1), against qvsim on
# loopback:
#   - the README's command, `python3 -m pip install ./bindings/python`, in a fresh virtual
#     environment of each Python here: the first python3 on PATH and Debian's /usr/bin/python3
#     (when they differ), each then running the package's unittest suite and the README's example;
#   - an sdist, and a wheel built from it away from the source tree; a wheel built from a copy of
#     the directory (as pip before 21.3 makes one); an editable install;
#   - wheels that carry the Linux library (installed and used) and the Windows DLL (by contents).
#
#   scripts/test_python.sh
#
# Needs the Linux build in build/linux (scripts/build_linux.sh); the Windows wheel needs
# build/windows (scripts/build_windows.sh) and is skipped without it.
set -euo pipefail
source "$(dirname "$0")/test_common.sh"
library=$build/src/libqvconnector.so.0
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_CACHE_DIR=1
unset QVCONNECTOR_LIBRARY QVCONNECTOR_TRACE

sim_address=127.97.12.4
start_sim "$sim_address" --ip 192.168.7.9

# readme_python: the Python example of README.md, aimed at the simulator.
readme_python() {
  awk -v fence='```python' '
    $0 == "## Using it from Python" { under = 1; next }
    under && /^## / { exit }
    under && $0 == fence { inside = 1; next }
    inside && $0 == "```" { exit }
    inside { print }' "$top/README.md" | sed "s/192\.168\.1\.2/$sim_address/g"
}

# check_wheel WHEEL NAME...: the wheel holds these names and the project's licence.
check_wheel() {
  /usr/bin/python3 - "$@" "$top" <<'PYTHON' || fail "$(basename "$1") holds the wrong files"
import pathlib, sys, zipfile
wheel, wanted, top = sys.argv[1], sys.argv[2:-1], pathlib.Path(sys.argv[-1])
archive = zipfile.ZipFile(wheel)
names = set(archive.namelist())
missing = [name for name in wanted if name not in names]
assert not missing, (missing, sorted(names))
dist_info = next(name.split("/")[0] for name in names if name.endswith(".dist-info/METADATA"))
metadata = archive.read(dist_info + "/METADATA").decode()
assert "\nLicense: MIT\n" in metadata, metadata
assert "Classifier: License :: OSI Approved :: MIT License" in metadata, metadata
licence = archive.read(dist_info + "/LICENSE").decode()
root = top / "LICENSE"
expected = (root if root.is_file() else top / "bindings/python/LICENSE").read_text()
assert licence == expected, licence
assert licence.startswith("MIT License\n\nCopyright (c) 2026 The qvconnector developers\n\n")
PYTHON
}

# The version and licence kept with the package, for a build away from the tree, are the
# project's.
kept=$(cat "$top/bindings/python/version.txt")
[ "$kept" = "$version" ] ||
  fail "bindings/python/version.txt says $kept, the project is $version: update it"
if [ -f "$top/LICENSE" ]; then
  cmp -s "$top/LICENSE" "$top/bindings/python/LICENSE" ||
    fail "bindings/python/LICENSE differs from LICENSE"
fi

pythons=("$(command -v python3)")
[ "$(readlink -f "${pythons[0]}")" = "$(readlink -f /usr/bin/python3)" ] ||
  [ ! -x /usr/bin/python3 ] || pythons+=(/usr/bin/python3)

for index in "${!pythons[@]}"; do
  python=${pythons[$index]}
  venv=$work/venv-$index
  "$python" -m venv "$venv" || fail "$python -m venv failed"
  # Exactly the documented command, in the activated environment.
  (cd "$top" && . "$venv/bin/activate" && python3 -m pip install ./bindings/python) \
    >"$work/pip-$index.log" 2>&1 ||
    fail "pip install ./bindings/python with $python failed: $(cat "$work/pip-$index.log")"
  pip_version=$("$venv/bin/python3" -m pip --version | cut -d' ' -f2)
  imported=$(cd "$work" && "$venv/bin/python3" -c 'import qvconnector; print(qvconnector.__file__)')
  [[ $imported == "$venv/"* ]] || fail "qvconnector was imported from $imported"
  [ ! -e "$(dirname "$imported")/_lib" ] || fail "pip install ./bindings/python installed _lib/"
  ok "pip $pip_version of $python installs ./bindings/python offline into a fresh venv"

  (cd "$work" && QVCONNECTOR_LIBRARY=$library QVSIM=$qvsim QVCTL=$build/tools/qvctl/qvctl \
    "$venv/bin/python3" -m unittest discover -s "$top/bindings/python/tests") ||
    fail "the Python package's tests failed with $python"
  ok "the Python package's tests pass with $python against qvsim"

  readme_python >"$work/example.py"
  [ -s "$work/example.py" ] || fail "README.md has no Python example"
  printed=$(cd "$work" && QVCONNECTOR_LIBRARY=$library "$venv/bin/python3" example.py) ||
    fail "the README's Python example failed with $python"
  [ "$printed" = "192.168.7.9 02:51:56:00:00:01 3917
0x1234" ] || fail "the README's Python example printed: $printed"
  ok "the README's Python example runs as written with $python"
done
python=${pythons[0]}

# An sdist, made by the package's own build backend, and a wheel built from it elsewhere: the
# version and licence then come from the sdist itself.
(cd "$top/bindings/python" && "$python" -c '
import sys
sys.path.insert(0, "backend")
import qvconnector_build
print(qvconnector_build.build_sdist(sys.argv[1]))' "$work") >"$work/sdist.log" 2>&1 ||
  fail "building the sdist failed: $(cat "$work/sdist.log")"
sdist=$work/qvconnector-$version.tar.gz
[ -f "$sdist" ] || fail "no $sdist: $(cat "$work/sdist.log")"
(cd "$work" && "$python" -m pip wheel --no-deps -w "$work/from-sdist" "$sdist") \
  >"$work/sdist-wheel.log" 2>&1 || fail "a wheel from the sdist failed: $(cat "$work/sdist-wheel.log")"
wheel=$work/from-sdist/qvconnector-$version-py3-none-any.whl
[ -f "$wheel" ] || fail "no $wheel: $(ls "$work/from-sdist")"
check_wheel "$wheel" qvconnector/__init__.py qvconnector/_version.py qvconnector/py.typed
ok "the sdist builds $(basename "$wheel") away from the source tree"

# A copy of the directory away from the source tree, as pip before 21.3 builds it.
cp -r "$top/bindings/python" "$work/copy"
rm -rf "$work/copy/backend/__pycache__"
(cd "$work" && "$python" -m pip wheel --no-deps -w "$work/from-copy" "$work/copy") \
  >"$work/copy-wheel.log" 2>&1 || fail "a wheel from a copy failed: $(cat "$work/copy-wheel.log")"
wheel=$work/from-copy/qvconnector-$version-py3-none-any.whl
[ -f "$wheel" ] || fail "no $wheel: $(ls "$work/from-copy")"
check_wheel "$wheel" qvconnector/__init__.py qvconnector/_version.py
ok "a copy of bindings/python away from the source tree builds $(basename "$wheel")"

# An editable install imports the package from the source tree.
"$python" -m venv "$work/venv-editable"
(cd "$top" && "$work/venv-editable/bin/python3" -m pip install -e ./bindings/python) \
  >"$work/editable.log" 2>&1 || fail "pip install -e failed: $(cat "$work/editable.log")"
imported=$(cd "$work" && "$work/venv-editable/bin/python3" -c '
import qvconnector; print(qvconnector.__file__, qvconnector.__version__)')
[ "$imported" = "$top/bindings/python/qvconnector/__init__.py $version" ] ||
  fail "the editable install imported $imported"
ok "pip install -e ./bindings/python imports the source tree's package"

# A wheel that carries the Linux library, installed and used without QVCONNECTOR_LIBRARY.
(cd "$top" && QVCONNECTOR_WHEEL_LIBRARY=$library \
  "$python" -m pip wheel --no-deps -w "$work/linux" ./bindings/python) >"$work/wheel.log" 2>&1 ||
  fail "building the Linux wheel failed: $(cat "$work/wheel.log")"
wheel=$(find "$work/linux" -name "qvconnector-$version-py3-none-linux_*.whl" -print -quit)
[ -n "$wheel" ] || fail "no Linux wheel: $(ls "$work/linux")"
check_wheel "$wheel" qvconnector/_lib/libqvconnector.so qvconnector/_version.py
"$python" -m venv "$work/venv-wheel"
"$work/venv-wheel/bin/python3" -m pip install "$wheel" >>"$work/wheel.log" 2>&1 ||
  fail "installing $wheel failed: $(cat "$work/wheel.log")"
shown=$(cd "$work" && "$work/venv-wheel/bin/python3" -c '
import sys, qvconnector
with qvconnector.Instrument.ethernet(sys.argv[1]) as instrument:
    print(instrument.ip, instrument.board_id, qvconnector.library_info().path)' "$sim_address") ||
  fail "the package from the Linux wheel did not read qvsim"
[[ $shown == "192.168.7.9 3917 $work/venv-wheel/"*"/qvconnector/_lib/libqvconnector.so" ]] ||
  fail "the package from the Linux wheel printed: $shown"
ok "$(basename "$wheel") carries the library and reads qvsim with it"

dll=$top/build/windows/src/qvconnector.dll
if [ ! -f "$dll" ]; then
  echo "skip: no $dll for the Windows wheel (scripts/build_windows.sh)"
  exit 0
fi
(cd "$top" && QVCONNECTOR_WHEEL_LIBRARY=$dll \
  "$python" -m pip wheel --no-deps -w "$work/windows" ./bindings/python) >>"$work/wheel.log" 2>&1 ||
  fail "building the Windows wheel failed: $(cat "$work/wheel.log")"
wheel=$work/windows/qvconnector-$version-py3-none-win_amd64.whl
[ -f "$wheel" ] || fail "no Windows wheel: $(ls "$work/windows")"
check_wheel "$wheel" qvconnector/_lib/qvconnector.dll qvconnector/py.typed qvconnector/_version.py
/usr/bin/python3 - "$wheel" <<'PYTHON' || fail "the Windows wheel holds Linux files"
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
assert not any(name.endswith(".so") or ".data/" in name for name in names), names
PYTHON
ok "$(basename "$wheel") carries qvconnector.dll (Windows has no Python here to run it)"
