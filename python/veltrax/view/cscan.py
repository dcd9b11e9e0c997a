"""C-scans, A-scans and B-scans of an acquisition held in memory as one int8 matrix.

Everything here works on views of the (n_signals, scanlen) int8 matrix: a C-scan is computed
block by block of A-scans on all cores (NumPy releases the interpreter lock inside its
reductions), so no float copy of the cube is ever made. The values equal those of
``SAMScan.image`` on the same window (``_time_range_select``, or the surface-following window of
:func:`veltrax.plot.select_window`).
"""
from __future__ import annotations

import math
import os
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from _veltrax import SAMHeader, SAMScan
from _veltrax import preprocessing as _pp

#: What a C-scan can show, with the unit of its values.
CSCAN_MODES: dict[str, str] = {
    "absmax": "peak amplitude |x| (counts)",
    "max": "maximum amplitude (counts)",
    "power": "energy Σx² (counts²)",
    "tof": "time of flight of the peak (ns)",
    "depth": "depth of the peak (µm)",
}

# Bytes of signal handed to one task: small enough to stay in cache-sized pieces and to keep
# every core busy, large enough that the per-task overhead does not show.
_BLOCK_BYTES = 4 << 20
_pool: ThreadPoolExecutor | None = None


def _workers() -> ThreadPoolExecutor:
    global _pool
    if _pool is None:
        _pool = ThreadPoolExecutor(max_workers=os.cpu_count() or 1, thread_name_prefix="veltrax-cscan")
    return _pool


@dataclass(frozen=True)
class Gate:
    """Which samples of each A-scan a C-scan reduces.

    ``kind`` "window": the times ``t0``..``t1`` ns on the acquisition's time axis (the samples
    ``_time_range_select(t0, t1)`` keeps). ``kind`` "surface": ``d0``..``d1`` ns below each
    A-scan's first sample of magnitude at least ``threshold`` × 127 (an A-scan without one gives
    no value).
    """

    kind: str = "window"
    t0: float = -math.inf
    t1: float = math.inf
    threshold: float = 0.5
    d0: float = 0.0
    d1: float = 100.0

    def describe(self) -> str:
        if self.kind == "surface":
            return f"{self.d0:g}–{self.d1:g} ns below the surface (threshold {self.threshold:g})"
        return f"{self.t0:g}–{self.t1:g} ns"

    def record(self) -> dict[str, float | str]:
        """The gate as the fields an export records."""
        if self.kind == "surface":
            return {"kind": "surface", "threshold": self.threshold, "depth_start_ns": self.d0,
                    "depth_end_ns": self.d1}
        return {"kind": "window", "start_ns": self.t0, "end_ns": self.t1}


def sample_period(header: SAMHeader) -> float:
    """Time between two samples in ns."""
    return 1000.0 / header.samplerate


def time_span(header: SAMHeader) -> tuple[float, float]:
    """First and last sample time of the acquisition in ns."""
    dt = sample_period(header)
    return float(header.tzero), float(header.tzero) + max(header.scanlen - 1, 0) * dt


def record_end(header: SAMHeader) -> float:
    """Where the record ends in ns, one sample period after its last sample: a time window
    keeps the samples at t0 <= t < t1, so a window up to here keeps every sample."""
    return float(header.tzero) + max(header.scanlen, 1) * sample_period(header)


def _window_samples(header: SAMHeader, t0: float, t1: float) -> tuple[int, int]:
    # The rounding of _time_range_select: nearest sample, ties to even, clamped to the A-scan.
    inv = 1.0 / sample_period(header)
    tz = float(header.tzero)
    first = max(0, int(np.rint((t0 - tz) * inv))) if math.isfinite(t0) else 0
    last = min(header.scanlen, int(np.rint((t1 - tz) * inv))) if math.isfinite(t1) else header.scanlen
    if first >= last:
        raise ValueError(f"the time window {t0:g}–{t1:g} ns holds no sample")
    return first, last


@dataclass(frozen=True)
class _SurfacePlan:
    limit: int   # T rounded up: |x| >= threshold * 127 exactly when x >= limit or x <= -limit
    length: int  # samples kept below the surface before the depth window is cut
    first: int   # depth window, in samples from the surface
    last: int


