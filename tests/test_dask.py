"""veltrax.dask on a 2-worker LocalCluster of processes: dask arrays, mapped functions, the distributed conversion."""
import errno
import os

import h5py
import numpy as np
import pytest

pytest.importorskip("distributed")

import _veltrax as vx  # noqa: E402
from veltrax import dask as vd  # noqa: E402
from dataset_files import random_int8  # noqa: E402
from test_h5samd import h5_listing  # noqa: E402


@pytest.fixture(scope="module")
def client():
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as c:
        yield c


def write_scan(path, nlines, cols, scanlen, seed, names=None):
    rng = np.random.default_rng(seed)
    h = vx.SAMHeader()
    h.nlines, h.scanspline, h.scanlen, h.resolution = nlines, cols, scanlen, 10.0 + seed
    labels = None
    if names is not None:
        labels = vx.SAMLabels(rng.integers(0, len(names), nlines * cols).astype(np.int8), names)
    vx.SAMScan.from_data(random_int8(rng, nlines * cols, scanlen), h, samlabels=labels).to_h5sam(str(path))
    return str(path)


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    d = tmp_path_factory.mktemp("dask")
    return [
        write_scan(d / "a.h5sam", 30, 40, 700, 0, ["healthy", "crack"]),
        write_scan(d / "b.h5sam", 7, 3, 500, 1, ["healthy", "void", "Crack"]),   # inside one output chunk
        write_scan(d / "c.h5sam", 50, 30, 700, 2, ["healthy", "crack"]),
        write_scan(d / "d.h5sam", 1, 1, 650, 3, ["healthy"]),
    ]


def file_contents(path):
    with h5py.File(path, "r") as f:
        return {k: f[k][()] for k in f}


@pytest.mark.parametrize("pad,unsupervised,pick", [
    (0.0, None, [0, 1, 2, 3]),
    (-2.5, True, [2, 0]),
    (7.0, False, [1]),
])
def test_convert_matches_serial_conversion(client, inputs, tmp_path, pad, unsupervised, pick):
    paths = [inputs[i] for i in pick]
    serial, parallel = str(tmp_path / "s.h5samd"), str(tmp_path / "p.h5samd")
    vx.io.convert_h5sam_to_h5samd(paths, serial, pad_value=pad, unsupervised=unsupervised)
    vd.convert(paths, parallel, client=client, pad_value=pad, unsupervised=unsupervised)
    assert h5_listing(parallel) == h5_listing(serial)
    want, got = file_contents(serial), file_contents(parallel)
    assert want.keys() == got.keys()
    for k in want:
        np.testing.assert_array_equal(got[k], want[k], err_msg=k)
    with h5py.File(parallel, "r") as f, h5py.File(serial, "r") as g:
        assert f["label_names"].id.get_type().get_strpad() == h5py.h5t.STR_NULLTERM
        for k in f:  # no modification times, as the native writer stores none
            assert f[k].id.get_create_plist().get_obj_track_times() == g[k].id.get_create_plist().get_obj_track_times()
        # The chunks of X are compressed by the writer's own codec: the same bytes.
        for i in range(f["X"].id.get_num_chunks()):
            info = f["X"].id.get_chunk_info(i)
            assert f["X"].id.read_direct_chunk(info.chunk_offset) == g["X"].id.read_direct_chunk(info.chunk_offset)


def test_convert_errors_leave_no_file(client, inputs, tmp_path):
    out = tmp_path / "o.h5samd"
    with pytest.raises(ValueError, match="^Output path must end with .h5samd$"):
        vd.convert(inputs, str(tmp_path / "o.h5"), client=client)
    with pytest.raises(ValueError, match="^At least one input path is required.$"):
        vd.convert([], str(out), client=client)
    with pytest.raises(ValueError, match="^Input path must be a .h5sam file: x.H5SAM$"):
        vd.convert([inputs[0], "x.H5SAM"], str(out), client=client)
    unlabelled = write_scan(tmp_path / "u.h5sam", 2, 2, 10, 5)
    with pytest.raises(ValueError, match="^Cube 1 is unlabeled but dataset is supervised"):
        vd.convert([inputs[0], unlabelled], str(out), client=client, unsupervised=False)
    assert not out.exists() and not list(tmp_path.glob(".*tmp*"))


def test_from_h5samd_is_chunked_as_the_file(client, inputs, tmp_path):
    path = str(tmp_path / "s.h5samd")
    ds = vx.SAMDataset.convert_from_paths(inputs[:3], path)
    x = vd.from_h5samd(path)
    with h5py.File(path, "r") as f:
        chunk = f["X"].chunks
    assert x.shape == ds.X.shape and x.dtype == np.float32 and x.chunksize == chunk
    assert x.numblocks[0] > 1
    np.testing.assert_array_equal(x.compute(), ds.X)
    np.testing.assert_allclose(x.mean(axis=1).compute(), ds.X.mean(axis=1), rtol=1e-6)
    with pytest.raises(KeyError):
        vd.from_h5samd(path, name="Z")


