"""The .h5samd dataset file: layout checked with h5py, round trips, crafted files."""
import subprocess
import sys

import h5py
import numpy as np
import pytest

import _veltrax as vx
from dataset_files import chunk_rows, leftovers, random_int8, write_h5sam


def make_scan(nlines, cols, scanlen, resolution=10.0, labels=None, names=None, seed=0):
    rng = np.random.default_rng(seed)
    h = vx.SAMHeader()
    h.nlines, h.scanspline, h.scanlen, h.resolution = nlines, cols, scanlen, resolution
    samlabels = None if labels is None else vx.SAMLabels(labels, names or [])
    return vx.SAMScan.from_data(random_int8(rng, nlines * cols, scanlen), h, samlabels=samlabels)


@pytest.fixture
def labelled():
    a = make_scan(2, 3, 100, labels=[0, 1, 1, 0, 0, 1], names=["healthy", "crack"])
    b = make_scan(1, 4, 80, resolution=5.0, labels=[2, 1, -1, 0], names=["healthy", "void", "Crack"], seed=1)
    return vx.SAMDataset([a, b], pad_value=-1.0)


def names_of(dset):
    return [n.decode() for n in dset[()]]


def test_saved_layout(tmp_path, labelled):
    path = str(tmp_path / "d.h5samd")
    labelled.save(path)
    with h5py.File(path, "r") as f:
        assert not f.attrs and all(isinstance(f[k], h5py.Dataset) for k in f)
        assert sorted(f) == ["X", "cube_resolutions", "cube_shapes", "label_names", "labels", "scanlens",
                             "unsupervised"]
        assert f["X"].dtype == np.float32 and f["X"].shape == (10, 100)
        assert f["X"].chunks == (10, 100) and f["X"].compression_opts == 3
        np.testing.assert_array_equal(f["X"][()], labelled.X)
        assert f["labels"].dtype == np.int8 and f["labels"].chunks == (10,)
        assert f["labels"].compression == "gzip" and f["labels"].compression_opts == 3
        np.testing.assert_array_equal(f["labels"][()], labelled.labels.labels)
        assert names_of(f["label_names"]) == ["healthy", "crack", "void"]
        assert f["label_names"].dtype == np.dtype("S7")
        assert f["cube_shapes"].dtype == np.int32 and f["cube_shapes"].chunks is None
        np.testing.assert_array_equal(f["cube_shapes"][()], [[2, 3], [1, 4]])
        assert f["cube_resolutions"].dtype == np.float64 and f["cube_resolutions"].chunks is None
        np.testing.assert_array_equal(f["cube_resolutions"][()], [10.0, 5.0])
        assert f["scanlens"].dtype == np.int32 and f["scanlens"].chunks is None
        np.testing.assert_array_equal(f["scanlens"][()], [100, 80])
        assert f["unsupervised"].shape == () and f["unsupervised"].dtype == np.uint8
        assert f["unsupervised"][()] == 0


def test_round_trip_resets_pad_value_and_keeps_split(tmp_path, labelled):
    labelled.train_indices = [1, 2]
    labelled.test_indices = [3]
    labelled.shuffled = True
    labelled.Z = np.arange(30, dtype=np.float32).reshape(10, 3)
    labelled.V = np.ones((4, 2), np.float32)  # any row count is stored as given
    path = str(tmp_path / "d.h5samd")
    labelled.save(path)
    for loaded in (vx.SAMDataset.load(path), vx.SAMDataset.load(path=path), vx.io.read_h5samd(path)):
        assert loaded.pad_value == 0.0
        np.testing.assert_array_equal(loaded.X, labelled.X)  # padded tails stay -1.0
        assert (loaded.X[6:, 80:] == -1.0).all()
        np.testing.assert_array_equal(loaded.labels.labels, labelled.labels.labels)
        assert loaded.dataset_label_names == labelled.dataset_label_names
        assert loaded.cube_shapes == labelled.cube_shapes and loaded.scanlens == labelled.scanlens
        assert loaded.cube_resolutions == labelled.cube_resolutions
        np.testing.assert_array_equal(loaded.Z, labelled.Z)
        np.testing.assert_array_equal(loaded.V, labelled.V)
        np.testing.assert_array_equal(loaded.train_indices, [1, 2])
        np.testing.assert_array_equal(loaded.test_indices, [3])
        assert loaded.shuffled is False
    with h5py.File(path, "r") as f:
        assert f["Z"].chunks == (10, 3) and f["V"].chunks == (4, 2)
        assert f["Z"].compression == "gzip" and f["Z"].compression_opts == 3
        assert f["train_indices"].dtype == np.int64 and f["test_indices"].dtype == np.int64



