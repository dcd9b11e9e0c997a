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


def synthetic_scan(rng, nlines, cols, scanlen, names):
    """A scan of decaying echoes at varying depths, labelled with random classes."""
    t = np.arange(scanlen)
    depth = rng.integers(scanlen // 8, scanlen // 2, size=(nlines * cols, 1))
    u = t[None, :] - depth
    signals = 100 * np.exp(-np.abs(u) / 20.0) * np.cos(0.5 * u) + rng.normal(0, 2, (nlines * cols, scanlen))
    header = vx.SAMHeader(scanspline=cols, nlines=nlines, scanlen=scanlen, samplerate=250.0, tzero=0,
                          resolution=25.0)
    labels = vx.SAMLabels(rng.choice([0, 1, 2], size=nlines * cols), names)
    return vx.SAMScan.from_data(np.clip(signals, -128, 127).astype(np.int8), header, samlabels=labels)


def dataset_step(rng):
    """Pools two scans into a dataset, preprocesses it, saves, reloads and converts scan files directly."""
    step("dataset")
    a = synthetic_scan(rng, 16, 24, 400, ["healthy", "crack", "void"])
    b = synthetic_scan(rng, 12, 20, 320, ["healthy", "Void", "delamination"])
    ds = vx.SAMDataset([a, b], pad_value=0.0)
    print(f"pooled {ds.cube_counts} A-scans into X {ds.X.shape} float32 (scan lengths {ds.scanlens}, "
          f"padded to {ds.maxlen}); classes {ds.dataset_label_names}: {ds.class_distribution()}")
    sp = ds.spatial
    print(f"provenance of row {len(sp) - 1}: cube {sp.idx[-1]} at x = {sp.x[-1]:.3f} mm, y = {sp.y[-1]:.3f} mm")

    ds._preprocess("bp", cutoff_low=10e6, cutoff_high=60e6, fs=250e6)
    ds._preprocess("envelope")
    ds._preprocess("gate", start=40, end=296)
    ds._preprocess("normalize", mode="max")
    print(f"band-passed, enveloped, gated to {ds.maxlen} samples and normalised: X in "
          f"[{ds.X.min():.2f}, {ds.X.max():.2f}]")
    ds.Z = ds.X.reshape(ds.num_samples, -1, 8).mean(axis=2)  # a coarse feature matrix
    ds.train_indices = rng.permutation(ds.num_samples)[: ds.num_samples * 4 // 5]
    print(f"features Z {ds.Z.shape}; {len(ds.train_indices)} rows for training; cube 1 as an array "
          f"{ds.get_cube_X(1).shape}, its labels {ds.get_cube_labels(1).shape}")

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "pooled.h5samd")
        ds.save(path)
        back = vx.SAMDataset.load(path)
        same = np.array_equal(back.X, ds.X) and np.array_equal(back.Z, ds.Z)
        print(f"saved {os.path.getsize(path) / 1024:.0f} KiB to .h5samd and reloaded: X and Z identical: {same}; "
              f"train indices reset to {len(back.train_indices)} rows")

        paths = []
        for name, scan in (("a", a), ("b", b)):
            paths.append(os.path.join(tmp, f"{name}.h5sam"))
            scan.to_h5sam(paths[-1])
        converted = vx.SAMDataset.convert_from_paths(paths, os.path.join(tmp, "converted.h5samd"))
        pooled_again = vx.SAMDataset([a, b])
        print(f"converted {len(paths)} .h5sam files one at a time: X {converted.X.shape}, equal to pooling in "
              f"memory: {np.array_equal(converted.X, pooled_again.X)}, labels {converted.dataset_label_names}")
    return ds


def main():
    rng = np.random.default_rng(7)
    step("module")
    print(vx.__doc__)
    metadata_step(rng)
    dataset_step(rng)


if __name__ == "__main__":
    main()
