"""PyTorch datasets over ``.h5samd`` files, read lazily and by whole chunks.

``SAMDDataset`` is a map-style dataset: item ``i`` is ``(signal, label)``, a
float32 tensor of one row of ``X`` and an int64 tensor of its label. A batch of
positions (``dataset[list_or_array]``, or a DataLoader's ``__getitems__``) is
decoded in one native call straight into one float32 tensor, its labels
gathered into one int64 tensor; in a DataLoader worker that tensor lives in
shared memory, so it reaches the training loop without being copied. The
dataset pickles by path (spawn/forkserver workers) and each process that reads
opens the file once.

``ChunkBatchSampler`` yields batches of positions in chunk-shuffled order and
``ChunkShuffleSampler`` the same kind of order position by position: each epoch
takes the file's chunks in a random order, ``buffer_chunks`` at a time, and
shuffles the rows of those chunks together, so that an epoch decompresses every
chunk once while batches still mix rows of several chunks.
"""
from __future__ import annotations

import atexit
import math
import operator
import os
import weakref
from collections.abc import Callable, Iterator, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
import torch
from torch.utils.data import Dataset, Sampler, get_worker_info
from torch.utils.data._utils.collate import collate, default_collate_fn_map

import _veltrax

__all__ = ["SAMDDataset", "ChunkShuffleSampler", "ChunkBatchSampler"]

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
        state.update(_X=None, _indices=None, _labels=None, _meta_loaded=False)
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
        shared memory inside a DataLoader worker."""
        X, all_labels = self._array(), self._labels
        signals, labels = _new_batch(len(rows), self._cols, all_labels is not None,
                                     shared=get_worker_info() is not None)
        X._read_into(signals, rows)
        if all_labels is not None and labels is not None:
            np.take(all_labels, rows, out=labels.numpy())
        return signals, labels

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
        return _Batch(*self._read_batch(rows))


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


class _Sample(tuple):  # type: ignore[type-arg]
    """``(signal, label)``: one row of a batch that was read in one piece."""

    __slots__ = ()


class _Signal(torch.Tensor):
    """One row of a batch read in one piece, without labels; what is computed
    from it is a plain tensor."""

    __torch_function__ = torch._C._disabled_torch_function_impl  # type: ignore[assignment]


class _Batch(Sequence[Any]):
    """A batch read in one piece. The DataLoader's default collation returns its
    tensors as they are; any other code sees the sequence of its samples."""

    __slots__ = ("signals", "labels")

    def __init__(self, signals: torch.Tensor, labels: torch.Tensor | None) -> None:
        self.signals = signals
        self.labels = labels

    def __len__(self) -> int:
        return len(self.signals)

    def __getitem__(self, k: Any) -> Any:
        if isinstance(k, slice):
            return [self[i] for i in range(*k.indices(len(self)))]
        x = self.signals[k]
        if self.labels is None:
            return x.as_subclass(_Signal)
        return _Sample((x, self.labels[k]))

    def collated(self) -> Any:
        # What default collation makes of these samples: a list for pairs.
        return self.signals if self.labels is None else [self.signals, self.labels]


def _collate_batch(batch: Sequence[Any], *, collate_fn_map: dict[Any, Any] | None = None) -> Any:
    if isinstance(batch, _Batch):
        return batch.collated()
    # Rows taken out of their batches are collated as plain samples.
    plain = [x.as_subclass(torch.Tensor) if isinstance(x, _Signal) else tuple(x) for x in batch]
    return collate(plain, collate_fn_map=collate_fn_map)


default_collate_fn_map[_Sample] = _collate_batch
default_collate_fn_map[_Signal] = _collate_batch


def _deal(groups: list[npt.NDArray[np.int64]], sizes: list[int], full: int) -> list[list[npt.NDArray[np.int64]]]:
    """Cuts the chunks' position groups into runs of the given sizes, keeping
    chunks whole wherever they fit (a chunk split between two runs is decoded
    by both). Full chunks are placed first, so runs that are multiples of the
    chunk size get whole chunks only. Rows beyond the sizes' sum are left out."""
    pending = [g for g in groups if len(g) == full] + [g for g in groups if len(g) != full]
    runs = []
    for size in sizes:
        run: list[npt.NDArray[np.int64]] = []
        rest: list[npt.NDArray[np.int64]] = []
        room = size
        for g in pending:
            if len(g) <= room:
                run.append(g)
                room -= len(g)
            else:
                rest.append(g)
        while room > 0:
            run.append(rest[0][:room])
            room -= len(run[-1])
            rest[0] = rest[0][len(run[-1]):]
            if not len(rest[0]):
                rest.pop(0)
        runs.append(run)
        pending = rest
    return runs


