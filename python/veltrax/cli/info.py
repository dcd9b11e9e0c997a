"""``veltrax info``: what a .h5sam or .h5samd file holds, read from its metadata."""
from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

import _veltrax
from _veltrax import SAMDataset

from veltrax.cli._common import REPORTED, checked_input, mb, one_line, open_scan


def _class_counts(values: npt.NDArray[np.int8], names: Sequence[str]) -> dict[str, int]:
    """Count of A-scans per class name (in value order), with "unlabeled" for -1."""
    uniq, counts = np.unique(np.asarray(values), return_counts=True)
    out: dict[str, int] = {}
    for v, c in zip(uniq.tolist(), counts.tolist()):
        name = "unlabeled" if v == -1 else names[v] if 0 <= v < len(names) else f"label{v}"
        out[name] = out.get(name, 0) + int(c)
    return out


def _size_fields(path: str, raw_bytes: int) -> dict[str, Any]:
    size = os.path.getsize(path)
    return {"size_bytes": size, "raw_bytes": raw_bytes,
            "compression_ratio": round(raw_bytes / size, 3) if size else None}


def info_h5sam(path: str | os.PathLike[str]) -> dict[str, Any]:
    """What ``veltrax info`` reports about a .h5sam file (its signals are not read)."""
    path = os.fspath(path)
    scan = open_scan(path)
    h = scan.header
    raw = h.nlines * h.scanspline * h.scanlen
    res = h.resolution
    return {
        "path": path, "format": "h5sam",
        "grid": [h.nlines, h.scanspline], "a_scans": len(scan), "samples": h.scanlen,
        "samplerate_mhz": h.samplerate, "tzero_ns": h.tzero,
        "time_range_ns": [float(h.tzero), h.tzero + h.scanlen * 1000.0 / h.samplerate] if h.samplerate else None,
        "resolution_um": res,
        "extent_mm": {"x": h.scanspline * res / 1000.0, "y": h.nlines * res / 1000.0} if res > 0 else None,
        "mode": h.mode, "cellid": h.cellid, "transducer_in": h.transducer_in,
        "transducer_through": h.transducer_through, "interpolated": h.interpolated, "quality": h.quality,
        "downsample_factor": h.downsample_factor, "aligned": scan.starts is not None,
        "extra": h.extra,
        "classes": _class_counts(scan.labels, scan.label_names),
        **_size_fields(path, raw),
    }


def info_h5samd(path: str | os.PathLike[str]) -> dict[str, Any]:
    """What ``veltrax info`` reports about a .h5samd file."""
    path = os.fspath(path)
    checked_input(path, (".h5samd",))
    opener = getattr(_veltrax.io, "open_h5samd", None)
    if opener is not None:
        # The lazy reader: metadata only, the matrices stay on disk.
        with opener(path) as d:
            labels = d.labels
            values = None if labels is None else np.asarray(getattr(labels, "labels", labels))
            return _dataset_fields(path, tuple(d.X.shape), values, d.label_names, list(d.cube_shapes),
                                   list(d.cube_resolutions), len(d.train_indices), len(d.test_indices),
                                   None if d.Z is None else tuple(d.Z.shape))
    ds = SAMDataset.load(path)
    lab = ds.labels
    return _dataset_fields(path, tuple(ds.X.shape), None if lab is None else lab.labels,
                           [] if lab is None else lab.label_names, list(ds.cube_shapes), list(ds.cube_resolutions),
                           len(ds.train_indices), len(ds.test_indices), None if ds.Z is None else tuple(ds.Z.shape))


def _dataset_fields(path: str, xshape: tuple[int, ...], labels: npt.NDArray[np.int8] | None, names: Sequence[str],
                    cube_shapes: list[Any], cube_resolutions: list[float], n_train: int, n_test: int,
                    zshape: tuple[int, ...] | None) -> dict[str, Any]:
    rows, rowlen = int(xshape[0]), int(xshape[1])
    return {
        "path": path, "format": "h5samd",
        "rows": rows, "row_length": rowlen, "cubes": len(cube_shapes),
        "cube_shapes": [list(s) for s in cube_shapes], "cube_resolutions_um": cube_resolutions,
        "classes": None if labels is None else _class_counts(labels, names),
        "split": {"train": n_train, "test": n_test},
        "features": None if zshape is None else int(zshape[1]),
        **_size_fields(path, rows * rowlen * 4),
    }


