"""SAMDataset: assembly from scans and the operations on a built dataset."""
import numpy as np
import pytest
import scipy.signal

import _veltrax as vx
from dataset_files import padded, random_int8

UNSUPERVISED = "^This dataset is unsupervised. Labels are not available.$"


def make_scan(nlines, cols, scanlen, resolution=10.0, labels=None, names=None, seed=0, data=None):
    h = vx.SAMHeader()
    h.nlines, h.scanspline, h.scanlen, h.resolution = nlines, cols, scanlen, resolution
    if data is None:
        data = random_int8(np.random.default_rng(seed), nlines * cols, scanlen)
    samlabels = None if labels is None else vx.SAMLabels(labels, names or [])
    return vx.SAMScan.from_data(data, h, samlabels=samlabels)


@pytest.fixture
def scans():
    """P and Q of the merge example: shapes (2, 3) and (1, 4), scan lengths 100 and 80."""
    p = make_scan(2, 3, 100, labels=[0, 1, 1, 0, 0, 1], names=["healthy", "crack"])
    q = make_scan(1, 4, 80, resolution=5.0, labels=[2, 1, -1, 0], names=["healthy", "void", "Crack"], seed=1)
    return p, q


@pytest.fixture
def ds(scans):
    return vx.SAMDataset(list(scans), pad_value=-1.0)


# ---- construction ----------------------------------------------------------------


def test_rows_are_converted_samples_then_pad(scans, ds):
    p, q = scans
    np.testing.assert_array_equal(ds.X, padded([p.data, q.data], -1.0))
    assert ds.X.dtype == np.float32 and ds.maxlen == 100 and ds.num_samples == 10
    assert ds.scanlens == [100, 80] and ds.cube_shapes == [(2, 3), (1, 4)]
    assert ds.cube_resolutions == [10.0, 5.0] and ds.pad_value == -1.0
    np.testing.assert_array_equal(ds.train_indices, np.arange(10))
    assert ds.train_indices.dtype == np.int64 and ds.test_indices.size == 0 and ds.shuffled is False
    assert ds.Z is None and ds.V is None and ds.num_features is None


def test_extreme_samples_keep_their_value():
    data = np.array([[-128, 127, 0, -1]], np.int8)
    d = vx.SAMDataset([make_scan(1, 1, 4, data=data)])
    np.testing.assert_array_equal(d.X, [[-128.0, 127.0, 0.0, -1.0]])


def test_merged_labels_share_values_by_name(ds):
    np.testing.assert_array_equal(ds.labels.labels, [0, 1, 1, 0, 0, 1, 1, 2, -1, 0])
    assert ds.labels.label_names == ["healthy", "crack", "void"]
    assert ds.dataset_label_names == ["healthy", "crack", "void"] and ds.num_classes == 3


def test_single_scan_labels_are_an_exact_copy():
    s = make_scan(1, 4, 5, labels=[0, 5, 5, -1], names=["Healthy"])
    d = vx.SAMDataset([s])
    np.testing.assert_array_equal(d.labels.labels, [0, 5, 5, -1])  # not compacted
    assert d.labels.label_names == ["Healthy"]
    d.labels.labels[0] = 9
    assert s.labels[0] == 0


def test_supervision_choice(scans):
    labelled, unlabelled = scans[0], make_scan(1, 2, 10)
    auto = vx.SAMDataset([labelled, unlabelled])
    assert auto.unsupervised is True and auto.labels is None
    with pytest.raises(ValueError) as e:
        vx.SAMDataset([labelled, unlabelled], unsupervised=False)
    assert str(e.value) == ("Cube 1 is unlabeled but dataset is supervised. Either set unsupervised=true or ensure "
                            "all cubes have labels.")
    forced = vx.SAMDataset(list(scans), unsupervised=True)
    assert forced.unsupervised is True and forced.labels is None
    assert vx.SAMDataset(list(scans), unsupervised=None).unsupervised is False


