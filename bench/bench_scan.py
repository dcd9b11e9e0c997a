"""Lazy scan files and grid transforms against NumPy on the same data.

An acquisition of 200 x 200 A-scans of 1024 samples (40 MB of int8) (reading
and writing files against h5py: bench_files.py):
- a lazy open at two data sizes (its time must not grow with the signals);
- rotations, mirrors and crops vs a NumPy copy of the same bytes.
"""
import os
import pathlib
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import best_time, report  # noqa: E402

import _veltrax as vx  # noqa: E402

LINES, COLS, SCANLEN = 200, 200, 1024


def synthetic(lines, cols, scanlen, seed=0):
    """Echo-like A-scans: a decaying burst at a position that varies over the grid, plus noise."""
    rng = np.random.default_rng(seed)
    n = lines * cols
    t = np.arange(scanlen, dtype=np.float32)
    delay = (200 + 80 * np.sin(np.linspace(0, 6, n))).astype(np.float32)[:, None]
    burst = np.exp(-(((t - delay) / 40.0) ** 2)) * np.sin(0.35 * (t - delay))
    noise = rng.normal(0, 3, (n, scanlen))
    data = np.clip(100 * burst + noise, -128, 127).astype(np.int8)
    header = vx.SAMHeader(cols, lines, scanlen, 250.0, 1200, 12.5, mode="echo")
    return vx.SAMScan.from_data(data, header)


def bench_lazy_open(tmp):
    scan = synthetic(LINES, COLS, SCANLEN)
    ours_path = os.path.join(tmp, "scan.h5sam")
    scan.to_h5sam(ours_path)

    # Lazy open: same file size ratio 16x, time should stay flat.
    small = synthetic(50, 50, 1024)
    small_path = os.path.join(tmp, "small.h5sam")
    small.to_h5sam(small_path)
    t_big = best_time(lambda: vx.SAMScan.from_file(ours_path, mmap=True), repeat=7)
    t_small = best_time(lambda: vx.SAMScan.from_file(small_path, mmap=True), repeat=7)
    print(f"{'lazy open 40 MB vs 2.5 MB file':<44s} big {t_big * 1e3:9.2f} ms   small {t_small * 1e3:9.2f} ms   "
          f"ratio {t_big / t_small:6.2f}x (flat ~1x expected)")
    t_eager = best_time(lambda: vx.SAMScan.from_file(ours_path), repeat=3)
    report("lazy open vs eager read (same file)", t_big, t_eager)


def bench_transforms():
    scan = synthetic(LINES, COLS, SCANLEN)
    data = scan.data
    t_copy = best_time(lambda: data.copy(), repeat=7)
    for name, fn in [
        ("_rotated(90)", lambda: scan._rotated(90)),
        ("_rotated(180)", lambda: scan._rotated(180)),
        ("_mirrored('x')", lambda: scan._mirrored("x")),
        ("_mirrored('y')", lambda: scan._mirrored("y")),
    ]:
        # The copy forms gather the new scan straight from the source: one copy of the bytes.
        t = best_time(fn, repeat=7)
        report(f"{name} vs numpy copy", t, t_copy, target=0.5)

    def rotate_in_place():
        scan._rotate(90)

    t = best_time(rotate_in_place, repeat=8)
    report("_rotate(90) in place vs numpy copy", t, t_copy, target=0.5)
    t = best_time(lambda: scan._mirror("y"), repeat=7)
    report("_mirror('y') in place vs numpy copy", t, t_copy, target=0.5)

    half = data[: data.shape[0] // 2]
    t_half = best_time(lambda: half.copy(), repeat=7)
    t = best_time(lambda: scan._rectangle_select(0, LINES // 2, 0, COLS), repeat=7)
    report("_rectangle_select(half) vs numpy copy", t, t_half, target=0.5)
    grid = data.reshape(LINES, COLS, SCANLEN)
    t_ref = best_time(lambda: np.ascontiguousarray(grid[50:150, 50:150]), repeat=7)
    t = best_time(lambda: scan._rectangle_select(50, 150, 50, 150), repeat=7)
    report("_rectangle_select(centre) vs numpy crop", t, t_ref, target=0.5)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        bench_lazy_open(tmp)
    bench_transforms()


if __name__ == "__main__":
    main()
