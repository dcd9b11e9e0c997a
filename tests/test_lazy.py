"""Read-only file handles and their lazy arrays, checked against the eager arrays and h5py."""
import os
import pickle
import subprocess
import sys
import textwrap
import threading

import h5py
import numpy as np
import pytest

import _veltrax as vx
from dataset_files import random_int8


def make_scan(nlines, cols, scanlen, seed, names=("healthy", "a", "b")):
    rng = np.random.default_rng(seed)
    h = vx.SAMHeader()
    h.nlines, h.scanspline, h.scanlen, h.resolution, h.samplerate = nlines, cols, scanlen, 10.0, 100.0
    labels = vx.SAMLabels(rng.integers(0, len(names), nlines * cols).astype(np.int8), list(names))
    return vx.SAMScan.from_data(random_int8(rng, nlines * cols, scanlen), h, samlabels=labels)


@pytest.fixture(scope="module")
def dataset_file(tmp_path_factory):
    """Two cubes, 2600 rows of 300 floats: X spans 3 chunks of 873 rows, the last one partial."""
    ds = vx.SAMDataset([make_scan(40, 50, 300, 1), make_scan(30, 20, 250, 2)], pad_value=-1.0)
    ds.Z = np.random.default_rng(3).normal(size=(2600, 7)).astype(np.float32)
    ds.train_indices = np.arange(0, 2600, 3)
    ds.test_indices = [5, 1, 5]
    path = str(tmp_path_factory.mktemp("lazy") / "d.h5samd")
    ds.save(path)
    return path, ds


@pytest.fixture(scope="module")
def scan_file(tmp_path_factory):
    scan = make_scan(12, 10, 500, 4)
    scan.starts = list(range(120))
    path = str(tmp_path_factory.mktemp("lazy") / "s.h5sam")
    scan.to_h5sam(path)
    return path, scan


rng = np.random.default_rng(7)
ROW_KEYS = [
    0, -1, 872, 873, 2599, np.int64(5), np.uint16(9),
    slice(None), slice(10, 20), slice(None, None, -1), slice(2599, 0, -7), slice(5, 5), slice(-900, None, 4),
    [3, 3, 0, 2599, 873, 872], [], np.array([2599, 0, 1000, 1000]), rng.integers(0, 2600, 256),
    np.array([[1, 2], [2000, 3]]), np.array([-1, -2600]), np.array([4], np.uint64),
    (np.arange(2600) % 7 == 0), np.zeros(2600, bool),
]
KEYS = ROW_KEYS + [
    (slice(100, 900), slice(10, 50)), ([5, 2, 5], slice(None, None, -2)), (7, 3), (-1, slice(0, 1)),
    (slice(None), -1), (Ellipsis, 5), (Ellipsis,), (), (3, Ellipsis), (np.array([0, 2599]), slice(299, 290, -3)),
]


@pytest.mark.parametrize("key", KEYS, ids=[repr(k)[:40] for k in KEYS])
def test_index_forms_match_numpy(dataset_file, key):
    path, ds = dataset_file
    with vx.io.open_h5samd(path) as f:
        got = f.X[key]
        want = ds.X[key]
        assert type(got) is type(want) and got.dtype == want.dtype and got.shape == want.shape
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("key", ROW_KEYS[:16], ids=[repr(k)[:40] for k in ROW_KEYS[:16]])
def test_index_forms_on_other_matrices(dataset_file, scan_file, key):
    path, ds = dataset_file
    with vx.io.open_h5samd(path) as f:
        np.testing.assert_array_equal(f.Z[key], ds.Z[key])
    spath, scan = scan_file
    with vx.io.open_h5sam(spath) as f:
        key = np.asarray(key).astype(np.int64) % 120 if not isinstance(key, slice) else key
        np.testing.assert_array_equal(f.data[key], scan.data[key])
        assert f.data[key].dtype == np.int8


