"""Headers with a large `extra`: writing and reading 8,000, 16,000 and 100,000
keys against h5py writing and reading the same attributes in one run.

The peer is h5py with HDF5 1.8 object headers (libver v108), the storage the
module uses for such a header (name-indexed attributes); h5py with its default
(oldest) format is shown beside it at 8,000 keys, where it is already
quadratic. Target: 100,000 keys written and read in under 2 s each.
"""
import os
import sys
import tempfile
import time

import h5py
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import report  # noqa: E402

import _veltrax as vx  # noqa: E402

SIZES = (8_000, 16_000, 100_000)
TARGET_S = 2.0


def extra_of(n):
    # every kind the header stores, in turn
    return {f"key{i:06d}": (i, i * 0.5, f"value {i}")[i % 3] for i in range(n)}


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def h5py_write(path, extra, libver):
    with h5py.File(path, "w", libver=libver) as f:
        attrs = f.create_group("header").attrs
        for k, v in extra.items():
            attrs[k] = v


def h5py_read(path):
    with h5py.File(path, "r") as f:
        attrs = f["header"].attrs
        return {k: attrs[k] for k in attrs}


def main():
    print(f"load average {os.getloadavg()[0]:.1f}")
    with tempfile.TemporaryDirectory() as d:
        ours, peer = os.path.join(d, "x.h5sam"), os.path.join(d, "x.h5")
        for n in SIZES:
            extra = extra_of(n)
            scan = vx.SAMScan.from_data(np.zeros((4, 8), np.int8),
                                        vx.SAMHeader(2, 2, 8, 100.0, 0, 1.0, extra=extra))
            w_ours = timed(lambda: scan.to_h5sam(ours))
            r_ours = timed(lambda: vx.SAMScan(ours))
            w_peer = timed(lambda: h5py_write(peer, extra, ("v108", "latest")))
            r_peer = timed(lambda: h5py_read(peer))
            report(f"header extra write {n:>7,d} keys", w_ours, w_peer)
            report(f"header extra read  {n:>7,d} keys", r_ours, r_peer)
            if n <= 8_000:
                w_old = timed(lambda: h5py_write(peer, extra, ("earliest", "latest")))
                r_old = timed(lambda: h5py_read(peer))
                report(f"  vs h5py default format {n:>7,d} keys write", w_ours, w_old)
                report(f"  vs h5py default format {n:>7,d} keys read", r_ours, r_old)
            if n == SIZES[-1]:
                for what, t in (("write", w_ours), ("read", r_ours)):
                    print(f"{n:,d} keys {what}: {t:.2f} s "
                          + ("ok" if t < TARGET_S else f"ABOVE target {TARGET_S:g} s"))


if __name__ == "__main__":
    main()
