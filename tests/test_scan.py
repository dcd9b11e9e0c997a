"""SAMScan: construction, lazy (mmap) files, views, indices, labels, starts,
time axes, copies, and the checks of scans whose parts disagree."""
import gc

import h5py
import numpy as np
import pytest

import _veltrax as vx


def header(cols=3, lines=2, scanlen=4, samplerate=100.0, tzero=0, **kw):
    return vx.SAMHeader(cols, lines, scanlen, samplerate, tzero, 5.0, **kw)


def numbered(cols=3, lines=2, scanlen=4):
    """A-scan r holds the value r in every sample."""
    n = cols * lines
    data = np.repeat(np.arange(n, dtype=np.int8)[:, None], scanlen, axis=1)
    return vx.SAMScan.from_data(data, header(cols, lines, scanlen))


@pytest.fixture
def scan():
    return numbered()


@pytest.fixture
def h5file(tmp_path):
    s = numbered()
    s.starts = [0, 1, 2, 3, 4, -1]
    s.set_labels(np.array([0, 1, 1, 0, -1, 1], np.int8), ["healthy", "crack"])
    p = str(tmp_path / "scan.h5sam")
    s.to_h5sam(p)
    return p


# ---- construction ------------------------------------------------------------------------------------


def test_empty_scan():
    s = vx.SAMScan()
    assert len(s) == 0 and s.shape == (0, 0) and s.starts is None and s.path == "" and s.loaded
    assert s.labels.shape == (0,) and s.label_names == [] and s.data.shape == (0, 0)
    assert s.header == vx.SAMHeader()


def test_from_data_defaults_and_copies_its_input():
    data = np.arange(600).reshape(6, 100).astype(np.int8)
    s = vx.SAMScan.from_data(data, header(3, 2, 100))
    assert list(s.labels) == [-1] * 6 and s.label_names == ["healthy"] and s.starts is None
    assert s.path == "" and s.loaded and s.shape == (2, 3) and len(s) == 6
    data[0, 0] = 99
    assert s.data[0, 0] == 0 and not np.shares_memory(s.data, data)


def test_from_data_keeps_given_labels_and_starts_unchecked():
    labels = vx.SAMLabels([1, 2], ["healthy"])
    s = vx.SAMScan.handler_from_data(np.zeros((6, 4), np.int8), header(), [7, -1], labels)
    assert list(s.labels) == [1, 2] and s.starts.tolist() == [7, -1]
    labels.labels[0] = 5
    assert s.labels[0] == 1  # a copy


def test_from_data_converts_and_accepts_read_only_arrays():
    a = np.arange(24, dtype=np.int16).reshape(6, 4)
    assert vx.SAMScan.from_data(a, header()).data.tolist() == a.tolist()
    ro = np.zeros((6, 4), np.int8)
    ro.flags.writeable = False
    assert vx.SAMScan.from_data(ro, header()).data.shape == (6, 4)
    with pytest.raises(TypeError):
        vx.SAMScan.from_data(np.zeros(24, np.int8), header())


# Headers are made in the test, not at collection: parameters live until the interpreter ends,
# past the extension's own teardown, which would then report them as leaked.
@pytest.mark.parametrize("data, grid, msg", [
    (np.zeros((6, 100), np.int8), (3, 2, 99), "Data mismatch with header."),
    (np.zeros((5, 4), np.int8), (3, 2, 4), "Data mismatch with header."),
    (np.zeros((6, 4), np.int8), (-3, -2, 4), "Data mismatch with header."),
    (np.zeros((0, 0), np.int8), (0, 0, 0), "Labels array cannot be empty."),
])
def test_from_data_errors(data, grid, msg):
    with pytest.raises(ValueError, match="^" + msg.replace(".", r"\.") + "$"):
        vx.SAMScan.from_data(data, header(*grid))


@pytest.mark.parametrize("starts", ["abc", [1.5], [2**31], [-(2**31) - 1], 5])
def test_starts_argument_type_errors(starts):
    with pytest.raises(TypeError):
        vx.SAMScan.from_data(np.zeros((6, 4), np.int8), header(), starts)