class _ChunkEpochs:
    """The chunk-shuffled order of one epoch, shared by the two samplers."""

    def __init__(self, source: SAMDDataset | str | os.PathLike[str], buffer_chunks: int, seed: int | None,
                 batch_size: int | None, num_workers: int | None, num_replicas: int, rank: int) -> None:
        if buffer_chunks < 1:
            raise ValueError("buffer_chunks must be at least 1")
        if batch_size is not None and batch_size < 1:
            raise ValueError("batch_size must be at least 1")
        if num_replicas < 1 or not 0 <= rank < num_replicas:
            raise ValueError(f"rank must be in [0, num_replicas), got rank {rank} of {num_replicas}")
        if num_replicas > 1 and seed is None:
            raise ValueError("sharding across replicas needs a seed, the same on every rank")
        self._source: SAMDDataset | str
        if isinstance(source, SAMDDataset):
            self._source = source
            self._rows, self._chunk_rows = len(source), source.chunk_rows or 1024
        else:
            self._source = os.fspath(source)
            with _veltrax.io.open_h5samd(self._source) as f:
                chunks = f.X.chunks
                self._rows, self._chunk_rows = len(f), (chunks[0] if chunks else 1024)
        self.buffer_chunks = int(buffer_chunks)
        self.seed = int(np.random.default_rng().integers(1 << 62)) if seed is None else int(seed)
        self.batch_size = batch_size
        self.streams = max(1, int(num_workers or 1)) if batch_size else 1
        self.num_replicas = int(num_replicas)
        self.rank = int(rank)
        self.epoch = 0
        self._groups: list[npt.NDArray[np.int64]] | None = None
        if isinstance(source, SAMDDataset):
            source.cache_chunks = max(source.cache_chunks, self._cache_needed())

    def _cache_needed(self) -> int:
        # The window being read, and the chunks of the next windows that a
        # batch crossing into them touches.
        need = self.buffer_chunks + 1
        groups = self._chunk_groups()
        if self.batch_size and groups:
            need += math.ceil(self.batch_size * len(groups) / self._rows)
        return need

    # The position groups are rebuilt where the sampler is unpickled.
    def __getstate__(self) -> dict[str, Any]:
        state = self.__dict__.copy()
        state["_groups"] = None
        return state

    def _chunk_groups(self) -> list[npt.NDArray[np.int64]]:
        """Dataset positions grouped by the chunk holding their row, in chunk order."""
        if self._groups is None:
            if isinstance(self._source, SAMDDataset):
                rows = self._source.rows_of(np.arange(self._rows))
            else:
                rows = np.arange(self._rows, dtype=np.int64)
            chunk_of = rows // self._chunk_rows
            order = np.argsort(chunk_of, kind="stable")
            bounds = np.flatnonzero(np.diff(chunk_of[order])) + 1
            self._groups = np.split(order, bounds) if order.size else []
        return self._groups

    def _shard_rows(self) -> int:
        return self._rows // self.num_replicas if self.num_replicas > 1 else self._rows

    def set_epoch(self, epoch: int) -> None:
        """Selects the epoch whose order the next iteration yields (iterating
        moves on to the next epoch by itself)."""
        self.epoch = int(epoch)

    def _next_order(self) -> npt.NDArray[np.int64]:
        order = self.epoch_order(self.epoch)
        self.epoch += 1
        return order

    def epoch_order(self, epoch: int) -> npt.NDArray[np.int64]:
        """Positions of this rank in the order epoch ``epoch`` yields them."""
        rng = np.random.default_rng([self.seed, epoch])
        all_groups = self._chunk_groups()
        groups = [all_groups[k] for k in rng.permutation(len(all_groups))]
        m = self._shard_rows()
        if self.num_replicas > 1:
            groups = _deal(groups, [m] * self.num_replicas, self._chunk_rows)[self.rank]
        bs = self.batch_size or 1
        batches = -(-m // bs)
        if self.streams > 1:
            # Batch j goes to worker j % streams: each worker's batches come
            # from its own chunks, so no two workers decode the same chunk
            # (but for a chunk at the border of two runs).
            sizes = [0] * self.streams
            for j in range(batches):
                sizes[j % self.streams] += min(bs, m - j * bs)
            runs = _deal(groups, sizes, self._chunk_rows)
        else:
            runs = [groups]
        streams = []
        for k, run in enumerate(runs):
            r = np.random.default_rng([self.seed, epoch, self.rank, k])
            run = [run[i] for i in r.permutation(len(run))]
            pieces = [np.empty(0, np.int64)]
            for s in range(0, len(run), self.buffer_chunks):
                pool = np.concatenate(run[s:s + self.buffer_chunks])
                r.shuffle(pool)
                pieces.append(pool)
            streams.append(np.concatenate(pieces))
        if len(streams) == 1:
            return streams[0]
        out = np.empty(m, np.int64)
        taken = [0] * len(streams)
        for j in range(batches):
            k, size = j % len(streams), min(bs, m - j * bs)
            out[j * bs:j * bs + size] = streams[k][taken[k]:taken[k] + size]
            taken[k] += size
        return out


class ChunkShuffleSampler(_ChunkEpochs, Sampler[int]):
    """Dataset positions in chunk-shuffled order.

    Each epoch the file's chunks are taken in a random order, ``buffer_chunks``
    at a time; the rows of the chunks in the buffer are shuffled and yielded.
    With a ``SAMDDataset`` the dataset keeps those chunks decompressed in each
    process, so each chunk is decompressed once per epoch and process.

    With ``batch_size`` and ``num_workers`` (as given to the DataLoader), chunks
    are dealt to the workers: the batches a DataLoader hands to one worker come
    from that worker's own chunks, so no chunk is decompressed by two workers.
    ``ChunkBatchSampler`` yields the batches themselves.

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
    num_replicas, rank : int
        Distributed training: the epoch's chunks are dealt to ``num_replicas``
        disjoint shards of ``len(dataset) // num_replicas`` positions each (the
        few left over differ from epoch to epoch) and this sampler yields shard
        ``rank``. Every rank must use the same seed and epoch.
    """

    def __init__(self, dataset_or_path: SAMDDataset | str | os.PathLike[str], buffer_chunks: int = 8,
                 seed: int | None = None, batch_size: int | None = None, num_workers: int | None = None,
                 num_replicas: int = 1, rank: int = 0) -> None:
        super().__init__(dataset_or_path, buffer_chunks, seed, batch_size, num_workers, num_replicas, rank)

    def __len__(self) -> int:
        return self._shard_rows()

    def __iter__(self) -> Iterator[int]:
        yield from self._next_order().tolist()


class ChunkBatchSampler(_ChunkEpochs, Sampler[list[int]]):
    """Batches of dataset positions in chunk-shuffled order, for
    ``DataLoader(dataset, batch_sampler=...)`` (or ``batch_size=None,
    sampler=...``): each batch is read in one call into one tensor.

    The order is ``ChunkShuffleSampler``'s: every position once per epoch (per
    shard), each chunk decompressed once, chunks dealt to the ``num_workers``
    DataLoader workers so that each worker decodes its own.

    Parameters
    ----------
    dataset_or_path : SAMDDataset, str or os.PathLike
        The dataset whose positions are sampled, or a ``.h5samd`` path (all rows).
    batch_size : int
        Positions per batch; the last batch of an epoch may be shorter.
    buffer_chunks : int
        Chunks whose rows are mixed together; bounds the memory per process.
    seed : int, optional
        Seed of the shuffles; epoch e uses (seed, e). Random when None.
    num_workers : int
        The DataLoader's ``num_workers``: it hands batch j to worker
        j % num_workers (with its default ``in_order=True``), so the batches
        are arranged for each worker to read chunks of its own.
    num_replicas, rank : int
        Distributed training: shard ``rank`` of ``num_replicas`` disjoint,
        equal shards (see ``ChunkShuffleSampler``).
    drop_last : bool
        Leave out the last batch of an epoch when it is shorter.
    """

    def __init__(self, dataset_or_path: SAMDDataset | str | os.PathLike[str], batch_size: int,
                 buffer_chunks: int = 8, seed: int | None = None, num_workers: int = 0, num_replicas: int = 1,
                 rank: int = 0, drop_last: bool = False) -> None:
        super().__init__(dataset_or_path, buffer_chunks, seed, int(batch_size), num_workers, num_replicas, rank)
        self.drop_last = bool(drop_last)

    def __len__(self) -> int:
        m, bs = self._shard_rows(), self.batch_size or 1
        return m // bs if self.drop_last else -(-m // bs)

    def __iter__(self) -> Iterator[list[int]]:
        order = self._next_order()
        bs = self.batch_size or 1
        for j in range(len(self)):
            yield order[j * bs:(j + 1) * bs].tolist()
