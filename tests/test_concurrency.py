"""Long calls without the interpreter lock: Ctrl-C, progress reports, fork,
thread-creation failures and thread-count independence.

Everything that sends signals, forks or limits memory runs in a fresh
interpreter with a time limit, so a hang fails the test instead of the suite.
"""
import json
import os
import subprocess
import sys
import textwrap
import threading
from stop_latency import STOP_LATENCY

import numpy as np
import pytest

import _veltrax as vx
from _veltrax import preprocessing as pp

from dataset_files import leftovers

HERE = os.path.dirname(os.path.abspath(__file__))

# A 200 x 200 acquisition of 1,024 samples, as int8 and as float32 rows; cheap
# to build (no random generator) and not constant, so filters do real work.
DATA_SETUP = """
import os, signal, sys, threading, time, json
# Ctrl-C raises KeyboardInterrupt even when this was started with SIGINT
# ignored, as shells start background jobs.
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np
import h5py
import _veltrax as vx
sys.path.insert(0, {here!r})
from dataset_files import write_h5sam, leftovers
ROWS, COLS = {rows}, 1024
x8 = ((np.arange(ROWS * COLS, dtype=np.int64) * 7919) % 255 - 127).astype(np.int8).reshape(ROWS, COLS)
x = x8.astype(np.float32)
"""


def run_script(body, rows=40_000, timeout=120, env=None):
    """Runs setup + body in a fresh interpreter; the body prints one JSON line."""
    script = DATA_SETUP.format(here=HERE, rows=rows) + textwrap.dedent(body)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout,
                         env=dict(os.environ, **(env or {})))
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---- Ctrl-C ---------------------------------------------------------------------

# Each call takes about 1 to 3 s on two cores with this data; SIGINT comes
# once it is under way. `prepare` runs before, `call` is the interrupted call.
# The last entry is evaluated after the interrupted call: the object it used
# must be as it was.
SIGINT_CASES = {
    # On a fast machine one call of a pure function can end before the signal
    # comes: those are repeated until it does.
    "bp": ("xx = np.concatenate([x, x])", "for _ in range(100): y = vx.preprocessing.bp(xx, 1e6, 5e6, 50e6)", "True"),
    "medfilt": ("", "for _ in range(100): y = vx.preprocessing.medfilt(x, 5)", "True"),
    # This call keeps the interpreter lock; the stop check takes it anyway.
    "SAMDataset._preprocess": (
        """
        scan = vx.SAMScan.from_file(write_h5sam(os.path.join(d, "in.h5sam"), x8, 200, ROWS // 200))
        ds = vx.SAMDataset([scan] * 4)  # long enough to be under way when the signal comes
        before = ds.X.copy()
        """,
        'ds._preprocess("medfilt", kernel_size=5)',
        "np.array_equal(ds.X, before)",
    ),
    "save": (
        """
        scan = vx.SAMScan.from_file(write_h5sam(os.path.join(d, "in.h5sam"), x8, 200, ROWS // 200))
        ds = vx.SAMDataset([scan])
        """,
        "ds.save(target)",
        "True",
    ),
    "SAMScan._downsample": (
        "scan = vx.SAMScan.from_data(x8, vx.SAMHeader(200, ROWS // 200, 1024, 100.0, 0, 1.0))",
        'scan._downsample(2, "decimate")',
        "scan.scanlen == 1024 and scan.downsample_factor == 1 and np.array_equal(scan.data, x8)",
    ),
    "SAMScan.psd": (
        "scan = vx.SAMScan.from_data(x8, vx.SAMHeader(200, ROWS // 200, 1024, 100.0, 0, 1.0))",
        "for _ in range(100): scan.psd()",
        "np.array_equal(scan.data, x8)",
    ),
    # 100,000 header keys: the attributes are written and read with stop checks.
    "to_h5sam large extra": (
        """
        scan = vx.SAMScan.from_data(x8[:4], vx.SAMHeader(2, 2, 1024, 100.0, 0, 1.0,
                                    extra={f"k{i:06d}": i for i in range(100_000)}))
        scan_target = os.path.join(d, "out.h5sam")
        with open(scan_target, "wb") as f:
            f.write(b"previous contents")
        """,
        "scan.to_h5sam(scan_target)",
        "open(scan_target, 'rb').read() == b'previous contents'",
    ),
    "SAMScan read large extra": (
        """
        vx.SAMScan.from_data(x8[:4], vx.SAMHeader(2, 2, 1024, 100.0, 0, 1.0,
                             extra={f"k{i:06d}": i for i in range(100_000)})).to_h5sam(os.path.join(d, "in.h5sam"))
        """,
        "vx.SAMScan(os.path.join(d, 'in.h5sam'))",
        "True",
    ),
    "convert": (
        """
        src = write_h5sam(os.path.join(d, "in.h5sam"), x8, 200, ROWS // 200)
        """,
        "vx.io.convert_h5sam_to_h5samd([src, src], target)",
        "True",
    ),
}