def h5_listing(path):
    """Every object of a file with its type, shape, chunks and filters, and every attribute."""
    out = []
    with h5py.File(path, "r") as f:
        out.append(("/", sorted(f.attrs)))
        def visit(name, obj):
            if isinstance(obj, h5py.Dataset):
                out.append((name, str(obj.dtype), obj.shape, obj.chunks, obj.compression, obj.compression_opts,
                            sorted(obj.attrs)))
            else:
                out.append((name, "group", sorted(obj.attrs)))
        f.visititems(visit)
    return out


@pytest.mark.parametrize("train,test", [
    (None, None),                        # never touched
    (list(range(10)), []),               # set to the default explicitly
])
def test_default_split_keeps_the_unsplit_layout(tmp_path, labelled, train, test):
    reference = tmp_path / "ref.h5samd"
    labelled.copy().save(str(reference))
    if train is not None:
        labelled.train_indices, labelled.test_indices = train, test
    path = tmp_path / "d.h5samd"
    labelled.save(str(path))
    assert h5_listing(path) == h5_listing(reference)
    assert "train_indices" not in [entry[0] for entry in h5_listing(path)]


@pytest.mark.parametrize("train,test", [
    ([9, 0, 5, 5], [1, 2]),              # any order, repeats kept
    (list(range(10))[::-1], []),         # every row, but not in order
    (list(range(10)), [3]),              # every row for training and one for testing
    ([], list(range(10))),               # nothing for training
])
def test_split_round_trip(tmp_path, labelled, train, test):
    labelled.train_indices, labelled.test_indices = train, test
    path = str(tmp_path / "d.h5samd")
    labelled.save(path)
    with h5py.File(path, "r") as f:
        np.testing.assert_array_equal(f["train_indices"][()], np.array(train, np.int64))
        np.testing.assert_array_equal(f["test_indices"][()], np.array(test, np.int64))
    for loaded in (vx.SAMDataset.load(path), vx.io.read_h5samd(path)):
        np.testing.assert_array_equal(loaded.train_indices, np.array(train, np.int64))
        np.testing.assert_array_equal(loaded.test_indices, np.array(test, np.int64))
    with vx.io.open_h5samd(path) as f:
        np.testing.assert_array_equal(f.train_indices, np.array(train, np.int64))
        np.testing.assert_array_equal(f.test_indices, np.array(test, np.int64))


def test_unsupervised_dataset_writes_unlabeled_values_and_no_names(tmp_path):
    ds = vx.SAMDataset([make_scan(10, 100, 8, labels=[0] * 1000, names=["healthy"])], unsupervised=True)
    path = str(tmp_path / "u.h5samd")
    ds.save(path)
    with h5py.File(path, "r") as f:
        np.testing.assert_array_equal(f["labels"][()], np.full(1000, -1, np.int8))
        assert f["label_names"].shape == (0,)
        assert f["unsupervised"][()] == 1
        assert "Z" not in f and "V" not in f
    loaded = vx.SAMDataset.load(path)
    assert loaded.unsupervised is True and loaded.labels is None


@pytest.mark.parametrize("cols, rows, chunk", [
    (500, 600, (524, 500)),
    (500, 7, (7, 500)),
    (262145, 2, (1, 262145)),  # one row is larger than 1 MiB
])
def test_matrix_chunk_rule(tmp_path, labelled, cols, rows, chunk):
    assert chunk == (chunk_rows(rows, cols), cols)
    labelled.Z = np.zeros((rows, cols), np.float32)
    path = str(tmp_path / "c.h5samd")
    labelled.save(path)
    with h5py.File(path, "r") as f:
        assert f["Z"].chunks == chunk


