"""The .h5sam file: exact layout (checked with h5py), files crafted with h5py,
error wrapping, and replace-on-success writing."""
import os
import stat

import h5py
import numpy as np
import pytest

import _veltrax as vx

FIELD_ATTRS = ["scanspline", "nlines", "interpolated", "scanlen", "samplerate", "tzero", "quality",
               "resolution", "mode", "transducer_in", "transducer_through", "cellid", "downsample_factor"]


def make_header(cols=3, lines=2, scanlen=100, **kw):
    return vx.SAMHeader(cols, lines, scanlen, 250.5, 1200, 12.5, **kw)


def make_scan(cols=3, lines=2, scanlen=100, starts=None, labels=None, seed=0, **kw):
    rng = np.random.default_rng(seed)
    data = rng.integers(-128, 128, (cols * lines, scanlen), dtype=np.int8)
    return vx.SAMScan.from_data(data, make_header(cols, lines, scanlen, **kw), starts, labels)


def attr_order(group):
    names = []
    h5py.h5a.iterate(group.id, lambda n, *a: names.append(n.decode()), index_type=h5py.h5.INDEX_NAME,
                     order=h5py.h5.ITER_NATIVE)
    return names


def write_minimal(path, data, header_attrs=None, **datasets):
    """An h5py-made .h5sam: header attributes, data, and any extra datasets."""
    with h5py.File(path, "w") as f:
        g = f.create_group("header")
        attrs = {"scanspline": data.shape[0], "nlines": 1, "scanlen": data.shape[1] if data.ndim == 2 else 0,
                 "samplerate": 100.0}
        attrs.update(header_attrs or {})
        for k, v in attrs.items():
            g.attrs[k] = v
        f.create_dataset("data", data=data)
        for name, value in datasets.items():
            f.create_dataset(name, data=value)


# ---- layout ----------------------------------------------------------------------------------


def test_layout_types_and_attribute_order(tmp_path):
    scan = make_scan(mode="echo", cellid="c7", interpolated=True, quality=False, downsample_factor=2,
                     extra={"zeta": 1, "alpha": 2.5, "flag": True, "note": "x"}, starts=[0, 5, -1, 2, 3, 4])
    p = tmp_path / "s.h5sam"
    scan.to_h5sam(str(p))
    with h5py.File(p, "r") as f:
        assert sorted(f.keys()) == ["data", "header", "label_names", "labels", "starts"]
        assert len(f.attrs) == 0
        g = f["header"]
        assert attr_order(g) == FIELD_ATTRS + ["alpha", "flag", "note", "zeta"]
        kinds = {"scanspline": "<i8", "nlines": "<i8", "scanlen": "<i8", "tzero": "<i8", "downsample_factor": "<i8",
                 "zeta": "<i8", "interpolated": "|u1", "quality": "|u1", "flag": "|u1", "samplerate": "<f8",
                 "resolution": "<f8", "alpha": "<f8"}
        for name, dt in kinds.items():
            aid = g.attrs.get_id(name)
            assert aid.dtype.str == dt, name
            assert aid.shape == (), name
        for name in ["mode", "transducer_in", "transducer_through", "cellid", "note"]:
            t = g.attrs.get_id(name).get_type()
            assert t.is_variable_str() and t.get_cset() == h5py.h5t.CSET_UTF8
            assert t.get_strpad() == h5py.h5t.STR_NULLTERM
        assert g.attrs["mode"] == "echo" and g.attrs["interpolated"] == 1 and g.attrs["quality"] == 0
        assert g.attrs["samplerate"] == 250.5 and g.attrs["flag"] == 1

        d = f["data"]
        assert d.dtype == np.int8 and d.shape == (6, 100) and d.chunks == (6, 100)
        assert d.compression == "gzip" and d.compression_opts == 3 and d.shuffle is False
        np.testing.assert_array_equal(d[()], scan.data)
        assert f["labels"].dtype == np.int8 and f["labels"].chunks == (6,)
        assert f["labels"].compression_opts == 3
        s = f["starts"]
        assert s.dtype == np.dtype("<i4") and s.chunks == (6,) and s.compression_opts == 3
        np.testing.assert_array_equal(s[()], [0, 5, -1, 2, 3, 4])


