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


def synthetic_scan(lines=200, cols=200, scanlen=COLS, seed=4):
    """An int8 acquisition: one echo per A-scan at a varying depth, in noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(scanlen, dtype=np.float32)
    depth = rng.uniform(150, scanlen - 300, size=(lines * cols, 1)).astype(np.float32)
    x = 110 * np.exp(-((t - depth) / 12.0) ** 2) * np.sin(0.6 * t)
    x += rng.normal(0, 4, size=x.shape).astype(np.float32)
    data = np.clip(np.rint(x), -128, 127).astype(np.int8)
    header = vx.SAMHeader(cols, lines, scanlen, 100.0, 0, 1.0)
    return vx.SAMScan.from_data(data, header), data


def to_int8(v):
    return np.trunc(np.clip(np.nan_to_num(v, nan=127.0), -128, 127)).astype(np.int8)


def zgate_numpy(x, threshold, length):
    hit = np.abs(x.astype(np.int16)) >= threshold * 127
    found = hit.any(axis=1)
    rel = np.minimum(hit.argmax(axis=1), x.shape[1] - length)
    idx = rel[:, None] + np.arange(length)
    out = np.take_along_axis(x, idx, axis=1)
    out[~found] = 0
    return out, np.where(found, rel, -1)


def time_domain_benchmarks():
    scan, x = synthetic_scan()
    n = x.shape[0]
    print(f"scan: {n} A-scans x {x.shape[1]} int8 samples (copy forms; the reference builds new arrays)")
    sub_scan, sub = synthetic_scan(lines=50, cols=200)
    for q in (2, 4):
        L = sub.shape[1] // q
        bench(f"_downsampled({q}, 'decimate') vs signal.decimate", lambda: sub_scan._downsampled(q, "decimate"),
              lambda: to_int8(signal.decimate(sub[:, :q * L], q, ftype="iir", zero_phase=True, axis=1)),
              repeat=2, note=" [10k rows]")
    for q in (2, 8):
        L = x.shape[1] // q
        seg = x[:, :q * L].reshape(n, L, q)
        bench(f"_downsampled({q}, 'mean')", lambda: scan._downsampled(q, "mean"),
              lambda: np.trunc(seg.sum(axis=-1, dtype=np.float64) / q).astype(np.int8))
        bench(f"_downsampled({q}, 'median')", lambda: scan._downsampled(q, "median"),
              lambda: np.trunc(np.median(seg, axis=-1)).astype(np.int8))
        bench(f"_downsampled({q}, 'sample')", lambda: scan._downsampled(q, "sample"),
              lambda: np.ascontiguousarray(x[:, :q * L:q]))
    bench("_time_range_select(1000, 8000)", lambda: scan._time_range_select(1000.0, 8000.0),
          lambda: x[:, 100:800].copy())
    bench("_zgate_copy(0.5, 500)", lambda: scan._zgate_copy(0.5, 500), lambda: zgate_numpy(x, 0.5, 500))
    bench("image('max')", lambda: scan.image("max"), lambda: x.max(axis=1).reshape(200, 200))
    bench("image('absmax')", lambda: scan.image("absmax"),
          lambda: np.minimum(np.maximum(-x.min(axis=1).astype(np.int16), x.max(axis=1)), 127)
          .astype(np.int8).reshape(200, 200))
    bench("image('power')", lambda: scan.image("power"),
          lambda: np.einsum("ij,ij->i", x.astype(np.float64), x.astype(np.float64)).astype(np.float32)
          .reshape(200, 200))


def main():
    x = synthetic()
    print(f"data: {ROWS} x {COLS} float32, target {TARGET}x")
    preprocessing_benchmarks(x)
    del x
    time_domain_benchmarks()
    print(f"peak RSS {peak_rss_mib():.0f} MiB")


if __name__ == "__main__":
    main()
