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
from _veltrax import io as _io  # noqa: E402
from _veltrax.io import SAMScanFile  # noqa: E402

from _veltrax import preprocessing as _pp  # noqa: E402

from veltrax._gate import IMAGE_MODES, _window_text, select_window  # noqa: E402

#: A scan, or the path of a .h5sam file (opened lazily).
ScanLike = Union[SAMScan, str, "os.PathLike[str]"]

__all__ = ["IMAGE_MODES", "ScanLike", "SignalSource", "ascan", "bscan", "cscan", "cscan_image", "select_window",
           "spectrum"]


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


#: What the B-scan and A-scan pictures read from: a scan, or a file opened with
#: ``io.open_h5sam`` (only the chunks holding the A-scans drawn are read).
SignalSource = Union[SAMScan, SAMScanFile]

#: Most bytes of compressed chunks a column of a file is gathered from at once.
_COLUMN_BATCH_BYTES = 64 << 20


def _as_source(scan: ScanLike | SAMScanFile) -> SignalSource:
    if isinstance(scan, (SAMScan, SAMScanFile)):
        return scan
    return _io.open_h5sam(os.fspath(scan))


def _source_name(source: SignalSource) -> str:
    return os.path.basename(source.path) if source.path else "scan"


def _grid(source: SignalSource) -> tuple[int, int]:
    h = source.header
    return int(h.nlines), int(h.scanspline)


def _period(source: SignalSource) -> float:
    rate = source.header.samplerate
    if not (rate > 0 and np.isfinite(rate)):
        raise ValueError(f"samplerate must be positive and finite, got {rate:g} MHz")
    return 1000.0 / float(rate)


def _line_rows(source: SignalSource, line: int) -> npt.NDArray[np.int8]:
    nlines, cols = _grid(source)
    if isinstance(source, SAMScan):
        return np.asarray(source[line * cols:(line + 1) * cols])
    return np.asarray(source.data[line * cols:(line + 1) * cols])


