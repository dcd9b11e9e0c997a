"""Locks against the interpreter lock, fork and interpreter exit: lazy readers
waited for by other threads and by their own progress callbacks, children
forked inside a call, daemon threads inside a call at exit, and the
temporary file of the replacing writer.

Everything that can hang runs in a fresh interpreter with a time limit, so a
hang fails the test instead of the suite.
"""
import json
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import _veltrax as vx

SETUP = """
import json, os, signal, sys, threading, time
import numpy as np
import _veltrax as vx
from _veltrax import preprocessing as pp
D = {dir!r}
SCAN, DS = os.path.join(D, "s.h5sam"), os.path.join(D, "d.h5samd")
X8 = ((np.arange(20000 * 512, dtype=np.int64) * 7919) % 255 - 127).astype(np.int8).reshape(20000, 512)

def make_files():
    scan = vx.SAMScan.from_data(X8, vx.SAMHeader(200, 100, 512, 100.0, 0, 1.0))
    scan.to_h5sam(SCAN)
    vx.SAMDataset([scan]).save(DS)

def lazy(kind):
    # The open file and its lazy matrix, and what the matrix holds.
    if kind == "h5samd":
        f = vx.io.open_h5samd(DS)
        return f, f.X, X8.astype(np.float32)
    f = vx.io.open_h5sam(SCAN)
    return f, f.data, X8

def wait_child(pid, seconds):
    # The child's exit status, or None when it is still running after `seconds` (then killed).
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None
"""


def run_script(tmp_path, body, timeout=120, env=None, check=True):
    script = SETUP.format(dir=str(tmp_path)) + textwrap.dedent(body)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout,
                         env=dict(os.environ, **(env or {})))
    if not check:
        return out
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("locks")
    run_script(d, "make_files(); print('{}')")
    return d


# ---- a lazy file's lock and the interpreter lock ---------------------------------------

@pytest.mark.parametrize("kind", ["h5samd", "h5sam"])
def test_other_threads_use_a_lazy_file_while_it_is_read(files, kind):
    # The read holds the file's lock while its stop checks take the interpreter
    # lock; the other thread's accessors must not wait for the file's lock with it.
    r = run_script(files, f"""
    f, arr, want = lazy({kind!r})
    stop = threading.Event()
    pokes = [0]
    def poke():
        while not stop.is_set():
            arr.cache_chunks, arr._chunks_decoded, arr._direct, f.closed, len(f), arr.__getstate__()
            f.header if {kind!r} == "h5sam" else f.labels
            pokes[0] += 1
    vx._set_progress_callback(lambda d, t, w: None, 0.0)
    t = threading.Thread(target=poke, daemon=True)
    t.start()
    same = all(np.array_equal(arr[:], want) for _ in range(8))
    stop.set()
    t.join()
    print(json.dumps({{"same": same, "poked": pokes[0] > 0}}))
    """, timeout=90)
    assert r == {"same": True, "poked": True}


@pytest.mark.parametrize("touch", ["arr._chunks_decoded", "arr.cache_chunks", "arr[:3]", "f.close()",
                                   "arr.__getstate__()"])
def test_progress_callback_touching_the_array_being_read_raises(files, touch):
    # On the reading thread itself the file's lock is held by the call that reports.
    r = run_script(files, f"""
    f, arr, want = lazy("h5samd")
    calls = [0]
    def report(done, total, what):
        calls[0] += 1
        {touch}
    vx._set_progress_callback(report, 0.0)
    outcome = None
    end = time.monotonic() + 30
    while calls[0] == 0 and time.monotonic() < end:
        try:
            arr[:]
        except RuntimeError as e:
            outcome = str(e)
    vx._set_progress_callback(None)
    print(json.dumps({{"outcome": outcome, "closed": f.closed, "after": bool(np.array_equal(arr[:2], want[:2]))}}))
    """, timeout=90)
    assert r["outcome"] == "file is in use by the call running on this thread: " + str(files / "d.h5samd")
    assert r == {"outcome": r["outcome"], "closed": False, "after": True}


