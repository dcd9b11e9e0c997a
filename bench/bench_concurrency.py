"""Calls that run without the interpreter lock, and calls in a forked child.

1. A pure-Python counter thread's rate while the main thread is inside a
   native call (200 x 200 A-scans of 1,024 samples, for files, scans,
   datasets, labels and the submodules), against its rate alone. Target: at
   least 30 % of the solo rate during every call longer than 100 ms.
2. `preprocessing.bp` on 4,000 x 1,024 float32 rows in a child forked after the
   parent ran it, against the parent's time. Target: at most 2x.
3. Two threads each running read, band-pass, PSD and save on their own
   acquisition give the same arrays and files as the same work done serially.
"""
import os
import sys
import tempfile
import threading
import time

import h5py
import numpy as np

from common import best_time

import _veltrax as vx
from _veltrax import preprocessing as pp

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from dataset_files import write_h5sam  # noqa: E402

ROWS, COLS = 40_000, 1_024
RATE_TARGET = 0.30
FORK_TARGET = 2.0


def signals(rows, cols=COLS):
    return ((np.arange(rows * cols, dtype=np.int64) * 7919) % 255 - 127).astype(np.int8).reshape(rows, cols)


class Counter:
    """A thread that counts as fast as pure Python can while it holds the lock."""

    def __init__(self):
        self.n = 0
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        while not self._stop.is_set():
            self.n += 1

    def rate_during(self, fn):
        n0, t0 = self.n, time.perf_counter()
        fn()
        return (self.n - n0) / (time.perf_counter() - t0), time.perf_counter() - t0

    def stop(self):
        self._stop.set()
        self._t.join()


def counter_rates(tmp):
    x8 = signals(ROWS)
    x = x8.astype(np.float32)
    src = write_h5sam(os.path.join(tmp, "in.h5sam"), x8, 200, ROWS // 200,
                      labels=(np.arange(ROWS) % 4 - 1).astype(np.int8), names=["healthy", "a", "b"])
    scan = vx.SAMScan.from_file(src)
    ds = vx.SAMDataset([scan])
    ds_path = os.path.join(tmp, "out.h5samd")
    ds.save(ds_path)
    labels = vx.SAMLabels(np.tile(scan.labels, 50), ["healthy", "a", "b"])
    psd = scan.psd()[1]
    calls = {
        "preprocessing.bp": lambda: pp.bp(x, 1e6, 5e6, 50e6),
        "preprocessing.medfilt": lambda: pp.medfilt(x, 5),
        "preprocessing.savgol": lambda: pp.savgol(x, 7, 2),
        "preprocessing.envelope": lambda: pp.envelope(x),
        "preprocessing.normalize": lambda: pp.normalize(x, "zscore"),
        "utils.kurt": lambda: vx.utils.kurt(x),
        "utils.spectral_entropy": lambda: vx.utils.spectral_entropy(psd),
        "SAMScan.from_file": lambda: vx.SAMScan.from_file(src),
        "io.read_h5sam": lambda: vx.io.read_h5sam(src),
        "SAMScan.to_h5sam": lambda: scan.to_h5sam(os.path.join(tmp, "copy.h5sam")),
        "SAMScan.psd": lambda: scan.psd(),
        "SAMScan.power_spectrogram": lambda: scan.power_spectrogram(),
        "SAMScan._downsampled": lambda: scan._downsampled(2),
        "SAMScan._zgate_copy": lambda: scan._zgate_copy(0.2, 512),
        "SAMScan._rotated": lambda: scan._rotated(90),
        "SAMScan.normalized_data": lambda: scan.normalized_data(),
        "SAMScan.image": lambda: scan.image("power"),
        "SAMDataset(...)": lambda: vx.SAMDataset([scan]),
        "SAMDataset._preprocess": lambda: ds._preprocess("bp", cutoff_low=1e6, cutoff_high=5e6, fs=50e6),
        "SAMDataset.copy": lambda: ds.copy(),
        "SAMDataset.get_cube_X": lambda: ds.get_cube_X(0),
        "SAMDataset.to_one_hot": lambda: ds.to_one_hot(),
        "SAMDataset.save": lambda: ds.save(ds_path),
        "SAMDataset.load": lambda: vx.SAMDataset.load(ds_path),
        "io.convert_h5sam_to_h5samd": lambda: vx.io.convert_h5sam_to_h5samd([src], os.path.join(tmp, "c.h5samd")),
        "SAMLabels.to_one_hot (2 M)": lambda: labels.to_one_hot(),
        "SAMLabels.relabel (2 M)": lambda: labels.relabel({1: 2, 2: 1}),
        "merge_labels (3 x 2 M)": lambda: vx.merge_labels([labels, labels, labels]),
    }
    counter = Counter()
    solo, _ = counter.rate_during(lambda: time.sleep(1.0))
    print(f"counter alone: {solo / 1e6:.2f} M ticks/s; target {RATE_TARGET:.0%} of it during calls over 100 ms")
    below = 0
    for name, fn in calls.items():
        rate, secs = counter.rate_during(fn)
        share = rate / solo
        if secs < 0.1:
            flag = "(short call)"
        elif share >= RATE_TARGET:
            flag = "ok"
        else:
            flag = f"BELOW target {RATE_TARGET:.0%}"
            below += 1
        print(f"{name:<30s} {secs * 1e3:8.1f} ms   counter at {share:6.1%} of its solo rate  {flag}")
    print(f"calls over 100 ms below target: {below}")
    counter.stop()


