"""The ``veltrax`` command line (also ``python -m veltrax``).

Subcommands: ``info``, ``cscan``, ``bscan``, ``ascan`` and ``convert``; ``veltrax COMMAND --help``
describes each. Exit status: 0 on success, 1 with a one-line message on a user error (missing
file, not an HDF5 file, bad option value), 2 with the usage on missing or conflicting arguments.
"""
from __future__ import annotations

import argparse
import json
import os
import re
import sys
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, NoReturn

import numpy as np
import numpy.typing as npt

import _veltrax
from _veltrax import SAMDataset, SAMScan

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

__all__ = ["UserError", "build_parser", "draw", "info_h5sam", "info_h5samd", "main"]

_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"


class UserError(Exception):
    """A problem with the command's input: reported in one line, exit status 1."""


# ---- checks on input files ----------------------------------------------------------------------

def _is_hdf5(path: str) -> bool:
    # The superblock signature sits at offset 0 or, after a user block, at 512, 1024, 2048, ...
    with open(path, "rb") as f:
        offset = 0
        while True:
            f.seek(offset)
            head = f.read(8)
            if len(head) < 8:
                return False
            if head == _HDF5_SIGNATURE:
                return True
            offset = 512 if offset == 0 else offset * 2


def _checked_input(path: str, suffixes: tuple[str, ...]) -> str:
    if not os.path.exists(path):
        raise UserError(f"no such file: {path}")
    if os.path.isdir(path):
        raise UserError(f"is a directory, not a file: {path}")
    if not _is_hdf5(path):
        raise UserError(f"not an HDF5 file: {path}")
    if not path.lower().endswith(suffixes):
        raise UserError(f"expected a {' or '.join(suffixes)} file: {path}")
    return path


def _open_scan(path: str) -> SAMScan:
    return SAMScan(_checked_input(path, (".h5sam",)), mmap=True)


# ---- info ---------------------------------------------------------------------------------------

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
    scan = _open_scan(path)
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
    _checked_input(path, (".h5samd",))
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


def _mb(n: int) -> str:
    return f"{n / 1e6:.2f} MB"


def _classes_text(classes: dict[str, int] | None) -> str:
    if classes is None:
        return "none (unsupervised)"
    return ", ".join(f"{k} {v}" for k, v in classes.items()) or "none"