def test_from_file_extension(tmp_path, h5file):
    upper = str(tmp_path / "scan.H5SAM")
    import shutil
    shutil.copy(h5file, upper)
    assert len(vx.SAMScan.from_file(upper)) == 6
    bad = str(tmp_path / "scan.h5samd")
    for load in (lambda: vx.SAMScan.from_file(bad), lambda: vx.SAMScan(bad, mmap=True),
                 lambda: vx.SAMScan()._load_file(bad)):
        with pytest.raises(ValueError, match=r"^File format not supported: .*scan\.h5samd$"):
            load()


def test_eager_load_checks_the_grid(tmp_path):
    p = str(tmp_path / "bad.h5sam")
    with h5py.File(p, "w") as f:
        g = f.create_group("header")
        g.attrs.update({"scanspline": 3, "nlines": 3, "scanlen": 4})
        f.create_dataset("data", data=np.zeros((6, 4), np.int8))
    with pytest.raises(ValueError, match=r"^Data mismatch with header\.$"):
        vx.SAMScan(p)
    lazy = vx.SAMScan(p, mmap=True)  # nothing compared while lazy
    assert len(lazy) == 6 and lazy.shape == (3, 3)
    lazy.load()
    assert lazy.data.shape == (6, 4)
    for op in (lambda: lazy._rotate(90), lambda: lazy._mirror("x"), lambda: lazy._rotated(180),
               lambda: lazy._rectangle_select(0, 1, 0, 1), lambda: lazy[(2, 2)]):
        with pytest.raises(ValueError, match=r"^Data mismatch with header\.$"):
            op()


def test_file_round_trip(h5file):
    s = vx.SAMScan(h5file)
    assert s.path == h5file and s.loaded and s.shape == (2, 3)
    assert s.starts.tolist() == [0, 1, 2, 3, 4, -1]
    assert list(s.labels) == [0, 1, 1, 0, -1, 1] and s.label_names == ["healthy", "crack"]
    np.testing.assert_array_equal(s.data, numbered().data)


# ---- lazy (mmap) scans ----------------------------------------------------------------------------------


def test_lazy_scan_reads_metadata_only(h5file):
    s = vx.SAMScan.from_file(h5file, mmap=True)
    assert not s.loaded and len(s) == 6 and s.shape == (2, 3) and s.path == h5file
    assert list(s.labels) == [0, 1, 1, 0, -1, 1] and s.starts.tolist() == [0, 1, 2, 3, 4, -1]
    assert s.timescale.shape == (4,) and s.time(1).shape == (4,) and s.header_hash() == s.header.__hash__()
    assert not s.loaded
    v = s.data
    assert s.loaded and v.tolist() == numbered().data.tolist()


@pytest.mark.parametrize("op", [
    lambda s: s.load(), lambda s: s.data, lambda s: s.normalized_data(),
    lambda s: s.set_labels(np.zeros(6, np.int8)), lambda s: s.copy(), lambda s: s._rotate(90),
    lambda s: s._mirrored("x"), lambda s: s._rectangle_select(0, 1, 0, 1),
    lambda s: vx.SAMScan()._assign(s),
])
def test_operations_needing_signals_load(h5file, op):
    s = vx.SAMScan(h5file, mmap=True)
    op(s)
    assert s.loaded


