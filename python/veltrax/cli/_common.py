"""What every command shares: the parser, the user-error rule, input checks and messages."""
from __future__ import annotations

import argparse
import importlib
import os
import re
from collections.abc import Sequence
from types import ModuleType
from typing import NoReturn

import numpy as np

from _veltrax import SAMHeader, SAMScan

_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"


class UserError(Exception):
    """A problem with the command's input: reported in one line, exit status 1."""


class Parser(argparse.ArgumentParser):
    """Tells a bad option value (exit 1, one line) from bad usage (exit 2 with the usage)."""

    _BAD_VALUE = re.compile(r"^argument (?!COMMAND\b)[^:]+: (invalid \w+ value|invalid choice|not a number)")

    def error(self, message: str) -> NoReturn:
        if self._BAD_VALUE.match(message):
            self.exit(1, f"veltrax: error: {message}\n")
        super().error(message)


class Number(float):
    """A float from the command line that remembers how it was typed, for messages."""

    text: str

    def __new__(cls, text: str) -> Number:
        value = super().__new__(cls, text)
        value.text = text
        return value

    def __str__(self) -> str:
        return self.text


def number(text: str) -> Number:
    try:
        return Number(text.strip())
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None


def typed(value: float) -> str:
    """A number as the user typed it (or in its shortest form when computed)."""
    return value.text if isinstance(value, Number) else f"{value:g}"


def require(module: str, extra: str, what: str, name: str | None = None) -> ModuleType:
    """Import an optional dependency, or fail in one line naming the extra that brings it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise UserError(f"{what} needs {name or module}: pip install 'veltrax[{extra}]'") from None


# ---- input files ---------------------------------------------------------------------------------

def is_hdf5(path: str) -> bool:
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


def checked_input(path: str, suffixes: tuple[str, ...]) -> str:
    if not os.path.exists(path):
        raise UserError(f"no such file: {path}")
    if os.path.isdir(path):
        raise UserError(f"is a directory, not a file: {path}")
    if not is_hdf5(path):
        raise UserError(f"not an HDF5 file: {path}")
    if not path.lower().endswith(suffixes):
        raise UserError(f"expected a {' or '.join(suffixes)} file: {path}")
    return path


def open_scan(path: str) -> SAMScan:
    """A scan whose signals are read on first use."""
    return SAMScan(checked_input(path, (".h5sam",)), mmap=True)


def expand_inputs(paths: Sequence[str], suffix: str) -> list[str]:
    """The paths given, a folder standing for its files ending in ``suffix`` (sorted, not
    recursive). Other paths are kept as they are, to be checked (and reported) one by one."""
    out: list[str] = []
    for p in paths:
        if os.path.isdir(p):
            found = sorted(os.path.join(p, n) for n in os.listdir(p)
                           if n.lower().endswith(suffix) and os.path.isfile(os.path.join(p, n)))
            if not found:
                raise UserError(f"no {suffix} files in the folder {p}")
            out += found
        else:
            out.append(p)
    return out


# ---- messages ------------------------------------------------------------------------------------

def one_line(e: BaseException) -> str:
    if isinstance(e, OSError) and e.strerror:
        text = f"{e.strerror}: {e.filename}" if e.filename else e.strerror
    else:
        text = str(e) or type(e).__name__
    lines = text.strip().splitlines()
    return lines[0] if lines else type(e).__name__


#: Errors reported as one line: a user's input, a file or the system said no.
REPORTED = (UserError, OSError, ValueError, RuntimeError, IndexError, KeyError, OverflowError, MemoryError)


def mb(n: int) -> str:
    return f"{n / 1e6:.2f} MB"


def plural(n: int, word: str) -> str:
    return f"{n} {word}{'' if n == 1 else 's'}"


# ---- time windows --------------------------------------------------------------------------------

def time_axis(header: SAMHeader) -> tuple[float, float]:
    """First sample time and the end of the last sample, in ns."""
    if not (header.samplerate > 0 and np.isfinite(header.samplerate)):
        raise UserError(f"the file's sampling rate is {header.samplerate:g} MHz: it has no time axis")
    t0 = float(header.tzero)
    return t0, t0 + header.scanlen * 1000.0 / header.samplerate


def sample_range(header: SAMHeader, window: Sequence[float], option: str, path: str) -> tuple[int, int]:
    """The samples a time window keeps (as the scan's time selection rounds), or a message naming
    the valid range when it keeps none."""
    t0, t1 = window
    if not t0 < t1:
        raise UserError(f"{option} {typed(t0)} {typed(t1)}: the start must come before the end")
    start, end = time_axis(header)
    period = 1000.0 / header.samplerate
    first = max(0, int(np.rint((float(t0) - start) / period)))
    last = min(header.scanlen, int(np.rint((float(t1) - start) / period)))
    if first >= last:
        raise UserError(f"{option} {typed(t0)} {typed(t1)} ns is outside the time axis of {path}, "
                        f"which runs from {start:g} to {end:g} ns")
    return first, last


def window_text(window: Sequence[float] | None) -> str:
    return "" if window is None else f", {typed(window[0])}–{typed(window[1])} ns"