def test_progress_callback_never_waits_for_a_file_another_thread_reads(files):
    # Thread A reads file 1 and, from its callback, file 2; thread B the other
    # way round. Waiting in a callback could make them wait for each other.
    r = run_script(files, """
    f1, a1, want = lazy("h5samd")
    f2, a2, _ = lazy("h5samd")
    errors, rounds = [], [0]
    other = {}
    def report(done, total, what):
        arr = other.get(threading.get_ident())
        if arr is not None:
            arr.cache_chunks
    vx._set_progress_callback(report, 0.0)
    def reader(mine, theirs):
        other[threading.get_ident()] = theirs
        end = time.monotonic() + 3
        while time.monotonic() < end:
            try:
                assert np.array_equal(mine[:4000], want[:4000])
            except RuntimeError as e:
                errors.append(str(e))
            rounds[0] += 1
    ts = [threading.Thread(target=reader, args=p) for p in ((a1, a2), (a2, a1))]
    for t in ts: t.start()
    for t in ts: t.join()
    vx._set_progress_callback(None)
    print(json.dumps({"rounds": rounds[0] > 0, "kinds": sorted({e.split(":")[0] for e in errors})}))
    """, timeout=90)
    assert r["rounds"]
    assert set(r["kinds"]) <= {"file is in use by another thread; a progress callback cannot wait for it"}


# ---- interpreter exit --------------------------------------------------------------------

EXIT_CASES = {
    # A released call that comes back while the interpreter shuts down.
    "released call": """
        xx = np.random.default_rng(0).normal(size=(400, 4096)).astype(np.float32)
        def work():
            while True:
                started.set()
                pp.savgol(xx, 31, 3)
        threads = [threading.Thread(target=work, daemon=True)]
    """,
    # A thread waiting for an object lock without the interpreter lock.
    "object lock wait": """
        big = vx.SAMScan.from_data(X8, vx.SAMHeader(200, 100, 512, 100.0, 0, 1.0))
        def work():
            while True:
                started.set()
                big._mirror("x")
        threads = [threading.Thread(target=work, daemon=True) for _ in range(2)]
    """,
    # A lazy read whose progress reports need the interpreter lock.
    "lazy read with progress": """
        f, arr, want = lazy("h5samd")
        vx._set_progress_callback(lambda d, t, w: None, 0.0)
        def work():
            while True:
                started.set()
                arr[:]
        threads = [threading.Thread(target=work, daemon=True)]
    """,
}


@pytest.mark.parametrize("case", list(EXIT_CASES))
def test_exit_with_a_daemon_thread_inside_a_call(files, case):
    for _ in range(3):
        body = "started = threading.Event()\n" + textwrap.dedent(EXIT_CASES[case]) + """
for t in threads: t.start()
started.wait()
time.sleep(0.3)
print("{}")
"""
        out = run_script(files, body, timeout=60, check=False)
        assert out.returncode == 0, out.stderr[-2000:]
        assert "terminate" not in out.stderr


# ---- fork inside a call --------------------------------------------------------------------

def test_child_forked_from_a_progress_callback_inside_a_row_loop_does_not_wait_for_workers(files):
    r = run_script(files, """
    xx = np.concatenate([X8.astype(np.float32)] * 2)
    want = pp.bp(xx, 1e6, 5e6, 50e6)
    forked = []
    def report(done, total, what):
        if not forked and 0 < done < total:
            forked.append(os.fork())
    vx._set_progress_callback(report, 0.0)
    results = []
    for _ in range(20):
        forked.clear()
        try:
            y = pp.bp(xx, 1e6, 5e6, 50e6)
            outcome = "same" if np.array_equal(y, want) else "different"
        except RuntimeError as e:
            outcome = str(e)
        if forked and forked[0] == 0:  # the child: a clear error, or (forked between loops) the result
            os._exit(7 if "forked" in outcome else 8 if outcome == "same" else 3)
        if forked:
            results.append([outcome, wait_child(forked[0], 20)])
        if sum(res[1] == 7 for res in results) == 2:
            break
    vx._set_progress_callback(None)
    y = pp.bp(xx, 1e6, 5e6, 50e6)  # the parent's pool still works
    print(json.dumps({"results": results, "after": bool(np.array_equal(y, want))}))
    """, timeout=180, env={"OMP_NUM_THREADS": "2"})
    assert r["after"] and r["results"]
    assert all(res[0] == "same" and res[1] in (7, 8) for res in r["results"]), r
    assert any(res[1] == 7 for res in r["results"]), r


