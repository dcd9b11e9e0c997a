"""napari reader of ``.h5sam`` acquisitions (declared in ``napari.yaml``, an npe2 manifest).

The signals come as a lazy (nlines, cols, scanlen) int8 array: indexing reads only the chunks
that hold the A-scans asked for (all cores, once each), so napari's slices of a large file cost
what they show. The scale is the pixel size in mm across the grid and the sample period in ns
along time, with the time axis starting at ``tzero``. The labels come as a labels layer one
voxel thick across the whole time axis, so that they show on every slice; napari's labels are
non-negative, so the layer holds the label value + 1 (0: unlabeled, 1: healthy, 2: the first
defect class, ...), and its ``features`` name each value.
"""
from __future__ import annotations

import os
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

import _veltrax

LayerData = tuple[Any, dict[str, Any], str]


class LazyGrid:
    """A read-only (nlines, cols, scanlen) view of an open .h5sam file's signals."""

    def __init__(self, path: str) -> None:
        self.file = _veltrax.io.open_h5sam(path)
        h = self.file.header
        self.nlines, self.cols, self.scanlen = h.nlines, h.scanspline, h.scanlen
        rows, length = self.file.data.shape
        if rows != self.nlines * self.cols or length != self.scanlen:
            raise ValueError(f"{path}: the signals ({rows} x {length}) do not fill the header's grid "
                             f"({self.nlines} x {self.cols} A-scans of {self.scanlen} samples)")

    shape = property(lambda self: (self.nlines, self.cols, self.scanlen))
    dtype = np.dtype(np.int8)
    ndim = 3
    size = property(lambda self: self.nlines * self.cols * self.scanlen)

    def __len__(self) -> int:
        return self.nlines

    def __getitem__(self, key: Any) -> npt.NDArray[np.int8]:
        if not isinstance(key, tuple):
            key = (key,)
        if any(k is Ellipsis for k in key):
            i = key.index(Ellipsis)
            key = key[:i] + (slice(None),) * (3 - len(key) + 1) + key[i + 1:]
        key = key + (slice(None),) * (3 - len(key))
        if len(key) != 3:
            raise IndexError(f"too many indices for a 3-D array: {len(key)}")
        lk, ck, tk = key
        lines = np.arange(self.nlines)[lk]
        cols = np.arange(self.cols)[ck]
        rows = (np.atleast_1d(lines)[:, None] * self.cols + np.atleast_1d(cols)[None, :]).reshape(-1)
        if isinstance(tk, (int, np.integer)):
            t = np.arange(self.scanlen)[tk]
            block = self.file.data[rows, int(t):int(t) + 1]
        elif isinstance(tk, slice) and (tk.step in (None, 1)):
            block = self.file.data[rows, tk]
        else:
            block = self.file.data[rows][:, tk]
        out = np.asarray(block).reshape(np.atleast_1d(lines).size, np.atleast_1d(cols).size, -1)
        if isinstance(tk, (int, np.integer)):
            out = out[:, :, 0]
        if np.ndim(cols) == 0:
            out = out[:, 0]
        if np.ndim(lines) == 0:
            out = out[0]
        return out

    def __array__(self, dtype: Any = None, copy: Any = None) -> npt.NDArray[Any]:
        whole = np.asarray(self.file.data[:]).reshape(self.shape)
        return whole if dtype is None else whole.astype(dtype)


def read_h5sam(path: str) -> list[LayerData]:
    """The layers of one acquisition: its signals (image) and its labels."""
    grid = LazyGrid(path)
    h = grid.file.header
    mm = h.resolution / 1000.0 if h.resolution > 0 else 1.0
    dt = 1000.0 / h.samplerate
    name = os.path.splitext(os.path.basename(path))[0]
    unit = "mm" if h.resolution > 0 else "pixel"
    image = (grid, {"name": name, "scale": (mm, mm, dt), "translate": (0.0, 0.0, float(h.tzero)),
                    "axis_labels": ("y", "x", "time"), "units": (unit, unit, "ns"),
                    "contrast_limits": (-128, 127), "colormap": "gray",
                    "metadata": {"path": path, "header": {"nlines": h.nlines, "cols": h.scanspline,
                                                          "scanlen": h.scanlen, "samplerate_mhz": h.samplerate,
                                                          "tzero_ns": h.tzero, "resolution_um": h.resolution}}},
             "image")
    values = np.asarray(grid.file.samlabels.labels, np.int16)
    names = list(grid.file.samlabels.label_names) or ["healthy"]
    shown = (values + 1).astype(np.uint8).reshape(h.nlines, h.scanspline, 1)
    top = int(values.max()) if values.size else -1
    label_names = ["unlabeled"] + [names[v] if v < len(names) else f"label{v}" for v in range(max(top, 0) + 1)]
    labels = (shown, {"name": f"{name} labels", "scale": (mm, mm, h.scanlen * dt),
                      "translate": (0.0, 0.0, float(h.tzero)), "opacity": 0.5,
                      "features": {"index": list(range(len(label_names))), "class": label_names},
                      "metadata": {"label_names": names, "value_offset": 1}}, "labels")
    return [image, labels]


def get_reader(path: str | list[str]) -> Callable[[Any], list[LayerData]] | None:
    """The reader of ``path`` when it is a .h5sam file (napari asks with one path or a list)."""
    paths = [path] if isinstance(path, (str, os.PathLike)) else list(path)
    if not paths or not all(os.fspath(p).lower().endswith(".h5sam") for p in paths):
        return None

    def read(p: Any) -> list[LayerData]:
        ps = [p] if isinstance(p, (str, os.PathLike)) else list(p)
        return [layer for one in ps for layer in read_h5sam(os.fspath(one))]

    return read
