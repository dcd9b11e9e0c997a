"""``veltrax import``: a .h5sam acquisition from a raw binary file or a .npy array.

Samples are stored as int8. Values that do not fit (or, for float32 input, are not whole
numbers) are scaled into the int8 range by one factor, 127 / (largest magnitude), rounded to the
nearest integer and never wrapped; the factor is printed and stored in the header's ``extra`` as
``import_scale`` (divide a stored sample by it for the original value), with ``import_dtype``
naming the type read.
"""
from __future__ import annotations

import argparse
import os
from typing import Any

import numpy as np
import numpy.typing as npt

from _veltrax import SAMHeader, SAMScan

from veltrax.cli._common import Parser, UserError, mb, number, plural, typed

DTYPES = ("int8", "uint8", "int16", "float32")

#: Samples converted at a time: bounds the memory beside the int8 result.
_BATCH_SAMPLES = 1 << 24


def _source_array(args: argparse.Namespace) -> npt.NDArray[Any]:
    """The samples as (A-scans, samples per A-scan), memory-mapped where the file allows."""
    path = args.source
    if not os.path.exists(path):
        raise UserError(f"no such file: {path}")
    if os.path.isdir(path):
        raise UserError(f"is a directory, not a file: {path}")
    if path.lower().endswith(".npy"):
        if args.dtype or args.offset or args.byte_order:
            raise UserError("--dtype, --offset and --byte-order describe raw files: a .npy file says them itself")
        try:
            arr: npt.NDArray[Any] = np.load(path, mmap_mode="r", allow_pickle=False)
        except ValueError as e:
            raise UserError(f"not a readable .npy array: {path} ({e})") from None
        if arr.dtype.kind not in "iuf" or arr.dtype.itemsize > 8:
            raise UserError(f"{path} holds {arr.dtype} values: numbers are needed")
        if arr.ndim == 3:
            shape = tuple(int(v) for v in arr.shape)
            if args.shape and tuple(args.shape) != shape:
                raise UserError(f"--shape {' '.join(map(str, args.shape))} differs from the array's {shape}")
            args.shape = list(shape)
            flat: npt.NDArray[Any] = arr.reshape(shape[0] * shape[1], shape[2])
            return flat
        if arr.ndim == 2:
            if not args.shape:
                raise UserError(f"{path} is 2-D {tuple(arr.shape)}: give --shape NLINES COLS SCANLEN")
            nlines, cols, scanlen = args.shape
            if (nlines * cols, scanlen) != arr.shape:
                raise UserError(f"--shape {nlines} {cols} {scanlen} needs {nlines * cols} x {scanlen} values, "
                                f"the array is {arr.shape[0]} x {arr.shape[1]}")
            return arr
        raise UserError(f"{path} is {arr.ndim}-D: an acquisition is (lines, columns, samples) or "
                        "(A-scans, samples) with --shape")
    if not args.shape or not args.dtype:
        raise UserError("a raw file needs --shape NLINES COLS SCANLEN and --dtype")
    nlines, cols, scanlen = args.shape
    dtype = np.dtype(args.dtype).newbyteorder(">" if args.byte_order == "big" else "<")
    offset = args.offset or 0
    if offset < 0:
        raise UserError(f"--offset must be at least 0, got {offset}")
    need = nlines * cols * scanlen * dtype.itemsize
    have = os.path.getsize(path) - offset
    if have != need:
        raise UserError(f"{path} holds {max(have, 0):,} bytes after --offset {offset}, and --shape {nlines} {cols} "
                        f"{scanlen} of {args.dtype} needs {need:,}")
    if need == 0:
        return np.zeros((nlines * cols, scanlen), dtype)
    return np.memmap(path, dtype=dtype, mode="r", offset=offset, shape=(nlines * cols, scanlen))


