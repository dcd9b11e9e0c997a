"""Pictures of acquisitions: C-scans, B-scans, A-scans and spectra, drawn with matplotlib.

Each function takes a :class:`~veltrax.SAMScan` (or the path of a ``.h5sam`` file, opened
lazily), draws on ``ax`` or on a new Axes, and returns the Axes. Lateral axes are in mm (from the
header's resolution in µm per pixel; in pixels when the header has none) and time axes in ns.
Without a display, matplotlib's Agg backend is used.
"""
from __future__ import annotations

import os
import sys
from typing import Union

import numpy as np
import numpy.typing as npt

import matplotlib

if (sys.platform.startswith("linux") and "matplotlib.pyplot" not in sys.modules
        and "MPLBACKEND" not in os.environ
        and not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))):
    matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402  (after the backend choice)
from matplotlib.axes import Axes  # noqa: E402

from _veltrax import SAMHeader, SAMScan  # noqa: E402
from _veltrax import preprocessing as _pp  # noqa: E402

#: A scan, or the path of a .h5sam file (opened lazily).
ScanLike = Union[SAMScan, str, "os.PathLike[str]"]

__all__ = ["IMAGE_MODES", "ScanLike", "ascan", "bscan", "cscan", "cscan_image", "select_window", "spectrum"]

#: The C-scan modes of ``SAMScan.image`` with the unit of their values.
IMAGE_MODES: dict[str, str] = {
    "absmax": "peak amplitude |x| (counts)",
    "max": "maximum amplitude (counts)",
    "power": "energy Σx² (counts²)",
}


def _as_scan(scan: ScanLike) -> SAMScan:
    if isinstance(scan, SAMScan):
        return scan
    return SAMScan(os.fspath(scan), mmap=True)


def _name(scan: SAMScan) -> str:
    return os.path.basename(scan.path) if scan.path else "scan"


def _axes(ax: Axes | None) -> Axes:
    if ax is not None:
        return ax
    _, new = plt.subplots()
    return new


def _mm_per_pixel(scan: SAMScan) -> float | None:
    res = scan.header.resolution
    return res / 1000.0 if res > 0 else None


def _lateral_label(scan: SAMScan, what: str) -> str:
    return f"{what} (mm)" if _mm_per_pixel(scan) else f"{what} (pixels)"


def select_window(scan: ScanLike, window: tuple[float, float] | None = None, surface: float | None = None,
                  depth: tuple[float, float] | None = None) -> SAMScan:
    """The scan a windowed C-scan shows.

    ``window=(t0, t1)`` cuts every A-scan to the times t0..t1 ns (``_time_range_select``).
    ``surface=threshold, depth=(d0, d1)`` aligns every A-scan on its first sample of magnitude
    at least threshold × 127 (``_zgate_copy``) and keeps d0..d1 ns below it; an A-scan without
    such a sample becomes zeros, and a window running past the end of an A-scan is moved back
    to fit. Without arguments the scan itself is returned.
    """
    s = _as_scan(scan)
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


def cscan(scan: ScanLike, mode: str = "absmax", ax: Axes | None = None, *,
          window: tuple[float, float] | None = None, surface: float | None = None,
          depth: tuple[float, float] | None = None, cmap: str = "viridis", colorbar: bool = True,
          title: str | None = None) -> Axes:
    """Draw the C-scan ``image(mode)`` of a scan, or of a time or depth window of it.

    The image data is exactly ``select_window(scan, window, surface, depth).image(mode)``
    (``ax.images[-1].get_array()``), line 0 at the top, with the extent in mm, a colour bar
    with the unit of the mode and a title naming the file, mode and window.
    """
    s = _as_scan(scan)
    if mode not in IMAGE_MODES:
        raise ValueError(f"unsupported C-scan mode {mode!r}: choose from {', '.join(IMAGE_MODES)}")
    img = select_window(s, window, surface, depth).image(mode)
    return cscan_image(img, _axes(ax), pixel_mm=_mm_per_pixel(s), units=IMAGE_MODES[mode], cmap=cmap,
                       colorbar=colorbar,
                       title=title if title is not None else
                       f"{_name(s)}: C-scan {mode}{_window_text(window, surface, depth)}")


def _pixel_pair(pixel_mm: float | tuple[float, float] | None) -> tuple[float, float] | None:
    if pixel_mm is None:
        return None
    if isinstance(pixel_mm, (int, float)):
        return float(pixel_mm), float(pixel_mm)
    x, y = pixel_mm
    return float(x), float(y)


def cscan_image(img: npt.ArrayLike, ax: Axes | None = None, *, pixel_mm: float | tuple[float, float] | None = None,
                units: str = "", cmap: str = "viridis", colorbar: bool = True, title: str = "") -> Axes:
    """Draw a C-scan image already computed: line 0 at the top, axes in mm when ``pixel_mm``
    (one size, or the x and y sizes) is known and in pixels otherwise, and a colour bar as
    tall as the image, labelled ``units``."""
    ax = _axes(ax)
    img = np.asarray(img)
    nlines, cols = img.shape
    pair = _pixel_pair(pixel_mm)
    mx, my = pair if pair else (1.0, 1.0)
    im = ax.imshow(img, cmap=cmap, origin="upper", extent=(0.0, cols * mx, nlines * my, 0.0),
                   interpolation="nearest")
    unit = "mm" if pair else "pixels"
    ax.set_xlabel(f"x ({unit})")
    ax.set_ylabel(f"y ({unit})")
    if colorbar:
        # In the axes' own coordinates: the bar follows the image box, whatever room the
        # figure leaves around it once the aspect ratio is kept.
        bar_ax = ax.inset_axes((1.03, 0.0, 0.04, 1.0))
        ax.figure.colorbar(im, cax=bar_ax, label=units)
    if title:
        ax.set_title(title)
    return ax


