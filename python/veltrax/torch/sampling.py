"""The chunk-shuffled order of an epoch, and the samplers that yield it."""
from __future__ import annotations

import math
import os
from collections.abc import Iterator
from typing import Any

import numpy as np
import numpy.typing as npt
from torch.utils.data import Sampler

import _veltrax
from veltrax.torch.batches import Positions
from veltrax.torch.dataset import SAMDDataset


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

    def _row_batches(self, order: npt.NDArray[np.int64], count: int) -> list[npt.NDArray[np.int64]] | None:
        """For its own dataset, the rows of the epoch's ``count`` batches, announced to it
        to be read ahead when there are no DataLoader workers (the dataset is then the
        one that reads); None for a path."""
        source = self._source
        if not isinstance(source, SAMDDataset):
            return None
        bs = self.batch_size or 1
        rows = source.rows_of(order)
        row_cuts = [rows[j * bs:(j + 1) * bs] for j in range(count)]
        if self.streams == 1:
            # Windows of a shuffle buffer's positions (at least two chunks', for both cores).
            per_chunk = -(-self._rows // max(1, len(self._chunk_groups())))
            source._read_ahead(row_cuts, max(self.buffer_chunks, 2) * per_chunk)
        return row_cuts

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
        order = self._next_order()
        if self.batch_size:
            # A DataLoader with this batch size asks for these batches.
            self._row_batches(order, -(-len(order) // self.batch_size))
        yield from order.tolist()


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
        bs, count = self.batch_size or 1, len(self)
        cuts = [order[j * bs:(j + 1) * bs] for j in range(count)]
        row_cuts = self._row_batches(order, count)
        if row_cuts is None:
            yield from (c.tolist() for c in cuts)
        else:
            # Batches that carry their rows for the dataset they were made for.
            yield from (Positions(c, r, self._source) for c, r in zip(cuts, row_cuts))