@pytest.mark.parametrize("name", sorted(SIGINT_CASES))
def test_sigint_stops_long_call_quickly_and_leaves_target(name, tmp_path):
    prepare, call, check = SIGINT_CASES[name]
    body = f"""
d = {str(tmp_path)!r}
target = os.path.join(d, "out.h5samd")
with open(target, "wb") as f:
    f.write(b"previous contents")
{textwrap.dedent(prepare)}
# Another process sends the signal, as a terminal would, once the progress
# reports show the call under way (less than half done): how fast the machine
# is then decides nothing.
import subprocess
killer_code = ("import os, signal, sys, time; sys.stdin.readline(); print(time.monotonic(), flush=True); "
               "os.kill(%d, signal.SIGINT)" % os.getpid())
killer = subprocess.Popen([sys.executable, "-c", killer_code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          text=True)
told = []
def under_way(done, total, what):
    if not told and done * 2 < total:
        told.append(what)
        killer.stdin.write("go\\n")
        killer.stdin.flush()
vx._set_progress_callback(under_way, interval=0)
outcome = "completed"
try:
    {call}
except KeyboardInterrupt:
    outcome = "interrupted"
    caught = time.monotonic()
    latency = caught - float(killer.stdout.readline())
else:
    latency = None
try:
    vx._set_progress_callback(None)
    killer.stdin.close()
    killer.wait()
    time.sleep(0.05)
except KeyboardInterrupt:
    outcome = "signal came after the call"
vx._set_progress_callback(None)
with open(target, "rb") as f:
    unchanged = f.read() == b"previous contents" and {check}
print(json.dumps(dict(outcome=outcome, latency=latency, unchanged=bool(unchanged), leftovers=leftovers(d))))
"""
    r = run_script(body)
    assert r["outcome"] == "interrupted"
    # Under ThreadSanitizer (./run.sh tsan) the native work runs several times slower.
    assert r["latency"] < STOP_LATENCY
    assert r["unchanged"]
    assert r["leftovers"] == []


# ---- progress ---------------------------------------------------------------------

@pytest.fixture
def progress_calls():
    calls = []
    vx._set_progress_callback(lambda done, total, what: calls.append((done, total, what)), 0.0)
    yield calls
    vx._set_progress_callback(None)


def assert_progress(calls, what):
    assert calls, "no progress reported"
    assert {c[2] for c in calls} == {what}
    totals = {c[1] for c in calls}
    assert len(totals) == 1
    done = [c[0] for c in calls]
    assert done == sorted(done)
    assert 0 <= done[0] and done[-1] <= totals.pop()


def big_signals(rows=20_000):
    return ((np.arange(rows * 1024, dtype=np.int64) * 7919) % 255 - 127).astype(np.float32).reshape(rows, 1024)


@pytest.mark.parametrize("name", ["bp", "medfilt"])
def test_progress_reports_increase_within_total(progress_calls, name):
    x = big_signals()
    if name == "bp":
        y = pp.bp(x, 1e6, 5e6, 50e6)
    else:
        y = pp.medfilt(x, 5)
    assert y.shape == x.shape
    assert_progress(progress_calls, name)


@pytest.mark.parametrize("what", ["psd", "_downsampled", "_preprocess", "SAMDataset", "from_file"])
def test_progress_of_scan_and_dataset_calls_is_named_after_them(progress_calls, what, tmp_path):
    from dataset_files import write_h5sam
    x8 = big_signals(20_000).astype(np.int8)
    scan = vx.SAMScan.from_data(x8, vx.SAMHeader(200, 100, 1024, 100.0, 0, 1.0))
    ds = vx.SAMDataset([scan]) if what == "_preprocess" else None
    src = write_h5sam(tmp_path / "a.h5sam", x8, 100, 200) if what == "from_file" else None
    progress_calls.clear()
    {"psd": lambda: scan.psd(),
     "_downsampled": lambda: scan._downsampled(2),
     "_preprocess": lambda: ds._preprocess("medfilt", kernel_size=5),
     "SAMDataset": lambda: vx.SAMDataset([scan, scan]),
     "from_file": lambda: vx.SAMScan.from_file(src)}[what]()
    assert_progress(progress_calls, what)


def test_progress_of_save_and_conversion(progress_calls, tmp_path):
    from dataset_files import write_h5sam
    x8 = big_signals(20_000).astype(np.int8)
    src = write_h5sam(tmp_path / "a.h5sam", x8, 100, 200)
    vx.io.convert_h5sam_to_h5samd([src, src], str(tmp_path / "c.h5samd"))
    assert_progress(progress_calls, "convert_h5sam_to_h5samd")
    ds = vx.io.read_h5samd(str(tmp_path / "c.h5samd"))
    progress_calls.clear()
    ds.save(str(tmp_path / "s.h5samd"))
    assert_progress(progress_calls, "save")


