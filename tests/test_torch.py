"""veltrax.torch: the map-style dataset over .h5samd files and the chunk-shuffling sampler."""
import concurrent.futures
import os
import pickle
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

torch = pytest.importorskip("torch")

import _veltrax as vx  # noqa: E402
from torch.utils.data import DataLoader, default_collate  # noqa: E402

from veltrax.torch import ChunkBatchSampler, ChunkShuffleSampler, SAMDDataset  # noqa: E402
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



@pytest.mark.parametrize("split,target", [(None, "labels"), ("train", "labels"), ("test", None), ("train", None)])
def test_batch_is_read_in_one_piece(files, split, target):
    path, _, ds = files
    d = SAMDDataset(path, split=split, target=target)
    rows = d.rows_of(np.arange(len(d)))
    want_x, want_y = ds.X, ds.labels.labels.astype(np.int64)
    positions = [len(d) - 1, 0, 1, 0, -1] if len(d) > 1 else [0, 0, -1]
    for key in (positions, np.array(positions), torch.tensor(positions), slice(None, None, -2)):
        got = d[key]
        sel = rows[np.arange(len(d))[key] if isinstance(key, slice) else np.asarray(positions)]
        x, y = got if target else (got, None)
        assert x.dtype == torch.float32 and x.shape == (len(sel), ds.X.shape[1])
        np.testing.assert_array_equal(x.numpy(), want_x[sel])
        if target:
            assert y.dtype == torch.int64 and y.shape == (len(sel),)
            np.testing.assert_array_equal(y.numpy(), want_y[sel])
    # What a DataLoader gets with a batch size: default collation hands the
    # batch's own tensors back; any other code sees its samples.
    batch = d.__getitems__(positions)
    collated = default_collate(batch)
    x = collated[0] if target else collated
    assert x.data_ptr() == batch.signals.data_ptr()
    np.testing.assert_array_equal(x.numpy(), want_x[rows[positions]])
    if target:
        np.testing.assert_array_equal(collated[1].numpy(), want_y[rows[positions]])
    samples = list(batch)
    assert len(samples) == len(batch) == len(positions)
    for sample, p in zip(samples, positions):
        sx = sample[0] if target else sample
        np.testing.assert_array_equal(sx.numpy(), want_x[rows[p]])
        assert type(sx * 2) is torch.Tensor
        if target:
            assert sample[1].item() == want_y[rows[p]]
    # Samples taken out of their batch collate as plain ones.
    again = default_collate(samples[::-1])
    x = again[0] if target else again
    assert type(x) is torch.Tensor
    np.testing.assert_array_equal(x.numpy(), want_x[rows[positions[::-1]]])
    with pytest.raises(IndexError):
        d[[0, len(d)]]
    with pytest.raises(IndexError):
        d[np.zeros((2, 2), np.int64)]


def test_empty_batch_and_transform(files):
    path, _, ds = files
    x, y = SAMDDataset(path)[[]]
    assert x.shape == (0, 400) and y.shape == (0,)
    x, y = SAMDDataset(path)[torch.tensor([9])]
    assert x.shape == (1, 400) and y.tolist() == [ds.labels.labels[9]]
    d = SAMDDataset(path, transform=lambda s: s[:10] * 2)
    x, y = d[[7, 3]]
    np.testing.assert_array_equal(x.numpy(), ds.X[[7, 3], :10] * 2)
    x, y = default_collate(d.__getitems__([7, 3]))
    np.testing.assert_array_equal(x.numpy(), ds.X[[7, 3], :10] * 2)


def test_loader_with_custom_collate_sees_samples(files):
    path, _, ds = files
    d = SAMDDataset(path)
    loader = DataLoader(d, batch_size=5, collate_fn=lambda b: [(x.sum().item(), int(y)) for x, y in b])
    first = next(iter(loader))
    assert first == [(pytest.approx(float(ds.X[r].sum()), rel=1e-5), int(ds.labels.labels[r])) for r in range(5)]


