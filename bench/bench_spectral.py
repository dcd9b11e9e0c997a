"""Spectral methods of SAMScan and the utils features against SciPy/NumPy.

40,000 A-scans of 1,024 int8 samples, nperseg 256, noverlap 128. The SciPy
references run on the same samples converted to float32, as the scan methods
see them. Also measures the peak memory that `psd` adds over its input.
"""
import os
import pathlib
import subprocess
import sys

import numpy as np
import scipy.signal
import scipy.stats

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import best_time, report  # noqa: E402

import _veltrax as vx  # noqa: E402

N_SCANS, SCANLEN = 40_000, 1_024
NPERSEG, NOVERLAP = 256, 128
SAMPLERATE = 100.0  # MHz


def make_scan(n_scans=N_SCANS, scanlen=SCANLEN, seed=5):
    """A synthetic acquisition: decaying echoes at random depths plus noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(scanlen, dtype=np.float32)
    data = np.empty((n_scans, scanlen), np.int8)
    for s in range(0, n_scans, 4096):
        k = min(4096, n_scans - s)
        depth = rng.uniform(100, scanlen - 100, size=(k, 1)).astype(np.float32)
        echo = np.exp(-((t - depth) / 12.0) ** 2) * np.sin(2 * np.pi * 0.15 * (t - depth))
        noise = rng.normal(0, 4, size=(k, scanlen))
        data[s:s + k] = np.clip(100 * echo + noise, -128, 127).astype(np.int8)
    header = vx.SAMHeader(200, n_scans // 200, scanlen, SAMPLERATE, 1500, 25.0)
    return vx.SAMScan.from_data(data, header)


def scipy_kwargs():
    return dict(fs=SAMPLERATE * 1e6, window="hann", nperseg=NPERSEG, noverlap=NOVERLAP, detrend=False, axis=-1)


def bench_scan_methods(scan, x):
    kw = scipy_kwargs()
    print(f"{N_SCANS} A-scans x {SCANLEN} samples, nperseg {NPERSEG}, noverlap {NOVERLAP}, "
          f"{os.environ.get('OMP_NUM_THREADS', 'all')} worker threads")
    ours = best_time(lambda: scan.psd(NPERSEG, NOVERLAP), repeat=3)
    ref = best_time(lambda: scipy.signal.welch(x, scaling="density", average="mean", **kw), repeat=1)
    report("psd vs scipy.signal.welch", ours, ref, target=2)
    ours = best_time(lambda: scan.power_spectrogram(NPERSEG, NOVERLAP), repeat=3)
    ref = best_time(lambda: scipy.signal.spectrogram(x, scaling="density", mode="psd", **kw), repeat=2)
    report("power_spectrogram vs scipy.signal.spectrogram", ours, ref, target=2)
    ours = best_time(lambda: scan._compute_stft(NPERSEG, NOVERLAP), repeat=3)
    ref = best_time(lambda: scipy.signal.stft(x, boundary=None, padded=False, scaling="spectrum", **kw), repeat=2)
    report("_compute_stft vs scipy.signal.stft", ours, ref, target=2)


def np_kurt(x):
    x = x.astype(np.float64)
    d = x - x.mean(axis=1, keepdims=True)
    d2 = d * d
    return (d2 * d2).mean(axis=1) / d2.mean(axis=1) ** 2


def np_entropy(p, base=2.0):
    p = p.astype(np.float64)
    s = p.sum(axis=1, keepdims=True)
    q = p / s
    with np.errstate(divide="ignore", invalid="ignore"):
        h = -np.where(q > 0, q * np.log(q), 0.0).sum(axis=1) / np.log(base)
    return np.where(s[:, 0] == 0, 0.0, h)


def np_flatness(p):
    p = p.astype(np.float64)
    mean = p.mean(axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(mean == 0, 0.0, np.exp(np.log(p + 1e-10).mean(axis=1)) / mean)


def np_centroid(f, p):
    den = p.sum(axis=1, dtype=np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(den == 0, 0.0, (p * f).sum(axis=1, dtype=np.float64) / den)


def np_energy_ratio(f, p, crit):
    below = f < crit
    low = p[:, below].sum(axis=1, dtype=np.float64)
    high = p[:, ~below].sum(axis=1, dtype=np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(low == 0, 0.0, high / low)


def bench_features(x, freqs, psd):
    u = vx.utils
    crit = 20e6
    cases = [
        ("kurt vs numpy (40000 x 1024)", lambda: u.kurt(x), lambda: np_kurt(x)),
        ("kurt vs scipy.stats.kurtosis", lambda: u.kurt(x),
         lambda: scipy.stats.kurtosis(x, axis=1, fisher=False)),
        ("spectral_entropy vs numpy", lambda: u.spectral_entropy(psd), lambda: np_entropy(psd)),
        ("spectral_flatness vs numpy", lambda: u.spectral_flatness(psd), lambda: np_flatness(psd)),
        ("spectral_centroid vs numpy", lambda: u.spectral_centroid(freqs, psd), lambda: np_centroid(freqs, psd)),
        ("spectral_energy_ratio vs numpy", lambda: u.spectral_energy_ratio(freqs, psd, crit),
         lambda: np_energy_ratio(freqs, psd, crit)),
        ("fft_spec vs numpy.fft (one A-scan)", lambda: u.fft_spec(x[0], 1e-8),
         lambda: (np.abs(np.fft.rfft(x[0].astype(np.float64))), np.fft.rfftfreq(x.shape[1], 1e-8))),
    ]
    for name, ours, ref in cases:
        number = 200 if "fft_spec" in name else 1
        report(name, best_time(ours, repeat=5, number=number), best_time(ref, repeat=3, number=number), target=2)


# Runs in a fresh interpreter: the peak resident memory that psd adds on top of
# the scan, measured from the kernel's high-water mark reset just before the call
# (allocations in C++ are invisible to tracemalloc). A fixed mmap threshold makes
# the allocator hand large buffers back to the system when they are freed, so
# memory left over from building the scan cannot hide what psd allocates.
_MEMORY_PROBE = """
import sys
sys.path.insert(0, {here!r})
import gc
import bench_spectral as b

