"""File I/O against h5py on the same data and chunks (deflate level 3), in one run.

Two acquisitions of 200 x 200 A-scans of 1024 samples (40 MB of int8 each) and
the dataset pooled from both (X 328 MB of float32):
- `.h5sam` write (SAMScan.to_h5sam) vs h5py writing the same items,   target >= 3.5x
- `.h5sam` eager read (SAMScan.from_file) vs h5py reading its own file, target >= 4x
- SAMDataset.save vs h5py writing the same items,                    target >= 3.5x
- `.h5samd` load (SAMDataset.load) vs h5py reading its own file,       target >= 3x
- conversion of the two files vs h5py reading both and writing X,     target >= 3.5x
Beside each: how close the path comes to the codec's own limit, i.e. the
codec's single-core throughput on the same bytes (bench_codec.py) times the
cores used. File sizes are compared with h5py's (limit: 1.02x).
"""
import os
import sys
import tempfile

import h5py
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_dataset import h5py_load, h5py_save, make_scan  # noqa: E402
from common import codec_rates, cores_used, paired, report, report_limit  # noqa: E402

import _veltrax as vx  # noqa: E402

GZIP = dict(compression="gzip", compression_opts=3)
HEADER_INTS = ("scanspline", "nlines", "scanlen", "tzero", "downsample_factor")


