"""What a batch read in one piece is to the DataLoader: the batches of positions
the samplers yield, and the batch of tensors that collation passes through."""
from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
import torch
from torch.utils.data._utils.collate import collate, default_collate_fn_map


class Positions(list):  # type: ignore[type-arg]
    """A batch of dataset positions as a sampler yields it: a list of ints that
    also carries the rows of ``X`` they stand for, computed with the epoch's
    order, so that the dataset it was made for skips converting and checking
    the list. Pickled (to DataLoader workers) as the plain list."""

    __slots__ = ("rows", "owner")

    def __init__(self, positions: npt.NDArray[np.int64], rows: npt.NDArray[np.int64], owner: object) -> None:
        super().__init__(positions.tolist())
        self.rows = rows
        self.owner = owner

    def __reduce__(self) -> tuple[Any, ...]:
        return list, (list(self),)


class Sample(tuple):  # type: ignore[type-arg]
    """``(signal, label)``: one row of a batch that was read in one piece."""

    __slots__ = ()


class Signal(torch.Tensor):
    """One row of a batch read in one piece, without labels; what is computed
    from it is a plain tensor."""

    __torch_function__ = torch._C._disabled_torch_function_impl  # type: ignore[assignment]


class Batch(Sequence[Any]):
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
            return x.as_subclass(Signal)
        return Sample((x, self.labels[k]))

    def collated(self) -> Any:
        # What default collation makes of these samples: a list for pairs.
        return self.signals if self.labels is None else [self.signals, self.labels]


def collate_batch(batch: Sequence[Any], *, collate_fn_map: dict[Any, Any] | None = None) -> Any:
    if isinstance(batch, Batch):
        return batch.collated()
    # Rows taken out of their batches are collated as plain samples.
    plain = [x.as_subclass(torch.Tensor) if isinstance(x, Signal) else tuple(x) for x in batch]
    return collate(plain, collate_fn_map=collate_fn_map)


default_collate_fn_map[Sample] = collate_batch
default_collate_fn_map[Signal] = collate_batch