def test_dataset_and_samplers_pickle_small(files):
    path, _, ds = files
    d = SAMDDataset(path, split="train")
    d[0]
    blob = pickle.dumps(d)
    assert len(blob) < 1000
    e = pickle.loads(blob)
    assert len(e) == 1500
    x, y = e[[3, 0]]
    np.testing.assert_array_equal(x.numpy(), ds.X[[2999 - 6, 2999]])
    for sampler in (ChunkShuffleSampler(d, seed=1), ChunkBatchSampler(d, 64, seed=1, num_workers=2)):
        list(sampler)
        blob = pickle.dumps(sampler)
        assert len(blob) < 2000
        copy = pickle.loads(blob)
        assert list(copy) == list(sampler)  # both at epoch 1 now


def test_dataset_refuses_a_replaced_file(files, tmp_path):
    path, _, ds = files
    mine = str(tmp_path / "d.h5samd")
    with open(path, "rb") as src, open(mine, "wb") as dst:
        dst.write(src.read())
    d = SAMDDataset(mine)
    e = pickle.loads(pickle.dumps(d))
    vx.SAMDataset([make_scan(5, 4, 50, 9)]).save(mine)
    with pytest.raises(RuntimeError, match="changed since"):
        e[0]


def read_epoch(datasets, batches):
    """Batches read as a DataLoader's workers would: batch j by worker j % len(datasets)."""
    out = []
    for j, b in enumerate(batches):
        out.append(datasets[j % len(datasets)][b])
    return out


@pytest.mark.parametrize("split,batch,workers,decodes", [
    (None, 64, 1, 5), ("train", 64, 1, 5), (None, 100, 3, None), (None, 655, 2, 5), ("train", 100, 2, None)])
