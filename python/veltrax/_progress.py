"""Progress bars for long native calls.

The native module reports progress through one module-wide hook,
``_veltrax._set_progress_callback(cb)``, calling ``cb(done, total, what)``. :func:`progress`
installs a callback that draws a tqdm bar per operation for the duration of a ``with`` block.
Builds of the native module without the hook still run the block, just without bars.
"""
from __future__ import annotations

import contextlib
import importlib
import sys
import threading
from collections.abc import Callable, Iterator
from typing import Any, TextIO

import _veltrax

ProgressCallback = Callable[[int, int, str], None]

# Callbacks of nested `progress` blocks: the innermost one is installed, and leaving a block
# puts the enclosing one back.
_installed: list[ProgressCallback] = []


def _set_native_callback(cb: ProgressCallback | None) -> bool:
    setter = getattr(_veltrax, "_set_progress_callback", None)
    if setter is None:
        return False
    setter(cb)
    return True


class ProgressBar:
    """Draws the progress reports of one ``with progress()`` block; also callable from Python.

    Each operation (a change of ``what``, or a count that goes back) gets its own bar; a bar
    closes when its count reaches its total.
    """

    def __init__(self, enabled: bool, desc: str | None = None, file: TextIO | None = None) -> None:
        self.enabled = enabled
        self.desc = desc
        self.file = file if file is not None else sys.stderr
        self._lock = threading.Lock()
        self._bar: Any = None
        self._what: str | None = None
        self._done = 0
        self.reports = 0

    def __call__(self, done: int, total: int, what: str) -> None:
        with self._lock:
            self.reports += 1
            if not self.enabled:
                return
            if self._bar is not None and (what != self._what or done < self._done):
                self._close()
            if self._bar is None:
                self._open(total, what)
            self._advance(done, total)
            if total > 0 and done >= total:
                self._close()

    def close(self) -> None:
        with self._lock:
            self._close()

    def _open(self, total: int, what: str) -> None:
        label = f"{self.desc}: {what}" if self.desc else what
        try:
            tqdm = importlib.import_module("tqdm").tqdm
        except ImportError:
            self._bar = _TextBar(label, total, self.file)
        else:
            self._bar = tqdm(total=total, desc=label, file=self.file, leave=True, dynamic_ncols=True)
        self._what = what
        self._done = 0

    def _advance(self, done: int, total: int) -> None:
        if self._bar.total != total:
            self._bar.total = total
        self._bar.update(done - self._done)
        self._done = done

    def _close(self) -> None:
        if self._bar is not None:
            self._bar.close()
        self._bar = None
        self._what = None
        self._done = 0


class _TextBar:
    """The one-line stand-in for tqdm when tqdm is not installed."""

    def __init__(self, label: str, total: int, file: TextIO) -> None:
        self.label = label
        self.total = total
        self.file = file
        self.n = 0

    def update(self, step: int) -> None:
        self.n += step
        pct = 100.0 * self.n / self.total if self.total > 0 else 100.0
        self.file.write(f"\r{self.label}: {self.n}/{self.total} ({pct:.0f}%)")
        self.file.flush()

    def close(self) -> None:
        self.file.write("\n")
        self.file.flush()


@contextlib.contextmanager
def progress(enable: bool | None = None, *, desc: str | None = None,
             file: TextIO | None = None) -> Iterator[ProgressBar]:
    """Show progress bars for the native calls made inside the ``with`` block.

    Parameters
    ----------
    enable : bool or None
        None (default) shows bars only when the output stream is a terminal; True always, False
        never.
    desc : str, optional
        A label put before each operation's name.
    file : text stream, optional
        Where bars are drawn (standard error by default).

    Yields
    ------
    ProgressBar
        The installed callback; Python loops can report through it too: ``bar(done, total, what)``.
    """
    stream = file if file is not None else sys.stderr
    if enable is None:
        isatty = getattr(stream, "isatty", None)
        enable = bool(isatty and isatty())
    bar = ProgressBar(enable, desc, stream)
    _installed.append(bar)
    _set_native_callback(bar)
    try:
        yield bar
    finally:
        _installed.remove(bar)
        _set_native_callback(_installed[-1] if _installed else None)
        bar.close()
