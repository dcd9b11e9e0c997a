"""Training input from a .h5samd file through veltrax.torch, against the same rows in memory.

One run prints, for 280,000 rows x 1,024 float32 in chunks of 256 rows and
batches of 256 (fewer rows with --rows for a quick run):

- the decode limit: open_h5samd(p).X[a:b] over the warm file, on all threads
  and on one;
- rows/s reaching the training loop for num_workers 0 and 2, each in a fresh
  process, over epochs 2 and 3 (persistent workers; epoch 1 starts them):
  our batch path as the README recommends it (ChunkBatchSampler), the
  per-position sampler given to a DataLoader with batch_size=256, and the
  decoded array in memory through a map-style dataset with __getitems__ and
  shuffle=True under the same DataLoader settings;
- memory of the loading processes after each of 3 epochs.

Beside rows/s each loader line shows the CPU time spent per row by the main
process and its workers together: on a machine loaded by other work the wall
rates drop, while CPU time per row still tells where the time goes.

Targets: ours >= 0.8x the in-memory array for num_workers 0 and 2; the
recommended configuration >= 300,000 rows/s on the two-core machine; no memory
growth from epoch 1 to epoch 3 beyond one batch per process and the chunk buffer.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

import _veltrax as vx

COLS = 1024
BATCH = 256
ROWS = 280_000
CUBE_COLS = 280
TARGET_RATIO = 0.8
TARGET_RATE = 300_000


def paths(rows):
    base = os.path.join(tempfile.gettempdir(), f"veltrax-bench-torch-{rows}x{COLS}")
    return base + ".h5samd", base + "-X.npy", base + "-y.npy"


def synthetic_block(rng, n, scanlen):
    """int8 A-scans: a decaying echo at a varying depth plus noise (compresses like real data)."""
    t = np.arange(scanlen, dtype=np.float32)
    u = t[None, :] - rng.integers(100, scanlen - 200, size=(n, 1)).astype(np.float32)
    block = 100.0 * np.exp(-np.abs(u) / 30.0) * np.cos(0.6 * u) + rng.normal(0.0, 3.0, size=(n, scanlen))
    return np.clip(block, -128, 127).astype(np.int8)


def ensure_files(rows):
    """The .h5samd file (4 cubes, chunks of 256 rows of 1,024 samples) and its X and labels as .npy."""
    path, xpath, ypath = paths(rows)
    if not all(os.path.exists(p) for p in (path, xpath, ypath)):
        print(f"generating {path} and its decoded copy (once) ...", flush=True)
        rng = np.random.default_rng(0)
        per = rows // 4
        scans = []
        for _ in range(4):
            h = vx.SAMHeader()
            h.nlines, h.scanspline, h.scanlen, h.resolution, h.samplerate = per // CUBE_COLS, CUBE_COLS, COLS, 10.0, 100.0
            n = h.nlines * h.scanspline
            data = np.concatenate([synthetic_block(rng, min(4096, n - k), COLS) for k in range(0, n, 4096)])
            labels = (np.arange(n) % 3).astype(np.int8)
            scans.append(vx.SAMScan.from_data(data, h, samlabels=vx.SAMLabels(labels, ["healthy", "a", "b"])))
        ds = vx.SAMDataset(scans)
        del scans
        ds.save(path)
        np.save(xpath, ds.X)
        np.save(ypath, ds.labels.labels.astype(np.int64))
    with vx.io.open_h5samd(path) as f:
        assert f.X.chunks == (BATCH, COLS), f.X.chunks
        return path, xpath, ypath, len(f)


LIMIT = """
import sys, time, _veltrax as vx
f = vx.io.open_h5samd(sys.argv[1])
X, n, step = f.X, len(f), 16 * 256
for a in range(0, n, step):                       # warm: the file in the page cache
    X[a:a + step]
best = float("inf")
for _ in range(3):
    t0 = time.perf_counter()
    for a in range(0, n, step):
        X[a:a + step]
    best = min(best, time.perf_counter() - t0)
print(n / best)
"""


def decode_limit(path, threads):
    env = dict(os.environ)
    if threads:
        env["OMP_NUM_THREADS"] = str(threads)
    out = subprocess.run([sys.executable, "-c", LIMIT, path], capture_output=True, text=True, check=True, env=env)
    return float(out.stdout)


LOADER = """
import json, os, sys, time
import numpy as np, torch
from torch.utils.data import DataLoader, Dataset
from veltrax.torch import ChunkBatchSampler, ChunkShuffleSampler, SAMDDataset

BATCH = {batch}


class InMemoryRows(Dataset):
    # The decoded array in memory: a batch is gathered with one index and
    # handed to the default collation as its samples.
    def __init__(self, X, y):
        self.X, self.y = torch.from_numpy(X), torch.from_numpy(y)
    def __len__(self):
        return len(self.X)
    def __getitem__(self, i):
        return self.X[i], self.y[i]
    def __getitems__(self, idx):
        xb, yb = self.X[idx], self.y[idx]
        return list(zip(xb.unbind(0), yb.unbind(0)))


def rss_mib(pid):
    with open(f"/proc/{{pid}}/status") as fh:
        for line in fh:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def children():
    out = []
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{{task}}/children") as fh:
            out += [int(p) for p in fh.read().split()]
    return out


def cpu_seconds():
    # This process (all its threads) and its live children (the workers).
    t = os.times()
    total = t.user + t.system
    tick = os.sysconf("SC_CLK_TCK")
    for pid in children():
        try:
            with open(f"/proc/{{pid}}/stat") as fh:
                fields = fh.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / tick
        except OSError:
            pass
    return total


