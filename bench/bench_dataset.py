"""Datasets: assembly from scans and the streaming conversion's memory (file
speed against h5py: bench_files.py, which uses h5py_save/h5py_load from here).

Targets:
- SAMDataset([a, b]) of two 200 x 200 x 1024 scans at least 2x faster than NumPy
  (concatenate, astype float32, pad), with peak extra memory <= X + 10 %;
- conversion peak memory independent of the number of inputs (N = 1 vs N = 4
  equal inputs within 10 %), bounded by one input's int8 matrix plus one
  float32 block.
"""
import os
import subprocess
import sys
import tempfile
import textwrap

import h5py
import numpy as np

from common import paired, peak_rss_mib, report

import _veltrax as vx

HERE = os.path.dirname(os.path.abspath(__file__))
NLINES, COLS, SCANLEN = 200, 200, 1024


def synthetic_data(seed, nlines=NLINES, cols=COLS, scanlen=SCANLEN):
    """int8 A-scans: a decaying echo at a varying depth plus noise (compresses like real data).

    Built in blocks of rows so that no full-size float temporaries raise the
    process's peak memory before the measurements.
    """
    rng = np.random.default_rng(seed)
    n = nlines * cols
    out = np.empty((n, scanlen), np.int8)
    t = np.arange(scanlen, dtype=np.float32)
    for r in range(0, n, 2048):
        m = min(2048, n - r)
        u = t[None, :] - rng.integers(100, scanlen - 200, size=(m, 1)).astype(np.float32)
        block = 100.0 * np.exp(-np.abs(u) / 30.0) * np.cos(0.6 * u) + rng.normal(0.0, 3.0, size=(m, scanlen))
        out[r:r + m] = np.clip(block, -128, 127)
    return out


def make_scan(seed, nlines=NLINES, cols=COLS, scanlen=SCANLEN):
    h = vx.SAMHeader()
    h.nlines, h.scanspline, h.scanlen, h.resolution, h.samplerate = nlines, cols, scanlen, 10.0, 100.0
    labels = np.zeros(nlines * cols, np.int8)
    labels[::7] = 1
    return vx.SAMScan.from_data(synthetic_data(seed, nlines, cols, scanlen), h,
                                samlabels=vx.SAMLabels(labels, ["healthy", "crack"]))


def numpy_assembly(blocks, pad=0.0):
    """The NumPy formulation: concatenate, convert, pad to the longest row."""
    width = max(b.shape[1] for b in blocks)
    x = np.concatenate([b if b.shape[1] == width else np.pad(b, ((0, 0), (0, width - b.shape[1])))
                        for b in blocks]).astype(np.float32)
    return np.pad(x, ((0, 0), (0, width - x.shape[1])), constant_values=pad)


def numpy_preallocated(blocks, pad=0.0):
    """The leanest NumPy formulation: one filled matrix, one converting copy per block."""
    width = max(b.shape[1] for b in blocks)
    x = np.full((sum(b.shape[0] for b in blocks), width), pad, np.float32)
    r = 0
    for b in blocks:
        x[r:r + b.shape[0], :b.shape[1]] = b
        r += b.shape[0]
    return x


def run_isolated(code):
    """Runs `code` in a fresh interpreter and returns its last stdout line as floats.

    Linux carries a process's peak RSS (ru_maxrss) over into the program it
    executes, so these probes run first, while this process is still small.
    """
    env = dict(os.environ, PYTHONPATH=HERE + os.pathsep + os.environ.get("PYTHONPATH", ""))
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                         check=True)
    return [float(v) for v in out.stdout.strip().splitlines()[-1].split()]


MEMORY_PROBE = """
    import numpy as np, _veltrax as vx
    from bench_dataset import make_scan, numpy_assembly
    from common import peak_rss_mib

    def current_rss_mib():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096 / 2**20

    a, b = make_scan(1), make_scan(2)
    blocks = [a.data, b.data] if {numpy} else None
    before = current_rss_mib()
    if {numpy}:
        x = numpy_assembly(blocks)
        nbytes = x.nbytes
    else:
        ds = vx.SAMDataset([a, b])
        nbytes = ds.X.nbytes
    print(peak_rss_mib() - before, nbytes / 2**20)
"""


