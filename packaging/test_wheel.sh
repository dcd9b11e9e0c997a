#!/usr/bin/env bash
# The test suite and a fuzz campaign against the self-contained wheel (./run.sh wheel makes it):
# a second virtual environment, build/wheel/venv, holds the wheel; the test tools come from
# .venv (its site-packages is appended to the new environment's path, after the wheel's own
# files, so `_veltrax` and `veltrax` are the wheel's). The bare-root install test runs too.
#
# Usage: packaging/test_wheel.sh [pytest options]        suite (with the Debian-root test)
#        packaging/test_wheel.sh --fuzz N [fuzz options]  fuzz campaign of N cases
#        packaging/test_wheel.sh --venv                   only the environment (bench/bench_wheel.py uses it)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD
wheel=$(ls -t dist/veltrax-*-manylinux*.whl 2>/dev/null | head -n 1)
[ -n "$wheel" ] || { echo "[wheel-test] no wheel in dist/: run ./run.sh wheel" >&2; exit 1; }
VENV=$ROOT/build/wheel/venv
rm -rf "$VENV"
python3 -m venv "$VENV"
"$VENV/bin/python" -m pip install -q --no-deps --disable-pip-version-check "$wheel" 2> >(grep -v 'is ignored' >&2)
site=$("$VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
"$ROOT/.venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])' >"$site/zz-dev-tools.pth"
version=$("$VENV/bin/python" -c 'import _veltrax; print(".".join(map(str, _veltrax.io._hdf5_version())))')
case "$version" in 1.14.*) ;; *) echo "[wheel-test] the wheel runs on HDF5 $version" >&2; exit 1 ;; esac
echo "[wheel-test] $wheel (HDF5 $version)" >&2
[ "${1:-}" = "--venv" ] && exit 0

if [ "${1:-}" = "--fuzz" ]; then
  shift
  cases=${1:-500}
  shift || true
  # Crashes inside the bundled HDF5 are told apart by a walker linked against the same library.
  VELTRAX_FUZZ_HDF5_PREFIX=$(packaging/build_static_deps.sh) \
    exec "$VENV/bin/python" tests/fuzz/fuzz_files.py --cases "$cases" --out build/wheel/fuzz "$@"
fi
cd "$ROOT"
VELTRAX_TEST_WHEEL=$ROOT/$wheel exec "$VENV/bin/python" -m pytest -q -p no:cacheprovider tests "$@"