@pytest.mark.parametrize("op, rows", [
    (lambda s: s[0], [0]), (lambda s: s[-1], [5]), (lambda s: s[1:3], [1, 2]), (lambda s: s[::-2], [5, 3, 1]),
    (lambda s: s[4:2], []), (lambda s: s[(1, 1)], [4]), (lambda s: s.scan(2), [2]), (lambda s: s.scan(1, 2), [5]),
])
def test_row_reads_of_lazy_scans_leave_them_lazy(h5file, op, rows):
    """A-scans and slices of a lazy scan are read from the file alone: same values, still lazy."""
    s = vx.SAMScan(h5file, mmap=True)
    got = op(s)
    assert not s.loaded
    want = op(numbered())
    assert got.dtype == np.int8 and got.shape == want.shape
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(got.reshape(-1, 4), numbered().data[rows].reshape(-1, 4))
    for bad in (lambda: s[6], lambda: s[(0, 3)], lambda: s[(2, 0)], lambda: s.scan(6)):
        with pytest.raises(IndexError, match="scan index out of range"):
            bad()
    assert not s.loaded


def test_copy_and_assign_of_lazy_scans(h5file, tmp_path):
    s = vx.SAMScan(h5file, mmap=True)
    c = s.copy()
    assert s.loaded and c.loaded and c.path == h5file
    target = vx.SAMScan(h5file, mmap=True)
    target._assign(numbered())
    assert target.loaded and target.path == "" and target.starts is None
    np.testing.assert_array_equal(target.data, numbered().data)


def test_lazy_to_h5sam_over_its_own_file(h5file):
    s = vx.SAMScan(h5file, mmap=True)
    s._mirror("x")
    s.to_h5sam(h5file)
    back = vx.SAMScan(h5file)
    assert back.data[:, 0].tolist() == [2, 1, 0, 5, 4, 3]


# ---- indices and views -------------------------------------------------------------------------------------


def test_integer_and_tuple_indexing(scan):
    assert scan[-1][0] == 5 and scan[0][0] == 0 and scan[(1, 2)][0] == 5 and scan[(0, 1)][0] == 1
    assert scan.scan(4)[0] == 4 and scan.scan(1, 0)[0] == 3


@pytest.mark.parametrize("op", [
    lambda s: s[6], lambda s: s[-7], lambda s: s[(0, -1)], lambda s: s[(2, 0)], lambda s: s[(0, 3)],
    lambda s: s[(-1, 0)], lambda s: s.scan(6), lambda s: s.scan(2, 0), lambda s: s.scan(0, 3),
    lambda s: s.scan(-1, 0), lambda s: s.scan(0, -1),
])
def test_indices_outside_the_grid(scan, op):
    with pytest.raises(IndexError, match="^scan index out of range$"):
        op(scan)


def test_scan_index_is_unsigned(scan):
    with pytest.raises(TypeError):
        scan.scan(-1)


def test_views_share_memory_and_copies_do_not(scan):
    scan[1][0] = 42
    scan[(1, 0)][1] = 43
    scan.scan(2)[2] = 44
    scan[1:3][0, 3] = 45
    scan.labels[0] = 1
    d = scan.data
    assert d[1, 0] == 42 and d[3, 1] == 43 and d[2, 2] == 44 and d[1, 3] == 45 and scan.samlabels.labels[0] == 1
    picked = scan[::2]
    picked[0, 0] = -9
    assert d[0, 0] == 0 and picked.tolist() == [d[0].tolist()[:1] * 0 + [-9] + d[0].tolist()[1:], d[2].tolist(),
                                                d[4].tolist()]
    assert np.shares_memory(scan[1:3], d) and not np.shares_memory(scan[::2], d)


@pytest.mark.parametrize("sl", [slice(None), slice(1, 3), slice(5, 1), slice(None, None, -1), slice(-2, None),
                                slice(1, None, 3), slice(10, 20), slice(None, None, -4)])
def test_slices_match_numpy(scan, sl):
    ref = scan.data[sl]
    got = scan[sl]
    assert got.shape == ref.shape and got.dtype == np.int8
    np.testing.assert_array_equal(got, ref)


def test_views_outlive_the_scan():
    s = numbered()
    d, lab, row, block = s.data, s.labels, s[5], s[2:4]
    del s
    gc.collect()
    assert d[5, 0] == 5 and lab.tolist() == [-1] * 6 and row[0] == 5 and block[:, 0].tolist() == [2, 3]


