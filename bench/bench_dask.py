"""veltrax.dask.convert of 8 .h5sam inputs on a 2-worker LocalCluster (processes,
loopback) against the serial io.convert_h5sam_to_h5samd of the same inputs.

Target: at least 1.6x the serial conversion. The outputs are checked equal.

The native conversion is itself parallel: it keeps every core of the machine
busy, so on a machine with as many cores as the cluster has workers the
distributed one cannot be faster. Printed beside it: the native conversion
held to one thread (a child process with OMP_NUM_THREADS=1), the serial
baseline a scale-out over two workers is measured against.
"""
import os
import subprocess
import sys
import tempfile
import time

import h5py
import numpy as np

from bench_dataset import make_scan

import _veltrax as vx

N_INPUTS, NLINES, COLS, SCANLEN = 8, 128, 128, 1024


ONE_THREAD = """
import sys, time
import _veltrax as vx
out, paths = sys.argv[1], sys.argv[2:]
best = float("inf")
for _ in range(2):
    t0 = time.perf_counter()
    vx.io.convert_h5sam_to_h5samd(paths, out)
    best = min(best, time.perf_counter() - t0)
print(best)
"""


def one_thread_conversion(paths, out):
    """Best of two native conversions in a child process with one worker thread."""
    env = dict(os.environ, OMP_NUM_THREADS="1")
    r = subprocess.run([sys.executable, "-c", ONE_THREAD, out, *paths], env=env, check=True, capture_output=True,
                       text=True)
    return float(r.stdout.strip())


def main():
    try:
        from distributed import Client, LocalCluster

        from veltrax import dask as vd
    except ImportError:
        print("dask.distributed is not installed: skipped")
        return
    with tempfile.TemporaryDirectory() as d:
        paths = []
        for i in range(N_INPUTS):
            p = os.path.join(d, f"in{i}.h5sam")
            make_scan(i, NLINES, COLS, SCANLEN).to_h5sam(p)
            paths.append(p)
        serial, parallel = os.path.join(d, "s.h5samd"), os.path.join(d, "p.h5samd")
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                          host="127.0.0.1") as cluster, Client(cluster) as client:
            vd.convert(paths[:1], parallel, client=client)  # workers warmed up
            t_ser = t_par = float("inf")
            for _ in range(2):
                t0 = time.perf_counter()
                vx.io.convert_h5sam_to_h5samd(paths, serial)
                t_ser = min(t_ser, time.perf_counter() - t0)
                t0 = time.perf_counter()
                vd.convert(paths, parallel, client=client)
                t_par = min(t_par, time.perf_counter() - t0)
            t_one = one_thread_conversion(paths, os.path.join(d, "one.h5samd"))
        with h5py.File(serial, "r") as a, h5py.File(parallel, "r") as b:
            assert sorted(a) == sorted(b)
            for k in a:
                assert np.array_equal(a[k][()], b[k][()]), k
        ratio = t_ser / t_par
        flag = "ok" if ratio >= 1.6 else "BELOW target 1.6x"
        mib = N_INPUTS * NLINES * COLS * SCANLEN * 4 / 2**20
        print(f"{'dask convert, 8 inputs, 2 workers':<44s} veltrax {t_par * 1e3:9.2f} ms   serial "
              f"{t_ser * 1e3:9.2f} ms   ratio {ratio:6.2f}x  {flag}  ({mib:.0f} MiB of X)")
        print(f"{'  (info) vs the conversion on one thread':<44s} veltrax {t_par * 1e3:9.2f} ms   serial "
              f"{t_one * 1e3:9.2f} ms   ratio {t_one / t_par:6.2f}x")


if __name__ == "__main__":
    main()