@pytest.mark.parametrize("name", ["d.H5SAMD", "d.h5samd.bak", ".h5samd", "d.h5", "dir.h5samd/d"])
def test_extension_check(tmp_path, labelled, name):
    path = str(tmp_path / name)
    with pytest.raises(ValueError, match="^Path must end with .h5samd$"):
        labelled.save(path)
    with pytest.raises(ValueError, match="^Path must end with .h5samd$"):
        vx.SAMDataset.load(path)
    with pytest.raises(ValueError, match="^Path must end with .h5samd$"):
        vx.io.read_h5samd(path)
    assert leftovers(tmp_path) == [] and not (tmp_path / name).exists()


def test_missing_file_is_wrapped(tmp_path):
    path = str(tmp_path / "missing.h5samd")
    with pytest.raises(RuntimeError) as e:
        vx.SAMDataset.load(path)
    assert str(e.value).startswith(f"read_h5samd({path}): ")


SAVE_OVER_THE_SIZE_LIMIT = """
import resource, signal, sys
import numpy as np
import _veltrax as vx
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
ds = vx.SAMDataset.load(sys.argv[1])
ds.Z = np.random.default_rng(0).random((ds.X.shape[0], 100_000), dtype=np.float32)  # incompressible
before = ds.X.copy()
resource.setrlimit(resource.RLIMIT_FSIZE, (200_000, 200_000))
try:
    ds.save(sys.argv[1])
except RuntimeError as e:
    print(e)
assert np.array_equal(ds.X, before) and ds.Z.shape == (ds.X.shape[0], 100_000)  # saving does not change it
"""


def test_failed_save_keeps_the_previous_file(tmp_path, labelled):
    path = tmp_path / "d.h5samd"
    labelled.save(str(path))
    before = path.read_bytes()
    # Under a file size limit the library fails after X and the labels have
    # been written (in a child process: the limit is process-wide).
    r = subprocess.run([sys.executable, "-c", SAVE_OVER_THE_SIZE_LIMIT, str(path)], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"write_h5samd({path}): ")
    assert path.read_bytes() == before
    assert leftovers(tmp_path) == []


# ---- files crafted with h5py ----------------------------------------------------


def craft(path, **items):
    with h5py.File(path, "w") as f:
        for name, value in items.items():
            f.create_dataset(name, data=value)
    return str(path)


def test_file_with_only_x(tmp_path):
    x = np.arange(12, dtype=np.float32).reshape(3, 4)
    ds = vx.SAMDataset.load(craft(tmp_path / "x.h5samd", X=x))
    np.testing.assert_array_equal(ds.X, x)
    assert ds.unsupervised is False and ds.labels is None
    assert ds.cube_shapes == [] and ds.scanlens == [] and ds.cube_counts == {}
    assert ds.handler_ids.size == 0 and ds.num_features is None and ds.Z is None


def test_empty_file_loads_an_empty_dataset(tmp_path):
    ds = vx.SAMDataset.load(craft(tmp_path / "e.h5samd"))
    assert ds.X.shape == (0, 0) and ds.num_samples == 0 and ds.train_indices.size == 0


def test_missing_scanlens_default_to_maxlen_and_other_types_convert(tmp_path):
    path = craft(tmp_path / "s.h5samd", X=np.ones((5, 7), np.float64), cube_shapes=np.array([[1, 2], [1, 3]], np.int64),
                 cube_resolutions=np.array([10, 20], np.int32), labels=np.array([0, 1, 1, 0, -1], np.int32),
                 label_names=np.array([b"healthy", b"a"]), unsupervised=np.int64(0))
    ds = vx.SAMDataset.load(path)
    assert ds.X.dtype == np.float32 and ds.X.shape == (5, 7)
    assert ds.scanlens == [7, 7] and ds.cube_shapes == [(1, 2), (1, 3)]
    assert ds.cube_resolutions == [10.0, 20.0]
    np.testing.assert_array_equal(ds.labels.labels, [0, 1, 1, 0, -1])
    np.testing.assert_allclose(ds.spatial.x, np.float32([0, 0.01, 0, 0.02, 0.04]))


@pytest.mark.parametrize("flag, unsupervised", [(0, False), (1, True), (2, True), (np.zeros(0, np.uint8), False)])
def test_unsupervised_flag(tmp_path, flag, unsupervised):
    path = craft(tmp_path / "u.h5samd", X=np.zeros((2, 3), np.float32), labels=np.int8([0, 1]),
                 unsupervised=np.uint8(flag))
    ds = vx.SAMDataset.load(path)
    assert ds.unsupervised is unsupervised
    assert (ds.labels is None) is unsupervised


