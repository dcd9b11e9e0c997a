"""veltrax.torch: the map-style dataset over .h5samd files and the chunk-shuffling sampler."""
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

torch = pytest.importorskip("torch")

import _veltrax as vx  # noqa: E402
from veltrax.torch import ChunkShuffleSampler, SAMDDataset  # noqa: E402
from dataset_files import random_int8  # noqa: E402


def make_scan(nlines, cols, scanlen, seed, labelled=True):
    rng = np.random.default_rng(seed)
    h = vx.SAMHeader()
    h.nlines, h.scanspline, h.scanlen, h.resolution = nlines, cols, scanlen, 10.0
    labels = None
    if labelled:
        labels = vx.SAMLabels(rng.integers(0, 3, nlines * cols).astype(np.int8), ["healthy", "a", "b"])
    return vx.SAMScan.from_data(random_int8(rng, nlines * cols, scanlen), h, samlabels=labels)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """3000 rows of 400 floats: chunks of 655 rows (the last one partial), with a split."""
    d = tmp_path_factory.mktemp("torch")
    ds = vx.SAMDataset([make_scan(50, 40, 400, 1), make_scan(20, 50, 300, 2)])
    ds.train_indices = np.arange(2999, -1, -2)
    ds.test_indices = [4, 0, 4]
    path = str(d / "d.h5samd")
    ds.save(path)
    unsup = vx.SAMDataset([make_scan(5, 4, 50, 3, labelled=False)])
    upath = str(d / "u.h5samd")
    unsup.save(upath)
    np.save(d / "X.npy", ds.X)
    np.save(d / "y.npy", ds.labels.labels.astype(np.int64))
    return path, upath, ds


@pytest.mark.parametrize("split,rows", [(None, np.arange(3000)), ("train", np.arange(2999, -1, -2)),
                                        ("test", np.array([4, 0, 4]))])
def test_items_and_batches(files, split, rows):
    path, _, ds = files
    d = SAMDDataset(path, split=split)
    assert len(d) == len(rows)
    for i in (0, len(rows) - 1, -1):
        x, y = d[i]
        assert x.dtype == torch.float32 and y.dtype == torch.int64 and y.shape == ()
        np.testing.assert_array_equal(x.numpy(), ds.X[rows[i]])
        assert y.item() == ds.labels.labels[rows[i]]
    positions = [len(rows) - 1, 0, 1, 0] if len(rows) > 1 else [0, 0]
    batch = d.__getitems__(positions)
    assert len(batch) == len(positions)
    for (x, y), p in zip(batch, positions):
        np.testing.assert_array_equal(x.numpy(), ds.X[rows[p]])
        assert y.item() == ds.labels.labels[rows[p]]
    with pytest.raises(IndexError):
        d[len(rows)]


def test_transform_target_none_and_errors(files):
    path, upath, ds = files
    d = SAMDDataset(path, target=None, transform=lambda x: x * 2)
    np.testing.assert_array_equal(d[5].numpy(), ds.X[5] * 2)
    assert len(SAMDDataset(upath, target=None)) == 20
    with pytest.raises(ValueError, match="unsupervised"):
        SAMDDataset(upath)
    with pytest.raises(ValueError, match="split"):
        SAMDDataset(path, split="validation")
    with pytest.raises(ValueError, match="target"):
        SAMDDataset(path, target="Z")


def test_dataset_pickles_without_its_open_file(files):
    path, _, ds = files
    d = SAMDDataset(path, split="train")
    d[0]  # opens the file in this process
    e = pickle.loads(pickle.dumps(d))
    np.testing.assert_array_equal(e[3][0].numpy(), ds.X[2999 - 6])


def open_chunks_bound(chunk_ids, limit):
    """True when, walking the sequence, no more than `limit` chunks are started and not yet finished."""
    last = {c: i for i, c in enumerate(chunk_ids)}
    open_now = set()
    for i, c in enumerate(chunk_ids):
        open_now.add(c)
        if len(open_now) > limit:
            return False
        if last[c] == i:
            open_now.discard(c)
    return True


