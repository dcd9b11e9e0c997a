"""Files between the module's HDF5 and other HDF5 releases: what h5py (its own HDF5) writes
with any format bounds up to 1.14 reads back exactly, files of newer formats are refused
with a message naming the library the module runs with, files the module writes stay
readable by HDF5 1.10 tools, and h5py's HDF5 and the module's live in one process."""
import os
import re
import shutil
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest

import _veltrax as vx

LIBVERS = ["earliest", "v108", "v110", "v112", "v114"]
# Storage of the rewritten datasets: contiguous, chunked, and deflate at every level (with
# and without the shuffle filter).
STORAGES = [None, dict()] + [dict(compression="gzip", compression_opts=lvl, shuffle=lvl % 2 == 1)
                             for lvl in range(1, 10)]


def storage_id(s):
    if s is None:
        return "contiguous"
    if not s:
        return "chunked"
    return f"gzip{s['compression_opts']}" + ("-shuffle" if s["shuffle"] else "")


def module_files(directory):
    """A .h5sam and a .h5samd file written by the module, with their contents."""
    rng = np.random.default_rng(3)
    t = np.arange(300)
    echo = 90 * np.exp(-(((t - 120) / 12.0) ** 2)) * np.cos(t * 0.7)
    data = np.clip(np.rint(echo + rng.normal(0, 4, (96, 300))), -128, 127).astype(np.int8)
    labels = vx.SAMLabels(np.where(np.arange(96) % 3 == 0, 1, 0).astype(np.int8), ["healthy", "void"])
    scan = vx.SAMScan.from_data(data, vx.SAMHeader(12, 8, 300, 200.0, 40, 15.0), samlabels=labels)
    scan_path, ds_path = str(directory / "m.h5sam"), str(directory / "m.h5samd")
    scan.to_h5sam(scan_path)
    ds = vx.SAMDataset([scan, scan._downsampled(2)])
    ds.save(ds_path)
    return scan_path, ds_path, scan, ds