def test_supervised_file_without_labels_loads_without_labels(tmp_path):
    ds = vx.SAMDataset.load(craft(tmp_path / "n.h5samd", X=np.zeros((2, 3), np.float32), unsupervised=np.uint8(0)))
    assert ds.unsupervised is False and ds.labels is None
    with pytest.raises(RuntimeError, match="^This dataset is unsupervised. Labels are not available.$"):
        ds.num_classes


@pytest.mark.parametrize("items, kind, message", [
    ({"X": np.zeros(3, np.float32)}, RuntimeError, "^expected a 2-D dataset$"),
    ({"Z": np.zeros((2, 2, 2), np.float32)}, RuntimeError, "^expected a 2-D dataset$"),
    ({"cube_shapes": np.zeros(4, np.int32)}, RuntimeError, "^'cube_shapes' dataset must be 2-D$"),
    ({"label_names": np.arange(3)}, RuntimeError, "^expected a string dataset$"),
    # Disagreements the operations could not survive: rejected with ValueError.
    ({"cube_shapes": np.ones((2, 3), np.int32)}, ValueError, "'cube_shapes' dataset must have 2 columns"),
    ({"cube_shapes": np.ones((1, 1), np.int32)}, ValueError, "'cube_shapes' dataset must have 2 columns"),
    ({"cube_shapes": np.int32([[1, -2]]), "cube_resolutions": [1.0]}, ValueError, "negative dimension"),
    ({"unsupervised": np.uint8([0, 1])}, ValueError, "'unsupervised' dataset must hold exactly one value"),
])
def test_crafted_files_that_are_rejected(tmp_path, items, kind, message):
    items.setdefault("X", np.zeros((4, 3), np.float32))
    with pytest.raises(kind, match=message):
        vx.SAMDataset.load(craft(tmp_path / "bad.h5samd", **items))


def test_short_labels_are_ignored_when_unsupervised(tmp_path):
    path = craft(tmp_path / "u.h5samd", X=np.zeros((4, 3), np.float32), labels=np.int8([0]), unsupervised=np.uint8(1))
    assert vx.SAMDataset.load(path).labels is None


def test_counts_that_disagree_load_and_the_operations_check_them(tmp_path):
    # Fewer labels than rows and fewer resolutions than cubes: the reader does
    # not compare counts; what reads them refuses to go past the stored values.
    path = craft(tmp_path / "c.h5samd", X=np.ones((4, 3), np.float32), cube_shapes=np.int32([[1, 2], [1, 2]]),
                 cube_resolutions=[5.0], labels=np.int8([0, 1]), label_names=np.array([b"healthy", b"a"]))
    ds = vx.SAMDataset.load(path)
    assert ds.cube_resolutions == [5.0] and ds.labels.labels.tolist() == [0, 1]
    np.testing.assert_array_equal(ds.get_cube_labels(0), [[0, 1]])
    with pytest.raises(ValueError, match="^labels hold fewer values than cube 1 needs.$"):
        ds.get_cube_labels(1)
    with pytest.raises(ValueError, match="^cube_resolutions holds fewer values than there are cubes.$"):
        ds.spatial
    assert ds.handler_ids.tolist() == [0, 0, 1, 1]  # needs no resolution
    # Without resolutions or scan lengths at all.
    ds = vx.SAMDataset.load(craft(tmp_path / "s.h5samd", X=np.ones((6, 50), np.float32),
                                  cube_shapes=np.int32([[2, 3]])))
    assert ds.scanlens == [50] and ds.cube_resolutions == [] and ds.get_cube_X(0).shape == (2, 3, 50)


def test_cubes_describing_more_rows_than_stored_never_read_past_them(tmp_path):
    path = craft(tmp_path / "m.h5samd", X=np.ones((4, 3), np.float32), cube_shapes=np.int32([[1, 2], [2, 2]]),
                 cube_resolutions=[1.0, 1.0], labels=np.int8([0, 0, 0, 0]))
    ds = vx.SAMDataset.load(path)
    assert ds.get_cube_X(0).shape == (1, 2, 3)
    with pytest.raises(ValueError, match="X has fewer rows than cube 1 needs"):
        ds.get_cube_X(1)
    with pytest.raises(ValueError, match="labels hold fewer values than cube 1 needs"):
        ds.get_cube_labels(1)
    assert ds.handler_ids.tolist() == [0, 0, 1, 1, 1, 1]  # computed from the shapes alone


