"""Reading the announced batches of an epoch ahead of the training loop."""
from __future__ import annotations

import os
import threading
from collections.abc import Callable
from concurrent.futures import Future, ThreadPoolExecutor, wait

import numpy as np
import numpy.typing as npt
import torch

Tensors = tuple[torch.Tensor, "torch.Tensor | None"]  # signals and labels

_storage_use_count = getattr(torch._C, "_storage_Use_Count", None)


def _unshared(t: torch.Tensor | None) -> bool:
    """Whether nothing but ``t`` holds its memory: no view of it, no array over it."""
    if t is None:
        return True
    if _storage_use_count is None:
        return False
    # ``t`` and the storage object made to ask.
    return bool(_storage_use_count(t.untyped_storage()._cdata) == 2)


def _head(memory: Tensors, n: int) -> Tensors:
    signals, labels = memory
    return signals[:n], None if labels is None else labels[:n]


class ReadAhead:
    """The batches a sampler announced for an epoch, read a window at a time,
    one window ahead of the loop.

    Consecutive batches are grouped into windows of at least ``window_rows``
    rows (a sampler passes the rows of its shuffle buffer: the chunks whose rows
    it mixes). A window is decoded in one call into one tensor, each chunk's
    rows copied out while the chunk is fresh in the cache of the thread that
    inflated it, and its batches are handed out as views of that tensor. While
    the loop works on one window, the next is decoded on a thread of its own;
    the native read runs without the interpreter lock, so the two overlap.

    What a request returns or raises does not depend on it: the windows are
    read in the announced order (the chunk cache sees what it would see
    without reading ahead), a window that fails is read again batch by batch
    so that an error comes with the batch that meets it, and a request other
    than the batch expected next ends the read-ahead (``take`` returns None).

    Memory: the window handed out, the one being read and up to three before
    (kept from epoch to epoch in ``spare``, the dataset's list). Once the loop
    has let go of an earlier window, its memory takes the next one: fresh
    memory would cost a page fault every few kilobytes, about as long as
    decoding what goes there.
    """

    def __init__(self, allocate: Callable[[int], Tensors],
                 read_into: Callable[[npt.NDArray[np.int64], Tensors], Tensors],
                 batches: list[npt.NDArray[np.int64]], window_rows: int, spare: list[Tensors]) -> None:
        # Memory is allocated on the caller's thread, which also frees it: the
        # allocator then reuses it instead of spreading it over two threads' arenas.
        self._allocate = allocate
        self._read_into = read_into
        self._batches = batches
        self._window_of: list[int] = []
        self._windows: list[tuple[int, int]] = []  # [first, end) batch of each window
        first = rows = 0
        for j, b in enumerate(batches):
            self._window_of.append(len(self._windows))
            rows += len(b)
            if rows >= window_rows or j + 1 == len(batches):
                self._windows.append((first, j + 1))
                first, rows = j + 1, 0
        self._spare = spare
        self._next = 0  # the batch expected next
        self._window = -1  # the window the batches now handed out belong to
        self._memory: Tensors | None = None  # its memory (views of it are handed out)
        self._current: Tensors | None = None  # its tensors; None: read batch by batch
        self._offset = 0
        self._pending: tuple[int, Tensors, Future[Tensors]] | None = None  # window, memory, read
        self._executor: ThreadPoolExecutor | None = None
        self._pid = os.getpid()
        self._lock = threading.Lock()

    def take(self, rows: npt.NDArray[np.int64]) -> Tensors | None:
        """The batch of these rows when it is the one expected next; else None,
        and no reading ahead from then on."""
        with self._lock:
            j = self._next
            if (os.getpid() != self._pid or j >= len(self._batches)
                    or not (rows is self._batches[j] or np.array_equal(rows, self._batches[j]))):
                self._close()
                return None
            self._next = j + 1
            w = self._window_of[j]
            try:
                if w != self._window:
                    self._retire()
                    self._window, self._offset = w, 0
                    self._current = self._window_tensors(w)
                    if w + 1 < len(self._windows):
                        self._start(w + 1)
                got = self._batch(rows)
            except BaseException:
                self._close()
                raise
            if self._next == len(self._batches):
                self._close()
            return got

    def close(self) -> None:
        with self._lock:
            self._close()

    def _window_rows(self, w: int) -> npt.NDArray[np.int64]:
        first, end = self._windows[w]
        return np.concatenate(self._batches[first:end])

    def _window_memory(self, n: int) -> Tensors:
        """Memory for n rows: an earlier window's that nothing else holds, or new."""
        for k, memory in enumerate(self._spare):
            if len(memory[0]) >= n and _unshared(memory[0]) and _unshared(memory[1]):
                return self._spare.pop(k)
        return self._allocate(n)

    def _window_tensors(self, w: int) -> Tensors | None:
        pending, self._pending = self._pending, None
        try:
            if pending is not None and pending[0] == w:
                self._memory = pending[1]
                return pending[2].result()
            rows = self._window_rows(w)  # the first window, on the caller's thread
            self._memory = self._window_memory(len(rows))
            return self._read_into(rows, _head(self._memory, len(rows)))
        except Exception:
            return None

    def _batch(self, rows: npt.NDArray[np.int64]) -> Tensors:
        if self._current is None:
            return self._read_into(rows, self._allocate(len(rows)))
        a, n = self._offset, len(rows)
        self._offset += n
        signals, labels = self._current
        return signals[a:a + n], None if labels is None else labels[a:a + n]

    def _start(self, w: int) -> None:
        if self._executor is None:
            self._executor = ThreadPoolExecutor(1, thread_name_prefix="veltrax-read-ahead")
        rows = self._window_rows(w)
        memory = self._window_memory(len(rows))
        self._pending = (w, memory, self._executor.submit(self._read_into, rows, _head(memory, len(rows))))

    def _retire(self) -> None:
        if self._memory is not None:
            self._spare.append(self._memory)
            del self._spare[:-3]
        self._memory = self._current = None

    def _close(self) -> None:
        # Waits for a window being read, so that reads that follow meet the
        # chunk cache as the announced order left it.
        pending, self._pending = self._pending, None
        self._next = len(self._batches)
        self._retire()
        if os.getpid() != self._pid:
            return  # a forked child: the reading thread is not here
        if pending is not None:
            wait([pending[2]])
            self._spare.append(pending[1])
            del self._spare[:-3]
        if self._executor is not None:
            self._executor.shutdown(wait=True)
            self._executor = None
