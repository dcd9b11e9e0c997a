"""The same objects used from several Python threads at once.

Every run happens in a fresh interpreter with a time limit: a deadlock fails
the test instead of hanging the suite, and a crash shows as a failed exit.
"""
import json
import os
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))

SETUP = """
import json, os, random, sys, threading, time
import numpy as np
import _veltrax as vx
sys.path.insert(0, {here!r})
from dataset_files import write_h5sam

NL, NC, L = 30, 50, 256

def make_scan(seed=0):
    rng = np.random.default_rng(seed)
    data = rng.integers(-127, 128, size=(NL * NC, L), dtype=np.int8)
    h = vx.SAMHeader(NC, NL, L, 100.0, 0, 10.0, mode="m", cellid="c" * 40)
    labels = vx.SAMLabels(rng.integers(-1, 4, size=NL * NC).astype(np.int8), ["healthy", "a", "b", "c"])
    return vx.SAMScan.from_data(data, h, list(rng.integers(0, 5, size=NL * NC)), labels)

def consistent(s):
    # One snapshot (a copy) must be whole: every part agrees with its header.
    h = s.header
    n = h.nlines * h.scanspline
    ok = s.data.shape == (n, h.scanlen) and len(s.samlabels) == n
    ok &= s.starts is None or len(s.starts) == n
    return bool(ok)

def run_threads(work, n, seconds):
    errors = []
    stop = time.monotonic() + seconds
    def body(k):
        rnd = random.Random(k)
        try:
            while time.monotonic() < stop:
                work(k, rnd)
        except BaseException as e:  # reported, not swallowed
            errors.append(repr(e))
    threads = [threading.Thread(target=body, args=(k,)) for k in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors
"""


def run_script(body, timeout=120):
    script = SETUP.format(here=HERE) + textwrap.dedent(body)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_mixed_operations_on_one_scan_never_tear_it():
    r = run_script("""
    s = make_scan()
    original = s.copy()
    other = vx.SAMLabels([0, 1, 2], ["healthy", "x", "y"])
    torn = []

    def op(k, rnd):
        c = rnd.randrange(14)
        try:
            if c == 0:
                s._rotate(rnd.choice([90, 180, 270]))
            elif c == 1:
                s._mirror(rnd.choice("xy"))
            elif c == 2:
                s._downsample(2, rnd.choice(["mean", "sample", "decimate"])) if s.scanlen > 24 else s._assign(original)
            elif c == 3:
                s._zgate_ip(0.1, 32)
            elif c == 4:
                n, m = s.shape
                s._rectangle_select_ip(0, n, 0, m)
            elif c == 5:
                s._assign(original)
            elif c == 6:
                s.psd(16, 8)
                s.image("power")
            elif c == 7:
                cp = s.copy()
                if not consistent(cp):
                    torn.append("copy")
            elif c == 8:
                v = s.data
                rows = s[0:3]
                if v.ndim != 2 or rows.shape[1] != rows[0].shape[0]:
                    torn.append("view")
            elif c == 9:
                h = s.header
                h.mode = "mode-" + str(rnd.random())
                _ = (h.json_str(), h.to_json(), h.copy() == h, s.samplespacing, len(s))
            elif c == 10:
                s.samlabels.clean_labels()
                s.samlabels.relabel({"a": "renamed"} if rnd.random() < 0.5 else {"renamed": "a"})
            elif c == 11:
                vx.merge_labels([s.samlabels, other, s.samlabels]).class_distribution()
                s.samlabels.merge(other)
            elif c == 12:
                s.samlabels = s.samlabels.copy()
                s.header = s.header  # its own embedded header: one lock
                s.labels, s.label_names, s.timescale, s.starts
            else:
                s._rotated(90)._mirrored("x")._downsampled(2, "mean")
                s._rectangle_select(0, 1, 0, 1)
                s._time_range_select(0.0, 100.0)
        except (ValueError, KeyError) as e:
            # A shape, length or name may have changed since this thread read
            # it; but one call never sees its own scan disagree with itself.
            if "match" in str(e):
                torn.append(str(e))

    errors = run_threads(op, 6, 4.0)
    print(json.dumps({"errors": errors, "torn": torn, "final": consistent(s) and consistent(s.copy())}))
    """)
    assert r == {"errors": [], "torn": [], "final": True}


