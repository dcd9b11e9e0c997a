"""Timing helpers shared by the benchmarks: best-of-n wall time and ratio lines."""
import gc
import os
import resource
import time

# Benchmarks compare against NumPy/SciPy in the same run; keep their BLAS from
# oversubscribing the two cores the row loops use.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")


def best_time(fn, repeat=5, number=1):
    """Best wall time of `number` calls, over `repeat` rounds (seconds per call)."""
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def paired(ours, reference, repeat=5):
    """Best times of two callables measured in alternating rounds, so that load
    from other processes on the shared cores hits both alike."""
    t_ours = t_ref = float("inf")
    for _ in range(repeat):
        t_ours = min(t_ours, best_time(ours, repeat=1))
        t_ref = min(t_ref, best_time(reference, repeat=1))
    return t_ours, t_ref


def report(name, ours, reference, target=None):
    """Prints one line: our time, the reference's, and the speed-up ratio."""
    ratio = reference / ours if ours > 0 else float("inf")
    flag = ""
    if target is not None:
        flag = "  ok" if ratio >= target else f"  BELOW target {target:g}x"
    print(f"{name:<44s} veltrax {ours * 1e3:9.2f} ms   reference {reference * 1e3:9.2f} ms   "
          f"ratio {ratio:6.2f}x{flag}")
    return ratio


def peak_rss_mib():
    """Peak resident set size of this process so far, in MiB."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


# ---- the chunk codecs on their own --------------------------------------------

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
# What the file paths use, by element width (src/io/deflate_codec.cpp).
ENCODER = {1: "isal:3", 4: "libdeflate:3"}
DECODER = {1: "isal", 4: "libdeflate"}


def codec_tool():
    """Builds bench/codec_bench.c (once) next to the module's build and returns its path."""
    import subprocess
    out_dir = os.path.join(BENCH_DIR, os.pardir, "build", "bench")
    os.makedirs(out_dir, exist_ok=True)
    src = os.path.join(BENCH_DIR, "codec_bench.c")
    exe = os.path.join(out_dir, "codec_bench")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
        subprocess.run(["cc", "-O2", "-o", exe, src, "-ldeflate", "-lisal", "-lz"], check=True)
    return exe


def codec_run(raw, chunk_bytes, codecs, repeat=3):
    """Runs the codec bench on the bytes of `raw` (a NumPy array) cut into
    chunks of `chunk_bytes`; returns {codec: (packed_bytes, compress_s, decompress_s)}
    for whole chunks, single-threaded, CPU time."""
    import subprocess
    import tempfile
    with tempfile.NamedTemporaryFile(suffix=".raw") as f:
        raw.tofile(f.name)
        out = subprocess.run([codec_tool(), f.name, str(chunk_bytes), str(repeat), *codecs], check=True,
                             capture_output=True, text=True).stdout
    result = {}
    for line in out.splitlines():
        name, packed, tc, td = line.split()
        result[name] = (int(packed), float(tc), float(td))
    return result


def cores_used():
    n = os.environ.get("OMP_NUM_THREADS")
    return int(n) if n and n.isdigit() else len(os.sched_getaffinity(0))


def codec_rates(raw, chunk_bytes):
    """Single-core bytes per second of the file paths' own codec on these bytes:
    (compress, decompress) of raw bytes."""
    width = raw.dtype.itemsize
    key = f"{ENCODER[width]}/{DECODER[width]}"
    nbytes = (raw.nbytes // chunk_bytes) * chunk_bytes
    _, tc, td = codec_run(raw, chunk_bytes, [key])[key]
    return nbytes / tc, nbytes / td


def report_limit(name, seconds, limit_seconds):
    """Prints how close a file path came to the codec's own limit on all cores."""
    print(f"  {name:<42s} at {limit_seconds / seconds:5.2f} of codec single-core throughput x {cores_used()} cores")