@pytest.mark.parametrize("kind", ["h5samd", "h5sam"])
def test_child_forked_while_another_thread_reads_lazily(files, kind):
    # The reading thread holds the file's lock at the fork and does not exist in
    # the child: the child reads (reopening the file) or gets a clear error at once.
    # Every other fork waits until the reader is parked between reads, so a child
    # that can read is seen however slow the build; the others land mid-read.
    # GCC 12's AddressSanitizer does not hold its allocator's lock across fork: a
    # child forked while another thread allocates can wait on it for ever, whatever
    # the module does. Under it only the parked forks are made.
    parked_only = "libasan" in os.environ.get("LD_PRELOAD", "")
    r = run_script(files, f"""
    f, arr, want = lazy({kind!r})
    stop, reading = threading.Event(), threading.Event()
    want_pause, paused, resume = threading.Event(), threading.Event(), threading.Event()
    def reader():
        while not stop.is_set():
            if want_pause.is_set():
                paused.set()
                resume.wait()
                resume.clear()
            reading.set()
            arr[:]
    t = threading.Thread(target=reader)
    t.start()
    reading.wait()
    outcomes = []
    for k in range(6):
        parked = k % 2 == 1 or {parked_only!r}
        if parked:
            want_pause.set()
            paused.wait()
        else:
            time.sleep(0.05)
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                f.closed, len(f)
                ok = np.array_equal(arr[[5, 17000, 3]], want[[5, 17000, 3]]) and np.array_equal(arr[:], want)
                msg = "read" if ok else "wrong"
            except RuntimeError as e:
                msg = "forked" if "forked" in str(e) else "other: " + str(e)
            os.write(w, msg.encode())
            os._exit(0)
        if parked:
            want_pause.clear()
            paused.clear()
            resume.set()
        os.close(w)
        code = wait_child(pid, 10)
        outcomes.append((parked, os.read(r, 200).decode() if code == 0 else "hung" if code is None else "exit %d" % code))
        os.close(r)
    stop.set()
    t.join()
    print(json.dumps({{"outcomes": outcomes, "parent": bool(np.array_equal(arr[:], want))}}))
    """, timeout=180)
    assert r["parent"]
    assert all(msg in ("read", "forked") for _, msg in r["outcomes"]), r
    assert all(msg == "read" for parked, msg in r["outcomes"] if parked), r


def test_child_forked_from_a_read_shared_with_another_thread_can_change_the_object():
    # Two threads read the scan (shared lock); the child forked from one of
    # them must not keep the other's hold, or its next change waits for ever.
    r = run_script(".", """
    big = vx.SAMScan.from_data(X8, vx.SAMHeader(200, 100, 512, 100.0, 0, 1.0))
    main = threading.get_ident()
    other_in, release = threading.Event(), threading.Event()
    forked = []
    def report(done, total, what):
        if threading.get_ident() != main:
            other_in.set()
            release.wait()
        elif not forked:
            forked.append(os.fork())
    vx._set_progress_callback(report, 0.0)
    t = threading.Thread(target=lambda: big._downsampled(2, "decimate"))
    t.start()
    other_in.wait()
    try:
        big._downsampled(2, "decimate")
    except RuntimeError as e:  # in the child: the loop's workers are gone
        assert forked[0] == 0 and "forked" in str(e), e
    if forked[0] == 0:
        vx._set_progress_callback(None)
        big._mirror("x")
        os._exit(0 if np.array_equal(big.data, X8.reshape(100, 200, 512)[:, ::-1].reshape(20000, 512)) else 3)
    code = wait_child(forked[0], 20)
    release.set()
    t.join()
    vx._set_progress_callback(None)
    big._mirror("x")  # the parent's lock is free again too
    print(json.dumps({"child": code}))
    """, timeout=120)
    assert r == {"child": 0}


# ---- the replacing writer's temporary --------------------------------------------------------

