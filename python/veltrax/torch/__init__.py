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
chunk once while batches still mix rows of several chunks. Without DataLoader
workers, a dataset iterated by its own sampler reads the next window of batches
on a thread of its own while the training loop works on the current one.

The modules: ``dataset`` (the dataset and its batch reads), ``batches`` (how a
batch read in one piece meets the DataLoader's collation), ``sampling`` (the
epochs' chunk order and the two samplers) and ``read_ahead``.
"""
from veltrax.torch.dataset import SAMDDataset
from veltrax.torch.sampling import ChunkBatchSampler, ChunkShuffleSampler

__all__ = ["SAMDDataset", "ChunkShuffleSampler", "ChunkBatchSampler"]

# Pickles and reprs name the classes where users import them.
for _cls in (SAMDDataset, ChunkShuffleSampler, ChunkBatchSampler):
    _cls.__module__ = __name__
del _cls