def _classes_text(classes: dict[str, int] | None) -> str:
    if classes is None:
        return "none (unsupervised)"
    return ", ".join(f"{k} {v}" for k, v in classes.items()) or "none"


def _format_info(d: dict[str, Any]) -> str:
    rows: list[tuple[str, str]] = []
    ratio = d["compression_ratio"]
    size = f"{mb(d['size_bytes'])} on disk, {mb(d['raw_bytes'])} raw" + (
        f", compression ratio {ratio:.2f}" if ratio is not None else "")
    if d["format"] == "h5sam":
        nl, nc = d["grid"]
        grid = f"{nl} lines x {nc} columns ({d['a_scans']} A-scans)"
        if d["extent_mm"]:
            ext = d["extent_mm"]
            grid += f", {d['resolution_um']:g} µm/pixel: {ext['x']:g} mm (x) by {ext['y']:g} mm (y)"
        else:
            grid += ", resolution not set"
        samples = f"{d['samples']} per A-scan at {d['samplerate_mhz']:g} MHz, tzero {d['tzero_ns']} ns"
        if d["time_range_ns"]:
            samples += f" (up to {d['time_range_ns'][1]:g} ns)"
        acq = ", ".join(f"{k} {d[k]!r}" for k in ("mode", "cellid", "transducer_in", "transducer_through") if d[k])
        acq = ", ".join(x for x in (acq, f"interpolated {d['interpolated']}", f"quality {d['quality']}",
                                    f"downsample factor {d['downsample_factor']}",
                                    "aligned (per-A-scan starts)" if d["aligned"] else "") if x)
        rows += [("grid", grid), ("samples", samples), ("acquisition", acq),
                 ("extra", ", ".join(f"{k}={v!r}" for k, v in d["extra"].items()) or "none")]
    else:
        shapes = ", ".join(f"{a}x{b}" for a, b in d["cube_shapes"])
        rows += [("rows", f"{d['rows']} of {d['row_length']} samples (float32)"),
                 ("cubes", f"{d['cubes']} ({shapes})" if shapes else "0"),
                 ("split", f"{d['split']['train']} train, {d['split']['test']} test")]
        if d["features"] is not None:
            rows.append(("features", f"{d['features']} per row"))
    rows += [("classes", _classes_text(d["classes"])), ("size", size)]
    width = max(len(k) for k, _ in rows)
    kind = "acquisition" if d["format"] == "h5sam" else "dataset"
    return "\n".join([f"{d['path']}  (.{d['format']} {kind})"] + [f"  {k:<{width}}  {v}" for k, v in rows])


def info(path: str) -> dict[str, Any]:
    """What ``veltrax info`` reports about one file, by its suffix."""
    return info_h5samd(path) if path.lower().endswith(".h5samd") else info_h5sam(path)


def run(args: argparse.Namespace) -> int:
    """Every readable file is described and every error reported, in the order given; the exit
    status is 1 when any file failed."""
    results: list[dict[str, Any]] = []
    failed = 0
    for path in args.paths:
        try:
            d = info(path)
        except REPORTED as e:
            failed += 1
            message = one_line(e)
            print(f"veltrax: error: {message}", file=sys.stderr)
            if args.json:
                results.append({"path": path, "error": message})
            continue
        if args.json:
            results.append(d)
        else:
            print(("\n" if results else "") + _format_info(d), flush=True)
            results.append(d)
    if args.json:
        print(json.dumps(results, indent=2))
    return 1 if failed else 0


def add_parser(subparsers: Any) -> argparse.ArgumentParser:
    p: argparse.ArgumentParser = subparsers.add_parser(
        "info", help="describe .h5sam and .h5samd files",
        description="Describe .h5sam acquisitions (grid, sampling, time origin, resolution, extra fields, classes) "
                    "and .h5samd datasets (rows, cubes, classes, split), with size on disk and compression ratio. "
                    "Signals are not read. Each file that cannot be read is reported and the others described; "
                    "the exit status is then 1.")
    p.add_argument("paths", nargs="+", metavar="PATH", help=".h5sam or .h5samd file")
    p.add_argument("--json", action="store_true",
                   help="print a JSON list, one object per file ({\"path\", \"error\"} for a file that failed)")
    p.set_defaults(func=run)
    return p