@pytest.mark.parametrize("op", [
    lambda s: s._rotate(90), lambda s: s._mirror("y"), lambda s: s._rectangle_select_ip(0, 1, 0, 2),
    lambda s: s._assign(numbered(2, 3, 4)), lambda s: s.set_labels(np.ones(6, np.int8), ["healthy", "a"]),
])
def test_views_keep_old_values_after_in_place_changes(op):
    s = numbered()
    s.set_labels(np.array([0, 1, 1, 0, -1, 1], np.int8), ["healthy", "a"])
    d, lab, row, block = s.data, s.labels, s[0], s[1:3]
    old = (d.copy(), lab.copy(), row.copy(), block.copy())
    op(s)
    for view, before in zip((d, lab, row, block), old):
        np.testing.assert_array_equal(view, before)


def test_load_file_replaces_views_too(h5file):
    s = numbered()
    s._mirror("x")
    d = s.data
    s._load_file(h5file)
    assert d[:, 0].tolist() == [2, 1, 0, 5, 4, 3] and s.path == h5file and s.data[:, 0].tolist() == list(range(6))


# ---- properties -------------------------------------------------------------------------------------------


def test_header_and_samlabels_are_live_references(scan):
    scan.header.nlines = 7
    assert scan.nlines == 7 and scan.rows == 7 and scan.shape == (7, 3)
    h = header(3, 2, 4, samplerate=250.0, tzero=10)
    scan.header = h
    h.nlines = 99
    assert scan.nlines == 2 and scan.samplerate == 250.0 and scan.samplespacing == 4.0
    hdr = scan.header
    del scan
    gc.collect()
    assert hdr.nlines == 2  # the reference keeps its scan alive

    s = numbered()
    labels = vx.SAMLabels([0, 1, 1, 0, 0, 0], ["healthy", "x"])
    s.samlabels = labels
    labels.labels[0] = 1
    assert s.labels[0] == 0 and s.label_names == ["healthy", "x"]
    s.samlabels.labels[1] = 0
    assert s.labels[1] == 0


def test_simple_properties(scan):
    scan.header.downsample_factor = 3
    assert (scan.cols, scan.scanlen, scan.samplerate, scan.downsample_factor) == (3, 4, 100.0, 3)
    scan.path = "elsewhere.h5sam"
    assert scan.path == "elsewhere.h5sam"
    names = scan.label_names
    names.append("x")
    assert scan.label_names == ["healthy"]


def test_starts_property(scan):
    scan.starts = [0, 5, -1]
    st = scan.starts
    assert st.dtype == np.int32 and st.tolist() == [0, 5, -1]
    st[0] = 9
    assert scan.starts[0] == 0  # a copy
    scan.starts = np.arange(6, dtype=np.int32).reshape(2, 3)[:, ::-1]
    assert scan.starts.tolist() == [2, 1, 0, 5, 4, 3]
    scan.starts = np.array([3, 4], np.int64)
    assert scan.starts.tolist() == [3, 4]
    scan.starts = None
    assert scan.starts is None
    with pytest.raises(TypeError):
        scan.starts = [2**31]


# ---- time axes ---------------------------------------------------------------------------------------------


def test_time_axes_follow_the_starts():
    s = numbered(3, 1, 4)
    s.starts = [0, 5, -1]
    np.testing.assert_allclose(s.time(1), [50, 60, 70, 80])
    for axis in (s.time(0), s.time(2), s.time(), s.timescale):
        np.testing.assert_allclose(axis, [0, 10, 20, 30])
    s.header.tzero = 100
    np.testing.assert_allclose(s.time(index=1), [150, 160, 170, 180])
    with pytest.raises(IndexError, match="^scan index out of range$"):
        s.time(3)
    with pytest.raises(TypeError):
        s.time(-1)
    s.starts = None
    np.testing.assert_allclose(s.time(1000), [100, 110, 120, 130])  # index ignored without starts


