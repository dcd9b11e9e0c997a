#!/usr/bin/env bash
# One entry point for everything a checkout needs:
#   ./run.sh example   build if needed, then run the example pipeline
#   ./run.sh test      build if needed, then run the test suite
#   ./run.sh bench     build if needed, then run the benchmarks
#   ./run.sh build     (re)build and install the module into .venv
#   ./run.sh setup     system packages and .venv only
#   ./run.sh sanitize  test suite and example under ASan+UBSan (separate build in build/asan)
#   ./run.sh tsan      thread, fork and Ctrl-C tests under ThreadSanitizer (separate build in build/tsan)
#   ./run.sh fuzz [N]  N seeded fuzz cases of mutated files through every reader (default 500;
#                      options after N go to tests/fuzz/fuzz_files.py, e.g. --seed 7 --sanitized)
#   ./run.sh wheel     self-contained manylinux wheel in dist/ (static HDF5 1.14, libdeflate, ISA-L, zlib)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
ROOT=$PWD
VENV=$ROOT/.venv
PY=$VENV/bin/python

say() { printf '[run.sh] %s\n' "$*" >&2; }

# Debian packages the build needs, plus any named as arguments (for the
# sanitizer and fuzz paths).
ensure_system() {
  local need=() p
  for p in "$@"; do dpkg -s "$p" >/dev/null 2>&1 || need+=("$p"); done
  dpkg -s libhdf5-dev >/dev/null 2>&1 || need+=(libhdf5-dev)
  # The chunk codecs; zlib only for the codec comparison in bench/.
  dpkg -s libdeflate-dev >/dev/null 2>&1 || need+=(libdeflate-dev)
  dpkg -s libisal-dev >/dev/null 2>&1 || need+=(libisal-dev)
  dpkg -s zlib1g-dev >/dev/null 2>&1 || need+=(zlib1g-dev)
  # The browser the viewer's tests drive (Playwright never downloads one).
  dpkg -s chromium >/dev/null 2>&1 || need+=(chromium)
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
  if ! "$PY" -m pip install -v --no-build-isolation --no-deps --config-settings=build-dir='build/{wheel_tag}' . \
       >build/last-build.log 2>&1; then
    tail -n 60 build/last-build.log >&2
    say "build failed; the full log is build/last-build.log"
    exit 1
  fi
}

sanitize_packages() {
  # The sanitizer runtimes come with the compiler's support library.
  local v
  v=$(g++ -dumpversion 2>/dev/null | cut -d. -f1)
  [ -n "$v" ] && echo "libgcc-$v-dev" || true
}

# A separately built module for a sanitizer run: sanitized_build DIR CMAKE_OPTION WHAT.
sanitized_build() {
  local dir=$1 option=$2 what=$3
  ensure_system $(sanitize_packages)
  ensure_venv
  say "building _veltrax with $what into build/$dir"
  mkdir -p "build/$dir"
  if ! { "$VENV/bin/cmake" -S . -B "build/$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
           -DCMAKE_BUILD_TYPE=RelWithDebInfo "-D$option=ON" -DPython_EXECUTABLE="$PY" &&
         "$VENV/bin/cmake" --build "build/$dir" --target _veltrax; } >"build/$dir/last-build.log" 2>&1; then
    tail -n 60 "build/$dir/last-build.log" >&2
    say "$what build failed; the full log is build/$dir/last-build.log"
    exit 1
  fi
}

# A separate ASan+UBSan build of the module, run with the suite first on the path;
# the installed module in .venv is left alone. Python itself is not instrumented,
# so libasan is preloaded (with the C++ runtime, whose exceptions ASan must see
# from the start) and leak checking is off (the interpreter leaks at exit).
sanitize() {
  sanitized_build asan VELTRAX_SANITIZE ASan+UBSan
  export PYTHONPATH=$ROOT/build/asan${PYTHONPATH:+:$PYTHONPATH}
  export LD_PRELOAD=$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so)
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  "$PY" -m pytest -q -p no:cacheprovider tests "$@"
  "$PY" examples/pipeline.py >/dev/null
  say "example pipeline ran clean under the sanitizers"
}

# A separate ThreadSanitizer build of the module, with the tests of threads, fork,
# Ctrl-C and lazy reads. Python is not instrumented (libtsan is preloaded); the
# first report ends the process, failing its test. Suppressions: tests/tsan.supp.
tsan() {
  sanitized_build tsan VELTRAX_TSAN ThreadSanitizer
  export PYTHONPATH=$ROOT/build/tsan${PYTHONPATH:+:$PYTHONPATH}
  export LD_PRELOAD=$(g++ -print-file-name=libtsan.so)
  # Forked children of threaded processes make threads again (the loops' pool).
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:exitcode=66:die_after_fork=0:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp}
  # Instrumented native work runs several times slower: time limits of tests stretch.
  export VELTRAX_TEST_TIME_SCALE=${VELTRAX_TEST_TIME_SCALE:-4}
  "$PY" -m pytest -q -p no:cacheprovider tests/test_threads.py tests/test_concurrency.py tests/test_lock_order.py \
    tests/test_lazy.py::test_forked_child_reopens_the_file "$@"
  say "thread, fork and Ctrl-C tests ran clean under ThreadSanitizer"
}

cmd=${1:-help}
shift || true
case "$cmd" in
  setup) ensure_system; ensure_venv ;;
  build) build ;;
  example) build; exec "$PY" examples/pipeline.py "$@" ;;
  test) build; exec "$PY" -m pytest -q tests "$@" ;;
  bench) build; exec "$PY" bench/run_all.py "$@" ;;
  sanitize) sanitize "$@" ;;
  tsan) tsan "$@" ;;
  fuzz)
    build
    cases=${1:-500}
    shift || true
    exec "$PY" tests/fuzz/fuzz_files.py --cases "$cases" "$@" ;;
  wheel)
    ensure_system dpkg-dev nasm autoconf automake libtool debootstrap hdf5-tools
    ensure_venv
    exec packaging/build_wheel.sh "$PY" "$@" ;;
  *) sed -n '2,12p' "$0"; exit 2 ;;
esac
