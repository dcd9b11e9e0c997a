"""The acquisitions a viewer may open, and their signals read once in the background.

Only the files given at start (and the ``.h5sam`` files directly inside the folders given) can
be opened: the page names a file by its key in :class:`Catalog`, never by a path. Each file is
read once, eagerly (the module's chunked read on all cores), into the one int8 copy the views
work on; while it reads, its progress is known, and the page stays responsive because the read
runs on its own thread without the interpreter lock.
"""
from __future__ import annotations

import os
import threading
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import numpy.typing as npt

import _veltrax
from _veltrax import SAMScan


@dataclass(frozen=True)
class FileIdentity:
    """Which version of a file was read: a later save compares it with the file on disk."""

    device: int
    inode: int
    size: int
    mtime_ns: int

    @classmethod
    def of(cls, path: str) -> FileIdentity:
        st = os.stat(path)
        return cls(st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


class Catalog:
    """The files a viewer serves, keyed by a short name shown in the file list."""

    def __init__(self, paths: Iterable[str | os.PathLike[str]]) -> None:
        self._files: dict[str, str] = {}
        self._lock = threading.Lock()
        for p in paths:
            path = Path(p)
            if path.is_dir():
                found = sorted(q for q in path.iterdir() if q.is_file() and q.suffix.lower() == ".h5sam")
                for q in found:
                    self._add(q)
            elif path.is_file():
                if path.suffix.lower() != ".h5sam":
                    raise ValueError(f"not a .h5sam file: {path}")
                self._add(path)
            else:
                raise FileNotFoundError(f"no such file or folder: {path}")
        if not self._files:
            raise ValueError("no .h5sam file among the paths given")

    def _add(self, path: Path) -> str:
        resolved = str(path.resolve())
        for key, known in self._files.items():
            if known == resolved:
                return key
        key = path.name
        n = 2
        while key in self._files:
            key = f"{path.name} ({n})"
            n += 1
        self._files[key] = resolved
        return key

    def add_created(self, path: str) -> str:
        """Registers a file the viewer itself wrote (Save as)."""
        with self._lock:
            return self._add(Path(path))

    def keys(self) -> list[str]:
        with self._lock:
            return list(self._files)

    def path(self, key: str) -> str:
        """The file behind a key from the page; any other text is refused."""
        with self._lock:
            try:
                return self._files[key]
            except KeyError:
                raise KeyError(f"not one of the files this viewer serves: {key!r}") from None


@dataclass
class Acquisition:
    """One acquisition: header and labels at once, the signals once the background read ends."""

    path: str
    scan: SAMScan
    identity: FileIdentity | None
    done: int = 0
    total: int = 0
    error: str | None = None
    ready: threading.Event = field(default_factory=threading.Event)
    _when_ready: list[Callable[[], None]] = field(default_factory=list, init=False, repr=False)
    _lock: threading.Lock = field(default_factory=threading.Lock, init=False, repr=False)

    def when_ready(self, fn: Callable[[], None]) -> None:
        """Calls ``fn()`` once the read has ended (at once when it has), on the reading thread."""
        with self._lock:
            if not self.ready.is_set():
                self._when_ready.append(fn)
                return
        fn()

    def _finish(self) -> None:
        with self._lock:
            self.ready.set()
            waiting, self._when_ready = self._when_ready, []
        for fn in waiting:
            try:
                fn()
            except Exception:  # a page that went away
                pass

    @property
    def header(self) -> _veltrax.SAMHeader:
        return self.scan.header

    @property
    def data(self) -> npt.NDArray[np.int8]:
        """The signals, (n_signals, scanlen) int8 (a view of the scan's own buffer)."""
        d: npt.NDArray[np.int8] = self.scan.data
        return d

    @property
    def fraction(self) -> float:
        if self.ready.is_set():
            return 1.0
        return self.done / self.total if self.total else 0.0

    @classmethod
    def from_scan(cls, scan: SAMScan) -> Acquisition:
        """An acquisition already in memory (the notebook form)."""
        if not scan.loaded:
            scan.load()
        path = scan.path
        acq = cls(path, scan, FileIdentity.of(path) if path and os.path.exists(path) else None)
        acq.ready.set()
        return acq


# One progress hook serves the process: reports are routed to the acquisition being read.
_reading: list[Acquisition] = []
_read_lock = threading.Lock()


def _report(done: int, total: int, what: str) -> None:
    if _reading:
        acq = _reading[-1]
        acq.done, acq.total = done, total


def _read(acq: Acquisition) -> None:
    with _read_lock:
        _reading.append(acq)
        setter = getattr(_veltrax, "_set_progress_callback", None)
        if setter is not None:
            setter(_report, 0.1)
        try:
            before = FileIdentity.of(acq.path)
            loaded = SAMScan(acq.path)  # eager: every chunk inflated once, on all cores
            if FileIdentity.of(acq.path) != before:
                raise RuntimeError(f"{os.path.basename(acq.path)} changed on disk while it was read")
            acq.scan = loaded
            acq.identity = before
        except Exception as e:  # shown on the page
            acq.error = str(e) or type(e).__name__
        finally:
            if setter is not None:
                setter(None)
            _reading.remove(acq)
            acq._finish()


class Library:
    """The acquisitions open in one viewer process, each read once and shared by its pages."""

    def __init__(self, catalog: Catalog) -> None:
        self.catalog = catalog
        self._open: dict[str, Acquisition] = {}
        self._users: dict[str, int] = {}
        self._lock = threading.Lock()

    def open(self, key: str) -> Acquisition:
        """The acquisition behind ``key``, its read started if it is not open yet."""
        path = self.catalog.path(key)
        with self._lock:
            acq = self._open.get(path)
            if acq is None:
                lazy = SAMScan(path, mmap=True)  # header and labels now; refuses a broken file at once
                acq = Acquisition(path, lazy, None, total=len(lazy))
                self._open[path] = acq
                self._users[path] = 0
                threading.Thread(target=_read, args=(acq,), name="veltrax-read", daemon=True).start()
            self._users[path] += 1
            return acq

    def release(self, acq: Acquisition) -> None:
        """A page stopped showing ``acq``: the last one lets its signals go."""
        with self._lock:
            if acq.path in self._users:
                self._users[acq.path] -= 1
                if self._users[acq.path] <= 0 and acq.ready.is_set():
                    del self._users[acq.path]
                    del self._open[acq.path]

    def moved(self, acq: Acquisition, old_path: str) -> None:
        """``acq`` was saved under a new path (Save as) and now stands for that file."""
        with self._lock:
            if self._open.get(old_path) is acq:
                del self._open[old_path]
                self._open[acq.path] = acq
                self._users[acq.path] = self._users.pop(old_path, 1)
