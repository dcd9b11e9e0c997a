"""Ctrl-C during every long in-place method of SAMScan, SAMLabels and
SAMDataset: the call stops within half a second and the object is exactly as
it was before the call.

Each case runs in a fresh interpreter with a time limit (a hang fails the
test). The data are large (a 512 MiB scan, 200 million labels) so that each
call takes a good fraction of a second, and another process sends SIGINT once
the progress reports show the call under way and less than half done: how
fast the machine is decides nothing. Should the signal still come after the
call (a badly overloaded machine), the case is run again.
"""
import json
import os
import subprocess
import sys
import textwrap
from stop_latency import STOP_LATENCY

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

SETUP = """
import json, os, signal, subprocess, sys, time
# Ctrl-C raises KeyboardInterrupt even when this was started with SIGINT
# ignored, as shells start background jobs.
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np
import _veltrax as vx
d = {tmp!r}

def big_scan_data(lines=256, cols=512, scanlen=4096):
    # 512 MiB of A-scans, rows not all alike (so any reordering shows)
    base = np.random.default_rng(0).integers(-128, 128, (251, scanlen), dtype=np.int8)
    return base[np.arange(lines * cols) % 251], vx.SAMHeader(cols, lines, scanlen, 100.0, 0, 1.0)

def scan_state(s):
    return (s.header.copy(), s.labels.copy(), s.label_names, None if s.starts is None else s.starts.copy(),
            s.path, s.loaded)

def same_scan(s, data, state):
    now = scan_state(s)
    return (now[0] == state[0] and np.array_equal(now[1], state[1]) and now[2] == state[2]
            and ((now[3] is None and state[3] is None) or np.array_equal(now[3], state[3]))
            and now[4:] == state[4:] and (not s.loaded or np.array_equal(s.data, data)))
"""

# A big scan with labels and starts, for every scan method; `before` holds
# what it must still be after the interrupted call.
SCAN = """
x8, h = big_scan_data()
rows = len(x8)
labels = vx.SAMLabels((np.arange(rows) % 3).astype(np.int8), ["healthy", "a", "b"])
obj = vx.SAMScan.from_data(x8, h, starts=(np.arange(rows) % 7).astype(np.int32), samlabels=labels)
obj.path = "kept.h5sam"
before = scan_state(obj)
"""
SCAN_CHECK = "same_scan(obj, x8, before)"

# 128 million single-sample A-scans: as many labels to set.
TALL_SCAN = """
n = 1 << 27
x8 = np.zeros((n, 1), np.int8)
obj = vx.SAMScan.from_data(x8, vx.SAMHeader(1 << 14, 1 << 13, 1, 100.0, 0, 1.0))
new_labels = (np.arange(n) % 3).astype(np.int8)
before = scan_state(obj)
"""

LABELS = """
obj = vx.SAMLabels((np.arange(200_000_000) % 5 - 1).astype(np.int8), ["healthy", "a", "b", "c"])
before = (obj.labels.copy(), obj.label_names)
"""
LABELS_CHECK = "np.array_equal(obj.labels, before[0]) and obj.label_names == before[1]"

# 16 million single-sample rows: the dataset's labels are as many as its rows.
DATASET = """
n = 1 << 24
src = vx.SAMScan.from_data((np.arange(n) % 5 - 1).astype(np.int8).reshape(n, 1),
                           vx.SAMHeader(1 << 12, 1 << 12, 1, 100.0, 0, 1.0),
                           samlabels=vx.SAMLabels((np.arange(n) % 3).astype(np.int8), ["healthy", "a", "b"]))
obj = vx.SAMDataset([src])
del src
before = (obj.X.copy(), obj.labels.copy(), obj.dataset_label_names, obj.Z)
"""
# 64 Ki rows of 4,096 samples: a 1 GiB matrix to copy into Z.
WIDE_DATASET = """
obj = vx.SAMDataset([vx.SAMScan.from_data(np.ones((1 << 16, 4096), np.int8),
                                           vx.SAMHeader(1 << 8, 1 << 8, 4096, 100.0, 0, 1.0),
                                           samlabels=vx.SAMLabels(np.zeros(1 << 16, np.int8), ["healthy"]))])
before = (obj.X.copy(), obj.labels.copy(), obj.dataset_label_names, obj.Z)
"""
DATASET_CHECK = ("np.array_equal(obj.X, before[0]) and np.array_equal(obj.labels, before[1]) "
                 "and obj.dataset_label_names == before[2] and obj.Z is None")