def test_header_hash_is_the_unreduced_stable_hash(scan):
    h = vx.SAMHeader(100, 50, 1024, 250.5, 1200, 12.5, interpolated=True, quality=False, downsample_factor=2)
    scan.header = h
    assert scan.header_hash() == 0xDC7C7959C414A06B
    before = scan.header_hash()
    scan.header.extra = {"k": 1}
    assert scan.header_hash() != before


# ---- normalised data ------------------------------------------------------------------------------------------


def test_normalized_data():
    data = np.array([[-128, 127, 0, 1]] * 12, np.int8)
    s = vx.SAMScan.from_data(data, header(12, 1, 4))
    out = s.normalized_data()
    assert out.dtype == np.float32
    np.testing.assert_array_equal(out, data.astype(np.float32) / 128)
    assert out[0, 0] == -1.0 and out[0, 1] == np.float32(127 / 128)


def test_normalized_data_independent_of_threads(thread_runner):
    code = """
import numpy as np, _veltrax as vx
rng = np.random.default_rng(3)
d = rng.integers(-128, 128, (37, 65), dtype=np.int8)
result = vx.SAMScan.from_data(d, vx.SAMHeader(37, 1, 65, 1.0, 0, 1.0)).normalized_data().tobytes()
"""
    assert thread_runner(code, 1) == thread_runner(code, 2)


# ---- set_labels --------------------------------------------------------------------------------------------------


def test_set_labels_replaces(scan, capfd):
    scan.set_labels(np.array([0, 1, 2, 0, -1, 1], np.int64), ["healthy", "a", "b"])
    assert list(scan.labels) == [0, 1, 2, 0, -1, 1] and scan.label_names == ["healthy", "a", "b"]
    scan.set_labels(np.zeros(6, np.int8))
    assert scan.label_names == []
    capfd.readouterr()
    scan.set_labels(np.zeros(6, np.int8), ["background", "a"])
    assert scan.label_names == ["healthy", "a"] and "Warning: label_names provided" in capfd.readouterr().out


@pytest.mark.parametrize("values, names, msg", [
    ([], [], "Labels array cannot be empty."),
    ([0] * 5, [], "Length of labels must match the number of scans (nlines * cols)."),
    ([0, 1, 2, 3, 0, 0], ["healthy", "a"], "Length of label_names must be greater than the maximum label index."),
    ([0, -2, 0, 0, 0, 0], [], "Labels array contains invalid values (less than -1)."),
    ([0, 1, 1, 0, 0, 0], ["healthy", "x", "x"], "Duplicate label name found: x"),
    ([0, 1, 1, 0, 0, 0], ["Healthy", "x"], "First label name must be 'healthy' if label names are provided."),
])
def test_set_labels_errors_leave_labels_unchanged(scan, values, names, msg):
    scan.set_labels(np.array([1, 0, 0, 0, 0, 0], np.int8), ["healthy", "keep"])
    with pytest.raises(ValueError) as e:
        scan.set_labels(np.array(values, np.int8), names)
    assert str(e.value) == msg
    assert list(scan.labels) == [1, 0, 0, 0, 0, 0] and scan.label_names == ["healthy", "keep"]


FROM_DATA_ARGS = ("(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, starts: numpy.typing.NDArray"
                  "[numpy.int32] | collections.abc.Sequence[int] | None = None, samlabels: SAMLabels | None = None)"
                  " -> SAMScan")


