"""Example pipeline over a synthetic SAM acquisition.

Run with ./run.sh example. Each step prints what it did.
"""
import numpy as np

import _veltrax as vx


def step(title):
    print(f"\n== {title}")


def spectra_and_features(rng):
    """PSDs of every A-scan of a synthetic acquisition and features of those spectra."""
    step("spectra and features")
    nlines, cols, scanlen, samplerate = 40, 50, 1024, 100.0
    t = np.arange(scanlen)
    depth = rng.uniform(200, 800, size=(nlines * cols, 1))
    # A 15 MHz echo at a random depth in each A-scan, plus noise.
    echo = 90 * np.exp(-((t - depth) / 15.0) ** 2) * np.sin(2 * np.pi * 0.15 * (t - depth))
    data = np.clip(echo + rng.normal(0, 3, size=echo.shape), -128, 127).astype(np.int8)
    scan = vx.SAMScan.from_data(data, vx.SAMHeader(cols, nlines, scanlen, samplerate, 1200, 25.0))
    freqs, psd = scan.psd(nperseg=256, noverlap=128)
    peak = freqs[np.argmax(psd.mean(axis=0))]
    print(f"Welch PSD of {psd.shape[0]} A-scans: {psd.shape[1]} bins up to {freqs[-1] / 1e6:.0f} MHz, "
          f"mean spectrum peaks at {peak / 1e6:.1f} MHz")
    f, times, sxx = scan.power_spectrogram(128, 64)
    print(f"power spectrogram: {sxx.shape[1]} bins x {sxx.shape[2]} frames per A-scan")
    u = vx.utils
    features = {
        "kurtosis": u.kurt(data.astype(np.float32)),
        "spectral entropy (bits)": u.spectral_entropy(psd),
        "spectral flatness": u.spectral_flatness(psd),
        "spectral centroid (MHz)": u.spectral_centroid(freqs, psd) / 1e6,
        "energy >= 20 MHz / below": u.spectral_energy_ratio(freqs, psd, 20e6),
    }
    for name, values in features.items():
        print(f"  {name:<26s} mean {values.mean():9.4f}   range [{values.min():.4f}, {values.max():.4f}]")


def main():
    rng = np.random.default_rng(7)
    step("module")
    print(vx.__doc__)
    spectra_and_features(rng)


if __name__ == "__main__":
    main()