def rss(field):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)

scan = b.make_scan()
scan._rectangle_select(0, 1, 0, 8).psd(b.NPERSEG, b.NOVERLAP)  # warm-up: thread pool, code paths
gc.collect()
with open("/proc/self/clear_refs", "w") as fh:
    fh.write("5")
base = rss("VmRSS:")
freqs, psd = scan.psd(b.NPERSEG, b.NOVERLAP)
peak = rss("VmHWM:")
print(peak - base, psd.nbytes + freqs.nbytes)
"""


def bench_psd_memory():
    here = str(pathlib.Path(__file__).resolve().parent)
    try:
        env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072", MALLOC_TRIM_THRESHOLD_="131072")
        out = subprocess.run([sys.executable, "-c", _MEMORY_PROBE.format(here=here)], capture_output=True,
                             text=True, check=True, env=env).stdout.split()
    except (subprocess.CalledProcessError, OSError) as exc:
        print(f"psd peak memory: not measured ({exc})")
        return
    added, output = int(out[0]), int(out[1])
    frames = 256 * 7 * NPERSEG * 4
    spectra = 256 * 7 * (NPERSEG // 2 + 1) * 8
    block = frames + spectra
    full_frames = N_SCANS * 7 * NPERSEG * 4
    mib = 1 << 20
    print(f"psd peak memory added {added / mib:7.1f} MiB   output {output / mib:.1f} MiB + one block "
          f"{block / mib:.1f} MiB = {(output + block) / mib:.1f} MiB   (a full frame buffer alone would be "
          f"{full_frames / mib:.0f} MiB)  {'ok' if added <= output + block + 4 * mib else 'ABOVE bound'}")


def main():
    scan = make_scan()
    x = scan.data.astype(np.float32)
    bench_scan_methods(scan, x)
    freqs, psd = scan.psd(NPERSEG, NOVERLAP)
    bench_features(x, freqs, psd)
    del scan
    bench_psd_memory()


if __name__ == "__main__":
    main()
