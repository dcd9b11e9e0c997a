"""``veltrax cscan``: C-scan pictures and data files of one acquisition, several, or a folder."""
from __future__ import annotations

import argparse
import os
import pathlib
import sys
from typing import Any

import numpy.typing as npt

from _veltrax import SAMScan

from veltrax import export
from veltrax._gate import IMAGE_MODES, _window_text, select_window
from veltrax.cli._common import (REPORTED, Parser, UserError, expand_inputs, number, one_line, open_scan, plural,
                                 require, sample_range, typed)
from veltrax.cli._picture import picture_formats, pixel_size, size_and_dpi

DATA_FORMATS = tuple(export.FORMATS)


def check_gate(args: argparse.Namespace) -> None:
    """Option values that need no file."""
    if args.surface is not None and not 0.0 <= args.surface <= 1.0:
        raise UserError(f"--surface {typed(args.surface)}: Threshold must be between 0.0 and 1.0.")
    if args.depth is not None and not 0.0 <= args.depth[0] < args.depth[1]:
        raise UserError(f"--depth {typed(args.depth[0])} {typed(args.depth[1])}: the depth window must satisfy "
                        "0 <= D0 < D1 (ns)")


def gate_of(args: argparse.Namespace) -> dict[str, Any]:
    """What the image shows, as recorded in the data files."""
    gate: dict[str, Any] = {"mode": args.mode}
    if args.window:
        gate["window_ns"] = [float(v) for v in args.window]
    if args.surface is not None and args.depth:
        gate["surface_threshold"] = float(args.surface)
        gate["depth_ns"] = [float(v) for v in args.depth]
    return gate


def cscan_image(args: argparse.Namespace, path: str) -> tuple[SAMScan, npt.NDArray[Any]]:
    """The C-scan of one file under the command's options, or a message saying why not."""
    scan = open_scan(path)
    h = scan.header
    if args.window:
        sample_range(h, args.window, "--window", path)
    if args.surface is not None and args.depth:
        span = h.scanlen * scan.samplespacing
        if args.depth[0] >= span:
            raise UserError(f"--depth {typed(args.depth[0])} {typed(args.depth[1])} ns starts beyond the A-scans of "
                            f"{path}, which last {span:g} ns")
        # An A-scan that never reaches the threshold has no surface, and gives a zero pixel:
        # when none does, the picture would be blank.
        peak = int(scan.image("absmax").max()) if len(scan) and h.scanlen else 0
        if peak < args.surface * 127.0:
            raise UserError(f"no A-scan of {path} reaches the surface threshold {typed(args.surface)} "
                            f"({args.surface * 127.0:g} counts): its largest amplitude is {peak} counts "
                            f"({peak / 127.0:.3g} of full scale)")
    window = tuple(args.window) if args.window else None
    depth = tuple(args.depth) if args.depth else None
    return scan, select_window(scan, window, args.surface, depth).image(args.mode)


def _title(args: argparse.Namespace, path: str) -> str:
    window = tuple(args.window) if args.window else None
    depth = tuple(args.depth) if args.depth else None
    return f"{os.path.basename(path)}: C-scan {args.mode}{_window_text(window, args.surface, depth)}"


def output_format(output: str, fmt: str | None) -> str:
    """The format one output is written in: ``--format`` (the name then is used as it is) or
    the name's suffix; a name that says neither is refused rather than given a suffix."""
    if not output or not os.path.basename(output):
        raise UserError("-o needs a file name")
    named = export.format_for(output)
    if fmt is not None:
        if named is not None and named != fmt:
            raise UserError(f"-o {output} names a {named} file but --format is {fmt}")
        return fmt
    if named is not None:
        return named
    suffix = pathlib.Path(output).suffix.lower().lstrip(".")
    if suffix and suffix in picture_formats():
        return suffix  # another picture format matplotlib writes (pdf, svg, ...)
    raise UserError(f"cannot tell the format of {output!r}: end its name with .png, .npy, .csv or .tiff, "
                    "or give --format")


def figure(args: argparse.Namespace, path: str) -> Any:
    """The picture of one file, as written for a picture format."""
    scan, image = cscan_image(args, path)
    size, dpi = size_and_dpi(args)
    res = scan.header.resolution
    return export.cscan_figure(image, pixel_mm=res / 1000.0 if res > 0 else None, units=IMAGE_MODES[args.mode],
                               cmap=args.cmap, title=_title(args, path), size=size, dpi=dpi)


def write_one(args: argparse.Namespace, path: str, output: str, fmt: str) -> str:
    """Writes the C-scan of one file; returns the size written in pixels ("" for other than PNG)."""
    if fmt == "tiff":
        require("tifffile", "export", "TIFF output")
    elif fmt not in ("npy", "csv"):
        require("matplotlib", "plot", "pictures")
    if fmt in DATA_FORMATS:
        scan, image = cscan_image(args, path)
        res = scan.header.resolution
        size, dpi = size_and_dpi(args) if fmt == "png" else (None, None)
        export.write_cscan(output, image, pixel_mm=res / 1000.0 if res > 0 else None, gate=gate_of(args),
                           units=IMAGE_MODES[args.mode], fmt=fmt, cmap=args.cmap, title=_title(args, path),
                           size=size, dpi=dpi)
    else:
        fig = figure(args, path)
        fig.savefig(output, format=fmt, dpi=fig.dpi)
    px = pixel_size(output) if fmt == "png" else None
    return f", {px[0]} x {px[1]} pixels" if px else ""


