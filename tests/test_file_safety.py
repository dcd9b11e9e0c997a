"""Files under adverse conditions: failed writes (size limit, full disk),
durable and name-safe replacement, symbolic links, stale temporaries, lazy
scans whose file changes, and files from newer HDF5 releases."""
import math
import os
import re
import shutil
import subprocess
import sys
import textwrap
import time

import h5py
import numpy as np
import pytest

import _veltrax as vx

TEMP_PREFIX = ".veltrax-tmp-"


def make_scan(cols=4, lines=3, scanlen=64, seed=0, samplerate=100.0):
    rng = np.random.default_rng(seed)
    data = rng.integers(-128, 128, (cols * lines, scanlen), dtype=np.int8)
    return vx.SAMScan.from_data(data, vx.SAMHeader(cols, lines, scanlen, samplerate, 0, 10.0))


def run_script(code, *args, prefix=()):
    return subprocess.run([*prefix, sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, timeout=300)


# ---- failed writes release everything ------------------------------------------------------------

# Fails the same writes again and again and checks the library's open-object
# count (of the HDF5 the module runs with, not h5py's) around each; the process
# must then exit normally.
FAILING_WRITES = """
    import os, resource, signal, sys
    import numpy as np
    import _veltrax as vx

    out_dir, limit = sys.argv[1], int(sys.argv[2])
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    count = vx.io._hdf5_open_objects
    rng = np.random.default_rng(0)
    data = rng.integers(-128, 128, (64 * 64, 512), dtype=np.int16).astype(np.int8)
    scan = vx.SAMScan.from_data(data, vx.SAMHeader(64, 64, 512, 100.0, 0, 10.0))
    ds = vx.SAMDataset([scan])
    if limit:
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    writes = [lambda: scan.to_h5sam(os.path.join(out_dir, "s.h5sam")),
              lambda: ds.save(os.path.join(out_dir, "d.h5samd"))]
    for i in range(12):
        before = count()
        try:
            writes[i % 2]()
        except RuntimeError as e:
            msg = str(e)
            assert out_dir in msg and ".veltrax-tmp" not in msg, msg
        else:
            raise SystemExit("write did not fail")
        assert count() == before, (before, count())
    assert sorted(os.listdir(out_dir)) == [], os.listdir(out_dir)
    print("ok")
"""


def test_failed_writes_over_the_size_limit_release_objects_and_exit_cleanly(tmp_path):
    r = run_script(FAILING_WRITES, tmp_path, 200_000)
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
    assert r.stdout.strip() == "ok"


@pytest.mark.skipif(shutil.which("unshare") is None or os.geteuid() != 0, reason="needs root and unshare")
def test_failed_writes_on_a_full_disk_release_objects_and_exit_cleanly(tmp_path):
    # A private mount namespace with a small tmpfs: the mount ends with the process.
    mnt = tmp_path / "full"
    mnt.mkdir()
    probe = subprocess.run(["unshare", "-m", "sh", "-c", f"mount -t tmpfs -o size=256k tmpfs {mnt}"],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    code = textwrap.dedent(FAILING_WRITES)
    r = subprocess.run(["unshare", "-m", "sh", "-c",
                        f'mount -t tmpfs -o size=256k tmpfs "$1" && exec "$2" -c "$3" "$1" 0',
                        "sh", str(mnt), sys.executable, code], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
    assert r.stdout.strip() == "ok"


def open_objects():
    """Open objects of the HDF5 the module runs with (not h5py's own copy)."""
    return vx.io._hdf5_open_objects()


def test_failed_reads_release_every_object(tmp_path):
    good = tmp_path / "good.h5sam"
    make_scan().to_h5sam(str(good))
    broken = {}
    for name, change in {"nodata": lambda f: f.__delitem__("data"), "noheader": lambda f: f.__delitem__("header"),
                         "names": lambda f: (f.__delitem__("label_names"), f.create_dataset("label_names",
                                                                                            data=np.arange(3)))}.items():
        p = tmp_path / f"{name}.h5sam"
        shutil.copyfile(good, p)
        with h5py.File(p, "r+") as f:
            change(f)
        broken[name] = str(p)
    garbage = tmp_path / "garbage.h5sam"
    garbage.write_bytes(good.read_bytes()[:3000])
    broken["truncated"] = str(garbage)
    calls = [vx.io.read_h5sam, lambda p: vx.SAMScan(p, mmap=True).load(),
             lambda p: vx.io.convert_h5sam_to_h5samd([p], str(tmp_path / "o.h5samd"))]
    before = open_objects()
    for p in broken.values():
        for call in calls:
            with pytest.raises((RuntimeError, ValueError)):
                call(p)
            assert open_objects() == before, p


# ---- names, links, durability, stale temporaries -------------------------------------------------


@pytest.mark.parametrize("length", [244, 250, 255])
def test_longest_legal_names_are_written(tmp_path, length):
    name = "n" * (length - len(".h5sam")) + ".h5sam"
    p = tmp_path / name
    scan = make_scan(seed=length)
    scan.to_h5sam(str(p))
    np.testing.assert_array_equal(vx.SAMScan(str(p)).data, scan.data)
    ds = vx.SAMDataset([scan])
    q = tmp_path / ("d" * (length - len(".h5samd")) + ".h5samd")
    ds.save(str(q))
    np.testing.assert_array_equal(vx.SAMDataset.load(str(q)).X, ds.X)
    assert sorted(os.listdir(tmp_path)) == sorted([name, q.name])


def test_name_too_long_fails_naming_the_path_only(tmp_path):
    p = tmp_path / ("n" * 251 + ".h5sam")  # 257 bytes
    with pytest.raises(RuntimeError) as e:
        make_scan().to_h5sam(str(p))
    msg = str(e.value)
    assert msg.startswith(f"write_h5sam({p}): ") and "too long" in msg
    assert TEMP_PREFIX not in msg and msg.count(str(tmp_path)) == 1
    assert os.listdir(tmp_path) == []


def test_symlinks_at_the_target(tmp_path):
    first, second = make_scan(seed=1), make_scan(seed=2)
    # a chain of links: the file at its end is replaced, the links stay
    real = tmp_path / "real.h5sam"
    first.to_h5sam(str(real))
    (tmp_path / "mid.h5sam").symlink_to("real.h5sam")
    (tmp_path / "top.h5sam").symlink_to(tmp_path / "mid.h5sam")
    second.to_h5sam(str(tmp_path / "top.h5sam"))
    assert (tmp_path / "top.h5sam").is_symlink() and (tmp_path / "mid.h5sam").is_symlink()
    np.testing.assert_array_equal(vx.SAMScan(str(real)).data, second.data)

    # a dangling link creates the file it names
    sub = tmp_path / "sub"
    sub.mkdir()
    dangling = tmp_path / "dangling.h5sam"
    dangling.symlink_to("sub/made.h5sam")
    first.to_h5sam(str(dangling))
    assert dangling.is_symlink()
    np.testing.assert_array_equal(vx.SAMScan(str(sub / "made.h5sam")).data, first.data)

    # a loop fails as the system does, and nothing is created
    loop_a, loop_b = tmp_path / "a.h5sam", tmp_path / "b.h5sam"
    loop_a.symlink_to(loop_b.name)
    loop_b.symlink_to(loop_a.name)
    (tmp_path / "self.h5samd").symlink_to("self.h5samd")
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(RuntimeError, match=re.escape(f"write_h5sam({loop_a}): ") + ".*" + os.strerror(40)):
        first.to_h5sam(str(loop_a))
    with pytest.raises(RuntimeError, match=os.strerror(40)):
        vx.SAMDataset([first]).save(str(tmp_path / "self.h5samd"))
    assert sorted(os.listdir(tmp_path)) == before
    assert loop_a.is_symlink() and loop_b.is_symlink()


# Logs fsync and rename calls with what their descriptors and names refer to.
SYNC_LOGGER = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
static void note(const char *what, const char *a, const char *b) {
    const char *log = getenv("SYNC_LOG");
    if (!log) return;
    FILE *f = fopen(log, "a");
    if (!f) return;
    fprintf(f, "%s\t%s\t%s\n", what, a, b);
    fclose(f);
}
int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    char link[64], path[4096] = "";
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n >= 0) path[n] = 0;
    struct stat st;
    fstat(fd, &st);
    note(S_ISDIR(st.st_mode) ? "fsync-dir" : "fsync-file", path, "");
    return real(fd);
}
int rename(const char *a, const char *b) {
    static int (*real)(const char *, const char *);
    if (!real) real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    note("rename", a, b);
    return real(a, b);
}
static void at_path(int dirfd, const char *name, char *out, size_t size) {
    char link[64], dir[4096] = "";
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, dir, sizeof dir - 1);
    if (n >= 0) dir[n] = 0;
    snprintf(out, size, "%s/%s", dir, name);
}
int renameat(int da, const char *a, int db, const char *b) {
    static int (*real)(int, const char *, int, const char *);
    if (!real) real = (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
    char pa[8192], pb[8192];
    at_path(da, a, pa, sizeof pa);
    at_path(db, b, pb, sizeof pb);
    note("rename", pa, pb);
    return real(da, a, db, b);
}
"""


@pytest.mark.skipif(shutil.which("gcc") is None, reason="needs a C compiler")
def test_file_synced_before_rename_and_directory_after(tmp_path):
    src = tmp_path / "logger.c"
    src.write_text(SYNC_LOGGER)
    lib = tmp_path / "logger.so"
    subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(lib), str(src), "-ldl"], check=True)
    out = tmp_path / "out"
    out.mkdir()
    log = tmp_path / "log.txt"
    code = """
        import sys, numpy as np, _veltrax as vx
        data = np.arange(12 * 64, dtype=np.int64).astype(np.int8).reshape(12, 64)
        scan = vx.SAMScan.from_data(data, vx.SAMHeader(4, 3, 64, 100.0, 0, 10.0))
        scan.to_h5sam(sys.argv[1] + "/a.h5sam")
        vx.SAMDataset([scan]).save(sys.argv[1] + "/b.h5samd")
    """
    # after what is preloaded already (a sanitizer runtime must stay first)
    preload = ":".join(p for p in (os.environ.get("LD_PRELOAD", ""), str(lib)) if p)
    env = dict(os.environ, LD_PRELOAD=preload, SYNC_LOG=str(log))
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code), str(out)], env=env, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    events = [line.split("\t") for line in log.read_text().splitlines()]
    for target in ("a.h5sam", "b.h5samd"):
        i = next(k for k, e in enumerate(events) if e[0] == "rename" and e[2].endswith(target))
        tmp = events[i][1]
        assert os.path.basename(tmp).startswith(TEMP_PREFIX)
        # the file's data reached the disk before its name did ...
        assert any(e[0] == "fsync-file" and e[1] == tmp for e in events[:i]), events
        # ... and the directory entry after the rename
        assert any(e[0] == "fsync-dir" and e[1] == str(out) for e in events[i + 1:]), events


def test_stale_temporaries_are_removed_by_the_next_successful_write(tmp_path):
    day = 24 * 3600
    now = time.time()
    old = tmp_path / (TEMP_PREFIX + "a1B2c3")
    fresh = tmp_path / (TEMP_PREFIX + "d4E5f6")
    foreign = tmp_path / ".other-tmp-a1B2c3"
    for p in (old, fresh, foreign):
        p.write_bytes(b"partial")
    os.utime(old, (now - 2 * day, now - 2 * day))
    os.utime(foreign, (now - 2 * day, now - 2 * day))
    os.utime(fresh, (now - day + 600, now - day + 600))
    scan = make_scan()
    with pytest.raises(RuntimeError):  # a failed write removes nothing
        make_bad_scan().to_h5sam(str(tmp_path / "bad.h5sam"))
    assert old.exists()
    scan.to_h5sam(str(tmp_path / "good.h5sam"))
    assert not old.exists()
    assert fresh.exists() and foreign.exists()
    assert sorted(os.listdir(tmp_path)) == sorted([fresh.name, foreign.name, "good.h5sam"])


def make_bad_scan():
    # an extra header key equal to a field name fails during the write
    s = make_scan()
    return vx.SAMScan.from_data(s.data, vx.SAMHeader(4, 3, 64, 100.0, 0, 10.0, extra={"nlines": 7}))


# ---- lazy scans whose file changes ----------------------------------------------------------------


def rewrite_in_place(path, new_bytes):
    with open(path, "r+b") as f:
        f.write(new_bytes)
        f.truncate()


def change_smaller(p, tmp_path):
    q = tmp_path / "small.h5sam"
    make_scan(cols=1, lines=1, scanlen=8, seed=9).to_h5sam(str(q))
    rewrite_in_place(p, q.read_bytes())


def change_same_size_other_grid(p, tmp_path):
    # same bytes count, header edited in place: another grid for the same signals
    with h5py.File(p, "r+", locking=False) as f:
        f["header"].attrs.modify("nlines", 4)
        f["header"].attrs.modify("scanspline", 3)


def change_replaced(p, tmp_path):
    make_scan(seed=7).to_h5sam(str(p))


def change_removed(p, tmp_path):
    os.unlink(p)


def change_same_size_mtime_restored(p, tmp_path):
    # as `cp -p` or an unpacker leave a rewritten file: same inode, size and mtime
    st = os.stat(p)
    change_same_size_other_grid(p, tmp_path)
    os.utime(p, ns=(st.st_atime_ns, st.st_mtime_ns))
    assert os.stat(p).st_mtime_ns == st.st_mtime_ns and os.stat(p).st_ino == st.st_ino


@pytest.mark.parametrize("change", [change_smaller, change_same_size_other_grid, change_replaced, change_removed,
                                    change_same_size_mtime_restored])
def test_lazy_scan_refuses_a_changed_file(tmp_path, change):
    p = tmp_path / "lazy.h5sam"
    make_scan(seed=4).to_h5sam(str(p))
    size = p.stat().st_size
    lazy = vx.SAMScan(str(p), mmap=True)
    time.sleep(0.02)  # past the file system's timestamp tick
    change(p, tmp_path)
    if change in (change_same_size_other_grid, change_same_size_mtime_restored):
        assert p.stat().st_size == size
    expected = "^load\\(.*lazy\\.h5sam\\): file changed since it was opened$"
    for use in (lambda s: s.load(), lambda s: s.data, lambda s: s.copy(), lambda s: s.psd(16, 8),
                lambda s: s._rotated(90)):
        with pytest.raises(RuntimeError, match=expected):
            use(lazy)
        assert not lazy.loaded
    assert len(lazy) == 12


def test_lazy_readers_refuse_a_same_size_rewrite_with_mtime_restored(tmp_path):
    scan_path, ds_path = tmp_path / "r.h5sam", tmp_path / "r.h5samd"
    make_scan(seed=4).to_h5sam(str(scan_path))
    vx.SAMDataset([make_scan(seed=4)]).save(str(ds_path))
    readers = [(scan_path, lambda: vx.io.open_h5sam(str(scan_path)), lambda f: f.data[:2]),
               (ds_path, lambda: vx.io.open_h5samd(str(ds_path)), lambda f: f.X[:2])]
    for path, open_, read in readers:
        with open_() as f:
            read(f)
            time.sleep(0.02)  # past the file system's timestamp tick
            st = os.stat(path)
            rewrite_in_place(path, path.read_bytes())
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
            with pytest.raises(RuntimeError, match="file changed since it was opened"):
                read(f)


def test_lazy_scan_of_an_unchanged_file_loads(tmp_path):
    p = tmp_path / "lazy.h5sam"
    scan = make_scan(seed=4)
    scan.to_h5sam(str(p))
    lazy = vx.SAMScan(str(p), mmap=True)
    time.sleep(0.02)
    p.read_bytes()  # reading changes no identity of the file
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        lazy2 = vx.SAMScan("lazy.h5sam", mmap=True)
    finally:
        os.chdir(cwd)
    np.testing.assert_array_equal(lazy.data, scan.data)
    np.testing.assert_array_equal(lazy2.data, scan.data)


# ---- rates, cutoffs and header sizes ----------------------------------------------------------------

BAD = [0.0, -1.0, math.nan, math.inf, -math.inf]
X = np.random.default_rng(0).standard_normal((3, 256)).astype(np.float32)


@pytest.mark.parametrize("bad", BAD)
def test_bad_rates_and_cutoffs_rejected(bad):
    pp = vx.preprocessing
    with pytest.raises(ValueError, match=r"^butter_lowpass: "):
        pp.lp(X, 10.0, bad)
    with pytest.raises(ValueError, match=r"^butter_lowpass: "):
        pp.lp(X, bad, 100.0)
    with pytest.raises(ValueError, match=r"^butter_bandpass: "):
        pp.bp(X, 5.0, 10.0, bad)
    with pytest.raises(ValueError, match=r"^butter_bandpass: "):
        pp.bp(X, bad, 10.0, 100.0)
    with pytest.raises(ValueError, match=r"^butter_bandpass: "):
        pp.bp(X, 5.0, bad, 100.0)
    ds = vx.SAMDataset([make_scan()])
    before = ds.X.copy()
    with pytest.raises(ValueError):
        ds._preprocess("lp", cutoff=10.0, fs=bad)
    with pytest.raises(ValueError):
        ds._preprocess("bp", cutoff_low=5.0, cutoff_high=10.0, fs=bad)
    np.testing.assert_array_equal(ds.X, before)


def test_existing_filter_messages_kept():
    with pytest.raises(ValueError, match=r"^butter_lowpass: cutoff must be in \(0, fs/2\)$"):
        vx.preprocessing.lp(X, 0.0, 100.0)
    with pytest.raises(ValueError, match=r"^'cutoff' and 'fs' are required for 'lp'\.$"):
        vx.SAMDataset([make_scan()])._preprocess("lp", cutoff=10.0, fs=0.0)
    with pytest.raises(ValueError, match=r"^butter_lowpass: fs must be positive and finite$"):
        vx.preprocessing.lp(X, 10.0, math.inf)


@pytest.mark.parametrize("rate", BAD)
@pytest.mark.parametrize("call, name", [(lambda s: s.psd(16, 8), "psd"),
                                        (lambda s: s._compute_stft(16, 8), "_compute_stft"),
                                        (lambda s: s.power_spectrogram(16, 8), "power_spectrogram")])
def test_spectra_of_a_scan_with_a_bad_samplerate(tmp_path, rate, call, name):
    scan = make_scan()
    scan.header.samplerate = rate
    with pytest.raises(ValueError, match=f"^{name}: header samplerate must be positive and finite$"):
        call(scan)
    p = tmp_path / "s.h5sam"
    scan.to_h5sam(str(p))
    with pytest.raises(ValueError, match=f"^{name}: "):
        call(vx.SAMScan(str(p), mmap=True))


RATE_USES = {
    "timescale": lambda s: s.timescale,
    "time": lambda s: s.time(),
    "time(index)": lambda s: s.time(1),
    "samplespacing": lambda s: s.samplespacing,
    "_time_range_select": lambda s: s._time_range_select(0.0, 100.0),
    "_time_range_select_ip": lambda s: s._time_range_select_ip(0.0, 100.0),
    "_zgate_copy": lambda s: s._zgate_copy(0.3, 16),
    "_zgate_ip": lambda s: s._zgate_ip(0.3, 16),
    "_downsample": lambda s: s._downsample(2),
    "_downsample sample": lambda s: s._downsample(2, "sample"),
    "_downsampled": lambda s: s._downsampled(2, "mean"),
}


@pytest.mark.parametrize("rate", [math.inf, math.nan, 0.0, -250.0, -math.inf])
@pytest.mark.parametrize("use", sorted(RATE_USES))
def test_time_operations_reject_a_bad_samplerate(tmp_path, rate, use):
    scan = make_scan()
    scan.starts = [2] * len(scan)  # time(index) shifts by a start
    scan.header.samplerate = rate
    # writing and reading store the rate as given
    p = tmp_path / "bad.h5sam"
    scan.to_h5sam(str(p))
    back = vx.SAMScan(str(p))
    assert back.header == scan.header or math.isnan(rate)
    data, header, starts = scan.data.copy(), scan.header.copy(), scan.starts
    with pytest.raises(ValueError, match=r"^samplerate must be positive and finite$"):
        RATE_USES[use](scan)
    # nothing changed
    np.testing.assert_array_equal(scan.data, data)
    assert (scan.header == header or math.isnan(rate)) and scan.scanlen == header.scanlen
    np.testing.assert_array_equal(scan.starts, starts)


@pytest.mark.parametrize("field", ["scanlen", "nlines", "scanspline"])
def test_header_grid_too_large_message(field):
    scan = make_scan()
    setattr(scan.header, field, 2 ** 31)
    with pytest.raises(ValueError, match=r"^Cube 0: header grid \(nlines, scanspline, scanlen\) too large: each "
                                         r"must be at most 2147483647\.$"):
        vx.SAMDataset([scan])
    setattr(scan.header, field, -1)
    with pytest.raises(ValueError, match=r"must be non-negative 32-bit values\.$"):
        vx.SAMDataset([scan])


def test_converted_header_grid_too_large_message(tmp_path):
    p = tmp_path / "big.h5sam"
    with h5py.File(p, "w") as f:
        g = f.create_group("header")
        for k, v in {"scanspline": 2 ** 31, "nlines": 1, "scanlen": 4, "samplerate": 1.0}.items():
            g.attrs[k] = np.int64(v) if k != "samplerate" else v
        f.create_dataset("data", data=np.zeros((2, 4), np.int8))
    with pytest.raises(ValueError, match=r"header grid \(nlines, scanspline\) too large"):
        vx.io.convert_h5sam_to_h5samd([str(p)], str(tmp_path / "o.h5samd"))


# ---- label dicts --------------------------------------------------------------------------------------


@pytest.mark.parametrize("data", [None, [], "labels", 3, (1, 2)])
def test_from_dict_of_a_non_dict_is_a_bad_cast(data):
    with pytest.raises(RuntimeError, match="^bad cast$"):
        vx.SAMLabels.from_dict(data)


# ---- files of newer HDF5 releases ----------------------------------------------------------------------


def linked_hdf5_version():
    return vx.io._hdf5_version()


@pytest.mark.parametrize("libver", ["latest", "v114"])
def test_file_of_a_newer_format(tmp_path, libver):
    if libver == "v114" and h5py.version.hdf5_version_tuple < (1, 14):
        pytest.skip("h5py's HDF5 has no v114 format")
    p = tmp_path / "new.h5sam"
    with h5py.File(p, "w", libver=libver) as f:
        g = f.create_group("header")
        for k, v in {"scanspline": 2, "nlines": 2, "scanlen": 8}.items():
            g.attrs[k] = np.int64(v)
        g.attrs["samplerate"] = 100.0
        f.create_dataset("data", data=np.arange(32, dtype=np.int8).reshape(4, 8), chunks=(2, 8),
                         compression="gzip")
    linked = linked_hdf5_version()
    readers = [("read_h5sam", lambda: vx.io.read_h5sam(str(p))),
               ("read_h5sam_lazy", lambda: vx.SAMScan(str(p), mmap=True).load())]
    try:
        for _, read in readers:
            read()
    except RuntimeError as e:
        msg = str(e)
        ver = ".".join(map(str, linked))
        assert re.match(r"^read_h5sam(_lazy)?\(" + re.escape(str(p)) + r"\): ", msg), msg
        assert f"HDF5 {ver}" in msg and "newer" in msg, msg
        assert libver == "latest" and linked[:2] < h5py.version.hdf5_version_tuple[:2]
    else:
        assert libver == "v114" or linked[:2] >= h5py.version.hdf5_version_tuple[:2]