@pytest.mark.parametrize("rows, scanlen, chunk", [
    (6, 100, (6, 100)),
    (20000, 1000, (1048, 1000)),
    (3, 1 << 20, (1, 1 << 20)),
    (1, 2_000_000, (1, 2_000_000)),
])
def test_data_chunk_rule(tmp_path, rows, scanlen, chunk):
    data = np.zeros((rows, scanlen), np.int8)
    data[:, ::97] = 5
    data[-1, -1] = -7
    p = str(tmp_path / "c.h5sam")
    vx.io.write_h5sam(p, data, make_header(rows, 1, scanlen), vx.SAMLabels.create_unlabeled(rows))
    with h5py.File(p, "r") as f:
        assert f["data"].chunks == chunk
        np.testing.assert_array_equal(f["data"][()], data)


def test_labels_chunking_and_empty_labels(tmp_path):
    p = str(tmp_path / "l.h5sam")
    data = np.zeros((70000, 1), np.int8)
    labels = vx.SAMLabels(np.arange(70000) % 3 - 1, ["healthy", "a"])
    vx.io.write_h5sam(p, data, make_header(70000, 1, 1), labels)
    with h5py.File(p, "r") as f:
        assert f["labels"].chunks == (65536,)
        np.testing.assert_array_equal(f["labels"][()], np.arange(70000) % 3 - 1)
    vx.io.write_h5sam(p, np.zeros((2, 3), np.int8), make_header(2, 1, 3), vx.SAMLabels())
    with h5py.File(p, "r") as f:
        assert f["labels"].shape == (0,) and f["labels"].chunks is None and f["labels"].compression is None
        assert f["label_names"].shape == (0,) and f["label_names"].dtype.itemsize == 1
        assert f["label_names"].chunks is None


@pytest.mark.parametrize("names, size", [(["healthy", "void"], 7), (["HEALTHY", "x"], 7), (["healthy", "a" * 12], 12)])
def test_label_names_fixed_length(tmp_path, names, size):
    p = str(tmp_path / "n.h5sam")
    vx.io.write_h5sam(p, np.zeros((2, 3), np.int8), make_header(2, 1, 3), vx.SAMLabels([0, 0], names), None)
    with h5py.File(p, "r") as f:
        ln = f["label_names"]
        t = ln.id.get_type()
        assert not t.is_variable_str() and t.get_size() == size
        assert t.get_cset() == h5py.h5t.CSET_ASCII and t.get_strpad() == h5py.h5t.STR_NULLTERM
        assert ln.chunks == (1,) and ln.compression_opts == 3
        stored = [b.decode() for b in ln[()]]
    assert stored == names
    assert vx.io.read_h5sam(p)[2].label_names == names


def test_round_trip_every_member(tmp_path):
    scan = make_scan(4, 3, 50, starts=np.array([-1, 0, 7, 2**31 - 1] * 3, np.int32),
                     labels=vx.SAMLabels([0, 1, 2, -1] * 3, ["healthy", "crack", "void"]),
                     mode="through", transducer_in="T1", transducer_through="ü", cellid="cell",
                     interpolated=True, quality=False, downsample_factor=4,
                     extra={"n": -3, "x": 0.25, "flag": True, "s": "text", "js": [1, 2]})
    p = str(tmp_path / "r.h5sam")
    scan.to_h5sam(p)
    data, header, labels, starts = vx.io.read_h5sam(p)
    np.testing.assert_array_equal(data, scan.data)
    assert data.dtype == np.int8 and data.flags.writeable and not np.shares_memory(data, scan.data)
    np.testing.assert_array_equal(starts, scan.starts)
    assert starts.dtype == np.int32
    assert list(labels.labels) == list(scan.labels) and labels.label_names == scan.label_names
    # A bool extra entry comes back as an integer; everything else unchanged.
    expected = dict(scan.header.extra, flag=1)
    assert header.extra == expected and type(header.extra["flag"]) is int
    for field in ["scanspline", "nlines", "scanlen", "samplerate", "tzero", "resolution", "interpolated",
                  "quality", "mode", "transducer_in", "transducer_through", "cellid", "downsample_factor"]:
        assert getattr(header, field) == getattr(scan.header, field), field


def test_file_without_starts_reads_none(tmp_path):
    p = str(tmp_path / "n.h5sam")
    make_scan().to_h5sam(p)
    with h5py.File(p, "r") as f:
        assert "starts" not in f
    assert vx.io.read_h5sam(p)[3] is None
    assert vx.SAMScan(p).starts is None and vx.SAMScan(p, mmap=True).starts is None


