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
