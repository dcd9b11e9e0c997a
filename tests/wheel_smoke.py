"""A first session with an installed veltrax: run by tests/test_wheel_install.py inside a
bare Debian root (no HDF5, libdeflate or ISA-L installed), and runnable on its own.
Prints "smoke ok" when every step did what it should."""
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

import _veltrax as vx
import veltrax

SAMPLERATE = 250.0  # MHz
TONE = 30.0  # MHz


def acquisition(nlines=8, cols=16, scanlen=256):
    rng = np.random.default_rng(0)
    t = np.arange(scanlen)
    pulse = 100 * np.exp(-(((t - 100) / 10.0) ** 2)) * np.sin(2 * np.pi * TONE * t / SAMPLERATE)
    data = np.clip(np.rint(pulse + rng.normal(0, 2, (nlines * cols, scanlen))), -128, 127).astype(np.int8)
    header = vx.SAMHeader(scanspline=cols, nlines=nlines, scanlen=scanlen, samplerate=SAMPLERATE, tzero=0,
                          resolution=25.0)
    labels = vx.SAMLabels(np.zeros(nlines * cols, np.int8), ["healthy"])
    return vx.SAMScan.from_data(data, header, samlabels=labels), data


def main():
    out = tempfile.mkdtemp()
    try:
        # The module must run on the HDF5 it carries, not on a library of the system.
        with open("/proc/self/maps") as fh:
            system = {line.split()[-1] for line in fh
                      if any(name in line for name in ("libhdf5", "libdeflate", "libisal"))}
        assert not system, system
        print("HDF5", ".".join(map(str, vx.io._hdf5_version())))

        scan, data = acquisition()
        scan_path = os.path.join(out, "acq.h5sam")
        scan.to_h5sam(scan_path)
        read, header, labels, _ = vx.io.read_h5sam(scan_path)
        assert np.array_equal(read, data) and header.nlines == 8 and labels.label_names == ["healthy"]

        lazy = vx.SAMScan(scan_path, mmap=True)
        assert np.array_equal(lazy.data, data)

        filtered = vx.preprocessing.bp(data.astype(np.float32), 5e6, 60e6, SAMPLERATE * 1e6)
        assert filtered.shape == data.shape and np.isfinite(filtered).all()
        assert np.abs(filtered).max() > 10
        freqs, psd = scan.psd(nperseg=128, noverlap=64)
        peak = freqs[np.argmax(psd.reshape(-1, freqs.size).mean(axis=0))]
        assert abs(peak - TONE * 1e6) < 5e6 or abs(peak - TONE) < 5, peak

        ds = vx.SAMDataset([scan, lazy])
        ds_path = os.path.join(out, "pooled.h5samd")
        ds.save(ds_path)
        loaded = vx.SAMDataset.load(ds_path)
        assert np.array_equal(loaded.X, ds.X) and loaded.X.shape == (2 * data.shape[0], data.shape[1])
        with vx.io.open_h5samd(ds_path) as f:
            assert np.array_equal(f.X[[5, 0, 5]], ds.X[[5, 0, 5]])

        cli = shutil.which("veltrax", path=os.path.dirname(sys.executable)) or "veltrax"
        info = subprocess.run([cli, "info", scan_path, ds_path], capture_output=True, text=True, timeout=300)
        assert info.returncode == 0 and "acq.h5sam" in info.stdout, info
        png = os.path.join(out, "c.png")
        cscan = subprocess.run([cli, "cscan", scan_path, "-o", png], capture_output=True, text=True, timeout=300)
        assert cscan.returncode == 0, cscan
        with open(png, "rb") as fh:
            assert fh.read(8) == b"\x89PNG\r\n\x1a\n"
        print("veltrax", veltrax.__version__, "smoke ok")
    finally:
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