def test_empty_starts_written_unchunked(tmp_path):
    p = str(tmp_path / "e.h5sam")
    vx.io.write_h5sam(p, np.zeros((2, 3), np.int8), make_header(2, 1, 3), vx.SAMLabels([0, 0]), [])
    with h5py.File(p, "r") as f:
        assert f["starts"].shape == (0,) and f["starts"].chunks is None
    assert vx.io.read_h5sam(p)[3].shape == (0,)


# ---- files crafted with h5py -------------------------------------------------------------------


def test_header_attributes_of_every_kind(tmp_path):
    p = str(tmp_path / "h.h5sam")
    attrs = {
        "scanspline": np.int32(3), "nlines": np.uint16(2), "scanlen": 4.0, "samplerate": np.int16(50),
        "tzero": np.float32(-7.9), "resolution": np.int64(3), "interpolated": np.float64(0.7),
        "quality": np.bool_(False), "mode": np.bytes_(b"echo"), "transducer_in": "TI",
        "cellid": np.int64(5), "downsample_factor": np.uint8(2),
        "gain": 2.5, "count": np.int8(-4), "label": np.bytes_(b"fixed"), "ok": np.bool_(True),
        "big": np.uint64(2**64 - 1), "vec": np.array([7, 8, 9], np.int32),
        "version": 3, "bytes_p_sample": 1, "headerlen": 512,
    }
    write_minimal(p, np.arange(24, dtype=np.int8).reshape(6, 4), attrs)
    h = vx.io.read_h5sam(p)[1]
    assert (h.scanspline, h.nlines, h.scanlen, h.tzero, h.downsample_factor) == (3, 2, 4, -7, 2)
    assert h.samplerate == 50.0 and isinstance(h.samplerate, float) and h.resolution == 3.0
    assert h.interpolated is False and h.quality is False
    assert h.mode == "echo" and h.transducer_in == "TI" and h.cellid == "" and h.transducer_through == ""
    extra = h.extra
    assert extra["gain"] == 2.5 and extra["count"] == -4 and extra["label"] == "fixed" and extra["ok"] == 1
    assert type(extra["ok"]) is int
    assert extra["big"] == 2**63 - 1  # the library clamps what int64 cannot hold
    assert extra["vec"] == 7  # first element of a non-scalar attribute
    assert not {"version", "bytes_p_sample", "headerlen"} & set(extra)


@pytest.mark.parametrize("attrs, field, value", [
    ({"nlines": "12"}, "nlines", 0),
    ({"scanlen": 99.9}, "scanlen", 99),
    ({"scanlen": -99.9}, "scanlen", -99),
    ({"samplerate": "fast"}, "samplerate", 0.0),
    ({"quality": "yes"}, "quality", False),
    ({"interpolated": np.int32(2)}, "interpolated", True),
    ({"mode": 5}, "mode", ""),
])
def test_header_attribute_conversions(tmp_path, attrs, field, value):
    p = str(tmp_path / "c.h5sam")
    write_minimal(p, np.zeros((2, 2), np.int8), attrs)
    assert getattr(vx.io.read_h5sam(p)[1], field) == value


def test_missing_fields_keep_defaults(tmp_path):
    p = str(tmp_path / "m.h5sam")
    with h5py.File(p, "w") as f:
        f.create_group("header")
        f.create_dataset("data", data=np.ones((3, 2), np.int8))
    data, h, labels, starts = vx.io.read_h5sam(p)
    assert h == vx.SAMHeader() and data.shape == (3, 2)
    assert list(labels.labels) == [-1, -1, -1] and labels.label_names == ["healthy"] and starts is None


def test_labels_read_rules(tmp_path, capfd):
    data = np.zeros((3, 2), np.int8)
    p = str(tmp_path / "l.h5sam")
    # Empty labels: n unlabeled values and "healthy", whatever the names say.
    write_minimal(p, data, labels=np.zeros(0, np.int8), label_names=np.array([b"x", b"y"]))
    labels = vx.io.read_h5sam(p)[2]
    assert list(labels.labels) == [-1, -1, -1] and labels.label_names == ["healthy"]
    # Variable-length names and 2-D int16 labels (read element by element, converted).
    write_minimal(p, data, labels=np.array([[0, 1], [1, 0]], np.int16),
                  label_names=np.array(["healthy", "crack"], dtype=h5py.string_dtype()))
    labels = vx.io.read_h5sam(p)[2]
    assert list(labels.labels) == [0, 1, 1, 0] and labels.label_names == ["healthy", "crack"]
    # Labels without names; a first name other than healthy is renamed with the warning.
    write_minimal(p, data, labels=np.array([0, 2, -1], np.int8))
    assert vx.io.read_h5sam(p)[2].label_names == []
    capfd.readouterr()
    write_minimal(p, data, labels=np.array([0, 1, -1], np.int8), label_names=np.array([b"background", b"a"]))
    assert vx.io.read_h5sam(p)[2].label_names == ["healthy", "a"]
    assert "Changing first label name to 'healthy'" in capfd.readouterr().out


