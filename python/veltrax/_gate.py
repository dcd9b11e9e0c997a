"""Which part of every A-scan a C-scan shows: a time window, or a depth window below each
A-scan's surface echo. Shared by the pictures and the data files, without matplotlib."""
from __future__ import annotations

import os
from typing import Union

import numpy as np

from _veltrax import SAMScan

ScanLike = Union[SAMScan, str, "os.PathLike[str]"]

#: The C-scan modes of ``SAMScan.image`` with the unit of their values.
IMAGE_MODES: dict[str, str] = {
    "absmax": "peak amplitude |x| (counts)",
    "max": "maximum amplitude (counts)",
    "power": "energy Σx² (counts²)",
}


def select_window(scan: ScanLike, window: tuple[float, float] | None = None, surface: float | None = None,
                  depth: tuple[float, float] | None = None) -> SAMScan:
    """The scan a windowed C-scan shows.

    ``window=(t0, t1)`` cuts every A-scan to the times t0..t1 ns (``_time_range_select``).
    ``surface=threshold, depth=(d0, d1)`` aligns every A-scan on its first sample of magnitude
    at least threshold × 127 (``_zgate_copy``) and keeps d0..d1 ns below it; an A-scan without
    such a sample becomes zeros, and a window running past the end of an A-scan is moved back
    to fit. Without arguments the scan itself is returned.
    """
    s = scan if isinstance(scan, SAMScan) else SAMScan(os.fspath(scan), mmap=True)
    if window is not None and (surface is not None or depth is not None):
        raise ValueError("give either a time window or a surface threshold with a depth window, not both")
    if (surface is None) != (depth is None):
        raise ValueError("a depth window needs a surface threshold, and a surface threshold a depth window")
    if window is not None:
        t0, t1 = window
        return s._time_range_select(float(t0), float(t1))
    if surface is not None and depth is not None:
        d0, d1 = float(depth[0]), float(depth[1])
        if not 0 <= d0 < d1:
            raise ValueError(f"depth window must satisfy 0 <= D0 < D1 (ns), got {d0:g} {d1:g}")
        period = s.samplespacing
        length = min(int(np.ceil(d1 / period)) + 1, s.scanlen)
        gated = s._zgate_copy(float(surface), length)
        # Every gated A-scan now starts at its surface echo: drop the per-A-scan offsets so
        # that one time window, relative to tzero, is a depth window for all of them.
        gated.starts = None
        tz = float(gated.header.tzero)
        return gated._time_range_select(tz + d0, tz + d1)
    return s


def _window_text(window: tuple[float, float] | None, surface: float | None,
                 depth: tuple[float, float] | None) -> str:
    if window is not None:
        return f"\n{window[0]:g}–{window[1]:g} ns"
    if depth is not None:
        return f"\n{depth[0]:g}–{depth[1]:g} ns below the surface (threshold {surface:g})"
    return ""