def test_no_callback_no_reports_and_same_result():
    x = big_signals(2000)
    calls = []
    vx._set_progress_callback(lambda *a: calls.append(a), 0.0)
    with_cb = pp.bp(x, 1e6, 5e6, 50e6)
    vx._set_progress_callback(None)
    n = len(calls)
    without = pp.bp(x, 1e6, 5e6, 50e6)
    assert len(calls) == n
    np.testing.assert_array_equal(with_cb, without)


class Stop(Exception):
    pass


def test_exception_in_callback_stops_call_and_propagates(tmp_path):
    def cb(done, total, what):
        raise Stop(what)

    target = tmp_path / "out.h5samd"
    target.write_bytes(b"previous contents")
    ds = vx.io.read_h5samd(str(_make_dataset_file(tmp_path)))
    vx._set_progress_callback(cb, 0.0)
    try:
        with pytest.raises(Stop, match="bp"):
            pp.bp(big_signals(4000), 1e6, 5e6, 50e6)
        with pytest.raises(Stop, match="save"):
            ds.save(str(target))
    finally:
        vx._set_progress_callback(None)
    assert target.read_bytes() == b"previous contents"
    assert leftovers(tmp_path) == []
    # The next call is not affected.
    np.testing.assert_array_equal(pp.bp(big_signals(100), 1e6, 5e6, 50e6), pp.bp(big_signals(100), 1e6, 5e6, 50e6))


def _make_dataset_file(tmp_path):
    from dataset_files import write_h5sam
    src = write_h5sam(tmp_path / "src.h5sam", big_signals(20_000).astype(np.int8), 100, 200)
    out = tmp_path / "ds.h5samd"
    vx.io.convert_h5sam_to_h5samd([src], str(out))
    return out


@pytest.mark.parametrize("args, error", [
    ((42,), TypeError),
    ((print, -1.0), ValueError),
    ((print, float("nan")), ValueError),
])
def test_set_progress_callback_rejects_bad_arguments(args, error):
    with pytest.raises(error):
        vx._set_progress_callback(*args)
    vx._set_progress_callback(None)


# ---- the lock is released ------------------------------------------------------------

@pytest.mark.parametrize("name", ["bp", "medfilt", "save", "psd", "_downsampled", "_preprocess", "SAMDataset"])
def test_other_python_threads_run_during_a_call(name, tmp_path):
    x = big_signals(20_000)
    scan = vx.SAMScan.from_data(x.astype(np.int8), vx.SAMHeader(200, 100, 1024, 100.0, 0, 1.0))
    if name == "save":
        ds = vx.io.read_h5samd(str(_make_dataset_file(tmp_path)))
        call = lambda: ds.save(str(tmp_path / "again.h5samd"))  # noqa: E731
    elif name == "psd":
        call = scan.psd
    elif name == "_downsampled":
        call = lambda: scan._downsampled(2)  # noqa: E731
    elif name == "_preprocess":
        ds = vx.SAMDataset([scan])
        call = lambda: ds._preprocess("medfilt", kernel_size=7)  # noqa: E731
    elif name == "SAMDataset":
        call = lambda: [vx.SAMDataset([scan, scan]) for _ in range(3)]  # noqa: E731
    elif name == "bp":
        call = lambda: pp.bp(x, 1e6, 5e6, 50e6)  # noqa: E731
    else:
        call = lambda: pp.medfilt(x, 7)  # noqa: E731
    ticks = [0]
    running = threading.Event()
    done = threading.Event()

    def count():
        running.set()
        while not done.is_set():
            ticks[0] += 1

    t = threading.Thread(target=count)
    t.start()
    running.wait()
    before = ticks[0]
    call()
    during = ticks[0] - before
    done.set()
    t.join()
    # Holding the lock for the whole call, the counter would advance a few
    # ticks at most (one switch interval is 5 ms).
    assert during > 1000


def test_concurrent_calls_match_serial_results():
    xs = [big_signals(3000) * (k + 1) for k in range(4)]
    serial = [pp.bp(x, 1e6, 5e6, 50e6) for x in xs] + [pp.medfilt(x, 5) for x in xs]
    results = [None] * 8

    def work(k):
        for _ in range(3):
            results[k] = pp.bp(xs[k], 1e6, 5e6, 50e6) if k < 4 else pp.medfilt(xs[k - 4], 5)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a, b in zip(results, serial):
        np.testing.assert_array_equal(a, b)


# ---- fork ---------------------------------------------------------------------------------

