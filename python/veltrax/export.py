"""C-scan images written as data files, each carrying its lateral scale and gate.

:func:`write_cscan` writes one image (``SAMScan.image`` of a scan or of a window of it) as

- ``tiff``: 32-bit float samples (through tifffile), the pixel size as the X and Y resolution
  tags (pixels per centimetre) and the metadata below, as JSON, in the image description;
- ``png``: the picture ``veltrax cscan`` draws (matplotlib), the metadata as PNG text entries
  (``veltrax`` holds the JSON, ``pixel_size_mm``, ``gate`` and ``units`` a readable copy);
- ``csv``: ``#`` comment lines holding the metadata (``# veltrax: {JSON}`` among them), then one
  line of comma-separated values per image line, line 0 first;
- ``npy``: the image with its own dtype, and beside it ``NAME.npy.json`` holding the metadata
  (the NPY format has no room for it).

The metadata: ``{"kind": "cscan", "shape": [lines, columns], "dtype": ..., "pixel_size_mm":
{"x": ..., "y": ...} or null, "gate": {...}, "units": ..., "origin": "line 0 at the top",
"software": "veltrax X.Y"}``. ``gate`` is the caller's description of what the image shows: the
image mode (``"mode"``) and either the time window (``"window_ns": [t0, t1]``) or the surface
threshold and depth window (``"surface_threshold"``, ``"depth_ns": [d0, d1]``).
"""
from __future__ import annotations

import importlib
import json
import os
import pathlib
from collections.abc import Callable, Mapping
from typing import Any

import numpy as np
import numpy.typing as npt

from veltrax._replacing import replacing

__all__ = ["FORMATS", "cscan_figure", "cscan_metadata", "format_for", "write_cscan"]

#: Data formats and the file name suffixes that select them.
FORMATS: dict[str, tuple[str, ...]] = {
    "png": (".png",),
    "npy": (".npy",),
    "csv": (".csv",),
    "tiff": (".tif", ".tiff"),
}

SIDECAR_SUFFIX = ".json"


def format_for(path: str | os.PathLike[str]) -> str | None:
    """The format a file name's suffix selects (case-insensitive), or None."""
    suffix = pathlib.Path(path).suffix.lower()
    for fmt, suffixes in FORMATS.items():
        if suffix in suffixes:
            return fmt
    return None


def _pixel_sizes(pixel_mm: float | tuple[float, float] | None) -> tuple[float, float] | None:
    if pixel_mm is None:
        return None
    if isinstance(pixel_mm, (int, float, np.floating, np.integer)):
        x = y = float(pixel_mm)
    else:
        x, y = (float(v) for v in pixel_mm)
    if not (np.isfinite(x) and np.isfinite(y) and x > 0 and y > 0):
        raise ValueError(f"pixel size must be positive and finite, got {x:g} x {y:g} mm")
    return x, y


def cscan_metadata(image: npt.NDArray[Any], pixel_mm: float | tuple[float, float] | None,
                   gate: Mapping[str, Any], units: str) -> dict[str, Any]:
    """What every format records beside the values."""
    import veltrax

    sizes = _pixel_sizes(pixel_mm)
    return {
        "kind": "cscan",
        "shape": [int(n) for n in image.shape],
        "dtype": str(image.dtype),
        "pixel_size_mm": None if sizes is None else {"x": sizes[0], "y": sizes[1]},
        "gate": dict(gate),
        "units": units,
        "origin": "line 0 at the top",
        "software": f"veltrax {veltrax.__version__}",
    }


def _write_replacing(path: pathlib.Path, write: Callable[[str], None]) -> None:
    with replacing(path) as tmp:
        write(tmp)


def _write_tiff(path: str, image: npt.NDArray[Any], meta: dict[str, Any]) -> None:
    try:
        tifffile: Any = importlib.import_module("tifffile")
    except ImportError:
        raise ImportError("TIFF output needs tifffile: pip install 'veltrax[export]'") from None
    sizes = meta["pixel_size_mm"]
    extra: dict[str, Any] = {}
    if sizes is not None:
        # Resolution tags count pixels per unit: 10 mm per centimetre.
        extra = {"resolution": (10.0 / sizes["x"], 10.0 / sizes["y"]), "resolutionunit": "CENTIMETER"}
    tifffile.imwrite(path, np.ascontiguousarray(image, dtype=np.float32), description=json.dumps(meta),
                     metadata=None, software=meta["software"], **extra)


def _write_csv(path: str, image: npt.NDArray[Any], meta: dict[str, Any]) -> None:
    sizes = meta["pixel_size_mm"]
    lines = [
        "# veltrax C-scan: one line of the image per row, line 0 first",
        f"# shape: {meta['shape'][0]} lines x {meta['shape'][1]} columns ({meta['dtype']})",
        "# pixel size: " + ("unknown" if sizes is None else f"{sizes['x']!r} mm (x), {sizes['y']!r} mm (y)"),
        f"# gate: {json.dumps(meta['gate'])}",
        f"# units: {meta['units']}",
        f"# veltrax: {json.dumps(meta)}",
    ]
    # Integers as they are; floats with as many digits as their type needs to read back exactly.
    fmt = "%d" if image.dtype.kind in "iub" else "%.9g" if image.dtype.itemsize <= 4 else "%.17g"
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(lines) + "\n")
        np.savetxt(f, image, fmt=fmt, delimiter=",")


