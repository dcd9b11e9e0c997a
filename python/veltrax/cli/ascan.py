"""``veltrax ascan``: the picture of one A-scan against time."""
from __future__ import annotations

import argparse
from typing import Any

from veltrax.cli._common import Parser, checked_input, number, sample_range, window_text
from veltrax.cli._picture import add_picture_options, draw_and_save, figure, plot_module


def draw(args: argparse.Namespace) -> tuple[Any, str]:
    """The figure and what it shows. Reads only the chunk holding the A-scan."""
    import _veltrax

    with _veltrax.io.open_h5sam(checked_input(args.path, (".h5sam",))) as f:
        window = tuple(args.window) if args.window else None
        if window is not None and f.starts is None:
            sample_range(f.header, window, "--window", args.path)
        fig, ax = figure(args)
        plot_module().ascan(f, args.line, args.col, ax=ax, envelope=args.envelope, window=window)
    return fig, f"A-scan ({args.line}, {args.col}){window_text(window)}"


def run(args: argparse.Namespace) -> int:
    return draw_and_save(args, draw)


def add_parser(subparsers: Any) -> argparse.ArgumentParser:
    p: Parser = subparsers.add_parser(
        "ascan", help="draw an A-scan picture",
        description="Draw the A-scan at grid position (LINE, COL) against time in ns. Only the part of the file "
                    "holding it is read.")
    p.add_argument("path", metavar="PATH", help=".h5sam file")
    p.add_argument("line", type=int, metavar="LINE")
    p.add_argument("col", type=int, metavar="COL")
    add_picture_options(p)
    p.add_argument("--envelope", action="store_true", help="also draw the Hilbert envelope")
    p.add_argument("--window", nargs=2, type=number, metavar=("T0", "T1"), help="time window in ns")
    p.set_defaults(func=run, draw=draw)
    return p
