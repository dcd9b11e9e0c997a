"""Lazy reading of a large .h5samd file (X of 1 GiB) for training.

Targets:
- batches of 256 random rows: the lazy reader (open_h5samd(...).X[rows]) at
  least 3x faster than h5py fancy indexing of the same rows, and the process's
  memory growth bounded by the batch plus a few chunks;
- one epoch read through DataLoader(num_workers=2) with veltrax.torch's
  SAMDDataset and ChunkShuffleSampler at least 5x the samples/s of a Dataset
  over h5py with a random sampler (the usual recipe).

The file is generated once into the temporary directory and reused by later runs.
"""
import os
import subprocess
import sys
import tempfile
import textwrap
import time

import h5py
import numpy as np

from common import paired, report

import _veltrax as vx

HERE = os.path.dirname(os.path.abspath(__file__))
ROWS, COLS = 262144, 1024          # float32: exactly 1 GiB
CUBE = 256                         # 4 cubes of 256 x 256 A-scans
BATCH = 256
PATH = os.path.join(tempfile.gettempdir(), f"veltrax-bench-lazy-{ROWS}x{COLS}.h5samd")


def synthetic_block(rng, n, scanlen):
    """int8 A-scans: a decaying echo at a varying depth plus noise (compresses like real data)."""
    t = np.arange(scanlen, dtype=np.float32)
    u = t[None, :] - rng.integers(100, scanlen - 200, size=(n, 1)).astype(np.float32)
    block = 100.0 * np.exp(-np.abs(u) / 30.0) * np.cos(0.6 * u) + rng.normal(0.0, 3.0, size=(n, scanlen))
    return np.clip(block, -128, 127).astype(np.int8)