# Module objects are made in the tests, not at collection: parameters live until the interpreter
# ends, past the extension's own teardown, which would then report them as leaked.
@pytest.mark.parametrize("label_args", [(), ([-1, -1], ["healthy"])])
def test_all_unlabeled_and_empty_label_sets_count_as_unlabelled(scans, label_args):
    s = make_scan(1, 2, 10)
    s.samlabels = vx.SAMLabels(*label_args)
    assert vx.SAMDataset([scans[0], s]).unsupervised is True
    with pytest.raises(ValueError, match="^Cube 1 is unlabeled"):
        vx.SAMDataset([scans[0], s], unsupervised=False)


def test_construction_argument_errors(scans):
    with pytest.raises(ValueError, match="^SAMDataset must be initialized with at least one SAMHandler.$"):
        vx.SAMDataset([], unsupervised=False)
    for bad in (3, None, 2.5):  # str and os.PathLike items are paths
        with pytest.raises(TypeError, match="incompatible function arguments"):
            vx.SAMDataset([scans[0], bad])
    with pytest.raises(TypeError):
        vx.SAMDataset(list(scans), unsupervised=1)
    with pytest.raises(TypeError):
        vx.SAMDataset(list(scans), pad_value="0")
    d = vx.SAMDataset(handlers=tuple(scans), pad_value=2, unsupervised=None)
    assert d.pad_value == 2.0


def test_pad_value_is_held_at_float32_precision(scans):
    d = vx.SAMDataset(list(scans), pad_value=0.1)
    assert d.pad_value == float(np.float32(0.1))
    assert d.X[6, 99] == np.float32(0.1)


def test_header_that_disagrees_with_the_data_is_rejected(scans):
    bad = make_scan(2, 3, 100)
    bad.header.nlines = 5
    with pytest.raises(ValueError, match="^Cube 1: data mismatch with header.$"):
        vx.SAMDataset([scans[0], bad])
    bad.header.nlines, bad.header.scanlen = 2, 120
    with pytest.raises(ValueError, match="^Cube 1: data mismatch with header.$"):
        vx.SAMDataset([scans[0], bad])


def test_label_count_that_disagrees_with_the_rows(scans):
    s = make_scan(2, 3, 10)
    s.samlabels = vx.SAMLabels([0, 1], ["healthy", "a"])
    with pytest.raises(ValueError, match="^Cube 1 has 2 labels for 6 signals.$"):
        vx.SAMDataset([scans[0], s])
    # Without labels the count does not matter.
    assert vx.SAMDataset([scans[0], s], unsupervised=True).num_samples == 12


def test_caller_scans_are_unchanged_and_lazy_ones_get_loaded(tmp_path, scans):
    p, q = scans
    before = p.data.copy(), p.labels.copy()
    path = str(tmp_path / "q.h5sam")
    q.to_h5sam(path)
    lazy = vx.SAMScan.from_file(path, mmap=True)
    assert lazy.loaded is False
    d = vx.SAMDataset([p, lazy])
    assert lazy.loaded is True
    np.testing.assert_array_equal(d.X[6:, :80], q.data)
    d.X[:] = 0
    d.labels.relabel({1: 2})
    np.testing.assert_array_equal(p.data, before[0])
    np.testing.assert_array_equal(p.labels, before[1])