def bench_assembly_memory():
    print("-- SAMDataset([a, b]) peak memory, two 200 x 200 x 1024 scans (fresh processes)")
    extra, x_mib = run_isolated(MEMORY_PROBE.format(numpy=False))
    ref_extra, _ = run_isolated(MEMORY_PROBE.format(numpy=True))
    verdict = "ok" if extra <= 1.10 * x_mib else "ABOVE target"
    print(f"peak extra memory: veltrax {extra:7.1f} MiB, NumPy {ref_extra:7.1f} MiB, X itself {x_mib:7.1f} MiB "
          f"-> veltrax {extra / x_mib:5.3f} x X (target <= 1.10)  {verdict}")


def bench_assembly():
    print("-- SAMDataset([a, b]), two 200 x 200 x 1024 scans")
    a, b = make_scan(1), make_scan(2)
    blocks = [a.data, b.data]
    report("assembly vs concatenate+astype+pad",
           *paired(lambda: vx.SAMDataset([a, b]), lambda: numpy_assembly(blocks)), target=2.0)
    report("assembly vs preallocated NumPy (info)",
           *paired(lambda: vx.SAMDataset([a, b]), lambda: numpy_preallocated(blocks)))
    np.testing.assert_array_equal(vx.SAMDataset([a, b]).X, numpy_assembly(blocks))


def h5py_save(path, ds):
    x = ds.X
    chunk = (min(x.shape[0], 1048576 // (4 * x.shape[1])), x.shape[1])
    labels = ds.labels.labels
    with h5py.File(path, "w") as f:
        f.create_dataset("X", data=x, chunks=chunk, compression="gzip", compression_opts=3)
        f.create_dataset("labels", data=labels, chunks=(min(labels.size, 65536),), compression="gzip",
                         compression_opts=3)
        names = ds.dataset_label_names
        f.create_dataset("label_names", data=np.array([n.encode() for n in names], dtype="S"), chunks=(1,),
                         compression="gzip", compression_opts=3)
        f.create_dataset("cube_shapes", data=np.array(ds.cube_shapes, np.int32))
        f.create_dataset("cube_resolutions", data=np.array(ds.cube_resolutions, np.float64))
        f.create_dataset("scanlens", data=np.array(ds.scanlens, np.int32))
        f.create_dataset("unsupervised", data=np.uint8(ds.unsupervised))


def h5py_load(path):
    with h5py.File(path, "r") as f:
        return {k: f[k][()] for k in f}


CONVERT_PROBE = """
    import _veltrax as vx
    from common import peak_rss_mib
    inputs = {inputs!r}
    before = peak_rss_mib()
    vx.io.convert_h5sam_to_h5samd(inputs, {output!r})
    print(before, peak_rss_mib())
"""


def bench_conversion(tmp):
    print("-- conversion peak memory, inputs of 200 x 200 x 1024 samples")
    path = os.path.join(tmp, "in.h5sam")
    # Written by a helper process so that this one stays small.
    run_isolated(f"from bench_dataset import make_scan; make_scan(4).to_h5sam({path!r}); print(0)")
    input_mib = NLINES * COLS * SCANLEN / 2**20
    bound = input_mib * (1 + 4)  # the int8 matrix plus one float32 block of its rows
    peaks = {}
    for n in (1, 4):
        out = os.path.join(tmp, f"conv{n}.h5samd")
        before, after = run_isolated(CONVERT_PROBE.format(inputs=[path] * n, output=out))
        peaks[n] = (before, after)
        print(f"N = {n}: peak RSS {after:7.1f} MiB (after import {before:6.1f} MiB, growth {after - before:6.1f} "
              f"MiB; one input int8 + float32 block = {bound:6.1f} MiB)")
    ratio = peaks[4][1] / peaks[1][1]
    print(f"peak RSS N=4 / N=1: {ratio:5.3f} (target within 10 %)  {'ok' if abs(ratio - 1) <= 0.10 else 'ABOVE'}")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        # Memory probes first, in fresh processes started while this one is small.
        bench_assembly_memory()
        bench_conversion(tmp)
        bench_assembly()


if __name__ == "__main__":
    main()