def _format_info(d: dict[str, Any]) -> str:
    rows: list[tuple[str, str]] = []
    ratio = d["compression_ratio"]
    size = f"{_mb(d['size_bytes'])} on disk, {_mb(d['raw_bytes'])} raw" + (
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


def cmd_info(args: argparse.Namespace) -> int:
    results = []
    for path in args.paths:
        if path.lower().endswith(".h5samd"):
            results.append(info_h5samd(path))
        else:
            results.append(info_h5sam(path))
    if args.json:
        print(json.dumps(results, indent=2))
    else:
        print("\n\n".join(_format_info(d) for d in results))
    return 0


# ---- pictures -----------------------------------------------------------------------------------

def _figure(args: argparse.Namespace) -> tuple[Figure, Axes]:
    try:
        import matplotlib
        from matplotlib.figure import Figure
    except ImportError:
        raise UserError("pictures need matplotlib: pip install 'veltrax[plot]'") from None
    # matplotlib's own defaults (640 x 480 pixels at 100 dpi unless a matplotlibrc says otherwise).
    if args.dpi is None:
        args.dpi = float(matplotlib.rcParams["figure.dpi"])
    if args.size is None:
        args.size = [round(v * args.dpi) for v in matplotlib.rcParams["figure.figsize"]]
    width, height = args.size
    if width < 16 or height < 16 or args.dpi <= 0:
        raise UserError(f"--size must be at least 16 x 16 pixels and --dpi positive, got {width} x {height}, "
                        f"{args.dpi:g}")
    fig = Figure(figsize=(width / args.dpi, height / args.dpi), dpi=args.dpi, layout="constrained")
    return fig, fig.add_subplot()


def _plot_module() -> Any:
    try:
        from veltrax import plot
    except ImportError as e:
        raise UserError(f"pictures need matplotlib: pip install 'veltrax[plot]' ({e})") from None
    return plot


def _draw_cscan(args: argparse.Namespace, scan: SAMScan, ax: Axes) -> str:
    window = tuple(args.window) if args.window else None
    depth = tuple(args.depth) if args.depth else None
    _plot_module().cscan(scan, args.mode, ax, window=window, surface=args.surface, depth=depth, cmap=args.cmap)
    return f"C-scan {args.mode}"


def _draw_bscan(args: argparse.Namespace, scan: SAMScan, ax: Axes) -> str:
    _plot_module().bscan(scan, line=args.line, col=args.col, ax=ax)
    return f"B-scan line {args.line}" if args.line is not None else f"B-scan column {args.col}"


def _draw_ascan(args: argparse.Namespace, scan: SAMScan, ax: Axes) -> str:
    _plot_module().ascan(scan, args.line, args.col, ax=ax, envelope=args.envelope)
    return f"A-scan ({args.line}, {args.col})"


def draw(args: argparse.Namespace) -> tuple[Figure, str]:
    """The figure a picture command writes, and what it shows."""
    scan = _open_scan(args.path)
    fig, ax = _figure(args)
    return fig, args.draw(args, scan, ax)


def cmd_picture(args: argparse.Namespace) -> int:
    fig, what = draw(args)
    fig.savefig(args.output, dpi=args.dpi)
    w, h = args.size
    print(f"wrote {args.output} ({what} of {args.path}, {w} x {h} pixels)")
    return 0


# ---- convert ------------------------------------------------------------------------------------

def cmd_convert(args: argparse.Namespace) -> int:
    import veltrax

    inputs = [_checked_input(p, (".h5sam",)) for p in args.inputs]
    if not args.output.lower().endswith(".h5samd"):
        raise UserError(f"the output must end with .h5samd: {args.output}")
    if args.workers is not None and args.workers < 1:
        raise UserError(f"--workers must be at least 1, got {args.workers}")
    # Headers only: the size of the result, for the summary line.
    scans = [SAMScan(p, mmap=True) for p in inputs]
    rows = sum(len(s) for s in scans)
    rowlen = max(s.scanlen for s in scans)
    del scans
    if args.workers is None:
        with veltrax.progress(args.progress):
            _veltrax.io.convert_h5sam_to_h5samd(inputs, args.output, args.pad_value)
    else:
        _convert_distributed(inputs, args)
    print(f"converted {len(inputs)} file{'s' if len(inputs) != 1 else ''} ({rows} A-scans, rows of {rowlen} "
          f"samples) into {args.output} ({_mb(os.path.getsize(args.output))})")
    return 0


def _convert_distributed(inputs: list[str], args: argparse.Namespace) -> None:
    import importlib

    import veltrax

    try:
        vdask = importlib.import_module("veltrax.dask")
    except ImportError as e:
        if getattr(e, "name", None) == "veltrax.dask":
            raise UserError("--workers needs the veltrax.dask module, which this installation lacks") from None
        raise UserError(f"--workers needs dask: pip install 'veltrax[dask]' ({e})") from None
    distributed = importlib.import_module("dask.distributed")
    Client, LocalCluster = distributed.Client, distributed.LocalCluster

    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True) as cluster, \
            Client(cluster) as client, veltrax.progress(args.progress):
        vdask.convert(inputs, args.output, client=client)


# ---- parser and entry ---------------------------------------------------------------------------

class _Parser(argparse.ArgumentParser):
    """Tells a bad option value (exit 1, one line) from bad usage (exit 2 with the usage)."""

    _BAD_VALUE = re.compile(r"^argument (?!COMMAND\b)[^:]+: (invalid \w+ value|invalid choice|not a number)")

    def error(self, message: str) -> NoReturn:
        if self._BAD_VALUE.match(message):
            self.exit(1, f"veltrax: error: {message}\n")
        super().error(message)