CASES = {
    "SAMScan._rotate(90)": (SCAN, "obj._rotate(90)", SCAN_CHECK),
    "SAMScan._rotate(180)": (SCAN, "obj._rotate(180)", SCAN_CHECK),
    "SAMScan._rotate(-90)": (SCAN, "obj._rotate(-90)", SCAN_CHECK),
    "SAMScan._mirror('x')": (SCAN, "obj._mirror('x')", SCAN_CHECK),
    "SAMScan._mirror('y')": (SCAN, "obj._mirror('y')", SCAN_CHECK),
    "SAMScan._rectangle_select_ip": (SCAN, "obj._rectangle_select_ip(0, 256, 1, 512)", SCAN_CHECK),
    "SAMScan._downsample": (SCAN, "obj._downsample(2, 'mean')", SCAN_CHECK),
    "SAMScan._time_range_select_ip": (SCAN, "obj._time_range_select_ip(10.0, 40000.0)", SCAN_CHECK),
    "SAMScan._zgate_ip": (SCAN, "obj._zgate_ip(0.1, 2048)", SCAN_CHECK),
    "SAMScan._assign": (SCAN + "other = vx.SAMScan.from_data(x8[::-1], h)\n", "obj._assign(other)", SCAN_CHECK),
    "SAMScan._load_file": (
        SCAN + "vx.SAMScan.from_data(x8[::-1], h).to_h5sam(os.path.join(d, 'o.h5sam'))\n",
        "obj._load_file(os.path.join(d, 'o.h5sam'))", SCAN_CHECK),
    "SAMScan.load": (
        SCAN + "obj.to_h5sam(os.path.join(d, 'o.h5sam'))\n"
        "obj = vx.SAMScan(os.path.join(d, 'o.h5sam'), mmap=True)\nbefore = scan_state(obj)\n",
        "obj.load()", SCAN_CHECK + " and not obj.loaded"),
    "SAMScan.set_labels": (TALL_SCAN, "obj.set_labels(new_labels, ['healthy', 'a', 'b'])", SCAN_CHECK),
    "SAMLabels.clean_labels": (LABELS, "obj.clean_labels()", LABELS_CHECK),
    "SAMLabels.relabel": (LABELS, "obj.relabel({1: 2, 2: 1})", LABELS_CHECK),
    "SAMDataset._relabel": (DATASET, "obj._relabel({1: 2, 2: 1})", DATASET_CHECK),
    "SAMDataset.Z": (WIDE_DATASET, "obj.Z = before[0]", DATASET_CHECK),
}

BODY = """
killer_code = ("import os, signal, sys, time; sys.stdin.readline(); print(time.monotonic(), flush=True); "
               "os.kill(%d, signal.SIGINT)" % os.getpid())
for attempt in range(3):
{prepare}
    killer = subprocess.Popen([sys.executable, "-c", killer_code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    told = []
    def under_way(done, total, what):
        if not told and done * 2 < total:
            told.append(what)
            killer.stdin.write("go\\n")
            killer.stdin.flush()
    vx._set_progress_callback(under_way, interval=0)
    outcome, latency = "completed", None
    try:
        {call}
    except KeyboardInterrupt:
        outcome = "interrupted"
        latency = time.monotonic() - float(killer.stdout.readline())
    try:
        vx._set_progress_callback(None)
        killer.stdin.close()
        killer.wait()
        time.sleep(0.05)
    except KeyboardInterrupt:
        outcome = "signal came after the call"
    vx._set_progress_callback(None)
    if outcome != "signal came after the call":
        break
unchanged = bool({check})
print(json.dumps(dict(outcome=outcome, latency=latency, unchanged=unchanged, told=told, attempts=attempt + 1)))
"""


@pytest.mark.parametrize("name", sorted(CASES))
def test_ctrl_c_stops_in_place_call_and_leaves_object_as_it_was(name, tmp_path):
    prepare, call, check = CASES[name]
    script = SETUP.format(tmp=str(tmp_path)) + BODY.format(
        prepare=textwrap.indent(textwrap.dedent(prepare), "    "), call=call, check=check)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    r = json.loads(out.stdout.strip().splitlines()[-1])
    assert r["told"], "the call reported no progress"
    assert r["outcome"] == "interrupted", r
    assert r["latency"] < STOP_LATENCY, r
    assert r["unchanged"], r
