#!/usr/bin/env bash
# One entry point for everything a checkout needs:
#   ./run.sh example   build if needed, then run the example pipeline
#   ./run.sh test      build if needed, then run the test suite
#   ./run.sh bench     build if needed, then run the benchmarks
#   ./run.sh build     (re)build and install the module into .venv
#   ./run.sh setup     system packages and .venv only
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
ROOT=$PWD
VENV=$ROOT/.venv
PY=$VENV/bin/python

say() { printf '[run.sh] %s\n' "$*" >&2; }

ensure_system() {
  local need=()
  dpkg -s libhdf5-dev >/dev/null 2>&1 || need+=(libhdf5-dev)
  dpkg -s zlib1g-dev >/dev/null 2>&1 || need+=(zlib1g-dev)
  command -v g++ >/dev/null 2>&1 || need+=(g++)
  python3 -c 'import ensurepip, venv' >/dev/null 2>&1 || need+=(python3-venv)
  python3 -c 'import sysconfig, os, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' \
    >/dev/null 2>&1 || need+=(python3-dev)
  if ((${#need[@]})); then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    say "installing Debian packages: ${need[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  fi
}

ensure_venv() {
  [ -x "$PY" ] || { say "creating .venv"; python3 -m venv "$VENV"; }
  local stamp=$VENV/.requirements.sha256
  local want
  want=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    say "installing Python packages into .venv"
    # pip warns about every unused local index; those lines are noise here.
    "$PY" -m pip install -q --upgrade pip 2>&1 | grep -v 'is ignored' >&2 || true
    "$PY" -m pip install -q -r requirements-dev.txt 2> >(grep -v 'is ignored' >&2)
    echo "$want" > "$stamp"
  fi
}

build() {
  ensure_system
  ensure_venv
  say "building _veltrax"
  # No build isolation: the build reuses .venv's nanobind and the fixed build directory,
  # so an edit recompiles only what changed.
  mkdir -p build
  if ! "$PY" -m pip install -v --no-build-isolation --no-deps . >build/last-build.log 2>&1; then
    tail -n 60 build/last-build.log >&2
    say "build failed; the full log is build/last-build.log"
    exit 1
  fi
}

cmd=${1:-help}
shift || true
case "$cmd" in
  setup) ensure_system; ensure_venv ;;
  build) build ;;
  example) build; exec "$PY" examples/pipeline.py "$@" ;;
  test) build; exec "$PY" -m pytest -q tests "$@" ;;
  bench) build; exec "$PY" bench/run_all.py "$@" ;;
  *) sed -n '2,8p' "$0"; exit 2 ;;
esac
