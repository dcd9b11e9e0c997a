"""Example pipeline over a synthetic SAM acquisition.

Run with ./run.sh example. Each step prints what it did.
"""
import numpy as np

import _veltrax as vx


def step(title):
    print(f"\n== {title}")


def conditioning_step(rng):
    """Filters, normalises, smooths and envelopes a matrix of synthetic A-scans."""
    step("signal conditioning (preprocessing)")
    pp = vx.preprocessing
    fs = 100e6
    t = np.arange(1024) / fs
    depth = rng.uniform(2e-6, 8e-6, size=(256, 1))
    echoes = np.exp(-((t - depth) / 2e-7) ** 2) * np.sin(2 * np.pi * 15e6 * t)
    x = (echoes + 0.2 * rng.standard_normal(echoes.shape)).astype(np.float32)
    band = pp.bp(x, 5e6, 25e6, fs)
    print(f"band-passed {x.shape[0]} signals of {x.shape[1]} samples (5-25 MHz at 100 MHz): "
          f"noise rms {np.std(x[:, :150]):.3f} -> {np.std(band[:, :150]):.3f}")
    low = pp.lp(x, 20e6, fs)
    smooth = pp.savgol(pp.medfilt(low, 5), 11, 3)
    flat = pp.detrend(smooth)
    print(f"low-passed, median (5) and Savitzky-Golay (11, 3) smoothed, detrended: "
          f"mean {float(np.abs(flat.mean(axis=1)).max()):.2e} at most")
    env = pp.moving_average(pp.envelope(band), 9)
    peak = env.argmax(axis=1) / fs
    print(f"envelope peaks found each echo {np.median(peak - depth[:, 0]) * 1e9:.0f} ns late "
          f"(the forward-only filter's delay)")
    norm = pp.normalize(env, "max")
    gated = pp.gate(norm, 100, 900)
    print(f"normalised each envelope to its own maximum (max {norm.max():.2f}) and gated samples "
          f"100..900 -> {gated.shape}")


def time_domain_step(rng):
    """Downsamples, Z-gates and images a synthetic acquisition."""
    step("time-domain operations (SAMScan)")
    lines, cols, scanlen = 40, 60, 1024
    t = np.arange(scanlen)
    surface = 200 + 40 * np.sin(np.linspace(0, 3, cols))[None, :] + 10 * rng.standard_normal((lines, cols))
    x = 115 * np.exp(-((t - surface.reshape(-1, 1)) / 6.0) ** 2) * np.cos(0.7 * t)
    defect = np.zeros((lines, cols), bool)
    defect[10:20, 25:40] = True
    x += defect.reshape(-1, 1) * 60 * np.exp(-((t - surface.reshape(-1, 1) - 180) / 6.0) ** 2)
    data = np.clip(np.rint(x + rng.normal(0, 3, x.shape)), -128, 127).astype(np.int8)
    scan = vx.SAMScan.from_data(data, vx.SAMHeader(cols, lines, scanlen, 200.0, 1000, 25.0))
    print(f"scan {scan.shape}, {scanlen} samples at {scan.header.samplerate} MHz, tzero {scan.header.tzero} ns")
    half = scan._downsampled(2, "decimate")
    print(f"decimated by 2: {half.header.scanlen} samples at {half.header.samplerate} MHz, "
          f"downsample_factor {half.header.downsample_factor}")
    window = half._time_range_select(1500.0, 3500.0)
    print(f"time window 1500-3500 ns: {window.header.scanlen} samples, tzero {window.header.tzero} ns")
    gated = scan._zgate_copy(0.5, 400)
    starts = gated.starts
    aligned = "folded into tzero" if starts is None else f"starts {int(starts.min())}..{int(starts.max())}"
    print(f"Z-gated on the surface echo (threshold 0.5): {gated.header.scanlen} samples, {aligned}")
    # Cut the gated A-scans to their samples 150..250 (between 750 and 1250 ns after the surface echo).
    sub = gated.copy()
    sub.starts = None
    period = 1000.0 / sub.header.samplerate
    below = sub._time_range_select(sub.header.tzero + 150 * period, sub.header.tzero + 250 * period)
    img = below.image("absmax")
    print(f"C-scan 'absmax' of {below.header.scanlen} samples below the surface {img.shape}: "
          f"defect area mean {img[defect].mean():.0f}, elsewhere {img[~defect].mean():.0f}")
    power = scan.image("power")
    print(f"C-scan 'power' {power.shape} {power.dtype}: {float(power.min()):.0f} .. {float(power.max()):.0f}")


def main():
    rng = np.random.default_rng(7)
    step("module")
    print(vx.__doc__)
    conditioning_step(rng)
    time_domain_step(rng)


if __name__ == "__main__":
    main()
