"""Files named any way Python names them (str, bytes, os.PathLike), and failures a user can act
on: missing and unreadable files as the OSError kind they are (still RuntimeError), truncated
files with their sizes, files of the other kind named as such, allocation failures with their size."""
import errno
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap

import h5py
import numpy as np
import pytest

import _veltrax as vx

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def make_scan(nlines=3, cols=4, scanlen=50):
    data = (np.arange(nlines * cols * scanlen) % 251 - 125).astype(np.int8).reshape(nlines * cols, scanlen)
    header = vx.SAMHeader(scanspline=cols, nlines=nlines, scanlen=scanlen, samplerate=100.0, tzero=0,
                          resolution=2.0)
    labels = vx.SAMLabels(np.zeros(nlines * cols, np.int8), ["healthy"])
    return vx.SAMScan.from_data(data, header, samlabels=labels)


@pytest.fixture
def files(tmp_path):
    scan_path = tmp_path / "a.h5sam"
    make_scan().to_h5sam(str(scan_path))
    ds_path = tmp_path / "a.h5samd"
    vx.SAMDataset([vx.SAMScan(str(scan_path))]).save(str(ds_path))
    return scan_path, ds_path


# Every reader of the module, by the routine name its messages give.
READERS = {
    "SAMScan": (lambda p: vx.SAMScan(p), "read_h5sam", ".h5sam"),
    "SAMScan mmap": (lambda p: vx.SAMScan(p, mmap=True), "read_h5sam_lazy", ".h5sam"),
    "from_file": (lambda p: vx.SAMScan.from_file(p), "read_h5sam", ".h5sam"),
    "_load_file": (lambda p: vx.SAMScan()._load_file(p), "read_h5sam", ".h5sam"),
    "read_h5sam": (lambda p: vx.io.read_h5sam(p), "read_h5sam", ".h5sam"),
    "open_h5sam": (lambda p: vx.io.open_h5sam(p), "open_h5sam", ".h5sam"),
    "SAMDataset": (lambda p: vx.SAMDataset([p]), "read_h5sam", ".h5sam"),
    "convert": (lambda p: vx.io.convert_h5sam_to_h5samd([p], os.path.join(os.path.dirname(os.fsdecode(p)), "x.h5samd")),
                "read_h5sam", ".h5sam"),
    "read_h5samd": (lambda p: vx.io.read_h5samd(p), "read_h5samd", ".h5samd"),
    "load": (lambda p: vx.SAMDataset.load(p), "read_h5samd", ".h5samd"),
    "open_h5samd": (lambda p: vx.io.open_h5samd(p), "open_h5samd", ".h5samd"),
}


@pytest.mark.parametrize("kind", [str, pathlib.Path, os.fsencode])
def test_every_path_argument_takes_str_bytes_and_path_objects(files, tmp_path, kind):
    scan_path, ds_path = files
    scan = vx.SAMScan(kind(scan_path))
    assert scan.path == str(scan_path) and len(vx.SAMScan.from_file(kind(scan_path), mmap=True)) == 12
    for read, _, ext in READERS.values():
        read(kind(scan_path if ext == ".h5sam" else ds_path))
    out = tmp_path / "out"
    scan.to_h5sam(kind(out.with_suffix(".h5sam")))
    vx.io.write_h5sam(kind(tmp_path / "w.h5sam"), scan.data, scan.header, scan.samlabels)
    vx.SAMDataset([kind(scan_path), scan]).save(kind(out.with_suffix(".h5samd")))
    vx.io.convert_h5sam_to_h5samd([kind(scan_path)], kind(tmp_path / "c.h5samd"))
    ds = vx.SAMDataset.convert_from_paths([kind(scan_path)], kind(tmp_path / "d.h5samd"))
    assert ds.num_samples == 12
    with open(tmp_path / "c.h5samd", "rb") as a, open(tmp_path / "d.h5samd", "rb") as b:
        assert a.read() == b.read()
    # Checks on names keep their messages, whatever the type of the path.
    with pytest.raises(ValueError, match="^Output path must end with .h5sam$"):
        scan.to_h5sam(kind(tmp_path / "x.hdf5"))
    with pytest.raises(ValueError, match="^File format not supported: "):
        vx.SAMScan(kind(ds_path))


def test_non_paths_are_refused_at_the_call(files):
    for bad in (3, None, ["a.h5sam"]):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            vx.io.open_h5sam(bad)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        vx.SAMDataset([3])


@pytest.mark.parametrize("name", READERS)
def test_missing_file_is_file_not_found_and_runtime_error(tmp_path, name):
    read, routine, ext = READERS[name]
    path = str(tmp_path / ("missing" + ext))
    with pytest.raises(FileNotFoundError) as info:
        read(path)
    e = info.value
    assert isinstance(e, RuntimeError) and e.errno == errno.ENOENT and e.filename == path
    assert str(e) == f"{routine}({path}): unable to open file: No such file or directory"


def test_directory_in_place_of_a_file(tmp_path):
    (tmp_path / "d.h5sam").mkdir()
    with pytest.raises(OSError) as info:
        vx.SAMScan(str(tmp_path / "d.h5sam"))
    assert isinstance(info.value, RuntimeError) and info.value.errno == errno.EISDIR


