"""Scan and dataset files written with h5py, for the dataset file tests.

Writing the inputs with h5py (not with the module) keeps the conversion tests
independent of the module's own .h5sam writer.
"""
import os

import h5py
import numpy as np


def write_h5sam(path, data, nlines, cols, resolution=10.0, labels=None, names=None, scanlen=None):
    """A .h5sam file: header attributes, int8 `data`, optional labels and names."""
    data = np.asarray(data, dtype=np.int8)
    with h5py.File(path, "w") as f:
        g = f.create_group("header")
        g.attrs["scanspline"] = np.int64(cols)
        g.attrs["nlines"] = np.int64(nlines)
        g.attrs["scanlen"] = np.int64(data.shape[1] if scanlen is None else scanlen)
        g.attrs["samplerate"] = 100.0
        g.attrs["resolution"] = float(resolution)
        f.create_dataset("data", data=data)
        if labels is not None:
            f.create_dataset("labels", data=np.asarray(labels, dtype=np.int8))
        if names is not None:
            f.create_dataset("label_names", data=np.array([n.encode() for n in names], dtype="S"))
    return str(path)


def random_int8(rng, rows, cols):
    return rng.integers(-128, 128, size=(rows, cols), dtype=np.int16).astype(np.int8)


def padded(blocks, pad):
    """The padded float32 matrix the dataset must hold for int8 `blocks`."""
    width = max(b.shape[1] for b in blocks)
    rows = []
    for b in blocks:
        out = np.full((b.shape[0], width), pad, dtype=np.float32)
        out[:, : b.shape[1]] = b
        rows.append(out)
    return np.concatenate(rows)


def leftovers(directory):
    """Names in `directory` that look like temporary files of an interrupted write."""
    return [n for n in os.listdir(directory) if ".tmp" in n]


def chunk_rows(rows, cols):
    """The matrix chunk rule: whole rows, at most 1 MiB."""
    if rows == 0 or cols == 0 or 4 * cols > 1048576:
        return 1
    return min(rows, 1048576 // (4 * cols))
