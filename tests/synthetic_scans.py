"""A small acquisition with a buried defect, for the picture and command-line tests.

A surface echo near sample 60 (its depth varies over the grid) and, under a block of the grid,
a second echo 100 samples (500 ns) below the surface: visible in a C-scan of the depth window
around it, invisible in the surface-dominated C-scan of the whole A-scans.
"""
import numpy as np

import _veltrax as vx

LINES, COLS, SCANLEN = 24, 36, 300
SAMPLERATE, TZERO, RESOLUTION = 200.0, 1000, 50.0  # MHz (5 ns per sample), ns, µm per pixel
DEFECT = (slice(6, 14), slice(20, 30))  # lines, columns
DEFECT_DEPTH = 100  # samples below the surface echo


def defect_mask():
    mask = np.zeros((LINES, COLS), bool)
    mask[DEFECT] = True
    return mask


def defect_scan(seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(SCANLEN)
    surface = 60 + np.rint(4 * np.sin(np.arange(COLS) / 5.0))[None, :] + np.zeros((LINES, 1))
    surface = surface.reshape(-1, 1)
    x = 110 * np.exp(-(((t - surface) / 3.0) ** 2)) * np.cos(0.9 * (t - surface))
    mask = defect_mask().reshape(-1, 1)
    x = x + mask * 70 * np.exp(-(((t - surface - DEFECT_DEPTH) / 3.0) ** 2)) * np.cos(0.9 * (t - surface - DEFECT_DEPTH))
    data = np.clip(np.rint(x + rng.normal(0, 2, x.shape)), -128, 127).astype(np.int8)
    header = vx.SAMHeader(COLS, LINES, SCANLEN, SAMPLERATE, TZERO, RESOLUTION, mode="echo", cellid="c-7",
                          extra={"operator": "lab", "gain_db": 12.5})
    labels = vx.SAMLabels(np.where(mask[:, 0], 1, 0).astype(np.int8), ["healthy", "void"])
    return vx.SAMScan.from_data(data, header, samlabels=labels)
