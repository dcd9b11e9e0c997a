"""Example pipeline over a synthetic SAM acquisition.

Run with ./run.sh example. Each step prints what it did.
"""
import os
import tempfile

import numpy as np

import _veltrax as vx


def step(title):
    print(f"\n== {title}")


def metadata_step(rng):
    """Builds an acquisition header and two label sets, then merges the labels by name."""
    step("header and labels")
    header = vx.SAMHeader(scanspline=64, nlines=32, scanlen=512, samplerate=250.0, tzero=1200,
                          resolution=25.0, mode="echo", cellid="demo-1",
                          extra={"operator": "lab", "gain_db": 12.5, "gates": [120, 380]})
    t = header.time()
    print(f"header: {header.nlines} x {header.scanspline} A-scans of {header.scanlen} samples "
          f"at {header.samplerate} MHz, time axis {t[0]:.0f} .. {t[-1]:.0f} ns; hash {header.__hash__():#018x}")
    print(f"header extra: {header.extra}")

    n = header.nlines * header.scanspline
    first = vx.SAMLabels(rng.choice([-1, 0, 1, 2], size=n), ["healthy", "crack", "void"])
    second = vx.SAMLabels(rng.choice([-1, 0, 1, 2], size=n), ["healthy", "Void", "delamination"])
    merged = vx.merge_labels([first, second])
    print(f"labels: {first.class_distribution()} + {second.class_distribution()}")
    print(f"merged by name: {merged.label_names}, {len(merged)} signals, {merged.class_distribution()}")
    merged.relabel({"void": "crack"})
    positives = int((merged.to_binary("crack") == 1).sum())
    print(f"voids relabelled as cracks: {merged.label_names}, {positives} positive signals for 'crack'")
    return header, merged


def synthetic_acquisition(rng, header, labels):
    """A-scans with one echo whose depth varies smoothly over the grid, plus noise."""
    n = header.nlines * header.scanspline
    t = np.arange(header.scanlen, dtype=np.float64)
    lines, cols = np.divmod(np.arange(n), header.scanspline)
    delay = 150 + 40 * np.sin(lines / 5.0) + 20 * np.cos(cols / 7.0)
    echo = np.exp(-(((t - delay[:, None]) / 12.0) ** 2)) * np.sin(0.6 * (t - delay[:, None]))
    data = np.clip(110 * echo + rng.normal(0, 4, (n, header.scanlen)), -128, 127).astype(np.int8)
    return vx.SAMScan.from_data(data, header, samlabels=labels)


def scan_files_step(rng, header, labels, workdir):
    """Writes an acquisition, reopens it lazily, rotates, mirrors and crops it, and saves the result."""
    step("scan files and grid transforms")
    n = header.nlines * header.scanspline
    # The merged set covers two acquisitions; this one takes the first half.
    scan = synthetic_acquisition(rng, header, vx.SAMLabels(labels.labels[:n], labels.label_names))
    raw_path = os.path.join(workdir, "acquisition.h5sam")
    scan.to_h5sam(raw_path)
    print(f"wrote {raw_path}: {len(scan)} A-scans, grid {scan.shape}, {os.path.getsize(raw_path) / 1e6:.2f} MB "
          f"(deflate 3, {scan.data.nbytes / 1e6:.2f} MB raw)")

    lazy = vx.SAMScan.from_file(raw_path, mmap=True)
    print(f"reopened lazily: loaded={lazy.loaded}, {len(lazy)} A-scans, classes {lazy.samlabels.class_distribution()}")
    lazy._rotate(90)
    print(f"rotated 90 degrees clockwise: grid {lazy.shape}, loaded={lazy.loaded}")
    lazy._mirror("x")
    lazy._rectangle_select_ip(8, 56, 4, 28)
    print(f"mirrored left/right and cropped to lines 8..56, columns 4..28: grid {lazy.shape}, {len(lazy)} A-scans")
    grid = scan.data.reshape(scan.nlines, scan.cols, scan.scanlen)
    expected = np.rot90(grid, -1)[:, ::-1][8:56, 4:28].reshape(-1, scan.scanlen)
    print(f"A-scans match NumPy's rot90/flip/slice of the original grid: {np.array_equal(lazy.data, expected)}")
    out_path = os.path.join(workdir, "acquisition_cropped.h5sam")
    lazy.to_h5sam(out_path)
    back = vx.SAMScan(out_path)
    same = np.array_equal(back.data, lazy.data) and list(back.labels) == list(lazy.labels)
    print(f"saved {out_path} and read it back: grid {back.shape}, identical={same}, "
          f"classes {back.samlabels.class_distribution()}")
    return back


def spectra_and_features(scan):
    """Welch PSDs and power spectrograms of every A-scan, and features of the spectra."""
    step("spectra and features")
    freqs, psd = scan.psd(nperseg=128, noverlap=64)
    peak = freqs[np.argmax(psd.mean(axis=0))]
    print(f"Welch PSD of {psd.shape[0]} A-scans: {psd.shape[1]} bins up to {freqs[-1] / 1e6:.0f} MHz, "
          f"mean spectrum peaks at {peak / 1e6:.1f} MHz")
    _, times, sxx = scan.power_spectrogram(64, 32)
    print(f"power spectrogram: {sxx.shape[1]} bins x {sxx.shape[2]} frames per A-scan, "
          f"frame centres {times[0] * 1e9:.0f} .. {times[-1] * 1e9:.0f} ns")
    u = vx.utils
    features = {
        "kurtosis": u.kurt(scan.data.astype(np.float32)),
        "spectral entropy (bits)": u.spectral_entropy(psd),
        "spectral flatness": u.spectral_flatness(psd),
        "spectral centroid (MHz)": u.spectral_centroid(freqs, psd) / 1e6,
        "energy >= 40 MHz / below": u.spectral_energy_ratio(freqs, psd, 40e6),
    }
    for name, values in features.items():
        print(f"  {name:<26s} mean {values.mean():9.4f}   range [{values.min():.4f}, {values.max():.4f}]")


def main():
    rng = np.random.default_rng(7)
    step("module")
    print(vx.__doc__)
    header, labels = metadata_step(rng)
    with tempfile.TemporaryDirectory() as workdir:
        scan_files_step(rng, header, labels, workdir)
    spectra_and_features(synthetic_acquisition(rng, header, None))


if __name__ == "__main__":
    main()
