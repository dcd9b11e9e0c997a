"""``SAMDDataset``: rows of a ``.h5samd`` file as tensors, a batch decoded in one call."""
from __future__ import annotations

import atexit
import operator
import os
import weakref
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
import torch
from torch.utils.data import Dataset, get_worker_info

import _veltrax
from veltrax.torch.batches import Batch, Positions
from veltrax.torch.read_ahead import ReadAhead

_SPLITS = (None, "train", "test")


def _identity(path: str) -> tuple[int, int, int, int]:
    st = os.stat(path)
    return st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns


class SAMDDataset(Dataset[Any]):
    """Rows of a ``.h5samd`` file as ``(float32 signal, int64 label)`` tensor pairs.

    ``dataset[i]`` is one row; ``dataset[positions]`` (a list, array or slice of
    positions) is one batch, ``(signals, labels)`` of shapes ``(n, columns)`` and
    ``(n,)`` (``signals`` alone when ``target`` is None), decoded in one call
    without per-row tensors. A DataLoader given this dataset with a batch size
    or a batch sampler reads its batches that way (``ChunkBatchSampler`` orders
    them so that each chunk is decompressed once per epoch).

    Parameters
    ----------
    path : str or os.PathLike
        The ``.h5samd`` file.
    target : "labels" or None
        ``"labels"`` gives each row's label value (the file must be supervised);
        ``None`` gives the signal tensor alone.
    split : None, "train" or "test"
        All rows of ``X`` in order, or the rows of the split stored in the file.
    transform : callable, optional
        Applied to each signal tensor (batches are then built row by row).
    cache_chunks : int
        Decompressed chunks kept between reads in each process (the samplers
        raise it to what their order needs).
    """

    def __init__(self, path: str | os.PathLike[str], target: str | None = "labels", split: str | None = None,
                 transform: Callable[[torch.Tensor], Any] | None = None, cache_chunks: int = 0) -> None:
        if target not in ("labels", None):
            raise ValueError(f"target must be 'labels' or None, not {target!r}")
        if split not in _SPLITS:
            raise ValueError(f"split must be None, 'train' or 'test', not {split!r}")
        self.path = os.fspath(path)
        self.target = target
        self.split = split
        self.transform = transform
        self.cache_chunks = int(cache_chunks)
        self._X: _veltrax.io.SAMLazyArray | None = None
        self._ahead: ReadAhead | None = None
        self._windows: list[tuple[torch.Tensor, torch.Tensor | None]] = []  # kept by read-ahead between epochs
        with _veltrax.io.open_h5samd(self.path) as f:
            self._identity = _identity(self.path)
            self._read_meta(f)

    def _read_meta(self, f: _veltrax.io.SAMDatasetFile) -> None:
        """Row count, chunking, split and labels: what a process needs besides ``X``."""
        self._rows, self._cols = f.X.shape
        chunks = f.X.chunks
        self.chunk_rows: int | None = chunks[0] if chunks else None
        self._indices: npt.NDArray[np.int64] | None = None
        self._labels: npt.NDArray[np.int64] | None = None
        if self.split is not None:
            self._indices = np.asarray(f.train_indices if self.split == "train" else f.test_indices, np.int64)
            bad = (self._indices < 0) | (self._indices >= self._rows)
            if bad.any():
                raise IndexError(f"{self.path}: the {self.split} split holds row {self._indices[bad][0]} "
                                 f"outside X's {self._rows} rows")
        if self.target == "labels":
            if f.labels is None:
                raise ValueError(f"{self.path} is unsupervised: it has no labels (use target=None)")
            self._labels = np.asarray(f.labels.labels, dtype=np.int64)
            if self._labels.size < self._rows:
                raise ValueError(f"{self.path} holds {self._labels.size} labels for {self._rows} rows")
        self._len = self._rows if self._indices is None else len(self._indices)
        self._meta_loaded = True

    # Pickled by path: the open array, the split and the labels are read again
    # by the process that unpickles, when it first reads.
    def __getstate__(self) -> dict[str, Any]:
        state = self.__dict__.copy()
        state.update(_X=None, _indices=None, _labels=None, _meta_loaded=False, _ahead=None, _windows=[])
        return state

    def _array(self) -> _veltrax.io.SAMLazyArray:
        if self._X is None:
            f = _veltrax.io.open_h5samd(self.path)
            if _identity(self.path) != self._identity:
                f.close()
                raise RuntimeError(f"{self.path} changed since the dataset was made (it was replaced or "
                                   "rewritten); make the dataset again to read the new contents")
            if not self._meta_loaded:
                self._read_meta(f)
            self._X = f.X
            # A worker process keeps its dataset in a module global of torch's
            # until the interpreter is torn down; the file is let go before.
            atexit.register(_release_array, weakref.ref(self))
        if self._X.cache_chunks != self.cache_chunks:
            self._X.cache_chunks = self.cache_chunks
        return self._X

    @property
    def indices(self) -> npt.NDArray[np.int64] | None:
        """Rows of ``X`` in dataset order (None: all rows in order)."""
        if not self._meta_loaded:
            self._array()
        return self._indices

    @property
    def labels(self) -> npt.NDArray[np.int64] | None:
        """Label value of every row of ``X`` (None when ``target`` is None)."""
        if not self._meta_loaded:
            self._array()
        return self._labels

    def __len__(self) -> int:
        return self._len

    def rows_of(self, positions: npt.ArrayLike) -> npt.NDArray[np.int64]:
        """Rows of ``X`` for dataset positions (negative positions count from the end)."""
        pos = np.asarray(positions, dtype=np.int64)
        n = len(self)
        if pos.size and (pos.min() < -n or pos.max() >= n):
            raise IndexError(f"dataset index out of range for {n} items")
        pos = np.where(pos < 0, pos + n, pos)
        indices = self.indices
        return pos if indices is None else indices[pos]

    def _sample(self, signal: npt.NDArray[np.float32], row: int) -> Any:
        x = torch.from_numpy(signal)
        if self.transform is not None:
            x = self.transform(x)
        if self._labels is None:
            return x
        return x, torch.tensor(self._labels[row], dtype=torch.int64)

    def _batch_rows(self, key: Any) -> npt.NDArray[np.int64]:
        if type(key) is Positions and key.owner is self:
            return key.rows  # made by this dataset's sampler: checked there
        if isinstance(key, slice):
            key = np.arange(*key.indices(len(self)))
        elif isinstance(key, torch.Tensor):
            key = key.numpy()
        rows = self.rows_of(key)
        if rows.ndim != 1:
            raise IndexError(f"a batch is a 1-D sequence of positions, not an array of shape {rows.shape}")
        return rows

    def _read_batch(self, rows: npt.NDArray[np.int64]) -> tuple[torch.Tensor, torch.Tensor | None]:
        """The rows decoded into one new tensor, their labels into another; in
        shared memory inside a DataLoader worker. A batch a sampler announced
        may have been read ahead (see ``_read_ahead``)."""
        ahead = self._ahead
        if ahead is not None:
            got = ahead.take(rows)
            if got is not None:
                return got
            self._ahead = None
        return self._decode_batch(rows)

    def _decode_batch(self, rows: npt.NDArray[np.int64]) -> tuple[torch.Tensor, torch.Tensor | None]:
        return self._decode_into(rows, self._allocate_batch(len(rows)))

    def _allocate_batch(self, n: int) -> tuple[torch.Tensor, torch.Tensor | None]:
        if not self._meta_loaded:
            self._array()
        return _new_batch(n, self._cols, self._labels is not None, shared=get_worker_info() is not None)

    def _decode_into(self, rows: npt.NDArray[np.int64],
                     out: tuple[torch.Tensor, torch.Tensor | None]) -> tuple[torch.Tensor, torch.Tensor | None]:
        # Also called on the read-ahead thread, once the file is open.
        signals, labels = out
        self._array()._read_into(signals, rows)
        if self._labels is not None and labels is not None:
            np.take(self._labels, rows, out=labels.numpy())
        return out

    def __getitem__(self, key: Any) -> Any:
        # A one-element tensor would pass as an index: it is a batch of one.
        if isinstance(key, torch.Tensor) and key.ndim:
            return self._getbatch(key)
        try:
            i = operator.index(key)
        except TypeError:
            return self._getbatch(key)
        row = int(self.rows_of([i])[0])
        return self._sample(self._array()[row], row)

    def _getbatch(self, key: Any) -> Any:
        signals, labels = self._read_batch(self._batch_rows(key))
        if self.transform is not None:
            signals = torch.stack([self.transform(x) for x in signals.unbind(0)])
        return signals if labels is None else (signals, labels)

    def __getitems__(self, positions: Sequence[int]) -> Sequence[Any]:
        rows = self._batch_rows(positions)
        if self.transform is not None:
            block = self._array()[rows]
            return [self._sample(block[k], int(r)) for k, r in enumerate(rows)]
        return Batch(*self._read_batch(rows))

    def _read_ahead(self, batches: Sequence[npt.NDArray[np.int64]], window_rows: int) -> None:
        """Announces the batches (as rows of ``X``) the loop asks for next, in
        order: see ``ReadAhead``. Only the process that iterates its sampler
        reads ahead; DataLoader workers read what they are sent."""
        if self._ahead is not None:
            self._ahead.close()
        self._ahead = None
        if batches and get_worker_info() is None:
            self._ahead = ReadAhead(self._allocate_batch, self._decode_into, list(batches), window_rows, self._windows)


def _release_array(ref: weakref.ref[SAMDDataset]) -> None:
    dataset = ref()
    if dataset is not None:
        dataset._X = None


def _new_batch(n: int, cols: int, with_labels: bool, shared: bool) -> tuple[torch.Tensor, torch.Tensor | None]:
    """Uninitialised (n, cols) float32 and (n,) int64 tensors. Shared ones sit in
    one block of shared memory, which the DataLoader hands to the main process
    as it is (one segment per batch, no copy)."""
    if not shared or n == 0:
        return torch.empty((n, cols), dtype=torch.float32), torch.empty(n, dtype=torch.int64) if with_labels else None
    label_at = -(-n * cols * 4 // 64) * 64
    storage: torch.UntypedStorage = torch.UntypedStorage._new_shared(  # type: ignore[no-untyped-call]
        label_at + (n * 8 if with_labels else 0))
    signals = torch.empty(0, dtype=torch.float32).set_(storage, 0, (n, cols), (cols, 1))
    labels = torch.empty(0, dtype=torch.int64).set_(storage, label_at // 8, (n,), (1,)) if with_labels else None
    return signals, labels