@pytest.mark.parametrize("kwargs", [
    dict(),  # contiguous
    dict(chunks=(7, 50), compression="gzip", compression_opts=6, shuffle=True),
    dict(chunks=(7, 25), compression="gzip"),  # chunks that split A-scans
    dict(chunks=(16, 50), compression="gzip", fletcher32=True),
    dict(chunks=(7, 50), compression="gzip", compression_opts=1),
])
def test_data_storage_variants(tmp_path, kwargs):
    rng = np.random.default_rng(1)
    data = rng.integers(-128, 128, (50, 50), dtype=np.int8)
    p = str(tmp_path / "v.h5sam")
    with h5py.File(p, "w") as f:
        f.create_group("header")
        f.create_dataset("data", data=data, **kwargs)
    np.testing.assert_array_equal(vx.io.read_h5sam(p)[0], data)
    np.testing.assert_array_equal(vx.SAMScan(p, mmap=True).data, data)


def test_data_of_other_integer_type_and_unwritten_chunks(tmp_path):
    p = str(tmp_path / "t.h5sam")
    with h5py.File(p, "w") as f:
        f.create_group("header")
        f.create_dataset("data", data=np.array([[1, -2], [300, -300]], np.int16))
    np.testing.assert_array_equal(vx.io.read_h5sam(p)[0], [[1, -2], [127, -128]])
    with h5py.File(p, "w") as f:
        f.create_group("header")
        d = f.create_dataset("data", shape=(40, 10), dtype=np.int8, chunks=(8, 10), compression="gzip",
                             fillvalue=9)
        d[8:16] = 3
    expected = np.full((40, 10), 9, np.int8)
    expected[8:16] = 3
    np.testing.assert_array_equal(vx.io.read_h5sam(p)[0], expected)


def test_string_dataset_type_check_and_rank_errors(tmp_path):
    p = str(tmp_path / "e.h5sam")
    write_minimal(p, np.zeros((2, 2), np.int8), labels=np.array([0, 0], np.int8),
                  label_names=np.array([1, 2], np.int32))
    with pytest.raises(RuntimeError, match=r"^expected a string dataset$"):
        vx.io.read_h5sam(p)
    write_minimal(p, np.zeros(4, np.int8))
    for read in (vx.io.read_h5sam, lambda q: vx.SAMScan(q, mmap=True)):
        with pytest.raises(RuntimeError, match=r"^'data' dataset must be 2-D$"):
            read(p)


def test_no_rows_and_no_labels_is_rejected(tmp_path):
    p = str(tmp_path / "z.h5sam")
    write_minimal(p, np.zeros((0, 4), np.int8))
    with pytest.raises(ValueError, match=r"^Labels array cannot be empty\.$"):
        vx.io.read_h5sam(p)


# ---- errors --------------------------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["x.h5", "x.h5samd", ".h5sam", "x.h5sam.bak", "x"])
def test_extension_check(tmp_path, name):
    p = str(tmp_path / name)
    msg = "^Unsupported file extension for path: " + p.replace(".", r"\.") + "$"
    with pytest.raises(ValueError, match=msg):
        vx.io.read_h5sam(p)
    with pytest.raises(ValueError, match=msg):
        vx.io.write_h5sam(p, np.zeros((1, 1), np.int8), make_header(1, 1, 1), vx.SAMLabels([0]))
    assert not os.path.exists(p)


def test_upper_case_extension_is_accepted(tmp_path):
    p = str(tmp_path / "x.H5SAM")
    vx.io.write_h5sam(p, np.ones((1, 2), np.int8), make_header(1, 1, 2), vx.SAMLabels([0]))
    assert vx.io.read_h5sam(p)[0].tolist() == [[1, 1]]


