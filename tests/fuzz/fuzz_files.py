"""Seeded fuzzing of the file readers.

Valid .h5sam and .h5samd files are mutated (bit flips, truncation, overwritten
and zeroed ranges, corrupted chunks) or rebuilt with a structural fault
(attribute and dataset types and shapes changed, members missing, huge
dimensions, bad rates), then sent through every reader and the calls made after
reading (transforms, spectra, images, datasets, conversion, writing back).
Python exceptions are the expected outcome; a crash or a hang is a finding.

Cases run in worker subprocesses, many per worker; a worker that dies or stops
is replaced and the case it was on is run again alone. A crash or hang that
the HDF5 library also shows on the same bytes without this module (h5py, or
h5walk.c: plain C calls of the system's HDF5, the one the module is linked
with) is reported apart as the library's.

    python tests/fuzz/fuzz_files.py --cases N [--seed S] [--jobs J] [--out DIR]

Exit status 1 when a crash or hang of this module was found, else 0.
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

CASE_TIMEOUT = 60.0  # seconds one case may take in a worker (the machine may be busy)
BATCH = 200  # cases per worker
MEMORY_LIMIT = 3 << 30  # address space of a worker: huge sizes fail instead of swapping

# ---- seed files --------------------------------------------------------------------------------


def make_seeds(directory):
    """Valid files of each kind, written by the module itself."""
    import numpy as np
    import _veltrax as vx

    rng = np.random.default_rng(1234)
    seeds = []

    def scan(cols, lines, scanlen, starts=False, names=("healthy", "crack", "void"), extra=None):
        t = np.arange(scanlen)
        data = (100 * np.sin(t / 3.0)[None, :] + rng.normal(0, 8, (cols * lines, scanlen))).clip(-128, 127)
        header = vx.SAMHeader(cols, lines, scanlen, 100.0, 50, 10.0, mode="echo", cellid="c1",
                              extra=extra or {"gain": 1.5, "note": "x", "n": 3})
        labels = vx.SAMLabels(rng.integers(-1, len(names), cols * lines).astype(np.int8), list(names))
        st = rng.integers(-1, scanlen // 2, cols * lines).astype(np.int32) if starts else None
        return vx.SAMScan.from_data(data.astype(np.int8), header, st, labels)

    small = scan(4, 3, 64, starts=True)
    plain = scan(5, 2, 48)
    wide = scan(6, 5, 80, names=("healthy", "Void"))
    for name, s in (("small.h5sam", small), ("plain.h5sam", plain), ("wide.h5sam", wide)):
        p = os.path.join(directory, name)
        s.to_h5sam(p)
        seeds.append(p)
    d = vx.SAMDataset([small, plain])
    p = os.path.join(directory, "pooled.h5samd")
    d.save(p)
    seeds.append(p)
    p = os.path.join(directory, "converted.h5samd")
    vx.io.convert_h5sam_to_h5samd([seeds[0], seeds[2]], p)
    seeds.append(p)
    # Small files of many chunks (the module's own chunks hold up to 1 MiB):
    # deflate-only whole-row chunks take the parallel chunk reader, shuffled
    # ones the library's.
    for src, name, member, shuffle in ((seeds[2], "chunks.h5sam", "data", False),
                                      (seeds[2], "shuffled.h5sam", "data", True),
                                      (seeds[4], "chunks.h5samd", "X", False)):
        p = os.path.join(directory, name)
        rechunk(src, p, member, shuffle)
        seeds.append(p)
    return seeds


def rechunk(src, dst, member, shuffle):
    import h5py

    def change(fi, fo):
        data = fi[member][()]
        del fo[member]
        fo.create_dataset(member, data=data, chunks=(3, data.shape[1]), compression="gzip",
                          compression_opts=3, shuffle=shuffle)

    rebuild(src, dst, change)


def chunk_ranges(path):
    """(offset, size) of every stored chunk of the file's datasets."""
    import h5py

    ranges = []

    def visit(name, obj):
        if isinstance(obj, h5py.Dataset) and obj.chunks is not None:
            for i in range(obj.id.get_num_chunks()):
                info = obj.id.get_chunk_info(i)
                ranges.append((info.byte_offset, info.size))

    with h5py.File(path, "r") as f:
        f.visititems(visit)
    return ranges