def test_epoch_reads_each_row_once_and_decodes_each_chunk_once(files, split, batch, workers, decodes):
    path, _, ds = files
    d = SAMDDataset(path, split=split)
    sampler = ChunkBatchSampler(d, batch, buffer_chunks=2, seed=4, num_workers=workers)
    for epoch in range(2):
        # Each worker holds a copy of the dataset (as unpickled from the parent).
        copies = [pickle.loads(pickle.dumps(d)) for _ in range(workers)]
        batches = list(sampler)
        assert len(batches) == len(sampler) == -(-len(d) // batch)
        assert all(len(b) == batch for b in batches[:-1])
        flat = np.concatenate(batches)
        assert sorted(flat.tolist()) == list(range(len(d)))
        got = read_epoch(copies, batches)
        rows = d.rows_of(flat)
        np.testing.assert_array_equal(torch.cat([x for x, _ in got]).numpy(), ds.X[rows])
        np.testing.assert_array_equal(torch.cat([y for _, y in got]).numpy(), ds.labels.labels[rows])
        decoded = sum(c._array()._chunks_decoded for c in copies)
        # Only a chunk at the border of two workers' runs is decoded by both.
        assert decoded == decodes if decodes else 5 <= decoded <= 5 + workers - 1
        per_worker = [set((d.rows_of(b) // 655).tolist()) for b in batches]
        for w in range(workers):
            mine = set().union(*per_worker[w::workers])
            others = set().union(*[s for j, s in enumerate(per_worker) if j % workers != w])
            assert len(mine & others) <= workers - 1


# ---- reading ahead without workers ------------------------------------------------------------


def epoch_batches(sampler, epoch):
    order = sampler.epoch_order(epoch)
    return [order[j:j + sampler.batch_size] for j in range(0, len(order), sampler.batch_size)]


@pytest.mark.parametrize("split,batch,buffer_chunks", [(None, 64, 2), ("train", 100, 1), (None, 1000, 2),
                                                       ("train", 7, 3)])
def test_loop_without_workers_reads_ahead_and_keeps_what_it_handed_out(files, split, batch, buffer_chunks):
    path, _, ds = files
    d = SAMDDataset(path, split=split)
    sampler = ChunkBatchSampler(d, batch, buffer_chunks=buffer_chunks, seed=4)
    loader = DataLoader(d, batch_sampler=sampler)
    kept = []
    for epoch in range(3):
        before = d._array()._chunks_decoded
        got = list(loader)  # every batch of the epoch still held while later ones are read
        assert len(got) == len(sampler)
        for (x, y), b in zip(got, epoch_batches(sampler, epoch)):
            rows = d.rows_of(b)
            np.testing.assert_array_equal(x.numpy(), ds.X[rows])
            np.testing.assert_array_equal(y.numpy(), ds.labels.labels[rows])
        chunks = len(set((d.rows_of(np.arange(len(d))) // 655).tolist()))
        # Each chunk decoded once (later epochs may find chunks still cached).
        decoded = d._array()._chunks_decoded - before
        assert decoded == chunks if epoch == 0 else decoded <= chunks
        if batch < 655:  # batches of one window share its memory: they were read ahead
            assert got[0][0].untyped_storage().data_ptr() == got[1][0].untyped_storage().data_ptr()
        if epoch == 0:
            kept = [(x.clone(), x) for x, _ in got]
        del got
    # Memory handed out and still held is never taken for a later window.
    assert all(torch.equal(a, b) for a, b in kept)


def test_requests_off_the_announced_order_are_read_as_asked(files):
    path, _, ds = files
    d = SAMDDataset(path)
    sampler = ChunkBatchSampler(d, 64, buffer_chunks=2, seed=6)
    it = iter(DataLoader(d, batch_sampler=sampler))
    batches = epoch_batches(sampler, 0)
    for b in batches[:3]:
        np.testing.assert_array_equal(next(it)[0].numpy(), ds.X[b])
    x, y = d[[5, 2999, 5]]  # another request: reading ahead ends, reads go on
    np.testing.assert_array_equal(x.numpy(), ds.X[[5, 2999, 5]])
    for b in batches[3:]:
        np.testing.assert_array_equal(next(it)[0].numpy(), ds.X[b])
    # Batches asked for in another order than announced.
    order = list(sampler)
    for b in order[::-1][:5] + order[:5]:
        np.testing.assert_array_equal(d[b][0].numpy(), ds.X[b])


def test_damaged_chunk_fails_the_batch_that_reaches_it(files, tmp_path):
    h5py = pytest.importorskip("h5py")
    path, _, ds = files
    bad = tmp_path / "bad.h5samd"
    bad.write_bytes(open(path, "rb").read())
    with h5py.File(bad, "a") as f:
        mask, stream = f["X"].id.read_direct_chunk((1310, 0))
        f["X"].id.write_direct_chunk((1310, 0), stream[:-1] + bytes([stream[-1] ^ 0xFF]), filter_mask=mask)
    d = SAMDDataset(bad)
    sampler = ChunkBatchSampler(d, 64, buffer_chunks=2, seed=1)
    batches = epoch_batches(sampler, 0)
    first_bad = next(j for j, b in enumerate(batches) if any(1310 <= r < 1965 for r in b))
    assert first_bad > 0
    it = iter(DataLoader(d, batch_sampler=sampler))
    for b in batches[:first_bad]:
        np.testing.assert_array_equal(next(it)[0].numpy(), ds.X[b])
    with pytest.raises(RuntimeError, match=r"chunk 2 of 'X' could not be decoded \(it holds rows 1310 to 1964\)"):
        next(it)


def test_child_forked_mid_epoch_reads_on_its_own(files):
    path, _, ds = files
    d = SAMDDataset(path)
    sampler = ChunkBatchSampler(d, 64, buffer_chunks=2, seed=2)
    it = iter(DataLoader(d, batch_sampler=sampler))
    batches = epoch_batches(sampler, 0)
    next(it), next(it)
    # Forked once the next window is read: a child forked while the reading thread is
    # inside the library gets the "forked" error instead (the lazy readers' own tests).
    concurrent.futures.wait([d._ahead._pending[2]])
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if all(np.array_equal(next(it)[0].numpy(), ds.X[b]) for b in batches[2:6]) else 2
        finally:
            os._exit(code)
    deadline = time.monotonic() + 60
    while not (done := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() < deadline:
        time.sleep(0.01)
    if not done[0]:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    assert done[0] and os.waitstatus_to_exitcode(done[1]) == 0
    np.testing.assert_array_equal(next(it)[0].numpy(), ds.X[batches[2]])


def test_order_is_reproducible_and_changes_with_epoch(files):
    path, _, _ = files
    d = SAMDDataset(path)
    a = ChunkBatchSampler(d, 64, seed=7)
    b = ChunkBatchSampler(path, 64, seed=7)
    e0, e1 = list(a), list(a)
    assert list(b) == e0 and list(b) == e1
    assert e0 != e1
    a.set_epoch(0)
    assert list(a) == e0
    a.set_epoch(1)
    assert list(a) == e1
    assert list(ChunkBatchSampler(d, 64, seed=8)) != e0
    # The position sampler with the same settings yields the same order.
    s = ChunkShuffleSampler(d, seed=7, batch_size=64)
    assert list(s) == [p for batch in e0 for p in batch]


@pytest.mark.parametrize("split", [None, "train"])
@pytest.mark.parametrize("replicas", [2, 3])
def test_shards_are_disjoint_and_equal(files, split, replicas):
    path, _, _ = files
    d = SAMDDataset(path, split=split)
    for epoch in (0, 1):
        shards = []
        for rank in range(replicas):
            s = ChunkShuffleSampler(d, seed=3, num_replicas=replicas, rank=rank, batch_size=50, num_workers=2)
            s.set_epoch(epoch)
            shards.append(list(s))
            assert len(shards[-1]) == len(s) == len(d) // replicas
            bs = ChunkBatchSampler(d, 50, seed=3, num_replicas=replicas, rank=rank, num_workers=2)
            bs.set_epoch(epoch)
            assert [p for b in bs for p in b] == shards[-1]
            assert len(bs) == -(-(len(d) // replicas) // 50)
        every = [p for shard in shards for p in shard]
        assert len(set(every)) == len(every) == replicas * (len(d) // replicas)
        assert set(every) <= set(range(len(d)))


def test_sampler_argument_errors(files):
    path, _, _ = files
    with pytest.raises(ValueError, match="seed"):
        ChunkBatchSampler(path, 64, num_replicas=2, rank=0)
    with pytest.raises(ValueError, match="rank"):
        ChunkShuffleSampler(path, seed=0, num_replicas=2, rank=2)
    with pytest.raises(ValueError, match="batch_size"):
        ChunkBatchSampler(path, 0)
    with pytest.raises(ValueError, match="buffer_chunks"):
        ChunkBatchSampler(path, 64, buffer_chunks=0)
    assert len(ChunkBatchSampler(path, 64, drop_last=True)) == 3000 // 64
    assert all(len(b) == 64 for b in ChunkBatchSampler(path, 64, drop_last=True))


LOADER = """
import glob, os, sys, numpy as np, torch
from torch.utils.data import DataLoader
import _veltrax
from veltrax.torch import SAMDDataset, ChunkBatchSampler, ChunkShuffleSampler

OPENS = sys.argv[5]


def count_opens(worker):
    # Every opening of the file by this worker leaves a line behind.
    real = _veltrax.io.open_h5samd
    def counted(path):
        with open(os.path.join(OPENS, str(os.getpid())), "a") as fh:
            fh.write("open\\n")
        return real(path)
    _veltrax.io.open_h5samd = counted


def decoded_so_far(batch):
    info = torch.utils.data.get_worker_info()
    return info.id, info.dataset._array()._chunks_decoded


def main():
    path, ctx = sys.argv[1], sys.argv[2]
    X = np.load(sys.argv[3]); y = np.load(sys.argv[4])
    ds = SAMDDataset(path, split="train")
    ds[0]  # the parent opens the file before the workers start
    kinds = {
        "batch_sampler": lambda: dict(batch_sampler=ChunkBatchSampler(ds, 100, buffer_chunks=2, seed=1, num_workers=2)),
        "sampler": lambda: dict(batch_size=None, sampler=ChunkBatchSampler(ds, 100, buffer_chunks=2, seed=1,
                                                                           num_workers=2)),
        "batch_size": lambda: dict(batch_size=100, sampler=ChunkShuffleSampler(ds, buffer_chunks=2, seed=1,
                                                                               batch_size=100, num_workers=2)),
    }
    # How the loader is wired does not depend on how its workers start.
    for kind, make in kinds.items() if ctx == "fork" else [("batch_sampler", kinds["batch_sampler"])]:
        args = make()
        want = ChunkBatchSampler(ds, 100, buffer_chunks=2, seed=1, num_workers=2)
        dl = DataLoader(ds, num_workers=2, multiprocessing_context=ctx, pin_memory=True, worker_init_fn=count_opens,
                        persistent_workers=True, **args)
        for epoch in range(2):
            seen = []
            for (xb, yb), b in zip(dl, want):
                rows = ds.rows_of(b)
                assert xb.dtype == torch.float32 and yb.dtype == torch.int64
                assert np.array_equal(xb.numpy(), X[rows]) and np.array_equal(yb.numpy(), y[rows])
                # Signals and labels arrive in the shared block the worker decoded into.
                assert xb.untyped_storage().data_ptr() == yb.untyped_storage().data_ptr()
                seen += b
            assert sorted(seen) == list(range(len(ds))), kind
        del dl
    if ctx == "fork":
        # Each worker decodes chunks of its own: together the workers decode each chunk once.
        whole = SAMDDataset(path)
        dl = DataLoader(whole, batch_sampler=ChunkBatchSampler(whole, 655, seed=2, num_workers=2), num_workers=2,
                        multiprocessing_context=ctx, collate_fn=decoded_so_far)
        last = {}
        for worker, count in dl:
            last[worker] = count
        assert sorted(last.values()) == [2, 3], last
    opens = [open(p).read().count("open") for p in glob.glob(os.path.join(OPENS, "*"))]
    print("ok", len(seen), sorted(opens))


if __name__ == "__main__":  # spawned workers import this file
    main()
"""


@pytest.mark.parametrize("ctx", ["fork", "spawn", "forkserver"])
def test_dataloader_workers(files, tmp_path, ctx):
    path, _, _ = files
    d = os.path.dirname(path)
    script = tmp_path / "loader.py"
    script.write_text(textwrap.dedent(LOADER))
    opens = tmp_path / "opens"
    opens.mkdir()
    out = subprocess.run([sys.executable, "-W", "ignore", str(script), path, ctx, os.path.join(d, "X.npy"),
                          os.path.join(d, "y.npy"), str(opens)], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    word, seen, *opened = out.stdout.split()
    assert word == "ok" and seen == "1500"
    # Each worker opens the file once (fork: the parent's open file is taken over instead).
    counts = eval("".join(opened))
    assert counts == ([] if ctx == "fork" else [1, 1])


def test_read_into_fills_the_callers_array_or_refuses_it(files):
    path, _, ds = files
    X = vx.io.open_h5samd(path).X
    rows = np.array([2999, 0, 655, 0, -1], np.int64)
    out = np.full((5, 400), np.nan, np.float32)
    X._read_into(out, rows)
    np.testing.assert_array_equal(out, ds.X[rows])
    t = torch.empty((5, 400))
    X._read_into(t, rows.astype(np.int32))
    np.testing.assert_array_equal(t.numpy(), ds.X[rows])
    readonly = out.copy()
    readonly.flags.writeable = False
    fortran = np.asfortranarray(out)
    for bad, error in [(readonly, TypeError), (fortran, TypeError), (np.empty((5, 400), np.float64), TypeError),
                       (np.empty((4, 400), np.float32), ValueError), (np.empty((5, 399), np.float32), ValueError)]:
        with pytest.raises(error):
            X._read_into(bad, rows)
    with pytest.raises(IndexError):
        X._read_into(out, np.array([0, 1, 2, 3, 3000]))
    np.testing.assert_array_equal(out, ds.X[rows])  # untouched by the refused calls


def test_read_into_can_be_stopped(files):
    path, _, _ = files
    X = vx.io.open_h5samd(path).X
    out = np.empty((3000, 400), np.float32)

    class Stop(Exception):
        pass

    def stop(done, total, what):
        raise Stop(what)

    vx._set_progress_callback(stop, 0.0)
    try:
        with pytest.raises(Stop, match="SAMLazyArray read"):
            X._read_into(out, np.arange(3000))
    finally:
        vx._set_progress_callback(None)
