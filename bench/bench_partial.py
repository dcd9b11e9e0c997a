"""Reading little from large files, and converting them in bounded memory.

Targets:
- one A-scan from a 1 GiB .h5sam file, through SAMScan(path, mmap=True)[line, col] and through
  io.open_h5sam(path).data[row], file opening included: at most 50 ms and at most 32 MiB of
  memory above the interpreter's, against h5py reading the same row;
- io.convert_h5sam_to_h5samd of a 256 MiB and of a 1 GiB input: peak memory above the
  interpreter's under 200 MiB for both.

Each measurement runs in a child process of its own, so that its peak resident size is its
own. The inputs are generated once into the temporary directory and reused by later runs.
"""
import json
import os
import subprocess
import sys
import tempfile
import textwrap

import numpy as np

import _veltrax as vx

HERE = os.path.dirname(os.path.abspath(__file__))
SCANLEN = 1024
SIZES = {"256 MiB": (512, 512), "1 GiB": (1024, 1024)}   # (nlines, cols) of 1024-sample A-scans
TMP = tempfile.gettempdir()


def input_path(label):
    nlines, cols = SIZES[label]
    return os.path.join(TMP, f"veltrax-bench-partial-{nlines}x{cols}x{SCANLEN}.h5sam")


def make_input(label):
    """int8 A-scans: a decaying echo at a varying depth plus noise (compresses like real data)."""
    path = input_path(label)
    if os.path.exists(path):
        return path
    nlines, cols = SIZES[label]
    rng = np.random.default_rng(0)
    base_rows = 8192
    t = np.arange(SCANLEN, dtype=np.float32)
    u = t[None, :] - rng.integers(100, SCANLEN - 200, size=(base_rows, 1)).astype(np.float32)
    base = 100.0 * np.exp(-np.abs(u) / 30.0) * np.cos(0.6 * u) + rng.normal(0.0, 3.0, size=(base_rows, SCANLEN))
    base = np.clip(base, -128, 127).astype(np.int8)
    data = np.empty((nlines * cols, SCANLEN), np.int8)
    for i in range(0, len(data), base_rows):
        data[i:i + base_rows] = np.roll(base, i // base_rows, axis=1)[:len(data) - i]
    header = vx.SAMHeader(scanspline=cols, nlines=nlines, scanlen=SCANLEN, samplerate=250.0, tzero=0,
                          resolution=25.0)
    tmp = path + ".part.h5sam"
    vx.SAMScan.from_data(data, header).to_h5sam(tmp)
    os.replace(tmp, path)
    return path


# The child measures one operation: wall time and peak resident size above what the interpreter
# (with NumPy, h5py and the module imported) had before it.
CHILD = textwrap.dedent("""
    import json, sys, time
    import numpy as np, h5py
    import _veltrax as vx
    kind, path, line, col, cols, out = sys.argv[1:7]
    line, col, cols = int(line), int(col), int(cols)
    row = line * cols + col
    def peak():
        # This process's own high-water mark (ru_maxrss would include the parent's, kept across exec).
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
    base = peak()
    t0 = time.perf_counter()
    if kind == "scan":
        a = vx.SAMScan(path, mmap=True)[line, col]
    elif kind == "open_h5sam":
        with vx.io.open_h5sam(path) as f:
            a = f.data[row]
    elif kind == "h5py":
        with h5py.File(path, "r") as f:
            a = f["data"][row]
    elif kind == "convert":
        vx.io.convert_h5sam_to_h5samd([path], out)
        a = None
    elapsed = time.perf_counter() - t0
    print(json.dumps({"seconds": elapsed, "mib": peak() - base,
                      "sum": None if a is None else int(np.asarray(a, np.int64).sum())}))
""")


def child(kind, path, line=0, col=0, cols=1, out=""):
    r = subprocess.run([sys.executable, "-c", CHILD, kind, path, str(line), str(col), str(cols), out],
                       check=True, capture_output=True, text=True)
    return json.loads(r.stdout.strip().splitlines()[-1])


def best_child(kind, *args, runs=3):
    """The best of a few runs (time and memory separately): noise from other processes only adds."""
    results = [child(kind, *args) for _ in range(runs)]
    return (min(r["seconds"] for r in results), min(r["mib"] for r in results), results[0]["sum"])


def main():
    print(f"load average: {os.getloadavg()[0]:.2f}")
    big = make_input("1 GiB")
    nlines, cols = SIZES["1 GiB"]
    line, col = 613, 421
    print(f"\none A-scan of {big} ({os.path.getsize(big) / 2**20:.0f} MiB on disk), file opening included:")
    ref_t, ref_m, ref_sum = best_child("h5py", big, line, col, cols)
    print(f"  {'h5py File[...][row]':<38s} {ref_t * 1e3:8.2f} ms  {ref_m:7.1f} MiB")
    for kind, name in (("scan", "SAMScan(path, mmap=True)[line, col]"), ("open_h5sam", "io.open_h5sam(path).data[row]")):
        t, m, s = best_child(kind, big, line, col, cols)
        assert s == ref_sum, (kind, s, ref_sum)
        ok = "ok" if t <= 0.050 and m <= 32 else "ABOVE target (50 ms, 32 MiB)"
        print(f"  {name:<38s} {t * 1e3:8.2f} ms  {m:7.1f} MiB   time ratio vs h5py {ref_t / t:5.2f}x   {ok}")

    print("\nio.convert_h5sam_to_h5samd, peak memory above the interpreter:")
    for label in SIZES:
        src = make_input(label)
        out = os.path.join(TMP, f"veltrax-bench-partial-out-{SIZES[label][0]}.h5samd")
        r = child("convert", src, 0, 0, 1, out)
        size = os.path.getsize(src) / 2**20
        os.unlink(out)
        ok = "ok" if r["mib"] < 200 else "ABOVE target 200 MiB"
        print(f"  {label} input ({size:.0f} MiB on disk): {r['mib']:7.1f} MiB peak, {r['seconds']:6.1f} s   "
              f"peak / raw input {r['mib'] / (np.prod(SIZES[label]) * SCANLEN / 2**20):5.2f}   {ok}")
    print(f"load average: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