@pytest.mark.parametrize("doc, text", [
    (lambda: vx.SAMScan.set_labels.__doc__, "set_labels(self, labels: numpy.typing.NDArray[numpy.int8], "
                                            "label_names: collections.abc.Sequence[str] = []) -> None"),
    (lambda: vx.SAMScan.time.__doc__,
     "time(self, index: int | None = None) -> numpy.typing.NDArray[numpy.float64]"),
    (lambda: vx.SAMScan.normalized_data.__doc__,
     "normalized_data(self) -> numpy.typing.NDArray[numpy.float32]"),
    (lambda: vx.SAMScan.timescale.fget.__doc__, "timescale(self) -> numpy.typing.NDArray[numpy.float64]"),
    (lambda: vx.SAMScan.from_data.__doc__, "from_data" + FROM_DATA_ARGS),
    (lambda: vx.SAMScan.handler_from_data.__doc__, "handler_from_data" + FROM_DATA_ARGS),
    (lambda: vx.io.read_h5sam.__doc__, "read_h5sam(path: str) -> tuple[numpy.typing.NDArray[numpy.int8], "
                                       "SAMHeader, SAMLabels, numpy.typing.NDArray[numpy.int32] | None]"),
    (lambda: vx.io.write_h5sam.__doc__, "write_h5sam(path: str, data: numpy.typing.NDArray[numpy.int8], header: "
                                        "SAMHeader, samlabels: SAMLabels, starts: collections.abc.Sequence[int] | "
                                        "None = None) -> None"),
])
def test_signature_texts(doc, text):
    assert doc().startswith(text)


def test_positional_only_parameters(scan, tmp_path):
    for name in ("scan", "to_h5sam", "_assign", "_load_file"):
        assert "/" in getattr(vx.SAMScan, name).__doc__.splitlines()[0]
    with pytest.raises(TypeError):
        scan.to_h5sam(path=str(tmp_path / "x.h5sam"))


# ---- to_h5sam, copies ------------------------------------------------------------------------------------------------


def test_to_h5sam_extension_checked_first(tmp_path, h5file):
    s = vx.SAMScan(h5file, mmap=True)
    with pytest.raises(ValueError, match=r"^Output path must end with \.h5sam$"):
        s.to_h5sam(str(tmp_path / "out.hdf5"))
    assert not (tmp_path / "out.hdf5").exists()
    assert not s.loaded  # nothing changed by the failed call


def test_copy_is_deep_and_keeps_path(h5file):
    s = vx.SAMScan(h5file)
    c = s.copy()
    c.data[0, 0] = 77
    c.labels[0] = 1
    c.header.nlines = 9
    assert s.data[0, 0] == 0 and s.labels[0] == 0 and s.nlines == 2
    assert c.path == h5file and c.starts.tolist() == s.starts.tolist() and c.label_names == s.label_names


def test_assign_self_is_a_no_op(scan):
    d = scan.data
    scan._assign(scan)
    assert np.shares_memory(d, scan.data)


# ---- parts that disagree --------------------------------------------------------------------------------------------


@pytest.mark.parametrize("break_it, msg", [
    (lambda s: setattr(s.header, "nlines", 3), "Data mismatch with header."),
    (lambda s: setattr(s.header, "scanlen", 5), "Data mismatch with header."),
    (lambda s: setattr(s, "samlabels", vx.SAMLabels([0, 0])), "Label count does not match the number of scans"),
    (lambda s: setattr(s, "starts", [1, 2, 3]), "Starts count does not match the number of scans"),
])
@pytest.mark.parametrize("op", [
    lambda s: s._rotate(90), lambda s: s._rotated(270), lambda s: s._mirror("x"), lambda s: s._mirrored("y"),
    lambda s: s._rectangle_select(0, 1, 0, 1), lambda s: s._rectangle_select_ip(0, 1, 0, 1),
])
def test_mismatched_parts_raise_value_error(break_it, msg, op):
    s = numbered()
    break_it(s)
    d = s.data
    with pytest.raises(ValueError, match="^" + msg.replace(".", r"\.").replace("(", r"\(")):
        op(s)
    assert np.shares_memory(d, s.data)  # unchanged


def test_grid_position_beyond_data_after_header_edit(scan):
    scan.header.nlines = 100
    with pytest.raises(ValueError, match=r"^Data mismatch with header\.$"):
        scan[(50, 0)]
    with pytest.raises(ValueError):
        scan.scan(99, 2)
    scan.header.nlines = 2**62
    scan.header.scanspline = 2**62
    with pytest.raises(ValueError):
        scan[(2**61, 2**61)]