@pytest.mark.parametrize("key,error,message", [
    (2600, IndexError, "index 2600 is out of bounds for axis 0 with size 2600"),
    (-2601, IndexError, "index -2601 is out of bounds"),
    ([0, 2600], IndexError, "index 2600 is out of bounds"),
    (np.array([2 ** 63], np.uint64), IndexError, "out of bounds"),
    ((0, 300), IndexError, "index 300 is out of bounds for axis 1 with size 300"),
    (np.ones(5, bool), IndexError, "boolean index did not match"),
    (np.ones((2600, 1), bool), IndexError, "boolean index did not match"),
    ((1, 2, 3), IndexError, "too many indices"),
    ((Ellipsis, Ellipsis), IndexError, "single ellipsis"),
    (1.5, TypeError, "valid row indices"),
    ("x", TypeError, "valid row indices"),
    ([1.0, 2.0], TypeError, "valid row indices"),
    (True, TypeError, "valid row indices"),
    (None, TypeError, "None"),
    ((0, [1, 2]), TypeError, "column index"),
])
def test_index_errors(dataset_file, key, error, message):
    with vx.io.open_h5samd(dataset_file[0]) as f:
        with pytest.raises(error, match=message):
            f.X[key]
        np.testing.assert_array_equal(f.X[1], dataset_file[1].X[1])  # still usable


def test_array_protocol_and_attributes(dataset_file):
    path, ds = dataset_file
    with vx.io.open_h5samd(path) as f, h5py.File(path, "r") as h:
        x = f.X
        assert (x.shape, x.dtype, x.ndim, len(x), x.chunks) == (h["X"].shape, h["X"].dtype, 2, 2600, h["X"].chunks)
        assert x.chunks == (873, 300) and x._direct
        np.testing.assert_array_equal(np.asarray(x), ds.X)
        assert np.asarray(x, dtype=np.float64).dtype == np.float64
        np.testing.assert_array_equal(np.array(x, copy=True), ds.X)
        with pytest.raises(ValueError, match="copy=False"):
            np.asarray(x, copy=False)
        assert f.V is None and f.Z.shape == (2600, 7)


def test_dataset_file_metadata_matches_load(dataset_file):
    path, _ = dataset_file
    loaded = vx.SAMDataset.load(path)
    with vx.io.open_h5samd(path) as f:
        assert len(f) == loaded.num_samples and not f.unsupervised
        np.testing.assert_array_equal(f.labels.labels, loaded.labels.labels)
        assert f.label_names == loaded.dataset_label_names
        assert f.cube_shapes == loaded.cube_shapes and f.cube_resolutions == loaded.cube_resolutions
        assert f.scanlens == loaded.scanlens
        np.testing.assert_array_equal(f.train_indices, loaded.train_indices)
        np.testing.assert_array_equal(f.test_indices, [5, 1, 5])


def test_scan_file_metadata_matches_reader(scan_file):
    path, scan = scan_file
    data, header, labels, starts = vx.io.read_h5sam(path)
    with vx.io.open_h5sam(path) as f:
        assert f.header == header and len(f) == 120
        np.testing.assert_array_equal(f.samlabels.labels, labels.labels)
        assert f.samlabels.label_names == labels.label_names
        np.testing.assert_array_equal(f.starts, starts)
        assert f.data.shape == data.shape and f.data.chunks == (120, 500)
        np.testing.assert_array_equal(np.asarray(f.data), data)


def test_open_errors(tmp_path):
    with pytest.raises(ValueError, match="^Path must end with .h5samd$"):
        vx.io.open_h5samd(str(tmp_path / "x.h5"))
    with pytest.raises(ValueError, match="Unsupported file extension"):
        vx.io.open_h5sam(str(tmp_path / "x.h5"))
    missing = str(tmp_path / "missing.h5samd")
    with pytest.raises(RuntimeError, match=r"^open_h5samd\(" + missing + r"\): unable to open file"):
        vx.io.open_h5samd(missing)
    with pytest.raises(RuntimeError, match=r"^open_h5sam\(" + missing[:-1] + r"\): unable to open file"):
        vx.io.open_h5sam(missing[:-1])
    with h5py.File(tmp_path / "r.h5samd", "w") as h:
        h["X"] = np.zeros(4, np.float32)
    with pytest.raises(RuntimeError, match="expected a 2-D dataset"):
        vx.io.open_h5samd(str(tmp_path / "r.h5samd"))