def test_spatial_provenance():
    a = make_scan(1, 2, 4, resolution=3.0)
    b = make_scan(2, 3, 4, resolution=10.0)
    d = vx.SAMDataset([a, b])
    sp = d.spatial
    assert isinstance(sp, np.recarray) and sp.dtype.names == ("idx", "x", "y")
    assert sp.dtype["idx"] == np.int32 and sp.dtype["x"] == np.float32 and sp.dtype["y"] == np.float32
    # The formula evaluated in double precision, stored as float32.
    j = np.arange(6)
    np.testing.assert_array_equal(sp.x[2:], np.float32((j % 3) * (10.0 * 0.001)))
    np.testing.assert_array_equal(sp.y[2:], np.float32((j // 3) * (10.0 * 0.001)))
    assert (sp.x[2 + 4], sp.y[2 + 4]) == (np.float32(0.01), np.float32(0.01))
    assert (sp.x[2 + 2], sp.y[2 + 2]) == (np.float32(0.02), np.float32(0.0))
    np.testing.assert_array_equal(sp.idx, d.handler_ids)


def test_handler_ids_and_cube_counts(ds):
    assert ds.handler_ids.dtype == np.int32
    assert ds.handler_ids.tolist() == [0, 0, 0, 0, 0, 0, 1, 1, 1, 1]
    assert ds.cube_counts == {0: 6, 1: 4}
    assert list(ds.cube_counts) == [0, 1]


# ---- views --------------------------------------------------------------------------


def test_x_is_a_writable_view(ds):
    x = ds.X
    x[0, 0] = 1234.0
    assert ds.X[0, 0] == 1234.0
    assert np.shares_memory(ds.X, x)


def test_views_taken_before_preprocess_keep_the_old_values(ds):
    old = ds.X
    expected_old = old.copy()
    ds._preprocess("normalize", mode="max")
    del ds
    np.testing.assert_array_equal(old, expected_old)


def test_views_of_z_and_v_survive_reassignment(ds):
    for name in ("Z", "V"):
        setattr(ds, name, np.ones((10, 3), np.float32))
        view = getattr(ds, name)
        view[0, 0] = 5.0
        assert getattr(ds, name)[0, 0] == 5.0
        setattr(ds, name, np.zeros((10, 2), np.float32))
        assert view.shape == (10, 3) and view[0, 0] == 5.0 and view[1, 1] == 1.0
        setattr(ds, name, None)
        assert getattr(ds, name) is None and view[0, 0] == 5.0


def test_z_setter(ds):
    src = np.arange(80, dtype=np.float64).reshape(10, 8)
    ds.Z = src  # converted to float32
    assert ds.Z.dtype == np.float32 and ds.num_features == 8
    src[0, 0] = -1
    assert ds.Z[0, 0] == 0.0  # stored as a copy
    ro = np.ones((10, 2), np.float32)
    ro.flags.writeable = False
    ds.V = ro
    assert ds.V.flags.writeable
    with pytest.raises(TypeError):
        ds.Z = np.zeros(10, np.float32)
    ds.Z = None
    assert ds.num_features is None


# ---- indices ------------------------------------------------------------------------


@pytest.mark.parametrize("value, stored", [
    (np.arange(10, dtype=np.int64)[::-2], [9, 7, 5, 3, 1]),
    ([5, 5, -1], [5, 5, -1]),
    ((), []),
    (np.arange(6, dtype=np.int64).reshape(2, 3).T, [0, 3, 1, 4, 2, 5]),  # C order of a transposed view
    (np.asfortranarray(np.arange(6, dtype=np.int64).reshape(2, 3)), [0, 1, 2, 3, 4, 5]),
    (np.array([[4, 2]], np.int32), [4, 2]),  # other integer arrays are converted
    (np.array([7, 8], np.uint8), [7, 8]),
    (range(3), [0, 1, 2]),
])
@pytest.mark.parametrize("name", ["train_indices", "test_indices"])
def test_index_setters(ds, name, value, stored):
    setattr(ds, name, value)
    got = getattr(ds, name)
    assert got.dtype == np.int64 and got.tolist() == stored


def test_index_getters_return_copies(ds):
    got = ds.train_indices
    got[:] = -7
    np.testing.assert_array_equal(ds.train_indices, np.arange(10))


@pytest.mark.parametrize("bad", [["a"], [1.5], None, "012", [[1, 2]]])
def test_index_setter_rejects_other_values(ds, bad):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        ds.train_indices = bad
    np.testing.assert_array_equal(ds.train_indices, np.arange(10))


def test_shuffled_accepts_only_bools(ds):
    ds.shuffled = True
    assert ds.shuffled is True
    with pytest.raises(TypeError):
        ds.shuffled = 1


# ---- cube accessors -------------------------------------------------------------------


def test_cube_accessors(scans, ds):
    p, q = scans
    cube1 = ds.get_cube_X(1)
    assert cube1.shape == (1, 4, 100) and cube1.dtype == np.float32
    np.testing.assert_array_equal(cube1.reshape(4, 100), padded([p.data, q.data], -1.0)[6:])
    np.testing.assert_array_equal(ds.get_cube_X(0).reshape(6, 100), p.data)
    np.testing.assert_array_equal(ds.get_cube_labels(0), [[0, 1, 1], [0, 0, 1]])
    assert ds.get_cube_labels(1).dtype == np.int8
    ds.Z = np.arange(20, dtype=np.float32).reshape(10, 2)
    np.testing.assert_array_equal(ds.get_cube_Z(1), np.arange(12, 20, dtype=np.float32).reshape(1, 4, 2))
    ds.V = np.arange(10, dtype=np.float32).reshape(10, 1)
    np.testing.assert_array_equal(ds.get_cube_V(0), np.arange(6, dtype=np.float32).reshape(2, 3, 1))
    cube = ds.get_cube_X(0)
    cube[:] = 0
    assert ds.X[0].any()  # a copy


def test_cube_accessor_errors(ds):
    for idx in (-1, 2):
        with pytest.raises(IndexError, match="^cube index out of range$"):
            ds.get_cube_X(idx)
    with pytest.raises(RuntimeError, match="^Z has not been built yet.$"):
        ds.get_cube_Z(0)
    with pytest.raises(RuntimeError, match="^V has not been set.$"):
        ds.get_cube_V(5)
    with pytest.raises(TypeError):
        ds.get_cube_X(2**31)
    ds.Z = np.zeros((7, 2), np.float32)  # fewer rows than cube 1 needs
    assert ds.get_cube_Z(0).shape == (2, 3, 2)
    with pytest.raises(ValueError, match="^Z has fewer rows than cube 1 needs.$"):
        ds.get_cube_Z(1)
    ds.V = np.zeros((0, 3), np.float32)
    with pytest.raises(ValueError, match="^V has fewer rows than cube 0 needs.$"):
        ds.get_cube_V(0)


# ---- preprocessing ---------------------------------------------------------------------


@pytest.mark.parametrize("strategy, kwargs, reference", [
    ("lp", dict(cutoff=5e6, fs=100e6), lambda x: vx.preprocessing.lp(x, 5e6, 100e6)),
    ("bp", dict(cutoff_low=2e6, cutoff_high=20e6, fs=100e6), lambda x: vx.preprocessing.bp(x, 2e6, 20e6, 100e6)),
    ("normalize", dict(), lambda x: vx.preprocessing.normalize(x, "minmax")),
    ("normalize", dict(mode="zscore"), lambda x: vx.preprocessing.normalize(x, "zscore")),
    ("savgol", dict(window_length=7, polyorder=3), lambda x: vx.preprocessing.savgol(x, 7, 3)),
    ("medfilt", dict(kernel_size=5), lambda x: vx.preprocessing.medfilt(x, 5)),
    ("gate", dict(start=10, end=60), lambda x: vx.preprocessing.gate(x, 10, 60)),
    ("detrend", dict(), vx.preprocessing.detrend),
    ("envelope", dict(), vx.preprocessing.envelope),
    ("moving_average", dict(window=4), lambda x: vx.preprocessing.moving_average(x, 4)),
])
def test_preprocess_dispatches_to_the_primitive(ds, strategy, kwargs, reference):
    before = ds.X.copy()
    expected = reference(before)
    ds._preprocess(strategy, **kwargs)
    np.testing.assert_array_equal(ds.X, expected)
    assert ds.scanlens == [100, 80] and ds.cube_shapes == [(2, 3), (1, 4)] and ds.pad_value == -1.0


def test_lp_matches_scipy_forward_filter(ds):
    x = ds.X.astype(np.float64)
    b, a = scipy.signal.butter(3, 5e6, fs=100e6)
    ds._preprocess("lp", cutoff=5e6, fs=100e6)
    np.testing.assert_allclose(ds.X, scipy.signal.lfilter(b, a, x, axis=1), rtol=1e-5, atol=1e-3)


def test_gate_changes_maxlen_only(ds):
    ds._preprocess("gate", start=10, end=60)
    assert ds.maxlen == 50 and ds.scanlens == [100, 80]
    assert ds.get_cube_X(1).shape == (1, 4, 50)


@pytest.mark.parametrize("strategy, kwargs, kind, message", [
    ("lp", dict(), ValueError, "'cutoff' and 'fs' are required for 'lp'."),
    ("lp", dict(cutoff=1.0), ValueError, "'cutoff' and 'fs' are required for 'lp'."),
    ("bp", dict(cutoff_low=1.0, fs=10.0), ValueError, "'cutoff_low', 'cutoff_high' and 'fs' are required for 'bp'."),
    ("LP", dict(cutoff=1.0, fs=2.0), ValueError, "Unknown preprocess strategy: LP"),
    ("", dict(), ValueError, "Unknown preprocess strategy: "),
    ("medfilt", dict(kernel_size=4), ValueError, "kernel_size must be odd"),
    ("normalize", dict(mode="Max"), ValueError, "Unknown normalization mode: Max"),
    ("gate", dict(start=20, end=10), ValueError, "Invalid gate range [20:10] for signal length 100."),
])
def test_preprocess_failures_leave_x_unchanged(ds, strategy, kwargs, kind, message):
    before = ds.X.copy()
    with pytest.raises(kind) as e:
        ds._preprocess(strategy, **kwargs)
    assert str(e.value) == message
    np.testing.assert_array_equal(ds.X, before)


def test_preprocess_rejects_negative_ints(ds):
    with pytest.raises(TypeError):
        ds._preprocess("gate", start=-1)


def test_preprocess_does_not_depend_on_thread_count(thread_runner):
    code = """
        import numpy as np, _veltrax as vx
        h = vx.SAMHeader(); h.nlines, h.scanspline, h.scanlen = 8, 8, 256
        data = np.random.default_rng(3).integers(-128, 128, (64, 256)).astype(np.int8)
        ds = vx.SAMDataset([vx.SAMScan.from_data(data, h)])
        ds._preprocess("bp", cutoff_low=2e6, cutoff_high=20e6, fs=100e6)
        ds._preprocess("savgol")
        result = ds.X.tobytes()
    """
    assert thread_runner(code, 1) == thread_runner(code, 2)


# ---- labels -------------------------------------------------------------------------------


def test_label_forwarding(ds):
    expected = vx.SAMLabels(ds.labels.labels.copy(), ds.labels.label_names)
    np.testing.assert_array_equal(ds.to_binary("CRACK"), expected.to_binary("crack"))
    np.testing.assert_array_equal(ds.to_binary(positive_label=2), expected.to_binary(2))
    np.testing.assert_array_equal(ds.to_one_hot(), expected.to_one_hot())
    assert ds.to_one_hot().shape == (10, 3)
    assert ds.class_distribution() == {"crack": 4, "healthy": 4, "unlabeled": 1, "void": 1}
    with pytest.raises(TypeError):
        ds.to_binary(300)


def test_labels_is_the_datasets_own_set(scans):
    ds = vx.SAMDataset(list(scans))
    ds.labels.relabel({"void": "crack"})
    np.testing.assert_array_equal(ds.labels.labels, [0, 1, 1, 0, 0, 1, 1, 1, -1, 0])
    assert ds.num_classes == 2
    labels = ds.labels
    del ds  # the reference keeps its dataset alive
    assert labels.label_names == ["healthy", "crack"] and len(labels) == 10


def test_unsupervised_dataset_has_no_label_operations(scans):
    d = vx.SAMDataset(list(scans), unsupervised=True)
    assert d.labels is None
    for op in (lambda: d.num_classes, lambda: d.dataset_label_names, d.class_distribution, d.to_one_hot,
               lambda: d.to_binary(1), lambda: d._relabel({1: 2}), lambda: d.get_cube_labels(0),
               lambda: d._relabel({"x": object()})):
        with pytest.raises(RuntimeError, match=UNSUPERVISED):
            op()


def test_relabel(ds):
    ds._relabel({2: 1})
    np.testing.assert_array_equal(ds.labels.labels, [0, 1, 1, 0, 0, 1, 1, 1, -1, 0])
    assert ds.labels.label_names == ["healthy", "crack"]


@pytest.mark.parametrize("mapping, kind, message", [
    ({200: 1}, ValueError, "label value out of range: 200"),
    ({1: -129}, ValueError, "label value out of range: -129"),
    ({1: 2**40}, ValueError, f"label value out of range: {2**40}"),
    ({"nosuch": 1}, IndexError, "Label name not found: nosuch"),
    ({1: 1.5}, RuntimeError, "bad cast"),
    ({1: 2**70}, RuntimeError, "bad cast"),
])
def test_relabel_failures_leave_labels_unchanged(ds, mapping, kind, message):
    before = ds.labels.labels.copy(), ds.labels.label_names
    with pytest.raises(kind) as e:
        ds._relabel(mapping)
    assert type(e.value) is kind and str(e.value) == message
    np.testing.assert_array_equal(ds.labels.labels, before[0])
    assert ds.labels.label_names == before[1]


# ---- copy ---------------------------------------------------------------------------------------


def test_copy_is_independent(ds):
    ds.Z = np.ones((10, 2), np.float32)
    ds.test_indices = [1]
    ds.shuffled = True
    c = ds.copy()
    assert c.pad_value == -1.0 and c.shuffled is True and c.test_indices.tolist() == [1]
    np.testing.assert_array_equal(c.X, ds.X)
    c.X[:] = 0
    c.Z[:] = 0
    c._relabel({1: 2})
    c.train_indices = [0]
    assert ds.X.any() and ds.Z.all()
    assert ds.labels.labels.tolist() == [0, 1, 1, 0, 0, 1, 1, 2, -1, 0]
    assert ds.train_indices.size == 10


def test_signature_texts():
    C = vx.SAMDataset
    assert C.labels.fget.__doc__.startswith("labels(self) -> SAMLabels | None")
    assert C.num_features.fget.__doc__.startswith("num_features(self) -> int | None")
    assert C.spatial.fget.__doc__.startswith("spatial(self) -> numpy.recarray")
    assert C.handler_ids.fget.__doc__.startswith("handler_ids(self) -> numpy.typing.NDArray[numpy.int32]")
    for n in "XZV":
        assert getattr(C, f"get_cube_{n}").__doc__.startswith(
            f"get_cube_{n}(self, idx: int) -> numpy.typing.NDArray[numpy.float32]")
    assert C.get_cube_labels.__doc__.startswith("get_cube_labels(self, idx: int) -> numpy.typing.NDArray[numpy.int8]")
    assert C.to_binary.__doc__.startswith("to_binary(self, positive_label: int | str) -> "
                                          "numpy.typing.NDArray[numpy.int8]")
    assert C.to_one_hot.__doc__.startswith("to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]")
    assert C.__init__.__doc__.endswith("None (default) auto-detects: supervised only when all scans are labeled.")