def main():
    path, xpath, ypath, which, workers = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
    torch.set_num_threads(1)
    extra = dict(persistent_workers=True) if workers else {{}}
    if which == "memory":
        ds = InMemoryRows(np.load(xpath), np.load(ypath))
        loader = DataLoader(ds, batch_size=BATCH, shuffle=True, num_workers=workers, **extra)
    elif which == "positions":
        ds = SAMDDataset(path)
        sampler = ChunkShuffleSampler(ds, seed=0, batch_size=BATCH, num_workers=workers)
        loader = DataLoader(ds, batch_size=BATCH, sampler=sampler, num_workers=workers, **extra)
    else:
        ds = SAMDDataset(path)
        # The README's configuration: batches of 512 rows.
        size = 2 * BATCH if which == "readme" else BATCH
        sampler = ChunkBatchSampler(ds, size, seed=0, num_workers=workers)
        loader = DataLoader(ds, batch_sampler=sampler, num_workers=workers, **extra)
    rates, memory, cpu = [], [], []
    for epoch in range(3):
        seen, t0, c0 = 0, time.perf_counter(), cpu_seconds()
        for x, y in loader:
            seen += len(x)
        rates.append(seen / (time.perf_counter() - t0))
        cpu.append((cpu_seconds() - c0) / seen * 1e6)
        assert seen == len(ds) and x.dtype == torch.float32 and x.shape[1] == {cols}, (seen, x.shape)
        memory.append([rss_mib(os.getpid()), sum(rss_mib(p) for p in children())])
    print(json.dumps(dict(rates=rates, memory=memory, cpu=cpu)))


if __name__ == "__main__":
    main()
"""


def loader_run(script, files, which, workers):
    path, xpath, ypath = files
    out = subprocess.run([sys.executable, script, path, xpath, ypath, which, str(workers)], capture_output=True,
                         text=True, timeout=3600)
    if out.returncode != 0:
        raise RuntimeError(f"{which} with {workers} workers failed:\n{out.stderr}")
    return json.loads(out.stdout.splitlines()[-1])


def main(rows=ROWS):
    path, xpath, ypath, n = ensure_files(rows)
    load = os.getloadavg()[0]
    print(f"{n} rows x {COLS} float32, chunks of {BATCH} rows, batch {BATCH}; load average {load:.2f} "
          f"on {os.cpu_count()} CPUs")
    limit_all, limit_one = decode_limit(path, None), decode_limit(path, 1)
    gbs = limit_all * COLS * 4 / 1e9
    print(f"{'open_h5samd(p).X[a:b], warm, all threads (decode limit)':<64s} {limit_all:10.0f} rows/s ({gbs:.2f} GB/s)")
    print(f"{'the same, one thread':<64s} {limit_one:10.0f} rows/s")

    script = os.path.join(tempfile.gettempdir(), "veltrax_bench_torch_loader.py")
    with open(script, "w") as fh:
        fh.write(textwrap.dedent(LOADER.format(batch=BATCH, cols=COLS)))
    files = (path, xpath, ypath)
    labels = {
        "batches": "DataLoader(ds, batch_sampler=ChunkBatchSampler(ds, 256))",
        "positions": "DataLoader(ds, batch_size=256, sampler=ChunkShuffleSampler(ds))",
        "memory": "in-memory array, __getitems__, shuffle=True",
    }
    results = {}
    for workers in (0, 2):
        # Alternating, so that load from other processes hits all alike.
        for which in ("memory", "batches", "positions"):
            results[which, workers] = loader_run(script, files, which, workers)
    ok = True
    for workers in (0, 2):
        ref = max(results["memory", workers]["rates"][1:])
        for which in ("batches", "positions", "memory"):
            r = results[which, workers]
            rate = max(r["rates"][1:])
            cpu = min(r["cpu"][1:])
            line = f"{labels[which] + f', num_workers={workers}':<64s} {rate:10.0f} rows/s  {cpu:5.2f} cpu-us/row"
            if which != "memory":
                ratio = rate / ref
                flag = "ok" if ratio >= TARGET_RATIO else f"BELOW {TARGET_RATIO}x"
                line += f"   {ratio:5.2f}x the in-memory array  {flag}"
                ok &= ratio >= TARGET_RATIO or which == "positions"
            print(line)
    # The README recommends the batch sampler without workers on a small machine: the
    # dataset then reads a window of batches ahead while the loop works.
    results["readme", 0] = loader_run(script, files, "readme", 0)
    best = max(results["readme", 0]["rates"][1:])
    flag = "ok" if best >= TARGET_RATE else f"BELOW {TARGET_RATE} (load {load:.1f})"
    print(f"{'README configuration (ChunkBatchSampler, batch 512, num_workers=0)':<64s} {best:10.0f} rows/s   {flag}")

    # Memory: main process and workers after each epoch. Allowed to vary by a
    # batch per process (1 MiB) and the chunk buffer (buffer_chunks 8, plus the
    # chunks a batch reaches into: 10 chunks of 1 MiB), plus 2 MiB.
    for workers in (0, 2):
        mem = results["batches", workers]["memory"]
        growth = (mem[2][0] + mem[2][1]) - (mem[0][0] + mem[0][1])
        bound = (1 + workers) * BATCH * COLS * 4 / 2**20 + 10 * BATCH * COLS * 4 / 2**20 + 2
        flag = "ok" if growth <= bound else "ABOVE bound"
        print(f"{'memory after epochs 1/2/3, num_workers=' + str(workers) + ' (main + workers)':<64s} "
              + " / ".join(f"{a:.0f}+{b:.0f}" for a, b in mem)
              + f" MiB; growth {growth:+.1f} MiB (bound {bound:.0f})  {flag}")
    return ok


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=ROWS, help="rows of the file (a multiple of 1,120)")
    main(parser.parse_args().rows)