def _time_edges(scan: SAMScan) -> tuple[float, float]:
    h = scan.header
    return float(h.tzero), float(h.tzero) + h.scanlen * scan.samplespacing


def bscan(scan: ScanLike, line: int | None = None, col: int | None = None, ax: Axes | None = None, *,
          cmap: str = "RdBu_r", colorbar: bool = True, title: str | None = None) -> Axes:
    """Draw the B-scan of one grid line (``line``) or one grid column (``col``).

    The image holds the A-scans of that line or column side by side (position in mm across,
    time in ns downwards, on the header's time axis); its data is the A-scans transposed.
    """
    s = _as_scan(scan)
    if (line is None) == (col is None):
        raise ValueError("give exactly one of line and col")
    nlines, cols = s.shape
    if line is not None:
        if not 0 <= line < nlines:
            raise IndexError(f"line {line} outside the grid's {nlines} lines")
        rows = s[line * cols:(line + 1) * cols]
        where, across = f"line {line}", "x"
    else:
        assert col is not None
        if not 0 <= col < cols:
            raise IndexError(f"column {col} outside the grid's {cols} columns")
        rows = s[col::cols]
        where, across = f"column {col}", "y"
    ax = _axes(ax)
    mm = _mm_per_pixel(s) or 1.0
    t0, t1 = _time_edges(s)
    im = ax.imshow(np.ascontiguousarray(rows.T), cmap=cmap, vmin=-128, vmax=127, aspect="auto",
                   extent=(0.0, rows.shape[0] * mm, t1, t0), interpolation="nearest")
    ax.set_xlabel(_lateral_label(s, across))
    ax.set_ylabel("time (ns)")
    if colorbar:
        ax.figure.colorbar(im, ax=ax, label="amplitude (counts)")
    ax.set_title(title if title is not None else f"{_name(s)}: B-scan {where}")
    return ax


def _row(scan: SAMScan, line: int, col: int) -> int:
    nlines, cols = scan.shape
    if not (0 <= line < nlines and 0 <= col < cols):
        raise IndexError(f"position ({line}, {col}) outside the {nlines} x {cols} grid")
    return line * cols + col


def ascan(scan: ScanLike, line: int, col: int, ax: Axes | None = None, envelope: bool = False, *,
          title: str | None = None) -> Axes:
    """Draw the A-scan at (line, col): x the sample times in ns (``scan.time(row)``, shifted
    by the A-scan's start when the scan has starts), y the samples; ``envelope`` adds the
    Hilbert envelope."""
    s = _as_scan(scan)
    row = _row(s, line, col)
    samples = s[line, col]
    t = s.time(row)
    ax = _axes(ax)
    ax.plot(t, samples, lw=0.8, label="signal")
    if envelope:
        env = _pp.envelope(samples.astype(np.float32)[None, :])[0]
        ax.plot(t, env, lw=1.2, ls="--", label="envelope")
        ax.legend(loc="upper right")
    ax.set_xlabel("time (ns)")
    ax.set_ylabel("amplitude (counts)")
    ax.set_title(title if title is not None else f"{_name(s)}: A-scan line {line}, column {col}")
    return ax


def _psd(scan: SAMScan, nperseg: int) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]:
    n = max(1, min(nperseg, scan.scanlen))
    return scan.psd(nperseg=n, noverlap=n // 2)


def spectrum(scan: ScanLike, line: int | None = None, col: int | None = None, ax: Axes | None = None, *,
             nperseg: int = 256, title: str | None = None) -> Axes:
    """Draw the Welch power spectral density of the A-scan at (line, col), or the mean over the
    acquisition when no position is given (frequency in MHz, PSD on a log scale)."""
    s = _as_scan(scan)
    if (line is None) != (col is None):
        raise ValueError("give both line and col, or neither for the mean spectrum")
    if line is not None and col is not None:
        row = _row(s, line, col)
        h = s.header
        single = SAMScan.from_data(s[row][None, :], SAMHeader(1, 1, h.scanlen, h.samplerate, h.tzero,
                                                             h.resolution))
        freqs, psd = _psd(single, nperseg)
        values = psd[0]
        what = f"spectrum line {line}, column {col}"
    else:
        freqs, psd = _psd(s, nperseg)
        values = psd.mean(axis=0)
        what = f"mean spectrum of {psd.shape[0]} A-scans"
    ax = _axes(ax)
    ax.semilogy(freqs / 1e6, values)
    ax.set_xlabel("frequency (MHz)")
    ax.set_ylabel("PSD (counts²/Hz)")
    ax.set_title(title if title is not None else f"{_name(s)}: {what}")
    return ax