def test_cube_shapes_beyond_any_row_count(tmp_path):
    m = 2**31 - 1
    # Row counts summing to 2**64 + 2: a wrapped sum would size the provenance
    # tables for 2 rows and place cube 5 at row 0.
    shapes = np.int32([[m, m]] * 4 + [[12, 1431655765], [1, 2]])
    ds = vx.SAMDataset.load(craft(tmp_path / "w.h5samd", X=np.ones((4, 3), np.float32), cube_shapes=shapes,
                                  cube_resolutions=np.ones(6)))
    with pytest.raises(ValueError, match="^X has fewer rows than cube 5 needs.$"):
        ds.get_cube_X(5)
    for name in ("spatial", "handler_ids"):
        with pytest.raises(OverflowError, match="total row count overflows"):
            getattr(ds, name)
    # A cube whose 3-D copy could not even be sized.
    ds = vx.SAMDataset.load(craft(tmp_path / "o.h5samd", X=np.ones((1, 5), np.float32), cube_shapes=np.int32([[m, m]]),
                                  cube_resolutions=[1.0]))
    with pytest.raises(OverflowError, match="^array3d overflow$"):
        ds.get_cube_X(0)


def test_converted_file_equals_saved_dataset(tmp_path):
    rng = np.random.default_rng(11)
    a, b = random_int8(rng, 6, 100), random_int8(rng, 4, 80)
    pa = write_h5sam(tmp_path / "a.h5sam", a, 2, 3, labels=[0, 1, 1, 0, 0, 1], names=["healthy", "crack"])
    pb = write_h5sam(tmp_path / "b.h5sam", b, 1, 4, resolution=5.0, labels=[2, 1, -1, 0],
                     names=["healthy", "void", "Crack"])
    converted = vx.SAMDataset.convert_from_paths([pa, pb], str(tmp_path / "c.h5samd"), pad_value=3.0)
    built = vx.SAMDataset([vx.SAMScan.from_file(pa), vx.SAMScan.from_file(pb)], pad_value=3.0)
    built.save(str(tmp_path / "b.h5samd"))
    with h5py.File(tmp_path / "c.h5samd", "r") as fc, h5py.File(tmp_path / "b.h5samd", "r") as fb:
        assert sorted(fc) == sorted(fb)
        for k in fc:
            assert fc[k].dtype == fb[k].dtype and fc[k].chunks == fb[k].chunks, k
            np.testing.assert_array_equal(fc[k][()], fb[k][()])
    np.testing.assert_array_equal(converted.X, built.X)


def test_scans_without_samples_save_convert_and_read_back(tmp_path):
    labels = vx.SAMLabels(np.array([0, 1, 0, 1, 1, 0], np.int8), ["healthy", "crack"])
    scan = vx.SAMScan.from_data(np.zeros((6, 0), np.int8), vx.SAMHeader(3, 2, 0, 100.0, 0, 5.0), samlabels=labels)
    src, saved, converted = tmp_path / "e.h5sam", tmp_path / "s.h5samd", tmp_path / "c.h5samd"
    scan.to_h5sam(str(src))
    ds = vx.SAMDataset([vx.SAMScan(str(src))])
    ds.save(str(saved))
    vx.io.convert_h5sam_to_h5samd([str(src)], str(converted))
    assert h5_listing(saved) == h5_listing(converted)
    for path in (saved, converted):
        back = vx.SAMDataset.load(str(path))
        assert back.X.shape == (6, 0) and list(back.scanlens) == [0]
        np.testing.assert_array_equal(back.labels, labels.labels)
        with vx.io.open_h5samd(str(path)) as f:
            assert f.X[:].shape == (6, 0) and f.X[[4, 1]].shape == (2, 0)
        with h5py.File(path, "r") as f:
            assert f["X"].shape == (6, 0) and f["X"].chunks is None
    back = vx.SAMDataset.convert_from_paths([str(src)], str(tmp_path / "d.h5samd"))
    assert back.X.shape == (6, 0)