@pytest.mark.parametrize("busy", [False, True], ids=["idle", "parent-thread-busy"])
def test_forked_child_runs_parallel_calls(busy):
    # A thread pool does not survive fork; the loops' pool is made again in the child.
    # With `busy`, another parent thread is inside a parallel loop at the fork.
    body = f"""
ref = vx.preprocessing.bp(x, 1e6, 5e6, 50e6)
ref_med = vx.preprocessing.medfilt(x, 5)
stop = threading.Event()
def spin():
    while not stop.is_set():
        vx.preprocessing.medfilt(x, 5)
if {busy}:
    threading.Thread(target=spin, daemon=True).start()
    time.sleep(0.2)
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    same = bool(np.array_equal(vx.preprocessing.bp(x, 1e6, 5e6, 50e6), ref))
    same &= bool(np.array_equal(vx.preprocessing.medfilt(x, 5), ref_med))
    os.write(w, b"1" if same else b"0")
    os._exit(0)
os.close(w)
got = os.read(r, 1)
_, status = os.waitpid(pid, 0)
stop.set()
for t in threading.enumerate():
    if t is not threading.main_thread():
        t.join()
print(json.dumps(dict(same=got == b"1", status=status)))
"""
    r = run_script(body, rows=4000, timeout=60)
    assert r == {"same": True, "status": 0}


def test_fork_while_another_thread_writes_never_hangs_the_child(tmp_path):
    # A parent thread is saving (without the interpreter lock, inside HDF5)
    # when the main thread forks: file calls in the child work or fail with
    # RuntimeError, and bp still runs; nothing hangs (the time limit).
    body = f"""
d = {str(tmp_path)!r}
src = write_h5sam(os.path.join(d, "in.h5sam"), x8, 40, ROWS // 40)
ds = vx.SAMDataset([vx.SAMScan.from_file(src)])
ds.save(os.path.join(d, "ref.h5samd"))
stop = threading.Event()
def writer():
    while not stop.is_set():
        ds.save(os.path.join(d, "busy.h5samd"))
t = threading.Thread(target=writer)
t.start()
outcomes = []
for k in range(6):
    time.sleep(0.05)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            vx.io.read_h5samd(os.path.join(d, "ref.h5samd")).save(os.path.join(d, f"child{{k}}.h5samd"))
            out = b"ok"
        except RuntimeError as e:
            out = b"RuntimeError" if "forked" in str(e) else b"other"
        vx.preprocessing.bp(x, 1e6, 5e6, 50e6)
        os.write(w, out)
        os._exit(0)
    os.close(w)
    outcomes.append(os.read(r, 32).decode())
    os.waitpid(pid, 0)
stop.set()
t.join()
print(json.dumps(dict(outcomes=outcomes, leftovers=[n for n in leftovers(d) if "child" in n])))
"""
    r = run_script(body, rows=8000, timeout=120)
    assert set(r["outcomes"]) <= {"ok", "RuntimeError"}
    assert r["leftovers"] == []


# ---- thread creation fails --------------------------------------------------------------

def test_no_address_space_for_threads_does_not_end_the_process():
    # With a few MiB of address space left no worker thread can be created; the
    # calls must still return (on the calling thread) or raise MemoryError.
    body = """
import resource
x = np.ones((64, 256), dtype=np.float32)
def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
limit = vm_size() + 6 * 1024 * 1024
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
outcomes = []
for call in (lambda: vx.preprocessing.normalize(x), lambda: vx.preprocessing.bp(x, 1e6, 5e6, 50e6),
             lambda: vx.preprocessing.medfilt(x, 3)):
    try:
        y = call()
        outcomes.append("result" if y.shape == x.shape else "wrong shape")
    except MemoryError:
        outcomes.append("MemoryError")
print(json.dumps(dict(outcomes=outcomes)))
"""
    r = run_script(body, rows=10, timeout=60, env={"OMP_NUM_THREADS": "4"})
    assert set(r["outcomes"]) <= {"result", "MemoryError"}


# ---- thread counts -------------------------------------------------------------------------

def test_results_identical_for_any_thread_count(thread_runner):
    code = """
import numpy as np
from _veltrax import preprocessing as pp, SAMScan, SAMHeader
rows = 997
x = ((np.arange(rows * 512, dtype=np.int64) * 7919) % 255 - 127).astype(np.float32).reshape(rows, 512)
result = [pp.bp(x, 1e6, 5e6, 50e6).tobytes(), pp.medfilt(x, 7).tobytes(), pp.savgol(x, 11, 3).tobytes(),
          pp.envelope(x).tobytes(), pp.normalize(x, "zscore").tobytes()]
"""
    one = thread_runner(code, 1)
    assert thread_runner(code, 2) == one
    assert thread_runner(code, 3) == one
