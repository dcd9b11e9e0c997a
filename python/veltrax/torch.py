"""PyTorch datasets over ``.h5samd`` files, read lazily and by whole chunks.

``SAMDDataset`` is a map-style dataset: item ``i`` is ``(signal, label)``, a
float32 tensor of one row of ``X`` and an int64 tensor of its label. A batch of
indices is read in one call (``__getitems__``), each compressed chunk it
touches decompressed once on all cores. The file is opened on first use in
each process, so the dataset pickles (spawn/forkserver workers) and works in
forked workers.

``ChunkShuffleSampler`` shuffles the order of the file's chunks and the rows
within a bounded buffer of chunks, so that an epoch decompresses every chunk
once instead of once per row, while batches still mix rows of several chunks.
"""
from __future__ import annotations

import atexit
import os
import weakref
from collections.abc import Callable, Iterator, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
import torch
from torch.utils.data import Dataset, Sampler

import _veltrax

__all__ = ["SAMDDataset", "ChunkShuffleSampler"]

_SPLITS = (None, "train", "test")


class SAMDDataset(Dataset[Any]):
    """Rows of a ``.h5samd`` file as ``(float32 signal, int64 label)`` tensor pairs.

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
        Applied to each signal tensor.
    cache_chunks : int
        Decompressed chunks kept between reads in each process (see
        ``ChunkShuffleSampler``, which raises it to its buffer size).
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
        with _veltrax.io.open_h5samd(self.path) as f:
            self._rows = len(f)
            chunks = f.X.chunks
            self.chunk_rows: int | None = chunks[0] if chunks else None
            self.indices: npt.NDArray[np.int64] | None
            self.labels: npt.NDArray[np.int64] | None
            if split is None:
                self.indices = None
            else:
                self.indices = np.asarray(f.train_indices if split == "train" else f.test_indices, np.int64)
                bad = (self.indices < 0) | (self.indices >= self._rows)
                if bad.any():
                    raise IndexError(f"{self.path}: the {split} split holds row {self.indices[bad][0]} "
                                     f"outside X's {self._rows} rows")
            if target == "labels":
                if f.labels is None:
                    raise ValueError(f"{self.path} is unsupervised: it has no labels (use target=None)")
                self.labels = np.asarray(f.labels.labels, dtype=np.int64)
                if self.labels.size < self._rows:
                    raise ValueError(f"{self.path} holds {self.labels.size} labels for {self._rows} rows")
            else:
                self.labels = None
        self._X: _veltrax.io.SAMLazyArray | None = None

    # The open array stays behind when pickled; each process opens its own.
    def __getstate__(self) -> dict[str, Any]:
        state = self.__dict__.copy()
        state["_X"] = None
        return state

    def _array(self) -> _veltrax.io.SAMLazyArray:
        if self._X is None:
            self._X = _veltrax.io.open_h5samd(self.path).X
            # A worker process keeps its dataset in a module global of torch's
            # until the interpreter is torn down; the file is let go before.
            atexit.register(_release_array, weakref.ref(self))
        if self._X.cache_chunks != self.cache_chunks:
            self._X.cache_chunks = self.cache_chunks
        return self._X

    def __len__(self) -> int:
        return self._rows if self.indices is None else len(self.indices)

    def rows_of(self, positions: npt.ArrayLike) -> npt.NDArray[np.int64]:
        """Rows of ``X`` for dataset positions (negative positions count from the end)."""
        pos = np.asarray(positions, dtype=np.int64)
        n = len(self)
        if pos.size and (pos.min() < -n or pos.max() >= n):
            raise IndexError(f"dataset index out of range for {n} items")
        pos = np.where(pos < 0, pos + n, pos)
        return pos if self.indices is None else self.indices[pos]

    def _sample(self, signal: npt.NDArray[np.float32], row: int) -> Any:
        x = torch.from_numpy(signal)
        if self.transform is not None:
            x = self.transform(x)
        if self.labels is None:
            return x
        return x, torch.tensor(self.labels[row], dtype=torch.int64)

    def __getitem__(self, i: int) -> Any:
        row = int(self.rows_of([i])[0])
        return self._sample(self._array()[row], row)

    def __getitems__(self, positions: Sequence[int]) -> list[Any]:
        rows = self.rows_of(positions)
        block = self._array()[rows]
        return [self._sample(block[k], int(r)) for k, r in enumerate(rows)]


def _release_array(ref: weakref.ref[SAMDDataset]) -> None:
    dataset = ref()
    if dataset is not None:
        dataset._X = None


class ChunkShuffleSampler(Sampler[int]):
    """Dataset positions in chunk-shuffled order.

    Each epoch the file's chunks are taken in a random order, ``buffer_chunks``
    at a time; the rows of the chunks in the buffer are shuffled and yielded.
    With a ``SAMDDataset`` the dataset keeps that many decompressed chunks per
    process, so each chunk is decompressed once per epoch and process.

    With ``batch_size`` and ``num_workers`` (as given to the DataLoader), chunks
    are dealt to the workers: the batches a DataLoader hands to one worker come
    from that worker's own chunks, so no chunk is decompressed by two workers.

    Parameters
    ----------
    dataset_or_path : SAMDDataset, str or os.PathLike
        The dataset whose positions are sampled, or a ``.h5samd`` path (all rows).
    buffer_chunks : int
        Chunks whose rows are mixed together; bounds the memory per process.
    seed : int, optional
        Seed of the shuffles; epoch e uses (seed, e). Random when None.
    batch_size, num_workers : int, optional
        The DataLoader's, to keep each worker on its own chunks.
    """

    def __init__(self, dataset_or_path: SAMDDataset | str | os.PathLike[str], buffer_chunks: int = 8,
                 seed: int | None = None, batch_size: int | None = None, num_workers: int | None = None) -> None:
        if buffer_chunks < 1:
            raise ValueError("buffer_chunks must be at least 1")
        chunk_rows: int | None = None
        if isinstance(dataset_or_path, SAMDDataset):
            ds = dataset_or_path
            rows = ds.rows_of(np.arange(len(ds))) if len(ds) else np.empty(0, np.int64)
            chunk_rows = ds.chunk_rows
            ds.cache_chunks = max(ds.cache_chunks, buffer_chunks + 1)
        else:
            with _veltrax.io.open_h5samd(os.fspath(dataset_or_path)) as f:
                rows = np.arange(len(f), dtype=np.int64)
                chunks = f.X.chunks
                chunk_rows = chunks[0] if chunks else None
        self.buffer_chunks = int(buffer_chunks)
        self.seed = int(np.random.default_rng().integers(1 << 62)) if seed is None else int(seed)
        self.batch_size = batch_size
        self.streams = max(1, int(num_workers or 1)) if batch_size else 1
        self.epoch = 0
        # Positions grouped by the chunk holding their row.
        chunk_of = rows // (chunk_rows or 1024)
        order = np.argsort(chunk_of, kind="stable")
        bounds = np.flatnonzero(np.diff(chunk_of[order])) + 1
        self._groups = np.split(order, bounds) if order.size else []
        self._n = int(rows.size)

    def __len__(self) -> int:
        return self._n

    def set_epoch(self, epoch: int) -> None:
        self.epoch = int(epoch)

    def _stream(self, rng: np.random.Generator, groups: list[npt.NDArray[np.int64]]) -> Iterator[int]:
        for start in range(0, len(groups), self.buffer_chunks):
            pool = np.concatenate(groups[start:start + self.buffer_chunks])
            rng.shuffle(pool)
            yield from pool.tolist()

    def __iter__(self) -> Iterator[int]:
        rng = np.random.default_rng([self.seed, self.epoch])
        self.epoch += 1
        groups = [self._groups[k] for k in rng.permutation(len(self._groups))]
        if self.streams == 1:
            yield from self._stream(rng, groups)
            return
        # Batch j goes to worker j % streams: each worker's batches are drawn
        # from its own run of chunks, sized to the rows of its batches (only a
        # chunk at the border of two runs is shared).
        n, bs, w_count = self._n, self.batch_size or 1, self.streams
        sizes = [0] * w_count
        for j in range(-(-n // bs)):
            sizes[j % w_count] += min(bs, n - j * bs)
        runs: list[list[npt.NDArray[np.int64]]] = [[] for _ in range(w_count)]
        w, room = 0, sizes[0]
        for g in groups:
            while len(g):
                while room == 0:
                    w += 1
                    room = sizes[w]
                runs[w].append(g[:room])
                room -= len(runs[w][-1])
                g = g[len(runs[w][-1]):]
        streams = [self._stream(np.random.default_rng([self.seed, self.epoch, k]), runs[k])
                   for k in range(w_count)]
        for j in range(-(-n // bs)):
            stream = streams[j % w_count]
            for _ in range(min(bs, n - j * bs)):
                yield next(stream)