def _surface_plan(header: SAMHeader, gate: Gate) -> _SurfacePlan:
    if not 0.0 <= gate.threshold <= 1.0:
        raise ValueError(f"the surface threshold must lie in [0, 1], got {gate.threshold:g}")
    if not 0.0 <= gate.d0 < gate.d1:
        raise ValueError(f"the depth window must satisfy 0 <= start < end (ns), got {gate.d0:g}–{gate.d1:g}")
    dt = sample_period(header)
    length = min(int(math.ceil(gate.d1 / dt)) + 1, header.scanlen)
    inv = 1.0 / dt
    first = max(0, int(np.rint(gate.d0 * inv)))
    last = min(length, int(np.rint(gate.d1 * inv)))
    if first >= last:
        raise ValueError(f"the depth window {gate.d0:g}–{gate.d1:g} ns holds no sample")
    return _SurfacePlan(int(math.ceil(gate.threshold * 127.0)), length, first, last)


def surface_index(block: npt.NDArray[np.int8], limit: int) -> npt.NDArray[np.int64]:
    """Index of each row's first sample of magnitude at least ``limit``, -1 when none."""
    hit = block >= limit
    hit |= block <= -limit
    idx = hit.argmax(axis=1)
    found = hit[np.arange(block.shape[0]), idx]
    return np.where(found, idx, -1)


def _gated(block: npt.NDArray[np.int8], header: SAMHeader, gate: Gate,
           plan: _SurfacePlan | None) -> tuple[npt.NDArray[np.int8], npt.NDArray[np.int64], npt.NDArray[np.bool_]]:
    """The gated samples of a block of A-scans, the index of each one's first gated sample, and
    which A-scans have a value."""
    n = block.shape[0]
    if plan is None:
        first, last = _window_samples(header, gate.t0, gate.t1)
        return block[:, first:last], np.full(n, first, np.int64), np.ones(n, bool)
    surf = surface_index(block, plan.limit)
    found = surf >= 0
    start = np.minimum(np.where(found, surf, 0), header.scanlen - plan.length) + plan.first
    idx = start[:, None] + np.arange(plan.last - plan.first)[None, :]
    seg = np.take_along_axis(block, idx, axis=1)
    seg[~found] = 0
    return seg, start, found


def _reduce(seg: npt.NDArray[np.int8], mode: str) -> npt.NDArray[Any]:
    out: npt.NDArray[Any]
    if mode == "max":
        out = seg.max(axis=1)
    elif mode == "absmax":
        top = seg.max(axis=1).astype(np.int16)
        bottom = seg.min(axis=1).astype(np.int16)
        out = np.minimum(np.maximum(top, -bottom), 127).astype(np.int8)
    else:
        # Exact in 64-bit integers, hence equal to a float64 accumulation of the same squares.
        wide = seg.astype(np.int32)
        out = np.einsum("ij,ij->i", wide, wide, dtype=np.int64).astype(np.float32)
    return out


def _peak_index(seg: npt.NDArray[np.int8]) -> npt.NDArray[np.int64]:
    idx: npt.NDArray[np.int64] = np.abs(seg.astype(np.int16)).argmax(axis=1)
    return idx