def _write_json(path: str, meta: dict[str, Any]) -> None:
    pathlib.Path(path).write_text(json.dumps(meta, indent=2) + "\n", encoding="utf-8")


def _write_npy(path: str, image: npt.NDArray[Any], meta: dict[str, Any]) -> None:
    with open(path, "wb") as f:
        np.save(f, image, allow_pickle=False)


def cscan_figure(image: npt.ArrayLike, *, pixel_mm: float | tuple[float, float] | None, units: str = "",
                 cmap: str = "viridis", title: str = "", size: tuple[int, int] | None = None,
                 dpi: float | None = None) -> Any:
    """The C-scan picture as a matplotlib Figure: at most ``size`` pixels (matplotlib's default
    figure size when None), shrunk to its content so that no empty margin is left (the image
    keeps its aspect ratio, so one side usually ends up shorter than asked)."""
    try:
        import matplotlib
        from matplotlib.figure import Figure

        from veltrax import plot
    except ImportError:
        raise ImportError("pictures need matplotlib: pip install 'veltrax[plot]'") from None

    dpi = float(matplotlib.rcParams["figure.dpi"]) if dpi is None else float(dpi)
    width, height = (tuple(round(v * dpi) for v in matplotlib.rcParams["figure.figsize"]) if size is None
                     else size)
    fig = Figure(figsize=(width / dpi, height / dpi), dpi=dpi, layout="constrained")
    plot.cscan_image(image, fig.add_subplot(), pixel_mm=pixel_mm, units=units, cmap=cmap, title=title)
    _fit_to_content(fig, dpi)
    return fig


def _fit_to_content(fig: Any, dpi: float, pad_px: int = 6) -> None:
    # The layout is redone after each shrink; a few rounds settle it to the pixel.
    for _ in range(6):
        fig.draw_without_rendering()
        box = fig.get_tightbbox()
        w_px, h_px = (round(v * dpi) for v in fig.get_size_inches())
        need_w = min(w_px, int(np.ceil(box.width * dpi)) + 2 * pad_px)
        need_h = min(h_px, int(np.ceil(box.height * dpi)) + 2 * pad_px)
        if need_w >= w_px - 1 and need_h >= h_px - 1:
            return
        fig.set_size_inches(need_w / dpi, need_h / dpi)


def _write_png(path: str, image: npt.NDArray[Any], meta: dict[str, Any], *, cmap: str, title: str,
               size: tuple[int, int] | None, dpi: float | None) -> None:
    sizes = meta["pixel_size_mm"]
    fig = cscan_figure(image, pixel_mm=None if sizes is None else (sizes["x"], sizes["y"]), units=meta["units"],
                       cmap=cmap, title=title, size=size, dpi=dpi)
    text = {
        "Software": meta["software"],
        "veltrax": json.dumps(meta),
        "pixel_size_mm": json.dumps(sizes),
        "gate": json.dumps(meta["gate"]),
        "units": meta["units"],
    }
    if title:
        text["Title"] = title
    fig.savefig(path, format="png", dpi=fig.dpi, metadata=text)


def write_cscan(path: str | os.PathLike[str], image: npt.ArrayLike, *,
                pixel_mm: float | tuple[float, float] | None, gate: Mapping[str, Any], units: str = "",
                fmt: str | None = None, cmap: str = "viridis", title: str = "",
                size: tuple[int, int] | None = None, dpi: float | None = None) -> pathlib.Path:
    """Write a C-scan image to ``path`` as ``fmt`` ("png", "npy", "csv" or "tiff"; None: from
    the suffix), with its pixel size in mm (one size for x and y, a pair, or None when unknown),
    the gate that produced it and the unit of its values. Returns the path written (for "npy",
    the JSON sidecar is ``path`` + ".json"). ``cmap``, ``title``, ``size`` (pixels) and ``dpi``
    shape the PNG picture only. A file appears only once it is complete.
    """
    target = pathlib.Path(os.fspath(path))
    if not target.name:
        raise ValueError("empty output file name")
    chosen = format_for(target) if fmt is None else fmt.lower()
    if chosen is None:
        raise ValueError(f"cannot tell the format from the name {str(target)!r}: give a suffix "
                         f"({', '.join(s for v in FORMATS.values() for s in v)}) or a format")
    if chosen == "tif":
        chosen = "tiff"
    if chosen not in FORMATS:
        raise ValueError(f"unknown format {fmt!r}: choose from {', '.join(FORMATS)}")
    arr = np.asarray(image)
    if arr.ndim != 2:
        raise ValueError(f"a C-scan image is 2-D, got shape {arr.shape}")
    meta = cscan_metadata(arr, pixel_mm, gate, units)
    if chosen == "png":
        _write_replacing(target, lambda tmp: _write_png(tmp, arr, meta, cmap=cmap, title=title, size=size,
                                                           dpi=dpi))
    elif chosen == "tiff":
        _write_replacing(target, lambda tmp: _write_tiff(tmp, arr, meta))
    elif chosen == "csv":
        _write_replacing(target, lambda tmp: _write_csv(tmp, arr, meta))
    else:
        sidecar = target.with_name(target.name + SIDECAR_SUFFIX)
        _write_replacing(sidecar, lambda tmp: _write_json(tmp, meta))
        _write_replacing(target, lambda tmp: _write_npy(tmp, arr, meta))
    return target