def int8_chunk_rows(rows, cols):
    return min(rows, (1 << 20) // cols)


def float_chunk_rows(rows, cols):
    return min(rows, (1 << 20) // (4 * cols))


def h5py_write_h5sam(path, scan):
    data, labels = scan.data, scan.samlabels
    h = scan.header
    with h5py.File(path, "w") as f:
        g = f.create_group("header")
        for k in HEADER_INTS:
            g.attrs[k] = np.int64(getattr(h, k))
        for k in ("samplerate", "resolution"):
            g.attrs[k] = np.float64(getattr(h, k))
        f.create_dataset("data", data=data, chunks=(int8_chunk_rows(*data.shape), data.shape[1]), **GZIP)
        f.create_dataset("labels", data=labels.labels, chunks=(min(labels.labels.size, 65536),), **GZIP)
        f.create_dataset("label_names", data=np.array([n.encode() for n in labels.label_names], "S"),
                         chunks=(1,), **GZIP)


def h5py_read_h5sam(path):
    with h5py.File(path, "r") as f:
        header = dict(f["header"].attrs)
        return f["data"][()], f["labels"][()], f["label_names"][()], header


def h5py_convert(inputs, output):
    """What the conversion does, written with h5py: each input read once."""
    blocks, labels = [], []
    for p in inputs:
        with h5py.File(p, "r") as f:
            blocks.append(f["data"][()])
            labels.append(f["labels"][()])
    width = max(b.shape[1] for b in blocks)
    rows = sum(b.shape[0] for b in blocks)
    with h5py.File(output, "w") as f:
        x = f.create_dataset("X", shape=(rows, width), dtype=np.float32,
                             chunks=(float_chunk_rows(rows, width), width), **GZIP)
        r = 0
        for b in blocks:
            block = np.zeros((b.shape[0], width), np.float32)
            block[:, :b.shape[1]] = b
            x[r:r + b.shape[0]] = block
            r += b.shape[0]
        lab = np.concatenate(labels)
        f.create_dataset("labels", data=lab, chunks=(min(lab.size, 65536),), **GZIP)
        f.create_dataset("label_names", data=np.array([b"healthy", b"crack"]), chunks=(1,), **GZIP)
        f.create_dataset("cube_shapes", data=np.array([[200, 200]] * len(inputs), np.int32))
        f.create_dataset("cube_resolutions", data=np.full(len(inputs), 10.0))
        f.create_dataset("scanlens", data=np.array([b.shape[1] for b in blocks], np.int32))
        f.create_dataset("unsupervised", data=np.uint8(0))


def size_line(ours, ref):
    a, b = os.path.getsize(ours), os.path.getsize(ref)
    verdict = "ok" if a <= 1.02 * b else "ABOVE 1.02x"
    print(f"  file size: veltrax {a / 2**20:7.1f} MiB, h5py {b / 2**20:7.1f} MiB ({a / b:5.3f}x)  {verdict}")


def main():
    # The ratios assume the cores are free: other load slows our threads more
    # than h5py's single one.
    print(f"-- two 200 x 200 x 1024 acquisitions and their dataset, {cores_used()} cores, "
          f"load average {os.getloadavg()[0]:.1f}")
    a, b = make_scan(1), make_scan(2)
    cores = cores_used()
    enc8, dec8 = codec_rates(a.data, 1 << 20)
    with tempfile.TemporaryDirectory() as tmp:
        ours = [os.path.join(tmp, f"s{i}.h5sam") for i in range(2)]
        refs = [os.path.join(tmp, f"r{i}.h5sam") for i in range(2)]
        nbytes8 = a.data.nbytes

        t_ours, t_ref = paired(lambda: a.to_h5sam(ours[0]), lambda: h5py_write_h5sam(refs[0], a), repeat=3)
        report(".h5sam write vs h5py", t_ours, t_ref, target=3.5)
        report_limit("write", t_ours, nbytes8 / (enc8 * cores))
        size_line(ours[0], refs[0])
        b.to_h5sam(ours[1])
        h5py_write_h5sam(refs[1], b)

        t_ours, t_ref = paired(lambda: vx.SAMScan.from_file(ours[0]), lambda: h5py_read_h5sam(refs[0]))
        report(".h5sam eager read vs h5py", t_ours, t_ref, target=4.0)
        report_limit("eager read", t_ours, nbytes8 / (dec8 * cores))
        np.testing.assert_array_equal(vx.SAMScan.from_file(ours[0]).data, h5py_read_h5sam(refs[0])[0])
        t_ours, t_ref = paired(lambda: vx.io.read_h5sam(refs[0]), lambda: h5py_read_h5sam(refs[0]))
        report("  (info) io.read_h5sam of h5py's file vs h5py", t_ours, t_ref)

        ds = vx.SAMDataset([a, b])
        enc32, dec32 = codec_rates(ds.X, 1 << 20)
        nbytes32 = ds.X.nbytes
        dours, dref = os.path.join(tmp, "ours.h5samd"), os.path.join(tmp, "ref.h5samd")
        t_ours, t_ref = paired(lambda: ds.save(dours), lambda: h5py_save(dref, ds), repeat=3)
        report("SAMDataset.save vs h5py", t_ours, t_ref, target=3.5)
        report_limit("save", t_ours, nbytes32 / (enc32 * cores))
        size_line(dours, dref)

        t_ours, t_ref = paired(lambda: vx.SAMDataset.load(dours), lambda: h5py_load(dref), repeat=3)
        report(".h5samd load vs h5py", t_ours, t_ref, target=3.0)
        report_limit("load", t_ours, nbytes32 / (dec32 * cores))
        np.testing.assert_array_equal(vx.SAMDataset.load(dours).X, h5py_load(dref)["X"])
        del ds

        cours, cref = os.path.join(tmp, "conv.h5samd"), os.path.join(tmp, "conv_ref.h5samd")
        t_ours, t_ref = paired(lambda: vx.io.convert_h5sam_to_h5samd(ours, cours),
                               lambda: h5py_convert(refs, cref), repeat=3)
        report("conversion of two files vs h5py", t_ours, t_ref, target=3.5)
        # The least codec work: decode each input once, encode X once.
        report_limit("conversion", t_ours, (2 * nbytes8 / dec8 + nbytes32 / enc32) / cores)
        size_line(cours, cref)
        with h5py.File(cours) as f, h5py.File(cref) as g:
            np.testing.assert_array_equal(f["X"][()], g["X"][()])


if __name__ == "__main__":
    main()
