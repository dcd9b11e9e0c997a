"""Labelling an acquisition: shapes drawn on the C-scan give their A-scans a class.

A shape is a rectangle or a polygon in mm on the C-scan (x across the columns, y down the
lines); an A-scan is inside when the centre of its pixel is. Every applied shape can be undone.
Saving writes the labels into the acquisition's file with the module's writer, which replaces
the file only once the new one is complete; a file that changed on disk since it was read is not
overwritten.
"""
from __future__ import annotations

import os
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from _veltrax import SAMScan

from veltrax.view.acquisition import Acquisition, FileIdentity



def label_counts(labels: npt.NDArray[np.int8]) -> dict[int, int]:
    """How many entries hold each int8 value present (a histogram: no sort of the grid)."""
    hist = np.bincount(np.asarray(labels, np.int8).ravel().view(np.uint8) ^ 0x80, minlength=256)  # -128..127 -> 0..255
    return {int(k) - 128: int(hist[k]) for k in np.flatnonzero(hist)}

class SaveRefused(Exception):
    """A save that would lose someone else's work or land outside the viewer's files."""


@dataclass(frozen=True)
class Shape:
    kind: str                 # "rect" or "poly"
    xs: tuple[float, ...]     # mm; a rectangle gives its two corners
    ys: tuple[float, ...]


def pixel_centres(nlines: int, cols: int, mm: float) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    y: npt.NDArray[np.float64] = (np.arange(nlines, dtype=np.float64) + 0.5) * mm
    x: npt.NDArray[np.float64] = (np.arange(cols, dtype=np.float64) + 0.5) * mm
    return x, y


def shape_mask(shape: Shape, nlines: int, cols: int, mm: float) -> npt.NDArray[np.bool_]:
    """The (nlines, cols) pixels whose centre lies inside ``shape``."""
    x, y = pixel_centres(nlines, cols, mm)
    if shape.kind == "rect":
        x0, x1 = sorted(shape.xs[:2])
        y0, y1 = sorted(shape.ys[:2])
        return ((y >= y0) & (y <= y1))[:, None] & ((x >= x0) & (x <= x1))[None, :]
    if shape.kind != "poly" or len(shape.xs) < 3:
        raise ValueError("a polygon needs at least three corners")
    # Even-odd rule over the polygon's edges, on the pixel centres' grid.
    px = np.broadcast_to(x[None, :], (nlines, cols))
    py = np.broadcast_to(y[:, None], (nlines, cols))
    inside = np.zeros((nlines, cols), bool)
    vx, vy = np.asarray(shape.xs, float), np.asarray(shape.ys, float)
    for i in range(len(vx)):
        xa, ya, xb, yb = vx[i - 1], vy[i - 1], vx[i], vy[i]
        if ya == yb:
            continue
        crosses = (ya > py) != (yb > py)
        xcross = xa + (py - ya) * (xb - xa) / (yb - ya)
        inside ^= crosses & (px < xcross)
    return inside


def complete_names(names: list[str], labels: npt.NDArray[np.int8]) -> list[str]:
    """Names covering every value in ``labels`` (the first one "healthy")."""
    out = list(names) or ["healthy"]
    top = int(labels.max()) if labels.size else -1
    while len(out) <= top:
        out.append(f"label{len(out)}")
    return out


class LabelEditor:
    """The labels of one acquisition being edited, with undo, and their saving."""

    def __init__(self, acq: Acquisition) -> None:
        self.acq = acq
        self.labels = np.array(acq.scan.labels, dtype=np.int8, copy=True)
        self.names = complete_names(acq.scan.label_names, self.labels)
        self._undo: list[tuple[npt.NDArray[np.int8], list[str]]] = []
        self.saved = True

    @property
    def grid(self) -> npt.NDArray[np.int8]:
        h = self.acq.header
        return self.labels.reshape(h.nlines, h.scanspline)

    def class_value(self, name: str) -> int:
        """The value of class ``name`` (ASCII case ignored), adding it when it is new."""
        name = name.strip()
        if not name:
            raise ValueError("give a class name")
        folded = name.lower()
        if folded == "unlabeled":
            return -1
        for i, known in enumerate(self.names):
            if known.lower() == folded:
                return i
        if len(self.names) >= 127:
            raise ValueError("no room for another class (127 at most)")
        self.names.append(name)
        return len(self.names) - 1

    def apply(self, shape: Shape, name: str, mm: float) -> int:
        """Gives the A-scans inside ``shape`` the class ``name``; returns how many changed."""
        h = self.acq.header
        mask = shape_mask(shape, h.nlines, h.scanspline, mm).reshape(-1)
        before = (self.labels.copy(), list(self.names))
        value = self.class_value(name)
        changed = int(np.count_nonzero(self.labels[mask] != value))
        self._undo.append(before)
        self.labels[mask] = value
        self.saved = False
        return changed

    def undo(self) -> bool:
        if not self._undo:
            return False
        self.labels, self.names = self._undo.pop()
        self.saved = not self._undo and self.saved
        return True

    @property
    def can_undo(self) -> bool:
        return bool(self._undo)

    def counts(self) -> dict[int, int]:
        """A-scans per label value present (-1: unlabeled)."""
        return label_counts(self.labels)

    # ---- saving ------------------------------------------------------------------------------

    def _write(self, scan: SAMScan, path: str) -> None:
        names = complete_names(self.names, self.labels)
        scan.set_labels(self.labels, names)
        scan.to_h5sam(path)  # the file is replaced only once the new one is complete

    def save(self) -> str:
        """Writes the labels into the acquisition's own file; returns the path."""
        acq = self.acq
        if not acq.path:
            raise SaveRefused("this acquisition has no file: use Save as")
        if acq.identity is None or not os.path.exists(acq.path) or FileIdentity.of(acq.path) != acq.identity:
            raise SaveRefused(f"not saved: {os.path.basename(acq.path)} was changed on disk since it was opened "
                              "(use Save as to keep these labels in a new file)")
        self._write(acq.scan, acq.path)
        acq.identity = FileIdentity.of(acq.path)
        self.saved = True
        return acq.path

    def save_as(self, name: str, folder: str | None = None) -> str:
        """Writes the acquisition with these labels to a new file ``name`` beside the original
        (a plain file name ending in .h5sam; an existing file is not overwritten)."""
        name = name.strip()
        if not name or os.path.basename(name) != name or name in (".", "..") or "/" in name or "\\" in name:
            raise SaveRefused(f"give a plain file name (no folder): {name!r}")
        if not name.lower().endswith(".h5sam"):
            name += ".h5sam"
        base = folder if folder is not None else (os.path.dirname(self.acq.path) if self.acq.path else None)
        if not base:
            raise SaveRefused("this acquisition has no folder to save beside")
        target = os.path.join(base, name)
        if os.path.lexists(target):
            raise SaveRefused(f"not saved: {name} already exists")
        self._write(self.acq.scan, target)
        self.acq.path = target
        self.acq.scan.path = target
        self.acq.identity = FileIdentity.of(target)
        self.saved = True
        return target