def int8_samples(arr: npt.NDArray[Any]) -> tuple[npt.NDArray[np.int8], float | None]:
    """The samples as int8, and the scale applied (None when the values fit as they are)."""
    rows, scanlen = arr.shape
    step = max(1, _BATCH_SAMPLES // max(1, scanlen))
    if arr.dtype == np.int8:
        return np.ascontiguousarray(arr, dtype=np.int8), None
    peak = 0.0
    fits = True
    for b in range(0, rows, step):
        part = np.asarray(arr[b:b + step])
        if part.size == 0:
            continue
        if part.dtype.kind == "f":
            bad = ~np.isfinite(part)
            if bad.any():
                r, c = np.argwhere(bad)[0]
                raise UserError(f"A-scan {b + r} holds {part[r, c]} at sample {c}: only finite values can be "
                                "stored")
            fits = fits and bool((part == np.rint(part)).all())
        lo, hi = float(part.min()), float(part.max())
        peak = max(peak, abs(lo), abs(hi))
        fits = fits and lo >= -128 and hi <= 127
    out = np.empty((rows, scanlen), np.int8)
    if fits:
        for b in range(0, rows, step):
            out[b:b + step] = arr[b:b + step]
        return out, None
    scale = 127.0 / peak
    for b in range(0, rows, step):
        out[b:b + step] = np.clip(np.rint(np.asarray(arr[b:b + step], np.float64) * scale), -127, 127)
    return out, scale


def _extra(items: list[str]) -> dict[str, Any]:
    out: dict[str, Any] = {}
    for item in items:
        key, sep, text = item.partition("=")
        if not sep or not key:
            raise UserError(f"--extra takes KEY=VALUE, got {item!r}")
        value: Any = text
        for convert in (int, float):
            try:
                value = convert(text)
                break
            except ValueError:
                continue
        out[key] = value
    return out


def run(args: argparse.Namespace) -> int:
    if not args.output.lower().endswith(".h5sam") or not os.path.basename(args.output)[:-len(".h5sam")]:
        raise UserError(f"the output must end with .h5sam: {args.output!r}")
    if not (args.samplerate > 0 and np.isfinite(args.samplerate)):
        raise UserError(f"--samplerate must be positive, got {typed(args.samplerate)}")
    if args.resolution < 0 or not np.isfinite(args.resolution):
        raise UserError(f"--resolution must be at least 0, got {typed(args.resolution)}")
    if args.shape and min(args.shape) < 0:
        raise UserError(f"--shape values must be at least 0, got {' '.join(map(str, args.shape))}")
    extra = _extra(args.extra or [])
    arr = _source_array(args)
    dtype_name = str(arr.dtype.newbyteorder("=")) if arr.dtype.byteorder not in "=|" else str(arr.dtype)
    samples, scale = int8_samples(arr)
    nlines, cols, scanlen = args.shape
    if scale is not None:
        extra["import_scale"] = scale
        extra["import_dtype"] = dtype_name
    header = SAMHeader(cols, nlines, scanlen, float(args.samplerate), int(args.tzero), float(args.resolution),
                       mode=args.mode, transducer_in=args.transducer_in, transducer_through=args.transducer_through,
                       cellid=args.cellid, extra=extra)
    SAMScan.from_data(samples, header).to_h5sam(args.output)
    if scale is not None:
        print(f"{dtype_name} values up to {127.0 / scale:g} in magnitude do not fit int8: scaled by {scale:.6g} "
              "(stored in the header's extra as import_scale; divide by it for the original values)")
    print(f"wrote {args.output} ({nlines} lines x {cols} columns, {plural(nlines * cols, 'A-scan')} of {scanlen} "
          f"samples at {typed(args.samplerate)} MHz; {mb(os.path.getsize(args.output))})")
    return 0


def add_parser(subparsers: Any) -> argparse.ArgumentParser:
    p: Parser = subparsers.add_parser(
        "import", help="make a .h5sam acquisition from a raw binary file or a .npy array",
        description="Make a .h5sam acquisition from a raw binary file (--shape, --dtype, --offset, --byte-order) "
                    "or a .npy array (lines x columns x samples, or A-scans x samples with --shape). Samples are "
                    "stored as int8: values that do not fit are scaled into its range by one factor, which is "
                    "printed and stored in the header's extra as import_scale (never wrapped).")
    p.add_argument("source", metavar="SOURCE", help="raw binary file, or .npy file")
    p.add_argument("-o", "--output", required=True, metavar="OUT.h5sam", help="acquisition to write")
    p.add_argument("--shape", nargs=3, type=int, metavar=("NLINES", "COLS", "SCANLEN"),
                   help="grid lines, columns and samples per A-scan")
    p.add_argument("--dtype", choices=DTYPES, help="sample type of a raw file")
    p.add_argument("--offset", type=int, metavar="BYTES", help="bytes to skip at the start of a raw file (default 0)")
    p.add_argument("--byte-order", choices=["little", "big"], help="byte order of a raw file (default little)")
    p.add_argument("--samplerate", type=number, required=True, metavar="MHZ", help="sampling rate in MHz")
    p.add_argument("--tzero", type=int, default=0, metavar="NS", help="time of the first sample in ns (default 0)")
    p.add_argument("--resolution", type=number, default=0.0, metavar="UM",
                   help="lateral pixel size in µm (default 0: unknown)")
    p.add_argument("--mode", default="", help="acquisition mode (e.g. echo)")
    p.add_argument("--cellid", default="", help="cell or sample identifier")
    p.add_argument("--transducer-in", default="", metavar="NAME", help="emitting transducer")
    p.add_argument("--transducer-through", default="", metavar="NAME", help="receiving transducer")
    p.add_argument("--extra", action="append", metavar="KEY=VALUE",
                   help="a further header field (repeatable; numbers are stored as numbers)")
    p.set_defaults(func=run)
    return p