@pytest.mark.parametrize("buffer_chunks", [1, 2, 5])
def test_sampler_is_a_bounded_chunk_shuffle(files, buffer_chunks):
    path, _, _ = files
    d = SAMDDataset(path)
    s = ChunkShuffleSampler(d, buffer_chunks=buffer_chunks, seed=3)
    assert d.cache_chunks == buffer_chunks + 1
    first, second = list(s), list(s)
    assert len(s) == 3000 and sorted(first) == list(range(3000)) and sorted(second) == list(range(3000))
    assert first != second  # a new order each epoch
    assert list(ChunkShuffleSampler(path, buffer_chunks=buffer_chunks, seed=3)) == first
    chunk_of = [p // 655 for p in first]
    assert open_chunks_bound(chunk_of, buffer_chunks)
    assert first[:655] != sorted(first[:655])  # rows are mixed, not read in order


@pytest.mark.parametrize("split", [None, "train"])
def test_epoch_decodes_each_chunk_once(files, split):
    path, _, _ = files
    d = SAMDDataset(path, split=split, target=None)
    sampler = ChunkShuffleSampler(d, buffer_chunks=2, seed=5)
    order = list(sampler)
    for i in range(0, len(order), 64):
        d.__getitems__(order[i:i + 64])
    assert d._array()._chunks_decoded == 5  # 3000 rows in chunks of 655
    # Without the sampler's buffer every batch decodes the chunks it touches anew.
    e = SAMDDataset(path, split=split, target=None)
    for i in range(0, len(order), 64):
        e.__getitems__(np.random.default_rng(i).permutation(len(e))[:64])
    assert e._array()._chunks_decoded > 5 * 5


def test_sampler_deals_chunks_to_workers(files):
    path, _, _ = files
    d = SAMDDataset(path, split="train")
    s = ChunkShuffleSampler(d, buffer_chunks=1, seed=0, batch_size=64, num_workers=2)
    order = list(s)
    assert sorted(order) == list(range(1500))
    rows = d.rows_of(order)
    batches = [rows[i:i + 64] for i in range(0, len(rows), 64)]
    per_worker = [set(), set()]
    for j, b in enumerate(batches):
        per_worker[j % 2].update((b // 655).tolist())
    # Only the batch where one worker's chunks run out may mix the two.
    assert len(per_worker[0] & per_worker[1]) <= 1


LOADER = """
import sys, numpy as np, torch
from torch.utils.data import DataLoader
from veltrax.torch import SAMDDataset, ChunkShuffleSampler


def main():
    path, ctx = sys.argv[1], sys.argv[2]
    X = np.load(sys.argv[3]); y = np.load(sys.argv[4])
    ds = SAMDDataset(path, split="train")
    ds[0]  # the parent opens the file before the workers start
    sampler = ChunkShuffleSampler(ds, buffer_chunks=2, seed=1, batch_size=100, num_workers=2)
    dl = DataLoader(ds, batch_size=100, sampler=sampler, num_workers=2, multiprocessing_context=ctx)
    rows = ds.rows_of(list(sampler.__class__(ds, buffer_chunks=2, seed=1, batch_size=100, num_workers=2)))
    seen = 0
    for xb, yb in dl:
        want = rows[seen:seen + len(xb)]
        assert xb.dtype == torch.float32 and yb.dtype == torch.int64
        assert np.array_equal(xb.numpy(), X[want]) and np.array_equal(yb.numpy(), y[want])
        seen += len(xb)
    assert seen == len(ds)
    print("ok", seen)


if __name__ == "__main__":  # spawned workers import this file
    main()
"""


@pytest.mark.parametrize("ctx", ["fork", "spawn"])
def test_dataloader_workers(files, tmp_path, ctx):
    path, _, _ = files
    d = os.path.dirname(path)
    script = tmp_path / "loader.py"
    script.write_text(textwrap.dedent(LOADER))
    out = subprocess.run([sys.executable, str(script), path, ctx, os.path.join(d, "X.npy"),
                          os.path.join(d, "y.npy")], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["ok", "1500"]