def _block_rows(n: int, width: int) -> int:
    return max(1, _BLOCK_BYTES // max(width, 1))


def compute_cscan(data: npt.NDArray[np.int8], header: SAMHeader, mode: str, gate: Gate, *,
                  velocity: float = 6320.0, starts: npt.NDArray[np.int32] | None = None,
                  scan: SAMScan | None = None) -> npt.NDArray[np.generic]:
    """The C-scan (nlines, cols) of ``data`` (n_signals, scanlen) for ``mode`` and ``gate``.

    "max" and "absmax" give int8 and "power" float32, equal to ``image(mode)`` of the gated
    scan. "tof" gives the time in ns of each A-scan's largest magnitude inside the gate (float32,
    NaN where the surface gate found no surface); "depth" the depth of that peak in µm for a
    sound ``velocity`` in m/s, below the surface echo (surface gate) or below the start of the
    time window (pulse-echo: half the time difference).

    ``scan``, the loaded scan whose signals ``data`` is: a window over every sample is then
    its own ``image(mode)``, about three times as fast (the first C-scan a viewer shows).
    """
    if mode not in CSCAN_MODES:
        raise ValueError(f"unsupported C-scan mode {mode!r}: choose from {', '.join(CSCAN_MODES)}")
    if gate.kind not in ("window", "surface"):
        raise ValueError(f"unknown gate kind {gate.kind!r}")
    nlines, cols = header.nlines, header.scanspline
    n = data.shape[0]
    if n != nlines * cols or data.shape[1] != header.scanlen:
        raise ValueError(f"the signals ({data.shape[0]} x {data.shape[1]}) do not fill the header's grid "
                         f"({nlines} x {cols} A-scans of {header.scanlen} samples)")
    plan = _surface_plan(header, gate) if gate.kind == "surface" else None
    if plan is None:
        whole = _window_samples(header, gate.t0, gate.t1) == (0, header.scanlen)  # refuses an empty window
        if whole and mode in ("max", "absmax", "power") and scan is not None and scan.loaded:
            image: npt.NDArray[np.generic] = scan.image(mode)
            return image
    dt = sample_period(header)
    timed = mode in ("tof", "depth")
    out = np.empty(n, np.float32 if timed or mode == "power" else np.int8)
    shift = None
    if timed and starts is not None and len(starts) == n:
        shift = np.maximum(np.asarray(starts, np.int64), 0)  # as SAMScan.time(i): starts <= 0 leave the axis

    def work(r0: int, r1: int) -> None:
        block = data[r0:r1]
        seg, start, found = _gated(block, header, gate, plan)
        if not timed:
            out[r0:r1] = _reduce(seg, mode)
            return
        peak = start + _peak_index(seg)
        if shift is not None:
            peak = peak + shift[r0:r1]
            start = start + shift[r0:r1]
        t = header.tzero + peak * dt
        if mode == "tof":
            vals = t
        elif plan is not None:
            surf = start - plan.first
            vals = velocity * (peak - surf) * dt * 1e-3 / 2.0
        else:
            vals = velocity * (peak - start) * dt * 1e-3 / 2.0
        out[r0:r1] = np.where(found, vals, np.nan)

    width = plan.length if plan is not None else header.scanlen
    step = _block_rows(n, width)
    bounds = [(r, min(r + step, n)) for r in range(0, n, step)]
    if len(bounds) <= 1:
        for r0, r1 in bounds:
            work(r0, r1)
    else:
        for f in [_workers().submit(work, r0, r1) for r0, r1 in bounds]:
            f.result()
    return out.reshape(nlines, cols)


def gate_times(row: npt.NDArray[np.int8], header: SAMHeader, gate: Gate) -> tuple[float, float] | None:
    """Start and end time in ns of the gate on one A-scan (None when the surface gate finds no
    surface on it)."""
    dt = sample_period(header)
    if gate.kind == "surface":
        plan = _surface_plan(header, gate)
        surf = int(surface_index(row[None, :], plan.limit)[0])
        if surf < 0:
            return None
        start = min(surf, header.scanlen - plan.length)
        return header.tzero + (start + plan.first) * dt, header.tzero + (start + plan.last - 1) * dt
    first, last = _window_samples(header, gate.t0, gate.t1)
    return header.tzero + first * dt, header.tzero + (last - 1) * dt


def gate_lines(rows: npt.NDArray[np.int8], header: SAMHeader, gate: Gate) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Gate start and end times (ns) of each of a few A-scans (NaN where there is no surface)."""
    dt = sample_period(header)
    if gate.kind != "surface":
        first, last = _window_samples(header, gate.t0, gate.t1)
        n = rows.shape[0]
        return (np.full(n, header.tzero + first * dt), np.full(n, header.tzero + (last - 1) * dt))
    plan = _surface_plan(header, gate)
    surf = surface_index(rows, plan.limit)
    start = np.minimum(np.where(surf >= 0, surf, 0), header.scanlen - plan.length)
    t0 = np.where(surf >= 0, header.tzero + (start + plan.first) * dt, np.nan)
    t1 = np.where(surf >= 0, header.tzero + (start + plan.last - 1) * dt, np.nan)
    return t0, t1


def envelope(row: npt.NDArray[np.int8]) -> npt.NDArray[np.float32]:
    """Hilbert envelope of one A-scan."""
    env: npt.NDArray[np.float32] = _pp.envelope(row.astype(np.float32)[None, :])[0]
    return env


def bscan_line(data: npt.NDArray[np.int8], header: SAMHeader, line: int) -> npt.NDArray[np.int8]:
    """The A-scans of one grid line, (cols, scanlen): a view."""
    cols = header.scanspline
    return data[line * cols:(line + 1) * cols]


def bscan_column(data: npt.NDArray[np.int8], header: SAMHeader, col: int) -> npt.NDArray[np.int8]:
    """The A-scans of one grid column, (nlines, scanlen): a view."""
    return data[col::header.scanspline]


def peak_decimate(rows: npt.NDArray[np.int8], most: int) -> tuple[npt.NDArray[np.int8], int]:
    """At most ``most`` samples per A-scan for display: each group of ``k`` consecutive samples
    becomes its sample of largest magnitude, so that echoes survive. Returns the samples and k."""
    length = rows.shape[1]
    k = max(1, -(-length // most))
    if k == 1:
        return rows, 1
    usable = (length // k) * k
    groups = rows[:, :usable].reshape(rows.shape[0], -1, k)
    pick = np.abs(groups.astype(np.int16)).argmax(axis=2)
    return np.take_along_axis(groups, pick[..., None], axis=2)[..., 0], k