def rewrite(src, dst, libver, storage):
    """Copies every group, attribute and dataset of `src` into a new file written by h5py
    with format bounds (libver, latest) and the given storage for non-empty arrays."""
    with h5py.File(src, "r") as fin, h5py.File(dst, "w", libver=(libver, "latest")) as fout:
        def copy_attrs(a, b):
            for k, v in a.attrs.items():
                b.attrs.create(k, v, dtype=a.attrs.get_id(k).dtype)

        def copy(name, obj):
            if isinstance(obj, h5py.Group):
                copy_attrs(obj, fout.create_group(name))
                return
            kwargs = {}
            if storage is not None and obj.ndim >= 1 and obj.size > 0:
                kwargs = dict(chunks=tuple(max(1, (n + 2) // 3) for n in obj.shape), **storage)
            out = fout.create_dataset(name, data=obj[()], dtype=obj.dtype, **kwargs)
            copy_attrs(obj, out)

        copy_attrs(fin, fout)
        fin.visititems(copy)
    return dst


@pytest.fixture(scope="module")
def originals(tmp_path_factory):
    return module_files(tmp_path_factory.mktemp("originals"))


@pytest.mark.parametrize("storage", STORAGES, ids=storage_id)
@pytest.mark.parametrize("libver", LIBVERS)
def test_reads_what_h5py_writes(originals, tmp_path, libver, storage):
    scan_path, ds_path, scan, ds = originals
    p = rewrite(scan_path, str(tmp_path / "h.h5sam"), libver, storage)
    data, header, labels, _ = vx.io.read_h5sam(p)
    np.testing.assert_array_equal(data, scan.data)
    assert header.to_json() == scan.header.to_json()
    np.testing.assert_array_equal(labels.labels, scan.samlabels.labels)
    np.testing.assert_array_equal(vx.SAMScan(p, mmap=True).data, scan.data)

    q = rewrite(ds_path, str(tmp_path / "h.h5samd"), libver, storage)
    np.testing.assert_array_equal(vx.io.read_h5samd(q).X, ds.X)
    with vx.io.open_h5samd(q) as f:
        rows = [7, 0, len(ds.X) - 1, 7]
        np.testing.assert_array_equal(f.X[rows], ds.X[rows])
        np.testing.assert_array_equal(f.labels.labels, ds.labels.labels)


def test_newer_formats_are_refused_naming_the_running_library(originals, tmp_path):
    # The module runs on HDF5 1.x: files in HDF5 2.0's format are beyond it. Moving the module
    # to HDF5 2.x makes these files readable, and this test the one to change.
    version = vx.io._hdf5_version()
    assert version < (2, 0, 0), version
    if h5py.version.hdf5_version_tuple < (2, 0):
        pytest.skip("h5py's HDF5 writes no 2.0 format")
    shown = ".".join(map(str, version))
    scan_path, ds_path, _, _ = originals
    for libver in ["v200", "latest"]:
        p = rewrite(scan_path, str(tmp_path / f"{libver}.h5sam"), libver, dict(compression="gzip"))
        q = rewrite(ds_path, str(tmp_path / f"{libver}.h5samd"), libver, dict(compression="gzip"))
        for routine, read in [("read_h5sam", lambda: vx.io.read_h5sam(p)),
                              ("read_h5samd", lambda: vx.io.read_h5samd(q)),
                              ("open_h5samd", lambda: vx.io.open_h5samd(q).X[0])]:
            with pytest.raises(RuntimeError) as e:
                read()
            msg = str(e.value)
            assert msg.startswith(routine), msg
            assert re.search(rf"HDF5 format version that HDF5 {re.escape(shown)} \(the library this module "
                             r"runs with\) cannot read; it was probably written by a newer HDF5 release", msg), msg


def test_module_files_read_by_h5py_and_hdf5_1_10_tools(originals):
    scan_path, ds_path, scan, ds = originals
    with h5py.File(scan_path, "r") as f:
        np.testing.assert_array_equal(f["data"][()], scan.data)
    with h5py.File(ds_path, "r") as f:
        np.testing.assert_array_equal(f["X"][()], ds.X)
    # The superblock stays at version 0, which every HDF5 release reads.
    for p in (scan_path, ds_path):
        with open(p, "rb") as fh:
            head = fh.read(9)
        assert head[:8] == b"\x89HDF\r\n\x1a\n" and head[8] == 0, head
    h5dump = shutil.which("h5dump")
    if h5dump is None:
        pytest.skip("h5dump (Debian: hdf5-tools) is not installed")
    release = subprocess.run([h5dump, "--version"], capture_output=True, text=True).stdout
    for p in (scan_path, ds_path):
        out = subprocess.run([h5dump, "-d", "/data" if p.endswith(".h5sam") else "/X", "-s", "0,0", "-c", "1,4",
                              p], capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, (release, out.stderr)
        assert "DATA" in out.stdout


# Both libraries in one process, imported in either order: each reads what the other wrote,
# and each reports its own version.
TWO_LIBRARIES = """
    import sys
    order = sys.argv[1].split(",")
    mods = {name: __import__(name) for name in order}
    h5py, vx = mods["h5py"], mods["_veltrax"]
    import numpy as np
    d = sys.argv[2]
    data = np.arange(64 * 40, dtype=np.int64).reshape(64, 40).astype(np.int8)
    with h5py.File(d + "/by_h5py.h5sam", "w") as f:
        g = f.create_group("header")
        for k, v in {"scanspline": 8, "nlines": 8, "scanlen": 40}.items():
            g.attrs[k] = np.int64(v)
        g.attrs["samplerate"] = 100.0
        f.create_dataset("data", data=data, chunks=(16, 40), compression="gzip", shuffle=True)
    for _ in range(3):
        got = vx.io.read_h5sam(d + "/by_h5py.h5sam")[0]
        assert (got == data).all()
        vx.SAMScan.from_data(data, vx.SAMHeader(8, 8, 40, 100.0, 0, 1.0)).to_h5sam(d + "/by_module.h5sam")
        with h5py.File(d + "/by_module.h5sam", "r") as f:
            assert (f["data"][()] == data).all()
    print(h5py.version.hdf5_version, ".".join(map(str, vx.io._hdf5_version())))
"""


@pytest.mark.parametrize("order", ["h5py,_veltrax", "_veltrax,h5py"])
def test_h5py_and_module_in_one_process(tmp_path, order):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(TWO_LIBRARIES), order, str(tmp_path)],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    h5py_version, module_version = out.stdout.split()
    assert h5py_version == h5py.version.hdf5_version
    assert module_version == ".".join(map(str, vx.io._hdf5_version()))
