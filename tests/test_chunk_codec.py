"""Deflate-compressed matrices: files written here as h5py sees them (values,
filter settings, size against h5py's own gzip level 3), files written by h5py
with any deflate level and other filters through every reader, and identical
file bytes for any thread count."""
import hashlib
import os

import h5py
import numpy as np
import pytest

import _veltrax as vx
from dataset_files import chunk_rows as float_chunk_rows
from dataset_files import write_h5sam

GZIP3 = dict(compression="gzip", compression_opts=3)


def ascans(rows, cols, seed=0):
    """int8 A-scans that compress like real ones: a decaying echo at a varying depth plus noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(cols, dtype=np.float64)[None, :] - rng.integers(cols // 8, cols // 2, (rows, 1))
    x = 100.0 * np.exp(-np.abs(t) / 30.0) * np.cos(0.6 * t) + rng.normal(0.0, 3.0, (rows, cols))
    return np.clip(x, -128, 127).astype(np.int8)


def filtered(x):
    """float32 signals with full mantissas, as after a filter."""
    f = x.astype(np.float32)
    out = np.zeros_like(f)
    out[:, 2:] = (0.25 * f[:, 2:] + 0.5 * f[:, 1:-1] + 0.25 * f[:, :-2]) / 127.0
    return out


def int8_chunk_rows(rows, cols):
    return min(rows, (1 << 20) // cols)


def scan_of(data):
    return vx.SAMScan.from_data(data, vx.SAMHeader(data.shape[0], 1, data.shape[1], 100.0, 0, 10.0))


def storage_size(path, name):
    with h5py.File(path, "r") as f:
        return f[name].id.get_storage_size()


def h5py_storage_size(tmp_path, data, chunks):
    p = str(tmp_path / "h5py_reference.h5")
    with h5py.File(p, "w") as f:
        f.create_dataset("m", data=data, chunks=chunks, **GZIP3)
    return storage_size(p, "m")


def assert_deflate3(dset, chunks):
    assert dset.chunks == chunks
    assert dset.compression == "gzip" and dset.compression_opts == 3
    assert not dset.shuffle and not dset.fletcher32 and dset.scaleoffset is None
    assert list(dset.id.get_create_plist().get_filter(0)[:3]) == [h5py.h5z.FILTER_DEFLATE, 1, (3,)]


# ---- files written here ---------------------------------------------------------------------------


@pytest.mark.parametrize("rows, cols", [
    (2500, 1000),  # three chunks of 1048 rows, the last one partly past the matrix
    (1048, 1000),  # exactly one chunk
    (7, 300),      # one chunk of fewer rows than the rule allows
])
def test_h5sam_written_here_is_deflate_3_and_no_larger_than_zlib(tmp_path, rows, cols):
    data = ascans(rows, cols)
    p = str(tmp_path / "s.h5sam")
    scan_of(data).to_h5sam(p)
    chunks = (int8_chunk_rows(rows, cols), cols)
    with h5py.File(p, "r") as f:
        assert f["data"].dtype == np.int8
        assert_deflate3(f["data"], chunks)
        np.testing.assert_array_equal(f["data"][()], data)
    assert storage_size(p, "data") <= 1.02 * h5py_storage_size(tmp_path, data, chunks)
    np.testing.assert_array_equal(vx.SAMScan.from_file(p).data, data)


@pytest.mark.parametrize("kind", ["integers", "filtered"])
def test_h5samd_written_here_is_deflate_3_and_no_larger_than_zlib(tmp_path, kind):
    """X holds A-scans as floats; Z (same writer) holds signals after a filter,
    the float data deflate compresses worst."""
    data = ascans(700, 600, seed=1)
    ds = vx.SAMDataset([scan_of(data)])
    z = filtered(data) if kind == "filtered" else data.astype(np.float32)
    ds.Z = z
    p = str(tmp_path / "d.h5samd")
    ds.save(p)
    chunks = (float_chunk_rows(700, 600), 600)
    with h5py.File(p, "r") as f:
        for name, expected in (("X", data.astype(np.float32)), ("Z", z)):
            assert f[name].dtype == np.float32
            assert_deflate3(f[name], chunks)
            np.testing.assert_array_equal(f[name][()], expected)
    assert storage_size(p, "Z") <= 1.02 * h5py_storage_size(tmp_path, z, chunks)
    back = vx.SAMDataset.load(p)
    np.testing.assert_array_equal(back.Z, z)


def test_conversion_output_is_deflate_3(tmp_path):
    """Blocks of 700 and 900 rows share chunks of 436 rows at their seam."""
    a, b = ascans(700, 600, seed=2), ascans(900, 500, seed=3)
    pa = write_h5sam(tmp_path / "a.h5sam", a, 1, 700)
    pb = write_h5sam(tmp_path / "b.h5sam", b, 1, 900)
    out = str(tmp_path / "c.h5samd")
    vx.io.convert_h5sam_to_h5samd([pa, pb], out, pad_value=-1.0)
    expected = np.full((1600, 600), -1.0, np.float32)
    expected[:700] = a
    expected[700:, :500] = b
    with h5py.File(out, "r") as f:
        assert_deflate3(f["X"], (float_chunk_rows(1600, 600), 600))
        np.testing.assert_array_equal(f["X"][()], expected)


# ---- files written by h5py ---------------------------------------------------------------------------

STORAGE = {
    "gzip 1": dict(chunks=(64, 300), compression="gzip", compression_opts=1),
    "gzip 3": dict(chunks=(64, 300), **GZIP3),
    "gzip 6": dict(chunks=(64, 300), compression="gzip", compression_opts=6),
    "gzip 9": dict(chunks=(64, 300), compression="gzip", compression_opts=9),
    "shuffle+gzip": dict(chunks=(64, 300), shuffle=True, **GZIP3),
    "gzip+fletcher32": dict(chunks=(64, 300), fletcher32=True, **GZIP3),
    "contiguous": dict(),
    "chunks across rows": dict(chunks=(50, 77), **GZIP3),
    "resizable, one chunk beyond the rows": dict(chunks=(512, 300), maxshape=(None, 300), **GZIP3),
    "uncompressed chunks": dict(chunks=(64, 300)),
}
LZF = dict(chunks=(64, 300), compression="lzf")


def h5py_file(path, name, data, storage, userblock=0, fill=None):
    kw = dict(userblock_size=userblock) if userblock else {}
    with h5py.File(path, "w", **kw) as f:
        if name == "data":
            g = f.create_group("header")
            g.attrs["scanspline"], g.attrs["nlines"], g.attrs["scanlen"] = data.shape[0], 1, data.shape[1]
        if fill is None:
            f.create_dataset(name, data=data, **(LZF if storage == "lzf" else STORAGE[storage]))
        else:  # only every other chunk written; the rest hold the fill value
            d = f.create_dataset(name, shape=data.shape, dtype=data.dtype, fillvalue=fill, **STORAGE[storage])
            for r in range(0, data.shape[0], 128):
                d[r:r + 64] = data[r:r + 64]
        if name == "X":
            f.create_dataset("cube_shapes", data=np.array([[data.shape[0], 1]], np.int32))
            f.create_dataset("cube_resolutions", data=np.array([10.0]))
            f.create_dataset("unsupervised", data=np.uint8(1))
    return str(path)


def scan_readers(path):
    """The signals of a .h5sam file through every reader."""
    yield "SAMScan", vx.SAMScan.from_file(path).data
    yield "SAMScan mmap", vx.SAMScan.from_file(path, mmap=True).data
    yield "io.read_h5sam", vx.io.read_h5sam(path)[0]
    out = path + "d"
    vx.io.convert_h5sam_to_h5samd([path], out)
    with h5py.File(out, "r") as f:
        yield "conversion", f["X"][()]


def dataset_readers(path):
    yield "SAMDataset.load", vx.SAMDataset.load(path).X
    yield "io.read_h5samd", vx.io.read_h5samd(path).X


@pytest.mark.parametrize("storage", list(STORAGE))
def test_h5py_scan_files_read_through_every_reader(tmp_path, storage):
    data = ascans(300, 300, seed=4)
    p = h5py_file(str(tmp_path / "h.h5sam"), "data", data, storage)
    for reader, got in scan_readers(p):
        np.testing.assert_array_equal(got, data, err_msg=reader)


@pytest.mark.parametrize("storage", list(STORAGE))
def test_h5py_dataset_files_read_through_every_reader(tmp_path, storage):
    x = filtered(ascans(300, 300, seed=5))
    p = h5py_file(str(tmp_path / "h.h5samd"), "X", x, storage)
    for reader, got in dataset_readers(p):
        np.testing.assert_array_equal(got, x, err_msg=reader)


@pytest.mark.parametrize("name, data", [
    ("data", ascans(300, 300, seed=6)),
    ("X", filtered(ascans(300, 300, seed=7))),
])
@pytest.mark.parametrize("userblock, fill", [(512, None), (0, 5), (4096, 5)])
def test_user_blocks_and_unwritten_chunks(tmp_path, name, data, userblock, fill):
    """Chunks sit at their address plus the user block; unwritten ones hold the fill value."""
    p = h5py_file(str(tmp_path / ("u.h5sam" if name == "data" else "u.h5samd")), name, data, "gzip 6",
                  userblock, fill)
    expected = data.copy()
    if fill is not None:
        for r in range(64, data.shape[0], 128):
            expected[r:r + 64] = fill
    readers = scan_readers(p) if name == "data" else dataset_readers(p)
    for reader, got in readers:
        np.testing.assert_array_equal(got, expected, err_msg=reader)


@pytest.mark.parametrize("name", ["data", "X"])
def test_filter_the_library_lacks_is_reported(tmp_path, name):
    """h5py's own LZF filter is not one HDF5 itself has: the library's error comes through."""
    data = ascans(100, 300, seed=9)
    p = h5py_file(str(tmp_path / ("l.h5sam" if name == "data" else "l.h5samd")), name, data, "lzf")
    routine = "read_h5sam" if name == "data" else "read_h5samd"
    with pytest.raises(RuntimeError, match=rf"^{routine}\(.*\): rows 0 to 99 of '{name}' could not be read: "
                                           r"H5Dread failed"):
        (vx.io.read_h5sam if name == "data" else vx.io.read_h5samd)(p)


def test_damaged_stream_of_another_writer_is_reported(tmp_path):
    """A stream that fails its checksum is never taken as data."""
    data = ascans(200, 300, seed=8)
    p = h5py_file(str(tmp_path / "bad.h5sam"), "data", data, "gzip 9")
    with h5py.File(p, "a") as f:
        d = f["data"]
        mask, stream = d.id.read_direct_chunk((64, 0))
        damaged = bytearray(stream)
        damaged[-1] ^= 0xFF  # the Adler-32 trailer
        d.id.write_direct_chunk((64, 0), bytes(damaged), filter_mask=mask)
    with pytest.raises(RuntimeError, match=r"^read_h5sam\(.*bad\.h5sam\): chunk \d+ of 'data' could not be read "
                                           r"\(it holds rows \d+ to \d+\): H5Dread failed"):
        vx.io.read_h5sam(p)


# ---- threads -----------------------------------------------------------------------------------------

WRITE_ALL = """
import hashlib, os, numpy as np, _veltrax as vx
from test_chunk_codec import ascans, filtered, scan_of, write_h5sam
d = {tmp!r} + "/t%d" % os.getpid()
os.mkdir(d)
a, b = ascans(2500, 1000, seed=1), ascans(1500, 900, seed=2)
scan_of(a).to_h5sam(d + "/a.h5sam")
write_h5sam(d + "/b.h5sam", b, 1, 1500)
ds = vx.SAMDataset([scan_of(a)])
ds.Z = filtered(a)
ds.save(d + "/d.h5samd")
vx.io.convert_h5sam_to_h5samd([d + "/a.h5sam", d + "/b.h5sam"], d + "/c.h5samd")
result = {{n: hashlib.sha256(open(d + "/" + n, "rb").read()).hexdigest() for n in ("a.h5sam", "d.h5samd", "c.h5samd")}}
"""


def test_files_are_byte_identical_for_any_thread_count(thread_runner, tmp_path):
    code = f"import sys; sys.path.insert(0, {os.path.dirname(__file__)!r})\n" + WRITE_ALL.format(tmp=str(tmp_path))
    assert thread_runner(code, 1) == thread_runner(code, 2)
