"""The chunk codecs on their own: zlib level 3 against libdeflate and ISA-L.

Single-core, CPU time, 1 MiB chunks of the kinds of bytes the files hold:
int8 A-scans (.h5sam), the same A-scans as float32 (a pooled dataset as
assembled) and float32 signals after a filter (a preprocessed dataset). Each
line gives the stream size relative to zlib level 3 and the compression and
decompression speed-ups over zlib; "->" marks what the file paths use. The
size limit is 1.02x zlib level 3 for the encoder in use.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_dataset import synthetic_data  # noqa: E402
from common import DECODER, ENCODER, codec_run  # noqa: E402

CHUNK = 1 << 20
ENCODERS = ["zlib:3", "libdeflate:1", "libdeflate:2", "libdeflate:3", "libdeflate:6", "isal:1", "isal:2", "isal:3"]


def samples():
    a = synthetic_data(1, 100, 100)
    f = a.astype(np.float32)
    # A short FIR and a scale: full float mantissas, as after any preprocessing.
    g = np.zeros_like(f)
    g[:, 3:] = (0.2 * f[:, 3:] + 0.5 * f[:, 2:-1] + 0.2 * f[:, 1:-2] + 0.1 * f[:, :-3]) / 127.0
    return [("int8 A-scans", a), ("float32 A-scans", f), ("float32 filtered", g)]


def main():
    for label, raw in samples():
        width = raw.dtype.itemsize
        decoders = ["zlib", "libdeflate", "isal"]
        runs = [f"{e}/{d}" for e in ENCODERS for d in (decoders if e in ("zlib:3", ENCODER[width]) else
                                                       [e.split(":")[0]])]
        r = codec_run(raw, CHUNK, runs)
        z_size, z_c, z_d = r["zlib:3/zlib"]
        print(f"-- {label}: {raw.nbytes / 2**20:.0f} MiB, zlib level 3 "
              f"{raw.nbytes / z_c / 1e6:6.1f} MB/s compress, {raw.nbytes / z_d / 1e6:6.1f} MB/s decompress, "
              f"size {z_size / raw.nbytes:.3f} of raw")
        for name, (size, tc, td) in r.items():
            enc, dec = name.split("/")
            mark = "->" if enc == ENCODER[width] and dec == DECODER[width] else "  "
            limit = ""
            if enc == ENCODER[width] and dec == DECODER[width]:
                limit = "  size ok" if size <= 1.02 * z_size else "  size ABOVE 1.02x zlib 3"
            print(f"{mark} {name:<24s} size {size / z_size:6.3f}x zlib-3   compress {z_c / tc:5.2f}x   "
                  f"decompress {z_d / td:5.2f}x{limit}")


if __name__ == "__main__":
    main()
