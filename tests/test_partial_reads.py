"""Reading a little of a large file: single A-scans and slices of lazy scans come from the chunks
that hold them, a damaged chunk elsewhere does not stop them, the first full read of a lazy scan
leaves other threads running, and the conversion streams its rows in bounded memory."""
import functools
import io
import os
import subprocess
import sys
import textwrap
import threading
import time

import h5py
import numpy as np
import pytest

import _veltrax as vx

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def echoes(rows, scanlen, seed=0):
    """int8 A-scans that compress like real ones (so that damage breaks their decoding)."""
    t = np.arange(scanlen)
    shift = np.random.default_rng(seed).integers(0, 50, size=(rows, 1))
    return (100 * np.sin((t[None, :] + shift) / 7.0) * np.exp(-t[None, :] / 900.0)).astype(np.int8)


def write_scan(path, nlines, cols, scanlen, seed=0):
    data = echoes(nlines * cols, scanlen, seed)
    header = vx.SAMHeader(scanspline=cols, nlines=nlines, scanlen=scanlen, samplerate=100.0, tzero=0,
                          resolution=1.0)
    labels = vx.SAMLabels((np.arange(len(data)) % 2).astype(np.int8), ["healthy", "void"])
    vx.SAMScan.from_data(data, header, samlabels=labels).to_h5sam(str(path))
    return data


@pytest.fixture
def damaged(tmp_path):
    """64 x 64 A-scans of 1000 samples (chunks of 1048 rows) whose chunk 2 (rows 2096 to 3143)
    is damaged at the start of its stream."""
    path = str(tmp_path / "damaged.h5sam")
    data = write_scan(path, 64, 64, 1000)
    with h5py.File(path, "r") as f:
        assert f["data"].chunks == (1048, 1000)
        info = f["data"].id.get_chunk_info(2)
    with open(path, "r+b") as fh:
        fh.seek(info.byte_offset + 2)
        fh.write(b"\x55" * 64)
    return path, data


def test_damaged_chunk_leaves_the_other_rows_readable(damaged):
    path, data = damaged
    scan = vx.SAMScan(path, mmap=True)
    np.testing.assert_array_equal(scan[0, 5], data[5])
    np.testing.assert_array_equal(scan[63, 63], data[4095])
    np.testing.assert_array_equal(scan[-1], data[-1])
    np.testing.assert_array_equal(scan[3144:3200], data[3144:3200])
    np.testing.assert_array_equal(scan[1000:2096], data[1000:2096])
    assert not scan.loaded
    with vx.io.open_h5sam(path) as f:
        np.testing.assert_array_equal(f.data[[4095, 0, 1000]], data[[4095, 0, 1000]])
        np.testing.assert_array_equal(f.data[3144:, 10:20], data[3144:, 10:20])

    names_rows = r"chunk 2 of 'data' could not be (read|decoded) \(it holds rows 2096 to 3143\)"
    for read in (lambda: scan[2100], lambda: scan[2100 // 64, 2100 % 64], lambda: vx.io.open_h5sam(path).data[3143]):
        with pytest.raises(RuntimeError, match=names_rows):
            read()
    assert not scan.loaded
    # Whole reads say which rows they could not read, the library's words after.
    for read, context in ((scan.load, "load"), (lambda: vx.SAMScan(path), "read_h5sam"),
                          (lambda: vx.io.read_h5sam(path), "read_h5sam")):
        with pytest.raises(RuntimeError, match=rf"^{context}\(.*damaged\.h5sam\): {names_rows}: "
                                               r"H5Dread failed: \w"):
            read()


def test_lazy_rows_come_from_the_file_as_it_was_opened(tmp_path):
    """A file replaced after a lazy open is not read for single A-scans either."""
    path = str(tmp_path / "a.h5sam")
    write_scan(path, 4, 4, 100)
    scan = vx.SAMScan(path, mmap=True)
    write_scan(str(tmp_path / "b.h5sam"), 4, 4, 100, seed=1)
    os.replace(tmp_path / "b.h5sam", path)
    with pytest.raises(RuntimeError, match="file changed since it was opened"):
        scan[0]
    assert not scan.loaded


def test_first_read_of_lazy_data_lets_other_threads_run(tmp_path):
    """While a lazy scan's `data` is read for the first time, another Python thread keeps running.
    The read's progress reports are printed by C code alone (no Python runs on the reading thread
    inside the call): a thread that sees some but not all of them ran while the call did."""
    path = str(tmp_path / "big.h5sam")
    write_scan(path, 128, 256, 1024)          # 32 MiB of signals
    sink, seen, stop = [(0, io.StringIO())], set(), [False]

    def watcher():
        while not stop[0]:
            attempt, out = sink[0]
            seen.add((attempt, out.tell()))

    t = threading.Thread(target=watcher)
    t.start()
    try:
        during, attempt = [], 0
        deadline = time.monotonic() + 30
        while not during and time.monotonic() < deadline:
            attempt += 1
            out = io.StringIO()
            sink[0] = (attempt, out)
            vx._set_progress_callback(functools.partial(print, file=out), interval=0.002)
            vx.SAMScan(path, mmap=True).data
            vx._set_progress_callback(None)
            during = [n for key, n in list(seen) if key == attempt and 0 < n < out.tell()]
    finally:
        vx._set_progress_callback(None)
        stop[0] = True
        t.join()
    assert during


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps freed memory")
def test_conversion_memory_stays_bounded_by_its_buffer(tmp_path):
    """A 64 MiB input (256 MiB of float32 rows) converts within a bounded buffer, not the input's
    rows at once; the output equals the dataset saved from the same scan."""
    src, out, ref = (str(tmp_path / n) for n in ("in.h5sam", "out.h5samd", "ref.h5samd"))
    write_scan(src, 256, 256, 1024)
    code = textwrap.dedent("""
        import sys, _veltrax as vx
        def hwm():
            for line in open("/proc/self/status"):
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        base = hwm()
        vx.io.convert_h5sam_to_h5samd([sys.argv[1]], sys.argv[2])
        print(hwm() - base)
    """)
    r = subprocess.run([sys.executable, "-c", code, src, out], capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    assert float(r.stdout) < 160, r.stdout    # the whole input as float32 rows would be 256 MiB
    vx.SAMDataset([vx.SAMScan(src)]).save(ref)
    with open(out, "rb") as a, open(ref, "rb") as b:
        assert a.read() == b.read()