def test_unreadable_file_is_permission_error_and_runtime_error(files):
    """Run as an unprivileged user when the suite runs as root (who reads everything)."""
    scan_path, _ = files
    work = tempfile.mkdtemp()
    try:
        os.chmod(work, 0o755)
        target = os.path.join(work, "locked.h5sam")
        shutil.copy(scan_path, target)
        os.chmod(target, 0)
        code = textwrap.dedent("""
            import os, sys, threading
            import numpy
            import _veltrax as vx
            was_root = os.geteuid() == 0
            if was_root:   # after the imports: the interpreter's files may be closed to others
                os.setgid(65534)
                os.setuid(65534)
                # The directory is root's: a new file cannot be made in it.
                h = vx.SAMHeader(scanspline=1, nlines=1, scanlen=4, samplerate=1.0, tzero=0, resolution=1.0)
                scan = vx.SAMScan.from_data(numpy.zeros((1, 4), numpy.int8), h)
                try:
                    scan.to_h5sam(os.path.join(os.path.dirname(sys.argv[1]), "new.h5sam"))
                except PermissionError as e:
                    assert isinstance(e, RuntimeError) and str(e).startswith("write_h5sam("), e
                else:
                    raise SystemExit("write")
            for read in (lambda p: vx.SAMScan(p), lambda p: vx.SAMScan(p, mmap=True), vx.io.open_h5sam):
                try:
                    read(sys.argv[1])
                except PermissionError as e:
                    assert isinstance(e, RuntimeError) and e.errno == 13 and e.filename == sys.argv[1], e
                    assert "(" + sys.argv[1] + "): unable to open file: Permission denied" in str(e), e
                else:
                    raise SystemExit("read")
            print("ok")
        """)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        r = subprocess.run([sys.executable, "-c", code, target], capture_output=True, text=True, env=env,
                           timeout=120)
        assert r.stdout.strip() == "ok", r.stdout + r.stderr
    finally:
        shutil.rmtree(work)


def test_unwritable_directory_is_permission_error_on_write(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root writes everywhere")
    os.chmod(tmp_path, 0o555)
    try:
        with pytest.raises(PermissionError) as info:
            make_scan().to_h5sam(str(tmp_path / "x.h5sam"))
        assert isinstance(info.value, RuntimeError) and str(info.value).startswith("write_h5sam(")
    finally:
        os.chmod(tmp_path, 0o755)


def test_truncated_file_says_so_in_bytes(files, tmp_path):
    scan_path, ds_path = files
    for src, read, routine in ((scan_path, vx.SAMScan, "read_h5sam"), (ds_path, vx.SAMDataset.load, "read_h5samd")):
        full = src.read_bytes()
        cut = tmp_path / ("cut" + src.suffix)
        cut.write_bytes(full[:len(full) // 2])
        with pytest.raises(RuntimeError) as info:
            read(str(cut))
        expected = f"{routine}({cut}): truncated: {len(full):,} bytes expected, {len(full) // 2:,} present; "
        assert str(info.value).startswith(expected), str(info.value)
        assert "H5Fopen failed: truncated file" in str(info.value)   # the library's words, after


def test_not_an_hdf5_file(tmp_path):
    p = tmp_path / "junk.h5sam"
    p.write_bytes(b"not hdf5 " * 1000)
    with pytest.raises(RuntimeError, match=r"^read_h5sam\(.*\): not an HDF5 file; H5Fopen failed: "):
        vx.SAMScan(str(p))


def test_a_file_of_the_other_kind_says_which_it_is(files, tmp_path):
    scan_path, ds_path = files
    as_scan = tmp_path / "dataset.h5sam"       # a dataset file renamed .h5sam
    shutil.copy(ds_path, as_scan)
    for read, routine in ((vx.SAMScan, "read_h5sam"), (lambda p: vx.SAMScan(p, mmap=True), "read_h5sam_lazy"),
                          (vx.io.open_h5sam, "read_h5sam_lazy"), (lambda p: vx.io.convert_h5sam_to_h5samd(
                              [p], str(tmp_path / "o.h5samd")), "read_h5sam")):
        with pytest.raises(RuntimeError, match=rf"^{routine}\(.*dataset\.h5sam\): this is a dataset file \(\.h5samd"):
            read(str(as_scan))
    as_dataset = tmp_path / "scan.h5samd"      # a scan file renamed .h5samd: refused, not an empty dataset
    shutil.copy(scan_path, as_dataset)
    for read, routine in ((vx.SAMDataset.load, "read_h5samd"), (vx.io.read_h5samd, "read_h5samd"),
                          (vx.io.open_h5samd, "open_h5samd")):
        with pytest.raises(RuntimeError, match=rf"^{routine}\(.*scan\.h5samd\): this is a scan file \(\.h5sam"):
            read(str(as_dataset))
    # A dataset file without X (and no scan in it) still reads as an empty dataset.
    empty = tmp_path / "empty.h5samd"
    with h5py.File(empty, "w") as f:
        f["unsupervised"] = np.uint8(1)
    assert vx.SAMDataset.load(str(empty)).num_samples == 0


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator aborts on such requests")
def test_allocation_failure_is_a_memory_error_naming_the_size(tmp_path):
    """A file that declares 512 GiB of signals (never written), read with the address space limited."""
    p = str(tmp_path / "huge.h5sam")
    with h5py.File(p, "w") as f:
        f.create_group("header")
        f.create_dataset("data", shape=(2**19, 2**20), dtype=np.int8, chunks=(1, 2**20), compression="gzip")
    code = textwrap.dedent("""
        import resource, sys
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        import _veltrax as vx
        try:
            vx.SAMScan(sys.argv[1])
        except MemoryError as e:
            print(e)
    """)
    r = subprocess.run([sys.executable, "-c", code, p], capture_output=True, text=True, timeout=120)
    assert r.stdout.strip() == "cannot allocate 549,755,813,888 bytes (512.0 GiB)", r.stdout + r.stderr
