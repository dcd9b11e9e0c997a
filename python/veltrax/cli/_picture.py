"""What the picture commands share: size options, the figure, the output name and its format."""
from __future__ import annotations

import argparse
import os
import pathlib
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from veltrax.cli._common import UserError, require

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def add_picture_options(p: argparse.ArgumentParser, output_help: str = "picture to write") -> None:
    p.add_argument("-o", "--output", required=True, metavar="OUT.png", help=output_help)
    p.add_argument("--size", nargs=2, type=int, metavar=("W", "H"),
                   help="picture size in pixels (default: matplotlib's figure size, 640 480)")
    p.add_argument("--dpi", type=float, help="resolution of the picture (default: matplotlib's, 100)")


def plot_module() -> Any:
    require("matplotlib", "plot", "pictures")
    from veltrax import plot
    return plot


def size_and_dpi(args: argparse.Namespace) -> tuple[tuple[int, int], float]:
    """The requested size in pixels and dpi, matplotlib's defaults filled in."""
    matplotlib = require("matplotlib", "plot", "pictures")
    # matplotlib's own defaults (640 x 480 pixels at 100 dpi unless a matplotlibrc says otherwise).
    dpi = float(matplotlib.rcParams["figure.dpi"]) if args.dpi is None else float(args.dpi)
    if args.size is None:
        size = tuple(round(v * dpi) for v in matplotlib.rcParams["figure.figsize"])
    else:
        size = tuple(args.size)
    width, height = size
    if width < 16 or height < 16 or dpi <= 0:
        raise UserError(f"--size must be at least 16 x 16 pixels and --dpi positive, got {width} x {height}, "
                        f"{dpi:g}")
    return (int(width), int(height)), dpi


def figure(args: argparse.Namespace) -> tuple[Figure, Axes]:
    (width, height), dpi = size_and_dpi(args)
    require("matplotlib", "plot", "pictures")
    from matplotlib.figure import Figure
    fig = Figure(figsize=(width / dpi, height / dpi), dpi=dpi, layout="constrained")
    return fig, fig.add_subplot()


def picture_formats() -> dict[str, str]:
    """File name suffixes matplotlib can write, with what they are."""
    require("matplotlib", "plot", "pictures")
    from matplotlib.backend_bases import FigureCanvasBase
    formats: dict[str, str] = FigureCanvasBase.get_supported_filetypes()
    return formats


def picture_format(output: str) -> str:
    """The picture format ``output`` names by its suffix, or a refusal: matplotlib would
    otherwise write ``NAME.png`` where ``NAME`` was asked for."""
    if not output or not os.path.basename(output):
        raise UserError("-o needs a file name")
    suffix = pathlib.Path(output).suffix.lower().lstrip(".")
    formats = picture_formats()
    if suffix not in formats:
        raise UserError(f"cannot tell the picture format of {output!r}: end its name with .png "
                        f"(or .{', .'.join(sorted(f for f in formats if f != 'png'))})")
    return suffix


def pixel_size(path: str | os.PathLike[str]) -> tuple[int, int] | None:
    """Width and height of a PNG file (None for another format)."""
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != PNG_SIGNATURE:
        return None
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def wrote_line(output: str, what: str, source: str, fmt: str) -> str:
    size = pixel_size(output) if fmt == "png" else None
    return f"wrote {output} ({what} of {source}" + (f", {size[0]} x {size[1]} pixels)" if size else ")")


def save_picture(fig: Figure, args: argparse.Namespace, what: str, fmt: str) -> None:
    _, dpi = size_and_dpi(args)
    fig.savefig(args.output, format=fmt, dpi=dpi)
    print(wrote_line(args.output, what, args.path, fmt))


def mm_per_pixel(resolution_um: float) -> float | None:
    return resolution_um / 1000.0 if resolution_um > 0 else None


def position_text(index: int, resolution_um: float, axis: str) -> str:
    """``line 8 (y 0.425 mm)``: an index with its position (the pixel's centre) in mm."""
    mm = mm_per_pixel(resolution_um)
    return f"{index}" + (f" ({axis} {(index + 0.5) * mm:g} mm)" if mm else "")


def draw_and_save(args: argparse.Namespace, draw: Callable[[argparse.Namespace], tuple[Any, str]]) -> int:
    """A single-picture command: the figure ``draw(args)`` makes, written where ``-o`` says."""
    fmt = picture_format(args.output)
    fig, what = draw(args)
    save_picture(fig, args, what, fmt)
    return 0