def _number(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None


def build_parser() -> argparse.ArgumentParser:
    import veltrax

    parser = _Parser(
        prog="veltrax", description="Look at and convert Scanning Acoustic Microscopy files (.h5sam, .h5samd).")
    parser.add_argument("--version", action="version", version=f"veltrax {veltrax.__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = sub.add_parser("info", help="describe .h5sam and .h5samd files",
                       description="Describe .h5sam acquisitions (grid, sampling, time origin, resolution, extra "
                                   "fields, classes) and .h5samd datasets (rows, cubes, classes, split), with size "
                                   "on disk and compression ratio. Signals are not read.")
    p.add_argument("paths", nargs="+", metavar="PATH", help=".h5sam or .h5samd file")
    p.add_argument("--json", action="store_true", help="print a JSON list, one object per file")
    p.set_defaults(func=cmd_info)

    def picture_options(p: argparse.ArgumentParser) -> None:
        p.add_argument("-o", "--output", required=True, metavar="OUT.png", help="picture to write")
        p.add_argument("--size", nargs=2, type=int, metavar=("W", "H"),
                       help="picture size in pixels (default: matplotlib's figure size, 640 480)")
        p.add_argument("--dpi", type=float, help="resolution of the picture (default: matplotlib's, 100)")

    p = sub.add_parser("cscan", help="draw a C-scan picture",
                       description="Draw the C-scan of an acquisition (axes in mm, colour bar with units), of a "
                                   "time window, or of a depth window below the detected surface echo.")
    p.add_argument("path", metavar="PATH", help=".h5sam file")
    picture_options(p)
    p.add_argument("--mode", choices=["absmax", "max", "power"], default="absmax",
                   help="value per A-scan: largest magnitude (default), largest sample, or energy")
    g = p.add_mutually_exclusive_group()
    g.add_argument("--window", nargs=2, type=_number, metavar=("T0", "T1"), help="time window in ns")
    g.add_argument("--surface", type=_number, metavar="THRESHOLD",
                   help="surface echo threshold, a fraction of full scale in [0, 1] (with --depth)")
    p.add_argument("--depth", nargs=2, type=_number, metavar=("D0", "D1"),
                   help="depth window in ns below the surface echo (with --surface)")
    p.add_argument("--cmap", default="viridis", help="matplotlib colour map (default viridis)")
    p.set_defaults(func=cmd_picture, draw=_draw_cscan, parser=p)

    p = sub.add_parser("bscan", help="draw a B-scan picture",
                       description="Draw the B-scan of one grid line or column: the A-scans side by side, "
                                   "position in mm across, time in ns down.")
    p.add_argument("path", metavar="PATH", help=".h5sam file")
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--line", type=int, metavar="N", help="grid line (row) to draw")
    g.add_argument("--col", type=int, metavar="N", help="grid column to draw")
    picture_options(p)
    p.set_defaults(func=cmd_picture, draw=_draw_bscan)

    p = sub.add_parser("ascan", help="draw an A-scan picture",
                       description="Draw the A-scan at grid position (LINE, COL) against time in ns.")
    p.add_argument("path", metavar="PATH", help=".h5sam file")
    p.add_argument("line", type=int, metavar="LINE")
    p.add_argument("col", type=int, metavar="COL")
    picture_options(p)
    p.add_argument("--envelope", action="store_true", help="also draw the Hilbert envelope")
    p.set_defaults(func=cmd_picture, draw=_draw_ascan)

    p = sub.add_parser("convert", help="pool .h5sam files into one .h5samd dataset",
                       description="Convert .h5sam acquisitions into one .h5samd dataset of float32 rows padded to "
                                   "the longest A-scan, with a progress bar on a terminal.")
    p.add_argument("inputs", nargs="+", metavar="IN", help=".h5sam file")
    p.add_argument("-o", "--output", required=True, metavar="OUT.h5samd", help="dataset to write")
    p.add_argument("--pad-value", type=_number, default=0.0, help="value padding shorter A-scans (default 0)")
    p.add_argument("--workers", type=int, metavar="N",
                   help="convert on N local Dask worker processes (needs veltrax[dask])")
    bar = p.add_mutually_exclusive_group()
    bar.add_argument("--progress", dest="progress", action="store_true", default=None,
                     help="always show the progress bar (default: only on a terminal)")
    bar.add_argument("--no-progress", dest="progress", action="store_false", help="never show it")
    p.set_defaults(func=cmd_convert)
    from veltrax.view.command import add_parser as add_view_parser
    add_view_parser(sub)
    return parser


def _one_line(e: BaseException) -> str:
    if isinstance(e, OSError) and e.strerror:
        text = f"{e.strerror}: {e.filename}" if e.filename else e.strerror
    else:
        text = str(e) or type(e).__name__
    lines = text.strip().splitlines()
    return lines[0] if lines else type(e).__name__


def main(argv: Sequence[str | os.PathLike[str]] | None = None) -> int:
    """Run the command line on ``argv`` (default: the process's arguments); returns the exit status
    (argparse exits by itself: 2 on bad usage, 1 on a value it rejects)."""
    args = build_parser().parse_args(None if argv is None else [os.fspath(a) for a in argv])
    if args.command == "cscan" and (args.depth is None) != (args.surface is None):
        args.parser.error("--surface and --depth go together")
    try:
        status: int = args.func(args)
        return status
    except UserError as e:
        msg = str(e)
    except BrokenPipeError:
        # The reader of our output went away (`veltrax info ... | head`): nothing to report.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except (OSError, ValueError, RuntimeError, IndexError, KeyError, OverflowError, MemoryError) as e:
        msg = _one_line(e)
    except KeyboardInterrupt:
        msg = "interrupted"
    print(f"veltrax: error: {msg}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    raise SystemExit(main())
