"""Progress bars for long native calls.

The native module reports progress through one process-wide hook,
``_veltrax._set_progress_callback(cb, interval)``, calling ``cb(done, total, what)`` at most once
per interval while long work runs (only ``done / total`` is meaningful, and a call that returns is
complete without a closing report). :func:`progress` installs a callback that draws a tqdm bar
per call for the duration of a ``with`` block. Builds of the native module without the hook still
run the block, just without bars.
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

# Bars of nested `progress` blocks: the innermost one is installed (none when it is disabled,
# so that nothing is reported or spent), and leaving a block puts the enclosing one back.
_installed: list[ProgressBar] = []


def _install(bar: ProgressBar | None) -> None:
    setter = getattr(_veltrax, "_set_progress_callback", None)
    if setter is not None:
        setter(bar if bar is not None and bar.enabled else None, bar.interval if bar is not None else 0.25)


class ProgressBar:
    """Draws the progress reports of one ``with progress()`` block; also callable from Python.

    Each operation (a change of ``what``, or a count that goes back: the next call) gets its own
    bar; a bar closes when its count reaches its total, when the next operation starts (the
    previous call has then returned, so it shows as complete) or when the block ends.
    """

    def __init__(self, enabled: bool, desc: str | None = None, file: TextIO | None = None,
                 interval: float = 0.25, *, label: str | None = None, unit: str = "it",
                 total: int | None = None) -> None:
        self.enabled = enabled
        self.desc = desc
        self.label = label
        self.unit = unit
        self.count = total
        self.interval = interval
        self.file = file if file is not None else sys.stderr
        self._lock = threading.Lock()
        self._bar: Any = None
        self._what: str | None = None
        self._done = 0
        self._finished: str | None = None
        self.reports = 0

    def __call__(self, done: int, total: int, what: str) -> None:
        with self._lock:
            self.reports += 1
            if not self.enabled:
                return
            if self.count is not None:
                # Reports count in the call's own steps: shown in the caller's units.
                done = round(self.count * done / total) if total > 0 else 0
                total = self.count
            if self._bar is not None and (what != self._what or done < self._done):
                self._close(complete=True)
            if self._bar is None:
                if self._finished == what and total > 0 and done >= total:
                    return  # a call's last reports after its bar was filled
                self._open(total, what)
            self._advance(done, total)
            if total > 0 and done >= total:
                self._close(complete=True)
                self._finished = what

    def close(self, complete: bool = True) -> None:
        """Ends the current bar, filled when ``complete`` (its call returned normally)."""
        with self._lock:
            self._close(complete)

    def _open(self, total: int, what: str) -> None:
        label = self.label if self.label is not None else what
        label = f"{self.desc}: {label}" if self.desc else label
        try:
            tqdm = importlib.import_module("tqdm").tqdm
        except ImportError:
            self._bar = _TextBar(label, total, self.file, self.unit)
        else:
            self._bar = tqdm(total=total, desc=label, file=self.file, leave=True, dynamic_ncols=True,
                             unit_scale=True, unit=f" {self.unit}" if self.unit != "it" else "it")
        self._what = what
        self._done = 0
        self._finished = None

    def _advance(self, done: int, total: int) -> None:
        if self._bar.total != total:
            self._bar.total = total
        self._bar.update(done - self._done)
        self._done = done

    def _close(self, complete: bool) -> None:
        if self._bar is not None:
            if complete and self._bar.total and self._done < self._bar.total:
                self._bar.update(self._bar.total - self._done)
            self._bar.close()
        self._bar = None
        self._what = None
        self._done = 0


class _TextBar:
    """The one-line stand-in for tqdm when tqdm is not installed."""

    def __init__(self, label: str, total: int, file: TextIO, unit: str = "it") -> None:
        self.label = label
        self.unit = unit
        self.total = total
        self.file = file
        self.n = 0

    def update(self, step: int) -> None:
        self.n += step
        pct = 100.0 * self.n / self.total if self.total > 0 else 100.0
        unit = f" {self.unit}" if self.unit != "it" else ""
        self.file.write(f"\r{self.label}: {self.n}/{self.total}{unit} ({pct:.0f}%)")
        self.file.flush()

    def close(self) -> None:
        self.file.write("\n")
        self.file.flush()


@contextlib.contextmanager
def progress(enable: bool | None = None, *, desc: str | None = None, file: TextIO | None = None,
             interval: float = 0.25, label: str | None = None, unit: str = "it",
             total: int | None = None) -> Iterator[ProgressBar]:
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
    interval : float
        Least time in seconds between two reports of the native module.
    label : str, optional
        Words naming the work ("converting 2 files"), shown instead of the call's name.
    unit, total : str and int, optional
        With ``total``, bars count in ``unit`` (e.g. 5000 "A-scans"), each report's
        ``done / total`` scaled to it.

    Yields
    ------
    ProgressBar
        The installed callback; Python loops can report through it too: ``bar(done, total, what)``.
    """
    stream = file if file is not None else sys.stderr
    if enable is None:
        isatty = getattr(stream, "isatty", None)
        enable = bool(isatty and isatty())
    bar = ProgressBar(enable, desc, stream, interval, label=label, unit=unit, total=total)
    _installed.append(bar)
    _install(bar)
    complete = False
    try:
        yield bar
        complete = True
    finally:
        _installed.remove(bar)
        _install(_installed[-1] if _installed else None)
        bar.close(complete)