# ---- mutations ----------------------------------------------------------------------------------

HUGE = [2 ** 31, 2 ** 31 - 1, 2 ** 32 + 3, 2 ** 62, -1, -(2 ** 40), 0]
BAD_FLOATS = [0.0, -5.0, float("nan"), float("inf"), -float("inf"), 1e308, 5e-324]


def byte_mutation(rng, blob, chunks):
    blob = bytearray(blob)
    kind = rng.choice(["flip", "flip", "truncate", "overwrite", "zero", "splice", "chunk", "chunk"])
    if kind == "flip":
        for _ in range(rng.randint(1, 24)):
            i = rng.randrange(len(blob))
            blob[i] ^= 1 << rng.randrange(8)
    elif kind == "truncate":
        del blob[rng.randrange(len(blob)):]
    elif kind in ("overwrite", "zero"):
        start = rng.randrange(len(blob))
        n = rng.randint(1, 64)
        fill = bytes(rng.randrange(256) for _ in range(n)) if kind == "overwrite" else bytes(n)
        blob[start:start + n] = fill[: len(blob) - start]
    elif kind == "splice":
        a, b = rng.randrange(len(blob)), rng.randrange(len(blob))
        n = rng.randint(1, 256)
        piece = blob[a:a + n]
        blob[b:b + len(piece)] = piece
    elif kind == "chunk" and chunks:
        off, size = rng.choice(chunks)
        # an earlier truncation may have cut the chunk short
        size = max(0, min(size, len(blob) - off - 1))
        how = rng.choice(["garbage", "zero", "flip", "shift"])
        if how == "garbage":
            n = min(size, rng.randint(1, 512))
            start = off + rng.randrange(max(1, size - n + 1))
            blob[start:start + n] = bytes(rng.randrange(256) for _ in range(n))
        elif how == "zero":
            blob[off:off + size] = bytes(size)
        elif how == "flip" and size > 0:
            i = off + rng.randrange(size)
            blob[i] ^= 0xFF
        else:
            blob[off:off + size] = blob[off + 1:off + size + 1]
    return bytes(blob)


def rebuild(src, dst, change):
    """Copies src to dst with h5py, letting `change(f_in, f_out)` alter the copy."""
    import h5py

    with h5py.File(src, "r") as fi, h5py.File(dst, "w") as fo:
        for name in fi:
            fi.copy(fi[name], fo, name=name)
        change(fi, fo)