def test_missing_file_error_is_wrapped(tmp_path):
    p = str(tmp_path / "missing.h5sam")
    with pytest.raises(RuntimeError) as e:
        vx.io.read_h5sam(p)
    assert str(e.value).startswith(f"read_h5sam({p}): ") and len(str(e.value)) > len(p) + 14
    with pytest.raises(RuntimeError, match=r"^read_h5sam_lazy\("):
        vx.SAMScan.from_file(p, mmap=True)


def test_missing_header_group_and_garbage_file(tmp_path):
    p = str(tmp_path / "g.h5sam")
    with h5py.File(p, "w") as f:
        f.create_dataset("data", data=np.zeros((2, 2), np.int8))
    with pytest.raises(RuntimeError, match=r"^read_h5sam\(.*g\.h5sam\): "):
        vx.io.read_h5sam(p)
    with open(p, "wb") as fh:
        fh.write(b"not an hdf5 file" * 100)
    with pytest.raises(RuntimeError, match=r"^read_h5sam\(.*g\.h5sam\): "):
        vx.io.read_h5sam(p)


# ---- replace-on-success writing -------------------------------------------------------------------------


def listing(d):
    return sorted(os.listdir(d))


def test_failed_write_leaves_existing_file_untouched(tmp_path):
    p = tmp_path / "keep.h5sam"
    make_scan(seed=3).to_h5sam(str(p))
    before = p.read_bytes()
    bad = make_scan(extra={"nlines": 7})  # an extra key equal to a field name
    with pytest.raises(RuntimeError, match=r"^write_h5sam\(" + str(p).replace(".", r"\.") + r"\): "):
        bad.to_h5sam(str(p))
    with pytest.raises(RuntimeError, match=r"^write_h5sam\("):
        vx.io.write_h5sam(str(p), bad.data, bad.header, bad.samlabels)
    assert p.read_bytes() == before
    assert listing(tmp_path) == ["keep.h5sam"]
    np.testing.assert_array_equal(vx.SAMScan(str(p)).data, make_scan(seed=3).data)


def test_failed_write_creates_nothing(tmp_path):
    p = tmp_path / "new.h5sam"
    with pytest.raises(RuntimeError, match=r"^write_h5sam\("):
        make_scan(extra={"scanlen": 1}).to_h5sam(str(p))
    assert listing(tmp_path) == []
    q = tmp_path / "no" / "such" / "dir.h5sam"
    with pytest.raises(RuntimeError, match=r"^write_h5sam\(.*dir\.h5sam\): "):
        make_scan().to_h5sam(str(q))


def test_successful_overwrite_replaces_and_keeps_mode(tmp_path):
    p = tmp_path / "o.h5sam"
    make_scan(seed=1).to_h5sam(str(p))
    os.chmod(p, 0o640)
    second = make_scan(cols=5, lines=1, scanlen=7, seed=2)
    second.to_h5sam(str(p))
    assert stat.S_IMODE(os.stat(p).st_mode) == 0o640
    np.testing.assert_array_equal(vx.SAMScan(str(p)).data, second.data)
    assert listing(tmp_path) == ["o.h5sam"]


def test_new_file_gets_default_permissions(tmp_path):
    mask = os.umask(0o022)
    os.umask(mask)
    p = tmp_path / "perm.h5sam"
    make_scan().to_h5sam(str(p))
    assert stat.S_IMODE(os.stat(p).st_mode) == 0o666 & ~mask


def test_lazy_reader_refuses_a_replaced_target(tmp_path):
    # Its header and labels came from the file that was replaced: the new
    # signals are not read under them (the scan stays lazy).
    p = str(tmp_path / "lazy.h5sam")
    make_scan(seed=4).to_h5sam(p)
    lazy = vx.SAMScan(p, mmap=True)
    make_scan(seed=5).to_h5sam(p)
    with pytest.raises(RuntimeError, match=r"^load\(.*lazy\.h5sam\): file changed since it was opened$"):
        lazy.load()
    assert not lazy.loaded


def test_write_through_symlink_replaces_target(tmp_path):
    real = tmp_path / "real.h5sam"
    link = tmp_path / "link.h5sam"
    make_scan(seed=1).to_h5sam(str(real))
    link.symlink_to(real)
    second = make_scan(seed=2)
    second.to_h5sam(str(link))
    assert link.is_symlink()
    np.testing.assert_array_equal(vx.SAMScan(str(real)).data, second.data)


# ---- threads ----------------------------------------------------------------------------------------------