def ensure_file():
    if os.path.exists(PATH):
        with vx.io.open_h5samd(PATH) as f:
            if f.X is not None and f.X.shape == (ROWS, COLS):
                return
    print(f"generating {PATH} (1 GiB of X, once) ...", flush=True)
    rng = np.random.default_rng(0)
    scans = []
    for c in range(ROWS // (CUBE * CUBE)):
        h = vx.SAMHeader()
        h.nlines, h.scanspline, h.scanlen, h.resolution, h.samplerate = CUBE, CUBE, COLS, 10.0, 100.0
        data = np.concatenate([synthetic_block(rng, 4096, COLS) for _ in range(CUBE * CUBE // 4096)])
        labels = (np.arange(CUBE * CUBE) % 3).astype(np.int8)
        scans.append(vx.SAMScan.from_data(data, h, samlabels=vx.SAMLabels(labels, ["healthy", "a", "b"])))
    ds = vx.SAMDataset(scans)
    del scans
    ds.save(PATH)


def h5py_fancy(dset, rows):
    """h5py wants increasing unique indices: read those, then put them in the order asked."""
    uniq, inverse = np.unique(rows, return_inverse=True)
    return dset[uniq][inverse]


def random_batches():
    f = vx.io.open_h5samd(PATH)
    h = h5py.File(PATH, "r")
    x, hx = f.X, h["X"]
    rng = np.random.default_rng(1)
    batches = [rng.integers(0, ROWS, BATCH) for _ in range(8)]
    assert np.array_equal(x[batches[0]], h5py_fancy(hx, batches[0]))
    state = {"k": 0}

    def ours():
        x[batches[state["k"] % len(batches)]]
        state["k"] += 1

    def ref():
        h5py_fancy(hx, batches[state["k"] % len(batches)])
        state["k"] += 1

    t_ours, t_ref = paired(ours, ref, repeat=8)
    report(f"X[{BATCH} random rows] vs h5py fancy index", t_ours, t_ref, target=3.0)
    f.close()
    h.close()


MEMORY = """
import numpy as np, _veltrax as vx
def rss():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024.0
f = vx.io.open_h5samd({path!r})
x = f.X
x[[0]]
base = rss()
rng = np.random.default_rng(2)
for _ in range({n}):
    x[rng.integers(0, {rows}, {batch})]
print(base, rss())
"""


def memory_growth():
    """Peak memory growth after 10 and after 60 batches, each in a fresh process.

    A read holds the batch and, per thread, one stored and one decoded chunk
    (at most 1 MiB each); thread stacks and allocator arenas come on top.
    """
    threads = os.cpu_count() or 1
    batch_mib = BATCH * COLS * 4 / 2**20
    out = []
    for n in (10, 60):
        code = textwrap.dedent(MEMORY.format(path=PATH, n=n, rows=ROWS, batch=BATCH))
        res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        base, peak = map(float, res.stdout.split())
        out.append(peak - base)
    bound = batch_mib + 2 * threads + 8
    flag = "ok" if max(out) <= bound and out[1] <= out[0] + 1 else "ABOVE bound"
    print(f"{'peak memory growth, 10 / 60 batches':<44s} {out[0]:7.1f} / {out[1]:7.1f} MiB "
          f"(bound: batch {batch_mib:.0f} + 2 chunks x {threads} threads + 8 MiB = {bound:.0f} MiB)  {flag}")


LOADERS = """
import sys, time, numpy as np, h5py, torch
from torch.utils.data import DataLoader, Dataset, RandomSampler
from veltrax.torch import SAMDDataset, ChunkShuffleSampler

class H5pyRows(Dataset):
    # The usual recipe: open the file lazily in each worker, read one row per item.
    def __init__(self, path):
        self.path, self.f = path, None
        with h5py.File(path, "r") as f:
            self.n = f["X"].shape[0]
            self.y = f["labels"][()].astype(np.int64)
    def __len__(self):
        return self.n
    def __getitem__(self, i):
        if self.f is None:
            self.f = h5py.File(self.path, "r")
        return torch.from_numpy(self.f["X"][i]), torch.tensor(self.y[i])

def rate(loader, limit):
    t0, seen = time.perf_counter(), 0
    for k, (xb, yb) in enumerate(loader):
        seen += len(xb)
        if k + 1 == limit:
            break
    return seen / (time.perf_counter() - t0), seen

def main():
    path, which = sys.argv[1], sys.argv[2]
    torch.set_num_threads(1)
    if which == "veltrax":
        ds = SAMDDataset(path)
        sampler = ChunkShuffleSampler(ds, buffer_chunks=8, seed=0, batch_size={batch}, num_workers=2)
        loader = DataLoader(ds, batch_size={batch}, sampler=sampler, num_workers=2)
        limit = None
    else:
        ds = H5pyRows(path)
        loader = DataLoader(ds, batch_size={batch}, sampler=RandomSampler(ds), num_workers=2)
        limit = {h5py_batches}
    r, seen = rate(loader, limit)
    print(r, seen)

if __name__ == "__main__":
    main()
"""


def epoch():
    script = os.path.join(tempfile.gettempdir(), "veltrax_bench_lazy_loaders.py")
    with open(script, "w") as fh:
        fh.write(textwrap.dedent(LOADERS.format(batch=BATCH, h5py_batches=16)))
    rates = {}
    for which in ("veltrax", "h5py"):
        res = subprocess.run([sys.executable, script, PATH, which], capture_output=True, text=True, check=True)
        rate, seen = res.stdout.split()
        rates[which] = (float(rate), int(seen))
    (ours, n_ours), (ref, n_ref) = rates["veltrax"], rates["h5py"]
    ratio = ours / ref
    flag = "ok" if ratio >= 5 else "BELOW target 5x"
    print(f"{'DataLoader(num_workers=2) epoch, samples/s':<44s} veltrax {ours:9.0f} ({n_ours} samples, "
          f"ChunkShuffleSampler)   h5py {ref:7.0f} ({n_ref} samples, RandomSampler)   ratio {ratio:6.2f}x  {flag}")


def main():
    ensure_file()
    random_batches()
    memory_growth()
    try:
        import torch  # noqa: F401
    except ImportError:
        print("torch is not installed: the DataLoader epoch is skipped")
        return
    epoch()


if __name__ == "__main__":
    main()