def fork_timing():
    x = signals(4000).astype(np.float32)
    parent = best_time(lambda: pp.bp(x, 1e6, 5e6, 50e6), repeat=5)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            child = best_time(lambda: pp.bp(x, 1e6, 5e6, 50e6), repeat=5)
            os.write(w, repr(child).encode())
        finally:
            os._exit(0)
    os.close(w)
    child = float(os.read(r, 64).decode())
    os.waitpid(pid, 0)
    ratio = child / parent
    flag = "ok" if ratio <= FORK_TARGET else f"ABOVE target {FORK_TARGET:g}x"
    print(f"bp 4000x1024: parent {parent * 1e3:.2f} ms, forked child {child * 1e3:.2f} ms, "
          f"child/parent {ratio:.2f}x  {flag}")


def two_pipelines(tmp):
    """Read, band-pass, PSD, save on two acquisitions, one per thread."""
    sources = [write_h5sam(os.path.join(tmp, f"acq{k}.h5sam"), signals(8000) // (k + 1), 80, 100) for k in range(2)]

    def pipeline(k, out):
        scan = vx.SAMScan.from_file(sources[k])
        y = pp.bp(scan.normalized_data(), 1e6, 5e6, 50e6)
        freqs, psd = scan.psd()
        ds = vx.SAMDataset([scan])
        ds._preprocess("bp", cutoff_low=1e6, cutoff_high=5e6, fs=50e6)
        ds.save(os.path.join(tmp, f"{out}{k}.h5samd"))
        return [y, freqs, psd, ds.X]

    t0 = time.perf_counter()
    serial = [pipeline(k, "serial") for k in range(2)]
    t_serial = time.perf_counter() - t0
    results = [None, None]
    threads = [threading.Thread(target=lambda k=k: results.__setitem__(k, pipeline(k, "threaded"))) for k in range(2)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    t_threads = time.perf_counter() - t0
    same = all(np.array_equal(a, b) for ra, rb in zip(serial, results) for a, b in zip(ra, rb))
    for k in range(2):
        with h5py.File(os.path.join(tmp, f"serial{k}.h5samd")) as a, \
                h5py.File(os.path.join(tmp, f"threaded{k}.h5samd")) as b:
            same &= bool(np.array_equal(a["X"][...], b["X"][...]))
    print(f"two pipelines (read, band-pass, PSD, save): serial {t_serial * 1e3:.0f} ms, "
          f"two threads {t_threads * 1e3:.0f} ms, results {'identical' if same else 'DIFFERENT'}")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        counter_rates(tmp)
        fork_timing()
        two_pipelines(tmp)


if __name__ == "__main__":
    main()
