"""Signal conditioning and time-domain scan operations against SciPy/NumPy.

Every primitive runs on 40,000 float32 rows of 1,024 samples (the time-domain
operations on an int8 scan of the same size), and its SciPy or NumPy equivalent
runs on identical data in the same process. Where the reference is too slow to
time on the full matrix, both sides run on the same subset of rows (noted in
the line). Target: at least 1.5x.
"""
import sys

import numpy as np
from scipy import ndimage, signal

from common import best_time, peak_rss_mib, report

import _veltrax as vx
from _veltrax import preprocessing as pp

ROWS, COLS = 40_000, 1_024
TARGET = 1.5
FS = 100e6


def synthetic(rows=ROWS, cols=COLS, seed=3):
    """Damped echoes in noise, like band-limited A-scans."""
    rng = np.random.default_rng(seed)
    t = np.arange(cols, dtype=np.float32)
    centre = rng.uniform(100, cols - 100, size=(rows, 1)).astype(np.float32)
    x = np.exp(-((t - centre) / 40.0) ** 2) * np.sin(0.35 * t)
    x += 0.05 * rng.standard_normal((rows, cols), dtype=np.float32)
    return x.astype(np.float32)


def bench(name, ours, ref, repeat=3, note=""):
    t_ours = best_time(ours, repeat=repeat)
    t_ref = best_time(ref, repeat=repeat)
    return report(name + note, t_ours, t_ref, TARGET)


def moving_average_numpy(x, w):
    half = (w - 1) // 2
    pad = np.pad(x.astype(np.float64), ((0, 0), (half, w - 1 - half)))
    acc = pad[:, 0:x.shape[1]].copy()
    for j in range(1, w):
        acc += pad[:, j:j + x.shape[1]]
    return (acc / w).astype(np.float32)


def preprocessing_benchmarks(x):
    b3, a3 = signal.butter(3, 2 * 5e6 / FS)
    b6, a6 = signal.butter(3, [2 * 2e6 / FS, 2 * 20e6 / FS], btype="band")
    bench("lp (lfilter along rows)", lambda: pp.lp(x, 5e6, FS), lambda: signal.lfilter(b3, a3, x, axis=1))
    bench("bp (lfilter along rows)", lambda: pp.bp(x, 2e6, 20e6, FS), lambda: signal.lfilter(b6, a6, x, axis=1))

    def np_max(d):
        return d / np.abs(d).max(axis=1, keepdims=True)

    def np_zscore(d):
        m = d.mean(axis=1, keepdims=True)
        return (d - m) / d.std(axis=1, keepdims=True)

    def np_minmax(d):
        lo = d.min(axis=1, keepdims=True)
        return (d - lo) / (d.max(axis=1, keepdims=True) - lo)

    bench("normalize max", lambda: pp.normalize(x, "max"), lambda: np_max(x))
    bench("normalize zscore", lambda: pp.normalize(x, "zscore"), lambda: np_zscore(x))
    bench("normalize minmax", lambda: pp.normalize(x, "minmax"), lambda: np_minmax(x))
    bench("savgol (5, 2)", lambda: pp.savgol(x, 5, 2), lambda: signal.savgol_filter(x, 5, 2, axis=1))
    bench("savgol (31, 4)", lambda: pp.savgol(x, 31, 4), lambda: signal.savgol_filter(x, 31, 4, axis=1))
    bench("medfilt 3 (ndimage.median_filter)", lambda: pp.medfilt(x, 3),
          lambda: ndimage.median_filter(x, size=(1, 3), mode="mirror"))
    sub = x[:4000]
    bench("medfilt 31 (ndimage.median_filter)", lambda: pp.medfilt(sub, 31),
          lambda: ndimage.median_filter(sub, size=(1, 31), mode="mirror"), note=" [4k rows]")
    bench("gate [100:900]", lambda: pp.gate(x, 100, 900), lambda: x[:, 100:900].copy())
    bench("detrend", lambda: pp.detrend(x), lambda: signal.detrend(x, axis=1))
    bench("envelope (abs(hilbert))", lambda: pp.envelope(x), lambda: np.abs(signal.hilbert(x, axis=1)))
    bench("moving_average 5", lambda: pp.moving_average(x, 5), lambda: moving_average_numpy(x, 5))


def main():
    x = synthetic()
    print(f"data: {ROWS} x {COLS} float32, target {TARGET}x")
    preprocessing_benchmarks(x)
    if hasattr(vx, "SAMScan") and hasattr(vx.SAMScan, "_downsample"):
        import bench_dsp_scan  # noqa: F401  (time-domain operations, when the scan is built)
    print(f"peak RSS {peak_rss_mib():.0f} MiB")


if __name__ == "__main__":
    sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parent))
    main()
