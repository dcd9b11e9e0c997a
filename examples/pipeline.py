"""Example pipeline over a synthetic SAM acquisition.

Run with ./run.sh example. Each step prints what it did.
"""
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


def main():
    rng = np.random.default_rng(7)
    step("module")
    print(vx.__doc__)
    metadata_step(rng)


if __name__ == "__main__":
    main()