def test_dataset_shared_between_threads():
    r = run_script("""
    scans = [make_scan(1), make_scan(2)]
    ds = vx.SAMDataset(scans)
    before = ds.X.copy()
    shapes = set()
    torn = []

    def op(k, rnd):
        c = rnd.randrange(8)
        if c == 0:
            ds._preprocess(rnd.choice(["normalize", "detrend"]))
        elif c == 1:
            x = ds.X
            shapes.add(x.shape)
            ds.get_cube_X(1)
        elif c == 2:
            cp = ds.copy()
            shapes.add(cp.X.shape)
        elif c == 3:
            ds.labels.class_distribution()
            ds.to_one_hot(), ds.to_binary(1), ds.class_distribution()
        elif c == 4:
            try:
                ds._relabel({"a": "b2"} if rnd.random() < 0.5 else {"b2": "a"})
            except IndexError:
                pass  # renamed by another thread meanwhile
        elif c == 5:
            w = rnd.choice([3, 5])
            ds.Z = np.full((ds.num_samples, w), w, np.float32)
            z = ds.get_cube_Z(rnd.randrange(2))
            if not (z == z.shape[2]).all():
                torn.append("Z")
            ds.train_indices = list(range(rnd.randrange(1, 50)))
            if len(set(np.diff(ds.train_indices))) > 1:
                torn.append("indices")
            ds.spatial, ds.handler_ids, ds.cube_counts, ds.Z
        elif c == 6:
            vx.SAMDataset([scans[k % 2], scans[1 - k % 2]])
            scans[k % 2]._mirror("x")
        else:
            try:
                ds.labels.relabel({"c": "c2"} if rnd.random() < 0.5 else {"c2": "c"})
            except KeyError:
                pass  # renamed by another thread meanwhile

    errors = run_threads(op, 5, 3.0)
    print(json.dumps({"errors": errors, "torn": torn, "shapes": sorted(shapes), "x": list(ds.X.shape),
                      "want": list(before.shape)}))
    """)
    assert r["errors"] == [] and r["torn"] == []
    assert r["shapes"] == [r["want"]] and r["x"] == r["want"]


def test_distinct_objects_in_threads_match_the_serial_run(tmp_path):
    r = run_script(f"""
    def pipeline(k):
        s = make_scan(10 + k)
        s._rotate(90)
        s._downsample(2, "decimate")
        s._zgate_ip(0.1, 24)
        path = os.path.join({str(tmp_path)!r}, f"s{{k}}.h5sam")
        s.to_h5sam(path)
        t = vx.SAMScan.from_file(path, mmap=True)
        f, p = t.psd(16, 8)
        ds = vx.SAMDataset([t, s])
        ds._preprocess("bp", cutoff_low=5e6, cutoff_high=20e6, fs=50e6)
        return [t.image("power"), p, ds.X, ds.to_one_hot(), vx.utils.kurt(ds.X),
                vx.preprocessing.medfilt(ds.X, 5), t.samlabels.to_binary(1)]

    serial = [pipeline(k) for k in range(4)]
    results = [None] * 4
    def body(k):
        for _ in range(3):
            results[k] = pipeline(k)
    threads = [threading.Thread(target=body, args=(k,)) for k in range(4)]
    for t in threads: t.start()
    for t in threads: t.join()
    same = all(len(a) == len(b) and all(np.array_equal(x, y) for x, y in zip(a, b))
               for a, b in zip(results, serial))
    print(json.dumps({{"same": same}}))
    """)
    assert r == {"same": True}


def test_progress_callback_touching_the_busy_object_raises_instead_of_hanging():
    r = run_script("""
    big = vx.SAMScan.from_data(np.ones((4000, 1024), np.int8), vx.SAMHeader(100, 40, 1024, 100.0, 0, 1.0))
    seen = []
    def callback(done, total, what):
        seen.append(what)
        big.shape  # the scan is being changed by this very call
    vx._set_progress_callback(callback, 0.0)
    try:
        big._downsample(2, "decimate")
        outcome = "returned"
    except RuntimeError as e:
        outcome = str(e)
    vx._set_progress_callback(None)
    print(json.dumps({"outcome": outcome, "scanlen": big.scanlen, "rows": big.data.shape[1]}))
    """, timeout=60)
    assert r == {"outcome": "object is in use by the call running on this thread", "scanlen": 1024, "rows": 1024}


def test_child_forked_while_another_thread_changes_an_object_can_use_it():
    # The thread holding the scan's lock does not exist in the child.
    r = run_script("""
    x8 = ((np.arange(20000 * 1024) * 7919) % 255 - 127).astype(np.int8).reshape(20000, 1024)
    big = vx.SAMScan.from_data(x8, vx.SAMHeader(200, 100, 1024, 100.0, 0, 1.0))
    inside = threading.Event()
    def report(done, total, what):
        inside.set()
    vx._set_progress_callback(report, 0.0)
    t = threading.Thread(target=lambda: big._downsample(2, "decimate"))
    t.start()
    inside.wait()
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        vx._set_progress_callback(None)
        big._mirror("x")
        ok = big.data.shape == (20000, 1024) and np.array_equal(big.data, x8.reshape(100, 200, 1024)[:, ::-1].reshape(20000, 1024))
        os.write(w, b"1" if ok else b"0")
        os._exit(0)
    os.close(w)
    got = os.read(r, 1)
    os.waitpid(pid, 0)
    t.join()
    vx._set_progress_callback(None)
    print(json.dumps({"child": got.decode(), "parent_scanlen": big.scanlen}))
    """, timeout=60)
    assert r == {"child": "1", "parent_scanlen": 512}