def test_map_scans_runs_on_workers(client, inputs):
    results = vd.map_scans(inputs, lambda scan: (scan.data.shape, int(scan.data[0, 0])), client=client)
    for path, (shape, first) in zip(inputs, results):
        data = vx.io.read_h5sam(path)[0]
        assert shape == data.shape and first == data[0, 0]


def test_convert_writes_through_a_link_and_cleans_up(client, inputs, tmp_path):
    real = tmp_path / "real.h5samd"
    link = tmp_path / "link.h5samd"
    link.symlink_to(real.name)  # dangling: the conversion creates its target
    vd.convert(inputs[:2], str(link), client=client)
    assert link.is_symlink() and real.is_file()
    np.testing.assert_array_equal(vx.SAMDataset.load(str(link)).X,
                                  vx.SAMDataset.convert_from_paths(inputs[:2], str(tmp_path / "s.h5samd")).X)
    loop = tmp_path / "loop.h5samd"
    loop.symlink_to(loop.name)
    with pytest.raises(OSError) as e:
        vd.convert(inputs[:1], str(loop), client=client)
    assert e.value.errno == errno.ELOOP
    assert not list(tmp_path.glob(".veltrax-tmp-*"))


def test_convert_permissions_as_a_plain_create_or_the_replaced_file(client, inputs, tmp_path):
    new = tmp_path / "new.h5samd"
    vd.convert(inputs[:1], str(new), client=client)
    mask = os.umask(0)
    os.umask(mask)
    assert new.stat().st_mode & 0o7777 == 0o666 & ~mask
    new.chmod(0o640)
    vd.convert(inputs[:1], str(new), client=client)
    assert new.stat().st_mode & 0o7777 == 0o640


def test_convert_removes_stale_temporaries_as_the_native_writers_do(client, inputs, tmp_path):
    """Older than a day and named exactly as a temporary (a file, or a private directory
    holding one): removed by the next successful conversion; anything else stays."""
    import time

    day = 24 * 3600
    now = time.time()
    old_file, old_dir = tmp_path / ".veltrax-tmp-a1B2c3", tmp_path / ".veltrax-tmp-Zz9Yy8"
    fresh, foreign, longer = tmp_path / ".veltrax-tmp-d4E5f6", tmp_path / ".other-tmp-a1B2c3", \
        tmp_path / ".veltrax-tmp-a1B2c3d"
    (tmp_path / "in").mkdir()
    unlabelled = write_scan(tmp_path / "in" / "u.h5sam", 2, 2, 10, 5)  # before: the native writer cleans up too
    for p in (old_file, fresh, foreign, longer):
        p.write_bytes(b"partial")
    old_dir.mkdir()
    (old_dir / "x.h5samd").write_bytes(b"partial")
    for p in (old_file, foreign, longer, old_dir):
        os.utime(p, (now - 2 * day, now - 2 * day))
    os.utime(fresh, (now - day + 600, now - day + 600))
    with pytest.raises(ValueError):  # a failed conversion removes nothing
        vd.convert([inputs[0], unlabelled], str(tmp_path / "o.h5samd"), client=client, unsupervised=False)
    assert old_file.exists() and old_dir.exists()
    vd.convert(inputs[:1], str(tmp_path / "o.h5samd"), client=client)
    assert sorted(os.listdir(tmp_path)) == sorted([fresh.name, foreign.name, longer.name, "o.h5samd", "in"])


def test_convert_to_a_directory_names_the_target(client, inputs, tmp_path):
    target = tmp_path / "d.h5samd"
    target.mkdir()
    with pytest.raises(IsADirectoryError) as e:
        vd.convert(inputs[:1], str(target), client=client)
    assert e.value.filename == str(target) and ".veltrax-tmp-" not in str(e.value)
    assert "unable to replace the file: Is a directory" in str(e.value)
    assert sorted(os.listdir(tmp_path)) == ["d.h5samd"] and os.listdir(target) == []


def test_scans_without_samples_convert_as_natively(client, tmp_path):
    # scanlen 0: every writer stores X (6, 0) unchunked, and it reads back
    empty = write_scan(tmp_path / "e.h5sam", 2, 3, 0, 4, ["healthy", "crack"])
    serial, parallel = str(tmp_path / "s.h5samd"), str(tmp_path / "p.h5samd")
    vx.io.convert_h5sam_to_h5samd([empty], serial)
    vd.convert([empty], parallel, client=client)
    assert h5_listing(parallel) == h5_listing(serial)
    want, got = file_contents(serial), file_contents(parallel)
    for k in want:
        np.testing.assert_array_equal(got[k], want[k], err_msg=k)
    assert vx.SAMDataset.load(parallel).X.shape == (6, 0)