def _column_rows(source: SignalSource, col: int) -> npt.NDArray[np.int8]:
    nlines, cols = _grid(source)
    if isinstance(source, SAMScan):
        return np.asarray(source[col::cols])
    # Gathered a batch of chunks at a time, so that memory stays near the column's own size
    # whatever the size of the file.
    data = source.data
    rows, length = data.shape
    chunk_rows = int(data.chunks[0]) if data.chunks else max(1, (1 << 20) // max(1, length))
    batch = max(1, _COLUMN_BATCH_BYTES // max(1, chunk_rows * length)) * chunk_rows
    wanted = np.arange(col, min(rows, nlines * cols), cols)
    out = np.empty((len(wanted), length), np.int8)
    done = 0
    for begin in range(0, len(wanted) and int(wanted[-1]) + 1, batch):
        first = col + -(-(begin - col) // cols) * cols if begin > col else col
        stop = min(begin + batch, rows)
        if first >= stop:
            continue
        part = np.asarray(data[first:stop:cols])
        out[done:done + len(part)] = part
        done += len(part)
    return out[:done]


def _ascan_times(source: SignalSource, row: int, n: int) -> npt.NDArray[np.float64]:
    if isinstance(source, SAMScan):
        return np.asarray(source.time(row), dtype=np.float64)
    starts = source.starts
    start = int(starts[row]) if starts is not None and starts[row] >= 0 else 0
    return np.asarray(float(source.header.tzero) + (start + np.arange(n)) * _period(source), dtype=np.float64)


def _window_samples(first_time: float, period: float, n: int, window: tuple[float, float]) -> slice:
    """The samples of an A-scan starting at ``first_time`` that a time window keeps, rounded as
    ``SAMScan._time_range_select`` rounds."""
    t0, t1 = float(window[0]), float(window[1])
    first = max(0, int(np.rint((t0 - first_time) / period)))
    last = min(n, int(np.rint((t1 - first_time) / period)))
    if first >= last:
        raise ValueError(f"time window {t0:g}–{t1:g} ns is outside the time axis, which runs from "
                         f"{first_time:g} to {first_time + n * period:g} ns")
    return slice(first, last)


def _position(index: int, mm: float | None, axis: str) -> str:
    return f"{index} ({axis} {(index + 0.5) * mm:g} mm)" if mm else f"{index}"


def bscan(scan: ScanLike | SAMScanFile, line: int | None = None, col: int | None = None, ax: Axes | None = None, *,
          window: tuple[float, float] | None = None, cmap: str = "RdBu_r", colorbar: bool = True,
          title: str | None = None) -> Axes:
    """Draw the B-scan of one grid line (``line``) or one grid column (``col``).

    The image holds the A-scans of that line or column side by side (position in mm across,
    time in ns downwards, on the header's time axis, cut to ``window=(t0, t1)`` ns when given);
    its data is the A-scans transposed. A path, or a file from ``io.open_h5sam``, is read only
    where the line or column lies.
    """
    s = _as_source(scan)
    if (line is None) == (col is None):
        raise ValueError("give exactly one of line and col")
    nlines, cols = _grid(s)
    mm = _mm_per_pixel_of(s.header.resolution)
    if line is not None:
        if not 0 <= line < nlines:
            raise IndexError(f"line {line} outside the grid's {nlines} lines")
        rows = _line_rows(s, line)
        where, across = f"line {_position(line, mm, 'y')}", "x"
    else:
        assert col is not None
        if not 0 <= col < cols:
            raise IndexError(f"column {col} outside the grid's {cols} columns")
        rows = _column_rows(s, col)
        where, across = f"column {_position(col, mm, 'x')}", "y"
    period = _period(s)
    t0 = float(s.header.tzero)
    n = rows.shape[1]
    cut = slice(0, n) if window is None else _window_samples(t0, period, n, window)
    rows = rows[:, cut]
    ax = _axes(ax)
    top, bottom = t0 + cut.start * period, t0 + cut.stop * period
    im = ax.imshow(np.ascontiguousarray(rows.T), cmap=cmap, vmin=-128, vmax=127, aspect="auto",
                   extent=(0.0, rows.shape[0] * (mm or 1.0), bottom, top), interpolation="nearest")
    ax.set_xlabel(f"{across} ({'mm' if mm else 'pixels'})")
    ax.set_ylabel("time (ns)")
    if colorbar:
        ax.figure.colorbar(im, ax=ax, label="amplitude (counts)")
    ax.set_title(title if title is not None else f"{_source_name(s)}: B-scan {where}")
    return ax


def _mm_per_pixel_of(resolution: float) -> float | None:
    return resolution / 1000.0 if resolution > 0 else None


def _row(scan: SignalSource, line: int, col: int) -> int:
    nlines, cols = _grid(scan)
    if not (0 <= line < nlines and 0 <= col < cols):
        raise IndexError(f"position ({line}, {col}) outside the {nlines} x {cols} grid")
    return line * cols + col


def ascan(scan: ScanLike | SAMScanFile, line: int, col: int, ax: Axes | None = None, envelope: bool = False, *,
          window: tuple[float, float] | None = None, title: str | None = None) -> Axes:
    """Draw the A-scan at (line, col): x the sample times in ns (``scan.time(row)``, shifted
    by the A-scan's start when the scan has starts), y the samples, cut to ``window=(t0, t1)``
    ns when given; ``envelope`` adds the Hilbert envelope (of the whole A-scan). A path, or a
    file from ``io.open_h5sam``, is read only in the chunk that holds the A-scan."""
    s = _as_source(scan)
    row = _row(s, line, col)
    samples = np.asarray(s[line, col] if isinstance(s, SAMScan) else s.data[row])
    t = _ascan_times(s, row, len(samples))
    cut = slice(0, len(samples)) if window is None else _window_samples(
        float(t[0]) if len(t) else float(s.header.tzero), _period(s), len(samples), window)
    ax = _axes(ax)
    ax.plot(t[cut], samples[cut], lw=0.8, label="signal")
    if envelope:
        env = _pp.envelope(samples.astype(np.float32)[None, :])[0]
        ax.plot(t[cut], env[cut], lw=1.2, ls="--", label="envelope")
        ax.legend(loc="upper right")
    ax.set_xlabel("time (ns)")
    ax.set_ylabel("amplitude (counts)")
    mm = _mm_per_pixel_of(s.header.resolution)
    ax.set_title(title if title is not None else
                 f"{_source_name(s)}: A-scan line {_position(line, mm, 'y')}, column {_position(col, mm, 'x')}")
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