def test_file_without_matrices(tmp_path):
    path = str(tmp_path / "e.h5samd")
    with h5py.File(path, "w") as h:
        h["unsupervised"] = np.uint8(1)
    eager = vx.SAMDataset.load(path)
    with vx.io.open_h5samd(path) as f:
        assert len(f) == 0 and f.X.shape == eager.X.shape == (0, 0) and f.X.chunks is None
        assert np.asarray(f.X).shape == (0, 0) and f.X[[]].shape == (0, 0)
        assert f.Z is None and f.V is None and f.labels is None and f.unsupervised
        assert f.train_indices.size == 0
        with pytest.raises(IndexError):
            f.X[0]


STORAGE = {
    "contiguous": dict(),
    "partial-row chunks": dict(chunks=(50, 64), compression="gzip"),
    "shuffle filter": dict(chunks=(100, 300), compression="gzip", shuffle=True),
    "stored as float64": dict(chunks=(100, 300), compression="gzip", dtype=np.float64),
    "unfiltered chunks": dict(chunks=(128, 300)),
    "big-endian": dict(chunks=(128, 300), compression="gzip", dtype=">f4"),
}


@pytest.mark.parametrize("storage", STORAGE, ids=list(STORAGE))
def test_other_layouts_read_the_same(tmp_path, storage):
    x = np.random.default_rng(1).normal(size=(1000, 300)).astype(np.float32)
    path = str(tmp_path / "o.h5samd")
    with h5py.File(path, "w") as h:
        opts = dict(STORAGE[storage])
        h.create_dataset("X", data=x.astype(opts.pop("dtype", np.float32)), **opts)
    with vx.io.open_h5samd(path) as f:
        assert f.X._direct == (storage == "unfiltered chunks")
        for key in ([999, 0, 500, 0], slice(None, None, -3), (slice(None), slice(5, 250, 7)), 17):
            np.testing.assert_array_equal(f.X[key], x[key])


def test_corrupt_chunk_is_reported(tmp_path):
    x = np.random.default_rng(1).normal(size=(1000, 100)).astype(np.float32)
    path = tmp_path / "c.h5samd"
    with h5py.File(path, "w") as h:
        h.create_dataset("X", data=x, chunks=(100, 100), compression="gzip")
        offset = h["X"].id.get_chunk_info(5).byte_offset
    with open(path, "r+b") as fh:  # damage the sixth chunk's stream
        fh.seek(offset + 20)
        fh.write(b"\xff" * 64)
    with vx.io.open_h5samd(str(path)) as f:
        np.testing.assert_array_equal(f.X[:500], x[:500])
        with pytest.raises(RuntimeError, match="chunk 5 of 'X' could not be decoded"):
            f.X[[0, 550]]


def test_chunk_cache_gives_the_same_rows(dataset_file):
    path, ds = dataset_file
    with vx.io.open_h5samd(path) as f:
        x = f.X
        x.cache_chunks = 2
        assert x.cache_chunks == 2
        for seed in range(6):
            rows = np.random.default_rng(seed).integers(0, 2600, 300)
            np.testing.assert_array_equal(x[rows], ds.X[rows])
            np.testing.assert_array_equal(x[rows, 10:20], ds.X[rows, 10:20])
        x.cache_chunks = 0
        np.testing.assert_array_equal(x[[5, 2000]], ds.X[[5, 2000]])


def test_chunk_cache_keeps_the_chunks_asked_for_last(tmp_path):
    # A walk through the rows (a shuffled epoch read a window at a time) goes on with the
    # chunks at the end of a request, whatever their place in the file.
    x = np.random.default_rng(2).normal(size=(1000, 50)).astype(np.float32)
    path = tmp_path / "walk.h5samd"
    with h5py.File(path, "w") as h:
        h.create_dataset("X", data=x, chunks=(100, 50), compression="gzip")
    with vx.io.open_h5samd(str(path)) as f:
        X = f.X
        X.cache_chunks = 2
        rows = np.r_[900:910, 0:10, 500:510, 300:310]  # chunks 9, 0, 5, 3 in that order
        np.testing.assert_array_equal(X[rows], x[rows])
        assert X._chunks_decoded == 4
        for row, decoded in [(305, 4), (505, 4), (905, 5)]:
            np.testing.assert_array_equal(X[[row]], x[[row]])
            assert X._chunks_decoded == decoded, row


