"""The ``veltrax`` command line (also ``python -m veltrax``).

One module per command (``info``, ``cscan``, ``bscan``, ``ascan``, ``convert``, ``import``; ``view``
lives with the viewer in :mod:`veltrax.view`), each
with ``add_parser(subparsers)``, which adds the command and sets its handler; ``veltrax COMMAND
--help`` describes each. Exit status: 0 on success, 1 with a one-line message on a user error
(missing file, not an HDF5 file, bad option value, a file of several that failed), 2 with the
usage on missing or conflicting arguments, 130 when interrupted (Ctrl-C).
"""
from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence
from typing import Any

from veltrax.cli import ascan, bscan, convert, cscan, import_, info
from veltrax.cli._common import REPORTED, Parser, UserError, one_line
from veltrax.cli.info import info_h5sam, info_h5samd
from veltrax.view import command as view

__all__ = ["COMMANDS", "UserError", "build_parser", "draw", "info_h5sam", "info_h5samd", "main"]

#: The command modules, in the order ``veltrax --help`` lists them.
COMMANDS = [info, cscan, bscan, ascan, convert, import_, view]

#: Exit status after Ctrl-C, as a shell reports a process ended by SIGINT.
INTERRUPTED = 130


def build_parser() -> argparse.ArgumentParser:
    import veltrax

    parser = Parser(
        prog="veltrax", description="Look at, convert and import Scanning Acoustic Microscopy files (.h5sam, .h5samd).")
    parser.add_argument("--version", action="version", version=f"veltrax {veltrax.__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for command in COMMANDS:
        command.add_parser(sub)
    return parser


def draw(args: argparse.Namespace) -> tuple[Any, str]:
    """The figure a picture command writes, and what it shows."""
    if args.command == "cscan":
        return cscan.figure(args, args.paths[0]), f"C-scan {args.mode}"
    fig, what = args.draw(args)
    return fig, what


def _run(argv: Sequence[str | os.PathLike[str]] | None) -> tuple[int, argparse.Namespace | None]:
    args = build_parser().parse_args(None if argv is None else [os.fspath(a) for a in argv])
    check = getattr(args, "check", None)
    if check is not None:
        check(args)
    try:
        status: int = args.func(args)
        return status, args
    except BrokenPipeError:
        # The reader of our output went away (`veltrax info ... | head`): nothing to report.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1, args
    except REPORTED as e:
        msg = one_line(e)
    except KeyboardInterrupt:
        raise _Interrupted(args) from None
    print(f"veltrax: error: {msg}", file=sys.stderr)
    return 1, args


class _Interrupted(Exception):
    def __init__(self, args: argparse.Namespace | None) -> None:
        self.args_ = args


def main(argv: Sequence[str | os.PathLike[str]] | None = None) -> int:
    """Run the command line on ``argv`` (default: the process's arguments); returns the exit status
    (argparse exits by itself: 2 on bad usage, 1 on a value it rejects)."""
    args: argparse.Namespace | None = None
    try:
        status, args = _run(argv)
        return status
    except _Interrupted as e:
        args = e.args_
    except KeyboardInterrupt:  # before the command started
        pass
    try:
        sys.stdout.flush()
    except (OSError, ValueError):
        pass
    print("\nveltrax: interrupted", file=sys.stderr, flush=True)
    if args is not None and getattr(args, "abandoned_cluster", False):
        # A Dask cluster left running would hold the interpreter's exit for seconds.
        os._exit(INTERRUPTED)
    return INTERRUPTED


if __name__ == "__main__":
    raise SystemExit(main())