def structural_mutation(rng, src, dst):
    import h5py
    import numpy as np

    kind = rng.choice(["attr", "attr", "dtype", "shape", "missing", "huge", "huge", "strings", "scalar", "group"])
    is_scan = src.endswith(".h5sam")

    def change(fi, fo):
        members = list(fo.keys())
        if kind == "attr" and "header" in fo and isinstance(fo["header"], h5py.Group):
            g = fo["header"]
            name = rng.choice(list(g.attrs.keys()) + ["scanlen", "samplerate", "nlines"])
            value = rng.choice([
                rng.choice(HUGE), rng.choice(BAD_FLOATS), "text", b"bytes", np.array([1, 2, 3]),
                np.zeros((2, 2)), np.array([], dtype=np.int64), np.uint64(2 ** 64 - 1), np.int8(-3),
                np.array([b"a", b"bc"]), True, np.float16(2.5), np.complex64(1 + 2j),
            ])
            if name in g.attrs:
                del g.attrs[name]
            g.attrs[name] = value
        elif kind == "dtype" and members:
            name = rng.choice(members)
            obj = fo[name]
            if isinstance(obj, h5py.Dataset):
                data = obj[()]
                del fo[name]
                to = rng.choice([np.float64, np.int16, np.uint8, np.int64, np.float32, bool, "S4", "compound"])
                try:
                    if to == "compound":
                        arr = np.zeros(np.shape(data), dtype=[("a", "i4"), ("b", "f8")])
                    else:
                        arr = np.asarray(data).astype(to)
                except (TypeError, ValueError):
                    arr = np.zeros(np.shape(data), dtype=np.float64)
                fo.create_dataset(name, data=arr)
        elif kind == "shape" and members:
            name = rng.choice(members)
            obj = fo[name]
            if isinstance(obj, h5py.Dataset):
                data = np.asarray(obj[()])
                del fo[name]
                flat = data.reshape(-1)
                how = rng.choice(["1d", "3d", "transpose", "empty_rows", "empty_cols", "cut", "extend"])
                if how == "1d":
                    new = flat
                elif how == "3d":
                    new = flat[: (flat.size // 2) * 2].reshape(-1, 2, 1) if flat.size >= 2 else flat.reshape(1, 1, -1)
                elif how == "transpose" and data.ndim == 2:
                    new = data.T
                elif how == "empty_rows":
                    new = np.zeros((0,) + data.shape[1:], dtype=data.dtype)
                elif how == "empty_cols" and data.ndim == 2:
                    new = np.zeros((data.shape[0], 0), dtype=data.dtype)
                elif how == "cut" and data.ndim >= 1 and data.shape[0] > 1:
                    new = data[: rng.randrange(data.shape[0])]
                else:
                    new = np.concatenate([data, data]) if data.ndim >= 1 else np.array([data, data])
                fo.create_dataset(name, data=new)
        elif kind == "missing" and members:
            for name in rng.sample(members, rng.randint(1, min(2, len(members)))):
                del fo[name]
        elif kind == "huge":
            target = rng.choice(["data", "labels", "starts", "label_names"] if is_scan else
                                ["X", "labels", "cube_shapes", "scanlens", "Z", "V", "label_names"])
            if target in fo:
                dt = fo[target].dtype
                del fo[target]
            else:
                dt = np.float32 if target in ("X", "Z", "V") else np.int8
            if dt.kind in "OSU":
                dt = np.dtype("S4")
            big = rng.choice([2 ** 20, 2 ** 31, 2 ** 34, 2 ** 40])
            if target == "label_names":
                # every name is its own chunk (the format's layout), so a million
                # names take minutes to write back: slow, not stuck
                big = rng.choice([4096, 2 ** 31, 2 ** 40])
            two_d = target in ("data", "X", "Z", "V", "cube_shapes")
            shape = (big, rng.choice([1, 2, 64])) if two_d else (big,)
            if two_d and rng.random() < 0.5:
                shape = (rng.choice([1, 2, 12]), big)
            chunks = tuple(min(s, 1024) for s in shape)
            fo.create_dataset(target, shape=shape, dtype=dt, chunks=chunks, maxshape=(None,) * len(shape))
        elif kind == "strings" and "label_names" in fo:
            del fo["label_names"]
            choice = rng.choice(["vlen", "long", "empty", "int", "2d", "utf8"])
            if choice == "vlen":
                fo.create_dataset("label_names", data=["healthy", "", "x" * 1000], dtype=h5py.string_dtype())
            elif choice == "long":
                fo.create_dataset("label_names", data=np.array([b"h" * 70000]))
            elif choice == "empty":
                fo.create_dataset("label_names", shape=(0,), dtype="S1")
            elif choice == "int":
                fo.create_dataset("label_names", data=np.arange(5))
            elif choice == "2d":
                fo.create_dataset("label_names", data=np.array([[b"a", b"b"], [b"c", b"d"]]))
            else:
                fo.create_dataset("label_names", data=["h\u00e9", "\u2603"], dtype=h5py.string_dtype("utf-8"))
        elif kind == "scalar" and members:
            name = rng.choice(members)
            del fo[name]
            fo.create_dataset(name, data=rng.choice([np.int64(7), np.float64(2.5), b"s"]))
        elif kind == "group" and members:
            name = rng.choice(members)
            del fo[name]
            fo.create_group(name)
        if is_scan and rng.random() < 0.2 and "header" in fo and isinstance(fo["header"], h5py.Group):
            fo["header"].attrs["samplerate"] = rng.choice(BAD_FLOATS)

    rebuild(src, dst, change)


def make_case(seeds, chunks, seed, index, directory):
    """Writes case `index` of the campaign `seed`; returns its path."""
    rng = random.Random(seed * 1_000_003 + index)
    src = rng.choice(seeds)
    dst = os.path.join(directory, f"case{index}" + os.path.splitext(src)[1])
    mode = rng.random()
    if mode < 0.55:
        with open(src, "rb") as f:
            blob = f.read()
        blob = byte_mutation(rng, blob, chunks[src])
        if rng.random() < 0.25:
            blob = byte_mutation(rng, blob, chunks[src])
        with open(dst, "wb") as f:
            f.write(blob)
    else:
        try:
            structural_mutation(rng, src, dst)
        except Exception:  # an impossible change for this file: use the copy
            shutil.copyfile(src, dst)
        if mode > 0.9:
            with open(dst, "rb") as f:
                blob = f.read()
            try:
                spans = chunk_ranges(dst)
            except Exception:
                spans = []
            with open(dst, "wb") as f:
                f.write(byte_mutation(rng, blob, spans))
    return dst


# ---- the calls under test ------------------------------------------------------------------------


def scan_calls(vx, s, out):
    yield lambda: (len(s), s.shape, s.rows, s.cols, s.scanlen, s.samplerate, s.samplespacing)
    yield lambda: s.data.sum()
    yield lambda: s.time(0)
    yield lambda: s.header.to_json() if hasattr(s.header, "to_json") else s.header.__hash__()
    yield lambda: s.normalized_data()
    yield lambda: s.image("max")
    yield lambda: s.image("power")
    yield lambda: s.psd(16, 8)
    yield lambda: s._compute_stft(16, 8)
    yield lambda: s.power_spectrogram(16, 8)
    yield lambda: s._rotated(90)
    yield lambda: s._mirrored("y")
    yield lambda: s._rectangle_select(0, 1, 0, 1)
    yield lambda: s._downsampled(2)
    yield lambda: s._time_range_select(float(s.header.tzero), float(s.header.tzero) + 100.0)
    yield lambda: s._zgate_copy(0.2, 16)
    yield lambda: s[0]
    yield lambda: s.samlabels.class_distribution()
    yield lambda: s.samlabels.to_dict()
    yield lambda: s.copy()
    yield lambda: vx.SAMDataset([s])
    yield lambda: s.to_h5sam(os.path.join(out, "w.h5sam"))
    yield lambda: vx.SAMScan(os.path.join(out, "w.h5sam"))


def dataset_calls(vx, d, out):
    yield lambda: (d.X.shape, d.num_samples, d.num_features, d.maxlen)
    yield lambda: d.labels
    yield lambda: d.spatial
    yield lambda: d.cube_counts
    yield lambda: d.class_distribution()
    yield lambda: d.num_classes
    yield lambda: d.get_cube_X(0)
    yield lambda: d.get_cube_labels(0)
    yield lambda: d.to_binary("healthy")
    yield lambda: d.to_one_hot()
    yield lambda: d.copy()._preprocess("normalize")
    yield lambda: d.copy()._preprocess("envelope")
    yield lambda: d.copy()._preprocess("bp", cutoff_low=1e6, cutoff_high=2e7, fs=1e8)
    yield lambda: d.copy()._preprocess("savgol")
    yield lambda: d.save(os.path.join(out, "w.h5samd"))
    yield lambda: vx.io.read_h5samd(os.path.join(out, "w.h5samd"))


def run_case(vx, path, out):
    """Every reader and the calls after it; exceptions are the expected outcome."""

    def attempt(f):
        try:
            r = f()
            return r
        except Exception:
            return None

    def drain(calls):
        for call in calls:
            attempt(call)

    if path.endswith(".h5sam"):
        attempt(lambda: vx.io.read_h5sam(path))
        s = attempt(lambda: vx.SAMScan(path))
        if s is not None:
            drain(scan_calls(vx, s, out))
        lazy = attempt(lambda: vx.SAMScan(path, mmap=True))
        if lazy is not None:
            # loaded, it is the scan above: only the ways into loading
            attempt(lambda: len(lazy))
            attempt(lambda: lazy.copy())
            attempt(lambda: lazy._rotate(90))
            attempt(lambda: lazy.load())
            attempt(lambda: lazy.psd(16, 8))
        attempt(lambda: vx.io.convert_h5sam_to_h5samd([path], os.path.join(out, "c.h5samd")))
        attempt(lambda: vx.SAMDataset.convert_from_paths([path, path], os.path.join(out, "c2.h5samd")))
    else:
        attempt(lambda: vx.io.read_h5samd(path))
        d = attempt(lambda: vx.SAMDataset.load(path))
        if d is not None:
            drain(dataset_calls(vx, d, out))


def worker(seed, first, count, seeds_dir, sanitized):
    """Runs cases first .. first+count-1, announcing each on stdout."""
    import resource

    if not sanitized:  # the sanitizers reserve vast address space; they cap allocations themselves
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
    import _veltrax as vx

    with open(os.path.join(seeds_dir, "seeds.json")) as f:
        meta = json.load(f)
    seeds, chunks = meta["seeds"], {k: [tuple(c) for c in v] for k, v in meta["chunks"].items()}
    # Cases are written and rewritten many times: memory-backed files make the
    # writer's syncs free.
    work = tempfile.mkdtemp(prefix="fuzz-case-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        for i in range(first, first + count):
            print(f"start {i}", flush=True)
            try:
                path = make_case(seeds, chunks, seed, i, work)
            except Exception as e:  # a fault of the mutator, not of the module: reported, then skipped
                print(f"unmade {i} {type(e).__name__}: {e}", file=sys.stderr, flush=True)
                print(f"done {i}", flush=True)
                continue
            print(f"made {i}", flush=True)
            out = os.path.join(work, "out")
            os.makedirs(out, exist_ok=True)
            run_case(vx, path, out)
            shutil.rmtree(out, ignore_errors=True)
            os.unlink(path)
            print(f"done {i}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


# ---- the campaign --------------------------------------------------------------------------------


ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SANITIZED = False  # set by --sanitized: workers load the ASan+UBSan build of ./run.sh sanitize


def sanitizer_env():
    def gcc_lib(name):
        return subprocess.run(["g++", "-print-file-name=" + name], capture_output=True, text=True).stdout.strip()

    return {
        "PYTHONPATH": os.path.join(ROOT, "build", "asan") + os.pathsep + os.environ.get("PYTHONPATH", ""),
        "LD_PRELOAD": gcc_lib("libasan.so") + ":" + gcc_lib("libstdc++.so"),
        "ASAN_OPTIONS": "detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=3072",
        "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
    }


# glibc fills fresh and freed blocks with this byte: reads of uninitialised or
# freed memory then fail the same way in a long batch and in a case run alone.
PERTURB = {"MALLOC_PERTURB_": "165"}


def spawn(seed, first, count, seeds_dir, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), **PERTURB)
    if SANITIZED:
        env.update(sanitizer_env())
    return subprocess.Popen([sys.executable, __file__, "--worker", str(seed), str(first), str(count), seeds_dir,
                             str(int(SANITIZED))],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def run_batch(seed, first, count, seeds_dir, threads):
    """Runs a batch; returns [(index, 'crash'|'hang', detail)] for the cases that failed."""
    import selectors

    findings = []
    while count > 0:
        proc = spawn(seed, first, count, seeds_dir, threads)
        sel = selectors.DefaultSelector()
        sel.register(proc.stdout, selectors.EVENT_READ)
        current, deadline, finished = None, time.monotonic() + CASE_TIMEOUT * 3, first - 1
        hung = made = False
        while True:
            if not sel.select(timeout=max(0.0, deadline - time.monotonic())):
                hung = True
                proc.kill()
                break
            line = proc.stdout.readline()
            if not line:
                break
            kind, _, num = line.strip().partition(" ")
            if kind == "start":
                current, deadline, made = int(num), time.monotonic() + CASE_TIMEOUT, False
            elif kind == "made":
                made = True
            elif kind == "done":
                finished, current = int(num), None
        proc.wait()
        stderr = proc.stderr.read()
        sel.close()
        proc.stdout.close()
        proc.stderr.close()
        if not hung and proc.returncode == 0:
            break
        failed = current if current is not None else finished + 1
        detail = "timeout" if hung else f"exit {proc.returncode}: {stderr.strip()[-2000:]}"
        # A failure before the case file was made is h5py's, while mutating.
        where = "" if made or current is None else "making: "
        findings.append((failed, where + ("hang" if hung else "crash"), detail))
        count -= failed + 1 - first
        first = failed + 1
    return findings


def alone(seed, index, seeds_dir):
    """Re-runs one case in its own worker: (reproduced, kind, detail)."""
    found = run_batch(seed, index, 1, seeds_dir, 1)
    return (True,) + found[0][1:] if found else (False, None, "")


H5PY_CHECK = """
import sys, h5py, numpy
def touch(name, obj):
    for v in obj.attrs.values():
        pass
    if isinstance(obj, h5py.Dataset):
        obj[()]
with h5py.File(sys.argv[1], "r") as f:
    for v in f.attrs.values():
        pass
    f.visititems(touch)
"""


def build_walker(out_dir):
    """tests/fuzz/h5walk.c compiled against the HDF5 the module is linked with, or None without a
    compiler: the system's (h5cc), or the static one a self-contained wheel carries, named by
    VELTRAX_FUZZ_HDF5_PREFIX (packaging/build_static_deps.sh's prefix)."""
    exe = os.path.join(out_dir, "h5walk")
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "h5walk.c")
    prefix = os.environ.get("VELTRAX_FUZZ_HDF5_PREFIX")
    if prefix:
        cmd = ["cc", "-O1", "-o", exe, src, "-I" + os.path.join(prefix, "include"),
               os.path.join(prefix, "lib", "libhdf5.a"), os.path.join(prefix, "lib", "libz.a"), "-lm", "-ldl",
               "-lpthread"]
        return exe if subprocess.run(cmd, capture_output=True, cwd=out_dir).returncode == 0 else None
    h5cc = shutil.which("h5cc")
    # run in out_dir: h5cc leaves its object file in the working directory
    if h5cc and subprocess.run([h5cc, "-O1", "-o", exe, src], capture_output=True, cwd=out_dir).returncode == 0:
        return exe
    return None


def library_reproduces(path, walker):
    """True when the HDF5 library alone crashes or hangs on the file: plain C calls of the system's HDF5
    (the one this module is linked with), or h5py (its own HDF5)."""
    checks = [[walker, path, "header"], [walker, path]] if walker else []
    checks.append([sys.executable, "-c", H5PY_CHECK, path])
    for cmd in checks:
        try:
            r = subprocess.run(cmd, capture_output=True, timeout=CASE_TIMEOUT * 2, env=dict(os.environ, **PERTURB))
        except subprocess.TimeoutExpired:
            return True
        if r.returncode < 0 or r.returncode >= 128:
            return True
    return False


def campaign(start, cases, seed, jobs, out_dir):
    import concurrent.futures

    os.makedirs(out_dir, exist_ok=True)
    seeds_dir = os.path.join(out_dir, "seeds")
    os.makedirs(seeds_dir, exist_ok=True)
    seeds = make_seeds(seeds_dir)
    with open(os.path.join(seeds_dir, "seeds.json"), "w") as f:
        json.dump({"seeds": seeds, "chunks": {s: chunk_ranges(s) for s in seeds}}, f)

    started = time.monotonic()
    end = start + cases
    batches = [(b, min(BATCH, end - b)) for b in range(start, end, BATCH)]
    findings = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        runs = [pool.submit(run_batch, seed, b, n, seeds_dir, 1 + k % 2) for k, (b, n) in enumerate(batches)]
        for r in runs:
            findings.extend(r.result())

    ours, library, flaky, once = [], [], [], []
    keep = os.path.join(out_dir, "findings")
    shutil.rmtree(keep, ignore_errors=True)  # only this campaign's
    walker = build_walker(out_dir) if findings else None
    with open(os.path.join(seeds_dir, "seeds.json")) as f:
        meta = json.load(f)
    os.makedirs(keep, exist_ok=True)
    for index, kind, detail in findings:
        path = make_case(meta["seeds"], {k: [tuple(c) for c in v] for k, v in meta["chunks"].items()}, seed,
                         index, keep)
        entry = {"case": index, "kind": kind, "detail": detail[-600:], "file": path}
        # The library alone first (quick); what it does not show is run again alone.
        if kind.startswith("making: ") or library_reproduces(path, walker):
            library.append(entry)
            continue
        reproduced, kind1, detail1 = alone(seed, index, seeds_dir)
        if reproduced:
            entry.update(kind=kind1, detail=detail1[-600:])
        else:
            # Only within its batch: its batch is run again up to it. A failure that comes back
            # there is ours; one that does not (a case that timed out on a loaded machine, or
            # damage an earlier case did that shows only sometimes) is reported, not counted.
            k = (index - start) // BATCH
            first = start + k * BATCH
            if not any(i == index for i, _, _ in run_batch(seed, first, index - first + 1, seeds_dir, 1 + k % 2)):
                once.append(entry)
                continue
            flaky.append(entry)
        ours.append(entry)
    elapsed = time.monotonic() - started
    report = {"seed": seed, "first_case": start, "cases": cases, "seconds": round(elapsed, 1), "ours": ours,
              "library": library, "only_in_batch": [e["case"] for e in flaky], "not_repeated": once}
    with open(os.path.join(out_dir, "report.json"), "w") as f:
        json.dump(report, f, indent=1)
    print(f"fuzz: {cases} cases from {start}, seed {seed}, {elapsed:.0f} s: {len(ours)} crash/hang of ours, "
          f"{len(library)} of the HDF5 library, {len(once)} not repeated (report: {os.path.join(out_dir, 'report.json')})")
    for e in ours:
        print(f"  OURS    case {e['case']} {e['kind']}: {e['file']}\n    {e['detail'][:300]}")
    for e in library:
        print(f"  LIBRARY case {e['case']} {e['kind']}: {e['file']}")
    for e in once:
        print(f"  ONCE    case {e['case']} {e['kind']}, not repeated alone nor in its batch again: {e['file']}\n"
              f"    {e['detail'][:300]}")
    return 1 if ours else 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        seed, first, count, seeds_dir = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
        worker(seed, first, count, seeds_dir, sys.argv[6] == "1")
        return 0
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cases", type=int, default=500)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--start", type=int, default=0, help="first case index (a campaign may be run in parts)")
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--sanitized", action="store_true", help="run the cases on the ASan+UBSan build (build/asan)")
    ap.add_argument("--out", default=os.path.join(ROOT, "build", "fuzz"))
    a = ap.parse_args()
    global SANITIZED
    SANITIZED = a.sanitized
    return campaign(a.start, a.cases, a.seed, a.jobs, os.path.abspath(a.out))


if __name__ == "__main__":
    sys.exit(main())
