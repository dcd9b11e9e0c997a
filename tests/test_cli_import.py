"""`veltrax import`: raw binary files and .npy arrays into .h5sam acquisitions, checked with h5py."""
import h5py
import numpy as np
import pytest

import _veltrax as vx
from test_cli import assert_user_error, run

NL, NC, N = 3, 4, 50


def read_back(path):
    with h5py.File(path, "r") as f:
        return f["data"][()], dict(f["header"].attrs)


def settings(*extra):
    return ["--samplerate", "125.5", "--tzero", "800", "--resolution", "25", "--mode", "echo", "--cellid", "c-1",
            *extra]


@pytest.mark.parametrize("dtype, order", [("int8", "little"), ("int16", "little"), ("int16", "big"),
                                          ("uint8", "little"), ("float32", "big")])
def test_raw_values_that_fit_are_kept(tmp_path, dtype, order):
    rng = np.random.default_rng(1)
    lo = 0 if dtype == "uint8" else -128
    values = rng.integers(lo, 128, size=(NL, NC, N))
    raw = tmp_path / "acq.bin"
    header = b"H" * 37
    raw.write_bytes(header + values.astype(np.dtype(dtype).newbyteorder("<" if order == "little" else ">")).tobytes())
    out = tmp_path / "acq.h5sam"
    r = run("import", raw, "-o", out, "--shape", NL, NC, N, "--dtype", dtype, "--offset", len(header),
            "--byte-order", order, *settings("--extra", "gain_db=12.5", "--extra", "operator=lab"))
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"wrote {out} ({NL} lines x {NC} columns, {NL * NC} A-scans of {N} samples at 125.5 MHz")
    data, attrs = read_back(out)
    assert data.dtype == np.int8 and np.array_equal(data, values.reshape(NL * NC, N))
    assert (attrs["nlines"], attrs["scanspline"], attrs["scanlen"]) == (NL, NC, N)
    assert (attrs["samplerate"], attrs["tzero"], attrs["resolution"]) == (125.5, 800, 25.0)
    assert attrs["mode"] == "echo" and attrs["cellid"] == "c-1"
    assert attrs["gain_db"] == 12.5 and attrs["operator"] == "lab" and "import_scale" not in attrs


@pytest.mark.parametrize("dtype, values", [
    ("int16", [300, -1000, 5, 0]),          # beyond int8: would wrap (300 -> 44) if cast
    ("uint8", [255, 0, 200, 128]),
    ("float32", [0.25, -0.5, 0.125, 0.0]),  # within range but not whole numbers
])
def test_values_that_do_not_fit_are_scaled_never_wrapped(tmp_path, dtype, values):
    arr = np.zeros((NL * NC, N), dtype)
    arr[0, :4] = values
    arr[5, 7] = values[0]
    raw = tmp_path / "acq.bin"
    raw.write_bytes(arr.tobytes())
    out = tmp_path / "acq.h5sam"
    r = run("import", raw, "-o", out, "--shape", NL, NC, N, "--dtype", dtype, *settings())
    assert r.returncode == 0, r.stderr
    peak = max(abs(float(v)) for v in values)
    scale = 127.0 / peak
    assert f"scaled by {scale:.6g}" in r.stdout and "import_scale" in r.stdout
    data, attrs = read_back(out)
    assert attrs["import_scale"] == pytest.approx(scale) and attrs["import_dtype"] == dtype
    want = np.rint(arr.astype(np.float64) * scale)
    assert np.array_equal(data, want.astype(np.int8))
    # Signs and order kept: the largest magnitude becomes +-127.
    assert np.abs(data).max() == 127 and np.array_equal(np.sign(data), np.sign(want))


def test_npy_arrays(tmp_path):
    values = np.random.default_rng(2).integers(-128, 128, size=(NL, NC, N)).astype(np.int16)
    values[1, 2, 3] = 2000
    src = tmp_path / "a.npy"
    np.save(src, values)
    out = tmp_path / "a.h5sam"
    r = run("import", src, "-o", out, *settings())
    assert r.returncode == 0, r.stderr
    data, attrs = read_back(out)
    assert np.array_equal(data, np.rint(values.reshape(NL * NC, N) * (127 / 2000)).astype(np.int8))
    scan = vx.SAMScan(str(out))
    assert scan.shape == (NL, NC) and scan.header.extra["import_scale"] == pytest.approx(127 / 2000)
    # 2-D with --shape.
    np.save(src, values.reshape(NL * NC, N).clip(-128, 127).astype(np.int8))
    r = run("import", src, "-o", out, "--shape", NL, NC, N, *settings())
    assert r.returncode == 0, r.stderr
    assert np.array_equal(read_back(out)[0], values.reshape(NL * NC, N).clip(-128, 127))


@pytest.mark.parametrize("setup, args, fragment", [
    ("raw", ["--shape", NL, NC, N + 1, "--dtype", "int8"], f"holds {NL * NC * N:,} bytes after --offset 0"),
    ("raw", ["--shape", NL, NC, N, "--dtype", "int8", "--offset", "10"], "needs 600"),
    ("raw", ["--dtype", "int8"], "needs --shape"),
    ("nan", [], "only finite values"),
    ("npy2", [], "give --shape"),
    ("npy3", ["--shape", 1, 2, 3], "differs from the array"),
    ("npy3", ["--dtype", "int16"], "a .npy file says them itself"),
    ("raw", ["--shape", NL, NC, N, "--dtype", "int8", "--samplerate", "0"], "--samplerate must be positive"),
])
def test_refused_inputs_write_nothing(tmp_path, setup, args, fragment):
    if setup == "raw":
        src = tmp_path / "a.bin"
        src.write_bytes(bytes(NL * NC * N))
    elif setup == "nan":
        src = tmp_path / "a.npy"
        arr = np.zeros((NL, NC, N), np.float32)
        arr[1, 1, 1] = np.nan
        np.save(src, arr)
    else:
        src = tmp_path / "a.npy"
        np.save(src, np.zeros((NL * NC, N) if setup == "npy2" else (NL, NC, N), np.int8))
    base = ["--samplerate", "100"] if "--samplerate" not in args else []
    assert_user_error(run("import", src, "-o", tmp_path / "o.h5sam", *base, *args), fragment)
    assert not (tmp_path / "o.h5sam").exists()