def test_names_swapped_during_a_write_are_never_written_through(tmp_path):
    # What another user of a shared directory could do while a write runs: move
    # the temporary away and put a link to a file of the writer's at its name.
    out, victims = tmp_path / "out", tmp_path / "victims"
    out.mkdir()
    victims.mkdir()
    data = ((np.arange(4000 * 256) * 7919) % 255 - 127).astype(np.int8).reshape(4000, 256)
    scan = vx.SAMScan.from_data(data, vx.SAMHeader(100, 40, 256, 100.0, 0, 1.0))
    target = out / "t.h5sam"
    swapped = []

    def report(done, total, what):
        for name in os.listdir(out):
            if swapped or not name.startswith(".veltrax-tmp-"):
                continue
            p = out / name
            moved = out / "moved-away"
            os.rename(p, moved)
            inner = os.listdir(moved) if moved.is_dir() else ["file"]
            for n in inner:
                (victims / n).write_bytes(b"precious")
            os.symlink(victims if moved.is_dir() else victims / "file", p)
            swapped.append(name)

    vx._set_progress_callback(report, 0.0)
    try:
        for _ in range(20):
            try:
                scan.to_h5sam(str(target))
            except RuntimeError:
                pass
            if swapped:
                break
    finally:
        vx._set_progress_callback(None)
    assert swapped
    assert all(p.read_bytes() == b"precious" for p in victims.iterdir())
    assert not target.is_symlink()
    if target.exists():
        np.testing.assert_array_equal(vx.SAMScan(str(target)).data, data)


def test_stale_temporary_directories_are_removed_by_the_next_write(tmp_path):
    day = 24 * 3600
    old = time.time() - 2 * day

    def temporary(name, inner_age, link=False):
        d = tmp_path / (".veltrax-tmp-" + name)
        d.mkdir(mode=0o700)
        f = d / d.name
        if link:
            f.symlink_to(tmp_path / "elsewhere")
        else:
            f.write_bytes(b"partial")
            os.utime(f, (inner_age, inner_age))
        os.utime(d, (old, old))
        return d

    (tmp_path / "elsewhere").write_bytes(b"keep")
    stale = temporary("a1B2c3", old)
    running = temporary("d4E5f6", time.time())  # a long write still changes its file
    linked = temporary("g7H8i9", old, link=True)
    vx.SAMScan.from_data(np.zeros((12, 8), np.int8), vx.SAMHeader(4, 3, 8, 100.0, 0, 1.0)).to_h5sam(
        str(tmp_path / "s.h5sam"))
    assert not stale.exists()
    assert running.exists() and linked.exists()
    assert (tmp_path / "elsewhere").read_bytes() == b"keep"
    assert sorted(os.listdir(tmp_path)) == sorted(["elsewhere", "s.h5sam", running.name, linked.name])


def test_the_unfinished_file_is_not_inherited_by_programs_started_meanwhile(tmp_path):
    import fcntl

    data = ((np.arange(4000 * 256) * 7919) % 255 - 127).astype(np.int8).reshape(4000, 256)
    scan = vx.SAMScan.from_data(data, vx.SAMHeader(100, 40, 256, 100.0, 0, 1.0))
    seen = []

    def report(done, total, what):
        for fd in os.listdir("/proc/self/fd"):
            try:
                name = os.readlink(f"/proc/self/fd/{fd}")
                flags = fcntl.fcntl(int(fd), fcntl.F_GETFD)
            except OSError:
                continue
            if ".veltrax-tmp-" in name and not os.path.isdir(name):
                seen.append(bool(flags & fcntl.FD_CLOEXEC))

    vx._set_progress_callback(report, 0.0)
    try:
        for _ in range(20):
            scan.to_h5sam(str(tmp_path / "t.h5sam"))
            if seen:
                break
    finally:
        vx._set_progress_callback(None)
    assert seen and all(seen), seen


def test_child_forked_from_a_progress_callback_of_a_file_read_can_use_files(files):
    # The forking thread is between library calls when its hook runs: the
    # library is in a sound state in the child.
    r = run_script(files, """
    forked = []
    def report(done, total, what):
        if not forked and 0 < done < total:
            forked.append(os.fork())
    vx._set_progress_callback(report, 0.0)
    for _ in range(20):
        forked.clear()
        try:
            vx.SAMScan(SCAN)
        except RuntimeError:
            pass
        if forked and forked[0] == 0:
            vx._set_progress_callback(None)
            try:
                ok = np.array_equal(vx.SAMScan(SCAN).data, X8) and np.array_equal(vx.io.open_h5samd(DS).X[:9], X8[:9])
                os._exit(0 if ok else 3)
            except RuntimeError as e:
                os.write(2, str(e).encode())
                os._exit(4)
        if forked:
            break
    vx._set_progress_callback(None)
    print(json.dumps({"child": wait_child(forked[0], 20) if forked else "no fork"}))
    """, timeout=120)
    assert r == {"child": 0}
