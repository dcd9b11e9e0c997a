"""The C-scan shown, as a file for the browser to download (PNG, NPY, CSV or 32-bit TIFF).

The files are written by :func:`veltrax.export.write_cscan` (pixel size in mm, gate and units
recorded in each) into a private temporary folder and handed over as bytes; an NPY export comes
as a zip of the ``.npy`` and the JSON file that records its scale and gate.
"""
from __future__ import annotations

import io
import os
import tempfile
import zipfile
from collections.abc import Mapping
from typing import Any

import numpy as np
import numpy.typing as npt

from veltrax.export import write_cscan

#: Formats offered for download, with the suffix of the file the browser receives.
EXPORT_FORMATS: dict[str, str] = {"png": ".png", "tiff": ".tif", "csv": ".csv", "npy": ".zip"}


def export_name(stem: str, mode: str, fmt: str) -> str:
    suffix = ".npy.zip" if fmt == "npy" else EXPORT_FORMATS[fmt]
    return f"{stem}_cscan_{mode}{suffix}"


def export_bytes(image: npt.NDArray[Any], fmt: str, *, stem: str, pixel_mm: float | None,
                 gate: Mapping[str, Any], units: str, cmap: str = "viridis", title: str = "") -> tuple[str, bytes]:
    """The file name and contents of the export of ``image`` as ``fmt``."""
    if fmt not in EXPORT_FORMATS:
        raise ValueError(f"unknown export format {fmt!r}: choose from {', '.join(EXPORT_FORMATS)}")
    mode = str(gate.get("mode", "cscan"))
    name = export_name(stem, mode, fmt)
    with tempfile.TemporaryDirectory(prefix="veltrax-export-") as tmp:
        inner = name[:-len(".zip")] if fmt == "npy" else name
        path = os.path.join(tmp, inner)
        write_cscan(path, np.asarray(image), pixel_mm=pixel_mm, gate=gate, units=units, fmt=fmt, cmap=cmap,
                    title=title)
        if fmt != "npy":
            with open(path, "rb") as f:
                return name, f.read()
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            z.write(path, inner)
            z.write(path + ".json", inner + ".json")
        return name, buf.getvalue()
