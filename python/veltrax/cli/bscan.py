"""``veltrax bscan``: the picture of one grid line or column against time."""
from __future__ import annotations

import argparse
from typing import Any

from veltrax.cli._common import Parser, checked_input, number, sample_range, window_text
from veltrax.cli._picture import add_picture_options, draw_and_save, figure, plot_module


def draw(args: argparse.Namespace) -> tuple[Any, str]:
    """The figure and what it shows. Reads only the chunks holding the line, or the column a
    batch of chunks at a time: a damaged chunk elsewhere does not matter."""
    import _veltrax

    with _veltrax.io.open_h5sam(checked_input(args.path, (".h5sam",))) as f:
        window = tuple(args.window) if args.window else None
        if window is not None:
            sample_range(f.header, window, "--window", args.path)
        fig, ax = figure(args)
        plot_module().bscan(f, line=args.line, col=args.col, ax=ax, window=window)
    where = f"line {args.line}" if args.line is not None else f"column {args.col}"
    return fig, f"B-scan {where}{window_text(window)}"


def run(args: argparse.Namespace) -> int:
    return draw_and_save(args, draw)


def add_parser(subparsers: Any) -> argparse.ArgumentParser:
    p: Parser = subparsers.add_parser(
        "bscan", help="draw a B-scan picture",
        description="Draw the B-scan of one grid line or column: the A-scans side by side, position in mm "
                    "across, time in ns down. Only the part of the file holding them is read.")
    p.add_argument("path", metavar="PATH", help=".h5sam file")
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--line", type=int, metavar="N", help="grid line (row) to draw")
    g.add_argument("--col", type=int, metavar="N", help="grid column to draw")
    add_picture_options(p)
    p.add_argument("--window", nargs=2, type=number, metavar=("T0", "T1"), help="time window in ns")
    p.set_defaults(func=run, draw=draw)
    return p