def run(args: argparse.Namespace) -> int:
    check_gate(args)
    if args.format is not None and args.format == "tif":
        args.format = "tiff"
    single = len(args.paths) == 1 and not os.path.isdir(args.paths[0])
    if single:
        fmt = output_format(args.output, args.format)
        px = write_one(args, args.paths[0], args.output, fmt)
        print(f"wrote {args.output} (C-scan {args.mode} of {args.paths[0]}{px})")
        return 0
    return run_many(args)


def run_many(args: argparse.Namespace) -> int:
    """Several files, or a folder: one output per file in the folder ``-o``, carrying on past a
    file that fails; a table of results, and exit status 1 when any failed."""
    if not args.output:
        raise UserError("-o needs a folder name")
    if os.path.exists(args.output) and not os.path.isdir(args.output):
        raise UserError(f"with several inputs -o names a folder, and {args.output} is a file")
    fmt = args.format or "png"
    inputs = expand_inputs(args.paths, ".h5sam")
    suffix = ".tiff" if fmt == "tiff" else f".{fmt}"
    outputs = [os.path.join(args.output, pathlib.Path(p).stem + suffix) for p in inputs]
    seen: dict[str, str] = {}
    for p, o in zip(inputs, outputs):
        if o in seen:
            raise UserError(f"{seen[o]} and {p} would both be written to {o}")
        seen[o] = p
    os.makedirs(args.output, exist_ok=True)
    rows: list[tuple[str, str, str]] = []
    failed = 0
    for p, o in zip(inputs, outputs):
        try:
            px = write_one(args, p, o, fmt)
            rows.append((p, "ok", f"{o} (C-scan {args.mode}{px})"))
        except REPORTED as e:
            failed += 1
            rows.append((p, "failed", one_line(e)))
    width = max(len("file"), *(len(r[0]) for r in rows))
    print(f"{'file':<{width}}  result  output or error")
    for p, status, detail in rows:
        print(f"{p:<{width}}  {status:<6}  {detail}")
    print(f"{plural(len(rows), 'file')}: {len(rows) - failed} written, {failed} failed")
    if failed:
        sys.stdout.flush()
        print(f"veltrax: error: {plural(failed, 'file')} of {len(rows)} failed", file=sys.stderr)
    return 1 if failed else 0


def add_parser(subparsers: Any) -> argparse.ArgumentParser:
    p: Parser = subparsers.add_parser(
        "cscan", help="write C-scan pictures or data (png, npy, csv, tiff)",
        description="Write the C-scan of an acquisition (axes in mm, colour bar with units), of a time window, or "
                    "of a depth window below the detected surface echo: as a picture (png, or another format "
                    "matplotlib writes) or as data (npy with a .json beside it, csv, 32-bit float tiff), each "
                    "recording the pixel size in mm and the window. Several files or a folder write one file "
                    "each into the folder -o, carry on past a file that fails and end with a table.")
    p.add_argument("paths", nargs="+", metavar="PATH", help=".h5sam file, or a folder of them")
    p.add_argument("-o", "--output", required=True, metavar="OUT",
                   help="file to write (its suffix gives the format unless --format does), or the folder for "
                        "several inputs")
    p.add_argument("--format", choices=["png", "npy", "csv", "tiff", "tif"],
                   help="format to write (default: from the suffix of OUT; png for several inputs)")
    p.add_argument("--size", nargs=2, type=int, metavar=("W", "H"),
                   help="largest picture size in pixels (default: matplotlib's figure size, 640 480); the "
                        "picture is cut to its content, the image keeping its aspect ratio")
    p.add_argument("--dpi", type=float, help="resolution of the picture (default: matplotlib's, 100)")
    p.add_argument("--mode", choices=list(IMAGE_MODES), default="absmax",
                   help="value per A-scan: largest magnitude (default), largest sample, or energy")
    g = p.add_mutually_exclusive_group()
    g.add_argument("--window", nargs=2, type=number, metavar=("T0", "T1"), help="time window in ns")
    g.add_argument("--surface", type=number, metavar="THRESHOLD",
                   help="surface echo threshold, a fraction of full scale in [0, 1] (with --depth)")
    p.add_argument("--depth", nargs=2, type=number, metavar=("D0", "D1"),
                   help="depth window in ns below the surface echo (with --surface)")
    p.add_argument("--cmap", default="viridis", help="matplotlib colour map (default viridis)")
    p.set_defaults(func=run, parser=p, check=_check_usage)
    return p


def _check_usage(args: argparse.Namespace) -> None:
    if (args.depth is None) != (args.surface is None):
        args.parser.error("--surface and --depth go together")

