"""Scale-out over dask.distributed: lazy dask arrays of ``.h5samd`` matrices,
functions mapped over acquisitions, and a conversion whose compression runs on
the workers.

Every function takes an optional ``client``; without one a ``LocalCluster`` of
worker processes is started for the call and shut down after it. Paths must be
readable by the workers (a shared file system when they run on other machines).
"""
from __future__ import annotations

import contextlib
import importlib
import os
from collections.abc import Callable, Iterator, Sequence
from typing import Any, TypeVar

import numpy as np
import numpy.typing as npt

import _veltrax
from veltrax._replacing import replacing

T = TypeVar("T")
PathLike = str | os.PathLike[str]

__all__ = ["from_h5samd", "map_scans", "convert"]

_CHUNK_BYTES = 1 << 20
_DEFLATE_LEVEL = 3
_VECTOR_CHUNK = 65536


def from_h5samd(path: PathLike, name: str = "X") -> Any:
    """The matrix ``name`` ("X", "Z" or "V") of a ``.h5samd`` file as a dask array
    chunked as the file (whole rows, one block per stored chunk).

    Blocks are read by the lazy reader, which pickles by path: each worker opens
    the file itself.
    """
    # Reached through Any: the typing of dask's own signatures varies between its releases.
    da: Any = importlib.import_module("dask.array")
    tokenize: Any = importlib.import_module("dask.base").tokenize

    path = os.fspath(path)
    if name not in ("X", "Z", "V"):
        raise ValueError(f"name must be 'X', 'Z' or 'V', not {name!r}")
    f = _veltrax.io.open_h5samd(path)
    arr = getattr(f, name)
    if arr is None:
        f.close()
        raise KeyError(f"{path} holds no {name!r} matrix")
    rows, cols = arr.shape
    chunk_rows = arr.chunks[0] if arr.chunks else max(1, min(rows, _CHUNK_BYTES // max(1, 4 * cols)))
    st = os.stat(path)
    token = tokenize(os.path.abspath(path), name, st.st_size, st.st_mtime_ns)
    # Inlined in every block's task: each task unpickles its own handle (by
    # path) and nothing keeps files open on the workers between tasks.
    return da.from_array(arr, chunks=(chunk_rows, cols), name=f"h5samd-{name}-{token}", lock=False,
                         asarray=True, fancy=False, inline_array=True, meta=np.empty((0, 0), arr.dtype))


@contextlib.contextmanager
def _client_or_local(client: Any) -> Iterator[Any]:
    if client is not None:
        yield client
        return
    distributed: Any = importlib.import_module("distributed")
    with distributed.LocalCluster(n_workers=min(os.cpu_count() or 1, 4), threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, \
            distributed.Client(cluster) as local:
        yield local


def _apply_to_scan(path: str, func: Callable[[_veltrax.SAMScan], T]) -> T:
    return func(_veltrax.SAMScan(path))


def map_scans(paths: Sequence[PathLike], func: Callable[[_veltrax.SAMScan], T], client: Any = None) -> list[T]:
    """``[func(SAMScan(p)) for p in paths]``, each call on a worker; results in input order."""
    names = [os.fspath(p) for p in paths]
    with _client_or_local(client) as c:
        futures = [c.submit(_apply_to_scan, p, func, pure=False) for p in names]
        results: list[T] = c.gather(futures)
        return results


# ---- conversion ------------------------------------------------------------------------------

def _extension(path: str) -> str:
    return os.path.splitext(os.path.basename(path))[1]


ScanMeta = tuple[int, int, tuple[int, int], float, npt.NDArray[np.int8], list[str]]


def _scan_metadata(path: str) -> ScanMeta:
    """Rows, scan length, (nlines, scanspline), resolution and labels of one input."""
    with _veltrax.io.open_h5sam(path) as f:
        rows, cols = f.data.shape
        h = f.header
        labels = f.samlabels
        return rows, cols, (h.nlines, h.scanspline), h.resolution, np.array(labels.labels), list(labels.label_names)


Block = tuple[list[tuple[int, bytes]], list[tuple[int, npt.NDArray[np.float32]]]]


def _compress_block(path: str, offset: int, total: int, width: int, chunk_rows: int, pad_value: float) -> Block:
    """One input's rows of X: the chunks wholly inside its rows compressed, the rest as rows.

    Returns (chunks, pieces): chunks as (chunk index, zlib stream), pieces as
    (first row, float32 rows) for the chunks the block shares with its neighbours.
    """
    data, _, _, _ = _veltrax.io.read_h5sam(path)
    n, length = data.shape
    block = np.full((n, width), np.float32(pad_value), dtype=np.float32)
    block[:, :length] = data
    del data
    end = offset + n
    k_first = -(-offset // chunk_rows)
    k_end = -(-total // chunk_rows) if end == total else end // chunk_rows
    if k_first >= k_end:
        return [], [(offset, block)]
    begin, stop = k_first * chunk_rows, min(k_end * chunk_rows, total)
    # Compressed here, on all of the worker's threads, with the writer's own codec.
    compress: Any = getattr(_veltrax.io, "_compress_row_chunks")  # private: not in the stubs
    streams = compress(block[begin - offset:stop - offset], chunk_rows)
    chunks = list(zip(range(k_first, k_end), streams))
    pieces = [(offset, block[:begin - offset].copy())] if begin > offset else []
    if stop < end:
        pieces.append((stop, block[stop - offset:].copy()))
    return chunks, pieces


def _matrix_chunk_rows(rows: int, cols: int) -> int:
    if rows == 0 or cols == 0 or cols > _CHUNK_BYTES // 4:
        return 1
    return min(rows, _CHUNK_BYTES // (4 * cols))


def _write_items(f: Any, labels: npt.NDArray[np.int8], names: list[str], shapes: list[tuple[int, int]],
                 resolutions: list[float], scanlens: list[int], unsupervised: bool) -> None:
    h5py: Any = importlib.import_module("h5py")

    n = len(labels)
    if n:
        f.create_dataset("labels", data=labels.astype(np.int8), chunks=(min(n, _VECTOR_CHUNK),),
                         compression="gzip", compression_opts=_DEFLATE_LEVEL, track_times=False)
    else:
        f.create_dataset("labels", shape=(0,), dtype=np.int8, track_times=False)
    # Fixed-length ASCII strings, null-terminated, stored byte for byte as
    # the native writer stores them.
    encoded = [s.encode() for s in names]
    size = max([1] + [len(s) for s in encoded])
    tid = h5py.h5t.C_S1.copy()
    tid.set_size(size)
    tid.set_strpad(h5py.h5t.STR_NULLTERM)
    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    dcpl.set_obj_track_times(False)
    if encoded:
        dcpl.set_chunk((1,))
        dcpl.set_deflate(_DEFLATE_LEVEL)
    dset = h5py.h5d.create(f.id, b"label_names", tid, h5py.h5s.create_simple((len(encoded),)), dcpl=dcpl)
    if encoded:
        dset.write(h5py.h5s.ALL, h5py.h5s.ALL, np.array(encoded, dtype=f"S{size}"), mtype=tid)
    f.create_dataset("cube_shapes", data=np.array(shapes, np.int32).reshape(len(shapes), 2), track_times=False)
    f.create_dataset("cube_resolutions", data=np.array(resolutions, np.float64), track_times=False)
    f.create_dataset("scanlens", data=np.array(scanlens, np.int32), track_times=False)
    f.create_dataset("unsupervised", data=np.uint8(1 if unsupervised else 0), track_times=False)


def convert(paths: Sequence[PathLike], out: PathLike, client: Any = None, pad_value: float = 0.0,
            unsupervised: bool | None = None, progress: Callable[[int, int, str], None] | None = None) -> None:
    """Convert ``.h5sam`` files into one ``.h5samd`` file, as ``io.convert_h5sam_to_h5samd`` does.

    The workers read the inputs and compress the chunks of X in parallel; this
    process is the one writer, storing the compressed chunks as they arrive. A
    worker holds one input and its float32 rows at a time. The output is
    written under a temporary name and renamed over ``out`` when complete;
    temporaries older than a day left in that directory by a killed writer are
    removed after a successful write. ``progress(done, total, "convert")`` is
    called as A-scans are stored (``done`` and ``total`` count A-scans).
    """
    h5py: Any = importlib.import_module("h5py")
    as_completed: Any = importlib.import_module("distributed").as_completed

    inputs = [os.fspath(p) for p in paths]
    target = os.fspath(out)
    if _extension(target) != ".h5samd":
        raise ValueError("Output path must end with .h5samd")
    if not inputs:
        raise ValueError("At least one input path is required.")
    for p in inputs:
        if _extension(p) != ".h5sam":
            raise ValueError("Input path must be a .h5sam file: " + p)

    with _client_or_local(client) as c:
        meta = c.gather([c.submit(_scan_metadata, p, pure=False) for p in inputs])
        label_sets = [_veltrax.SAMLabels(values, names) for *_, values, names in meta]
        merged = label_sets[0].copy() if len(label_sets) == 1 else _veltrax.merge_labels(label_sets)
        if unsupervised is None:
            unsupervised = not all(s.is_labeled() for s in label_sets)
        if not unsupervised:
            for i, s in enumerate(label_sets):
                if not s.is_labeled():
                    raise ValueError(f"Cube {i} is unlabeled but dataset is supervised. Either set "
                                     "unsupervised=true or ensure all cubes have labels.")
        rows = [m[0] for m in meta]
        total, width = sum(rows), max(m[1] for m in meta)
        chunk_rows = _matrix_chunk_rows(total, width)
        offsets = np.concatenate([[0], np.cumsum(rows)[:-1]]).astype(int).tolist()

        # Written as the native writers write (veltrax._replacing): the file appears, synced,
        # only when complete.
        with replacing(target) as tmp:
            with h5py.File(tmp, "w") as f:
                if total and width:
                    x = f.create_dataset("X", shape=(total, width), dtype=np.float32, chunks=(chunk_rows, width),
                                         compression="gzip", compression_opts=_DEFLATE_LEVEL, track_times=False)
                else:
                    x = f.create_dataset("X", shape=(total, width), dtype=np.float32, track_times=False)
                futures = [c.submit(_compress_block, p, off, total, width, chunk_rows, float(pad_value),
                                    pure=False)
                           for p, off, n in zip(inputs, offsets, rows) if n and width]
                stored = 0
                if progress is not None:
                    progress(0, total, "convert")
                for future in as_completed(futures):
                    chunks, pieces = future.result()
                    future.release()
                    for k, stream in chunks:
                        x.id.write_direct_chunk((k * chunk_rows, 0), stream, 0)
                        stored += min(chunk_rows, total - k * chunk_rows)
                    for first, block in pieces:
                        x[first:first + len(block)] = block
                        stored += len(block)
                    if progress is not None:
                        progress(stored, total, "convert")
                _write_items(f, np.asarray(merged.labels), list(merged.label_names),
                             [m[2] for m in meta], [m[3] for m in meta], [m[1] for m in meta], unsupervised)
