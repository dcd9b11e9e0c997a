"""``veltrax view``: explore and label acquisitions in the browser."""
from __future__ import annotations

import argparse
import os


def add_parser(subparsers: argparse._SubParsersAction) -> argparse.ArgumentParser:  # type: ignore[type-arg]
    p = subparsers.add_parser(
        "view", help="explore and label acquisitions in the browser",
        description="Start a local viewer for .h5sam acquisitions (files, or folders holding them): a C-scan "
                    "of any time window or surface-following gate linked to the A-scan and B-scans of a "
                    "clicked position, labelling by rectangle or polygon, saving, and export. The page can "
                    "open only the files given here. Needs veltrax[view].")
    p.add_argument("paths", nargs="+", metavar="PATH", help=".h5sam file, or a folder of them")
    p.add_argument("--port", type=int, default=5006, help="port to listen on (default 5006)")
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (default 127.0.0.1, this machine only)")
    p.add_argument("--no-browser", dest="browser", action="store_false", help="do not open a browser")
    p.set_defaults(func=run)
    parser: argparse.ArgumentParser = p
    return parser


def run(args: argparse.Namespace) -> int:
    from veltrax.cli._common import UserError

    for path in args.paths:
        if not os.path.exists(path):
            raise UserError(f"no such file or folder: {path}")
    if not 0 <= args.port <= 65535:
        raise UserError(f"--port must lie in 0..65535, got {args.port}")
    try:
        from veltrax.view.server import serve
    except ImportError as e:
        raise UserError(f"the viewer needs Panel: pip install 'veltrax[view]' ({e})") from None
    serve(args.paths, port=args.port, host=args.host, browser=args.browser)
    return 0
