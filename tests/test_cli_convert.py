"""`veltrax convert` and `info` on several files: labels, extras, progress, Ctrl-C."""
import json
import os
import signal
import subprocess
import sys
import threading
import time
from stop_latency import STOP_LATENCY

import numpy as np
import pytest

import _veltrax as vx
from synthetic_scans import COLS, LINES, defect_scan
from test_cli import assert_user_error, run

try:
    import distributed  # noqa: F401
    HAVE_DASK = True
except ImportError:
    HAVE_DASK = False


@pytest.fixture(scope="module")
def mixed(tmp_path_factory):
    d = tmp_path_factory.mktemp("mixed")
    labelled, bare = d / "labelled.h5sam", d / "bare.h5sam"
    s = defect_scan()
    s.to_h5sam(str(labelled))
    vx.SAMScan.from_data(s.data, s.header).to_h5sam(str(bare))
    return labelled, bare


def test_info_reports_every_file_and_every_error(defect_file, tmp_path):
    missing = tmp_path / "missing.h5sam"
    junk = tmp_path / "junk.h5sam"
    junk.write_text("junk")
    r = run("info", defect_file, missing, junk, defect_file)
    assert r.returncode == 1
    assert r.stdout.count(f"{defect_file}  (.h5sam acquisition)") == 2
    assert r.stderr.splitlines() == [f"veltrax: error: no such file: {missing}",
                                     f"veltrax: error: not an HDF5 file: {junk}"]
    r = run("info", "--json", missing, defect_file)
    assert r.returncode == 1
    first, second = json.loads(r.stdout)
    assert first == {"path": str(missing), "error": f"no such file: {missing}"}
    assert second["grid"] == [LINES, COLS]


def test_convert_labelled_with_unlabelled(mixed, tmp_path):
    labelled, bare = mixed
    out = tmp_path / "o.h5samd"
    # Labels dropped: said, and why.
    r = run("convert", labelled, bare, "-o", out)
    assert r.returncode == 0, r.stderr
    assert r.stderr.startswith(f"veltrax: note: labels dropped: {bare} has no labels, so the dataset is unsupervised")
    assert vx.io.read_h5samd(str(out)).labels is None
    # Asked for: no note.
    r = run("convert", labelled, bare, "-o", out, "--unsupervised")
    assert r.returncode == 0 and r.stderr == ""
    # Refused, the target untouched.
    out.write_bytes(b"old")
    assert_user_error(run("convert", labelled, bare, "-o", out, "--supervised"),
                      "--supervised, but 1 input has no labels", str(bare))
    assert out.read_bytes() == b"old"
    # All labelled: nothing to say.
    r = run("convert", labelled, labelled, "-o", tmp_path / "l.h5samd", "--supervised")
    assert r.returncode == 0 and r.stderr == ""
    assert vx.io.read_h5samd(str(tmp_path / "l.h5samd")).labels is not None


BLOCK = "import sys; sys.modules['{m}'] = None; sys.modules['{m}.distributed'] = None; "


@pytest.mark.parametrize("module, args, extra", [
    ("distributed", ["convert", "{f}", "-o", "{d}/o.h5samd", "--workers", "2"], "veltrax[dask]"),
    ("dask", ["convert", "{f}", "-o", "{d}/o.h5samd", "--workers", "2"], "veltrax[dask]"),
    ("matplotlib", ["ascan", "{f}", "1", "1", "-o", "{d}/a.png"], "veltrax[plot]"),
    ("tifffile", ["cscan", "{f}", "-o", "{d}/c.tiff"], "veltrax[export]"),
])
def test_missing_extra_is_one_line_naming_it(defect_file, tmp_path, module, args, extra):
    code = BLOCK.format(m=module) + "from veltrax.cli import main; sys.exit(main(sys.argv[1:]))"
    r = subprocess.run([sys.executable, "-c", code, *[a.format(f=defect_file, d=tmp_path) for a in args]],
                       capture_output=True, text=True)
    assert_user_error(r, f"pip install '{extra}'")
    assert os.listdir(tmp_path) == []


class StderrWatch:
    """Collects a process's standard error as it comes (progress bars write no newline)."""

    def __init__(self, proc):
        self.text = ""
        self._proc = proc
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while True:
            b = self._proc.stderr.read(1)
            if not b:
                return
            self.text += b.decode(errors="replace")

    def wait_for(self, fragment, timeout):
        end = time.monotonic() + timeout
        while fragment not in self.text:
            if time.monotonic() > end or self._proc.poll() is not None:
                return False
            time.sleep(0.005)
        return True

    def join(self):
        self._thread.join(5)


def big_scan(path, nlines):
    rng = np.random.default_rng(0)
    cols, n = 256, 2048
    t = np.arange(n)
    line = (90 * np.sin(t / 9.0)[None, :] + rng.integers(-20, 21, (cols, n))).astype(np.int8)
    data = np.tile(line, (nlines, 1))
    vx.SAMScan.from_data(data, vx.SAMHeader(cols, nlines, n, 100.0, 0, 10.0)).to_h5sam(str(path))


def interrupt_convert(tmp_path, extra_args, nlines):
    """Runs `convert` on a large input, signals SIGINT once its progress bar shows the work under
    way, and returns (exit status, stderr, seconds from signal to exit); None when the work
    finished first."""
    src = tmp_path / f"big{nlines}.h5sam"
    if not src.exists():
        big_scan(src, nlines)
    out = tmp_path / "out.h5samd"
    out.write_bytes(b"the old target")
    proc = subprocess.Popen([sys.executable, "-m", "veltrax", "convert", str(src), "-o", str(out), "--progress",
                             *extra_args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    watch = StderrWatch(proc)
    try:
        if not watch.wait_for("converting 1 file", 120):
            proc.wait(60)
            return None
        time.sleep(0.05)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        status = proc.wait(30)
        elapsed = time.monotonic() - sent
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    watch.join()
    if status == 0:
        return None
    assert out.read_bytes() == b"the old target"
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".veltrax-tmp-")] == []
    return status, watch.text, elapsed


@pytest.mark.parametrize("workers", [None, pytest.param(1, marks=pytest.mark.skipif(not HAVE_DASK,
                                                                                       reason="needs dask"))])
def test_ctrl_c_exits_130_quickly_without_traceback(tmp_path, workers):
    extra = [] if workers is None else ["--workers", str(workers)]
    for nlines in (64, 256, 1024):  # larger until the signal lands while the work runs
        result = interrupt_convert(tmp_path, extra, nlines)
        if result is not None:
            break
    else:
        pytest.fail("the conversion always finished before the signal")
    status, err, elapsed = result
    assert status == 130, err
    assert "Traceback" not in err and err.rstrip().endswith("veltrax: interrupted"), err
    assert elapsed < STOP_LATENCY, elapsed


@pytest.mark.skipif(not HAVE_DASK, reason="needs dask")
def test_progress_bar_under_workers(defect_file, tmp_path):
    out = tmp_path / "o.h5samd"
    r = run("convert", defect_file, defect_file, "-o", out, "--workers", "1", "--progress")
    assert r.returncode == 0, r.stderr
    assert "converting 2 files" in r.stderr and "A-scans" in r.stderr and "100%" in r.stderr
    assert np.array_equal(vx.io.read_h5samd(str(out)).X, vx.SAMDataset([vx.SAMScan(str(defect_file))] * 2).X)