def test_files_identical_for_any_thread_count(thread_runner, tmp_path):
    code = f"""
import numpy as np, h5py, _veltrax as vx
rng = np.random.default_rng(9)
data = (rng.normal(0, 20, (3000, 1000))).clip(-128, 127).astype(np.int8)
h = vx.SAMHeader(3000, 1, 1000, 100.0, 0, 1.0)
p = {str(tmp_path)!r} + "/t%d.h5sam" % __import__("os").getpid()
vx.io.write_h5sam(p, data, h, vx.SAMLabels.create_unlabeled(3000))
with h5py.File(p, "r") as f:
    d = f["data"]
    chunks = [d.id.read_direct_chunk((k * 1048, 0))[1] for k in range(3)]
back = vx.io.read_h5sam(p)[0]
result = (chunks, back.tobytes() == data.tobytes(), d.chunks if False else None)
"""
    one = thread_runner(code, 1)
    two = thread_runner(code, 2)
    assert one[1] and two[1]
    assert one[0] == two[0]


def test_raw_and_corrupt_chunks(tmp_path):
    """Chunks stored with the filter skipped are read as they are; a corrupt one is reported."""
    rng = np.random.default_rng(4)
    data = rng.integers(-128, 128, (20, 16), dtype=np.int8)
    p = str(tmp_path / "raw.h5sam")
    with h5py.File(p, "w") as f:
        f.create_group("header")
        d = f.create_dataset("data", shape=(20, 16), dtype=np.int8, chunks=(8, 16), compression="gzip")
        d[:8] = data[:8]
        d.id.write_direct_chunk((8, 0), data[8:16].tobytes(), filter_mask=1)
        d[16:] = data[16:]
    with h5py.File(p, "r") as f:
        np.testing.assert_array_equal(f["data"][()], data)
    np.testing.assert_array_equal(vx.io.read_h5sam(p)[0], data)
    with h5py.File(p, "a") as f:
        f["data"].id.write_direct_chunk((8, 0), b"\x78\x9c" + b"garbage" * 5, filter_mask=0)
    with pytest.raises(RuntimeError, match=r"^read_h5sam\(.*raw\.h5sam\): chunk 1 of 'data' could not be read "
                                           r"\(it holds rows 8 to 15\): H5Dread failed"):
        vx.io.read_h5sam(p)


@pytest.mark.parametrize("field, kwargs", [
    ("header field 'mode'", dict(mode="echo\0x")),
    ("header field 'transducer_in'", dict(transducer_in="\0")),
    ("header field 'transducer_through'", dict(transducer_through="t\0")),
    ("header field 'cellid'", dict(cellid="cell\0tail")),
    ("header extra 'note'", dict(extra={"note": "a\0b"})),
    ("header extra key 'k\\\\0ey'", dict(extra={"k\0ey": 1})),
])
def test_nul_byte_in_a_header_string_is_refused_on_write(tmp_path, field, kwargs):
    scan = make_scan(**kwargs)
    p = tmp_path / "s.h5sam"
    p.write_bytes(b"previous")
    pattern = "^write_h5sam: " + field + " contains a NUL byte"
    with pytest.raises(ValueError, match=pattern):
        scan.to_h5sam(str(p))
    with pytest.raises(ValueError, match=pattern):
        vx.io.write_h5sam(str(p), scan.data, scan.header, scan.samlabels)
    assert p.read_bytes() == b"previous" and os.listdir(tmp_path) == ["s.h5sam"]


def test_large_header_extra_round_trips_with_every_kind(tmp_path):
    # stored in indexed attribute storage: same names, types and values for h5py
    extra = {f"k{i:05d}": [i, i * 0.5, i % 2 == 0, f"v{i}"][i % 4] for i in range(3000)}
    scan = make_scan(mode="echo", extra=extra)
    p = tmp_path / "s.h5sam"
    scan.to_h5sam(str(p))
    back = vx.SAMScan(str(p)).header
    assert back.extra == {k: int(v) if isinstance(v, bool) else v for k, v in extra.items()}  # bools read as ints
    assert back.mode == "echo" and back.samplerate == scan.header.samplerate
    with h5py.File(p, "r") as f:
        a = f["header"].attrs
        assert sorted(a) == sorted(FIELD_ATTRS + list(extra))
        assert a["k00000"] == 0 and a["k00001"] == 0.5 and a["k00002"] == 1 and a["k00003"] == "v3"
        assert a.get_id("k00002").dtype == np.uint8 and a["mode"] == "echo"