def test_concurrent_reads_from_threads(dataset_file):
    path, ds = dataset_file
    errors = []
    with vx.io.open_h5samd(path) as f:
        def work(seed):
            r = np.random.default_rng(seed)
            try:
                for _ in range(20):
                    rows = r.integers(0, 2600, 64)
                    np.testing.assert_array_equal(f.X[rows], ds.X[rows])
            except Exception as e:  # reported on the main thread
                errors.append(e)
        threads = [threading.Thread(target=work, args=(s,)) for s in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert not errors


def test_close_and_context_manager(dataset_file, scan_file):
    path, _ = dataset_file
    f = vx.io.open_h5samd(path)
    x = f.X
    with f as same:
        assert same is f and not f.closed
    assert f.closed
    f.close()  # twice is harmless
    for use in (lambda: x[0], lambda: np.asarray(x), lambda: f.X, lambda: f.labels, lambda: f.train_indices):
        with pytest.raises(ValueError, match="I/O operation on closed file: " + path):
            use()
    assert x.shape == (2600, 300)  # the shape is known without the file
    with vx.io.open_h5sam(scan_file[0]) as s:
        data = s.data
    with pytest.raises(ValueError, match="closed file"):
        data[0]


def test_pickle_reopens_by_path(dataset_file, scan_file):
    path, ds = dataset_file
    with vx.io.open_h5samd(path) as f:
        f.X.cache_chunks = 3
        x = pickle.loads(pickle.dumps(f.X))
        g = pickle.loads(pickle.dumps(f))
    np.testing.assert_array_equal(x[[7, 2]], ds.X[[7, 2]])
    assert x.cache_chunks == 3 and x.path == path and x.name == "X"
    np.testing.assert_array_equal(g.Z[-3:], ds.Z[-3:])
    np.testing.assert_array_equal(g.test_indices, [5, 1, 5])
    g.close()
    with vx.io.open_h5sam(scan_file[0]) as s:
        t = pickle.loads(pickle.dumps(s))
        np.testing.assert_array_equal(t.data[3], scan_file[1].data[3])
        assert t.header == s.header
        t.close()


def run_script(code, timeout=120):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         timeout=timeout)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_forked_child_reopens_the_file(dataset_file):
    path, ds = dataset_file
    np.save(os.path.join(os.path.dirname(path), "x.npy"), ds.X)
    out = run_script(f"""
        import os, numpy as np, _veltrax as vx
        want = np.load({os.path.join(os.path.dirname(path), "x.npy")!r})
        f = vx.io.open_h5samd({path!r})
        x = f.X
        assert np.array_equal(x[[1, 2]], want[[1, 2]])  # opened and read in the parent first
        pids = []
        for k in range(3):
            pid = os.fork()
            if pid == 0:
                rows = np.random.default_rng(k).integers(0, 2600, 500)
                ok = all(np.array_equal(x[rows[i:i + 50]], want[rows[i:i + 50]]) for i in range(0, 500, 50))
                os._exit(0 if ok else 3)
            pids.append(pid)
        codes = [os.waitpid(p, 0)[1] for p in pids]
        assert np.array_equal(x[-5:], want[-5:])  # the parent's file still works
        print(codes)
    """)
    assert out.strip() == "[0, 0, 0]"


def test_replaced_file_raises(tmp_path, dataset_file):
    _, ds = dataset_file
    path = str(tmp_path / "r.h5samd")
    ds.save(path)
    f = vx.io.open_h5samd(path)
    np.testing.assert_array_equal(f.X[0], ds.X[0])
    ds.save(path)  # written anew and renamed over the path
    with pytest.raises(RuntimeError, match="file changed since it was opened: " + path):
        f.X[0]
    f.close()
    # Rewritten in place: same file, new size and modification time.
    f = vx.io.open_h5samd(path)
    with open(path, "ab") as fh:
        fh.write(b"\0" * 16)
    with pytest.raises(RuntimeError, match="file changed since it was opened"):
        f.X[[0, 1]]
    with pytest.raises(RuntimeError, match="file changed since it was opened"):
        f.labels is not None and f.Z[0]
    f.close()
    f = vx.io.open_h5samd(path)
    os.remove(path)  # removed: the path no longer names the file opened
    with pytest.raises(RuntimeError, match="file changed since it was opened"):
        f.X[0]
    f.close()
