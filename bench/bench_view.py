"""The browser viewer (veltrax view) on a 256 MiB and a 1 GiB acquisition, one run each.

Compared in the same run with the same work done with NumPy on the signals in memory:
- start to first C-scan (page built, signals read in the background, C-scan computed; best
  of three starts) against the module's own eager read (SAMScan(path), best of three): target
  at most 1.5x;
- a gate change and a mode change to the new C-scan: target at most 0.3 s on 256 MiB;
- a click to the A-scan and both B-scans: target at most 0.1 s;
- resident memory once loaded, over the process before opening: target at most 1.3x the int8
  size of the signals.

Each size runs in its own process (memory is measured per process). The files are generated
once into the temporary directory and reused by later runs.
"""
import json
import os
import subprocess
import sys
import tempfile
import textwrap

import numpy as np

import _veltrax as vx

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = {"256 MiB": (256, 256, 4096), "1 GiB": (512, 512, 4096)}


def path_for(shape):
    return os.path.join(tempfile.gettempdir(), "veltrax-bench-view-{}x{}x{}.h5sam".format(*shape))


def ensure_file(shape):
    """An acquisition of echoes at a varying depth over noise (compresses like real data)."""
    nlines, cols, scanlen = shape
    path = path_for(shape)
    if os.path.exists(path):
        return path
    print(f"generating {path} (once) ...", flush=True)
    rng = np.random.default_rng(0)
    t = np.arange(scanlen, dtype=np.float32)
    templates = []
    for depth in np.linspace(400, scanlen - 800, 64):
        u = t - depth
        echo = 110 * np.exp(-(u / 6.0) ** 2) * np.cos(0.7 * u) + 50 * np.exp(-((u - 500) / 6.0) ** 2) * np.cos(0.7 * u)
        templates.append(echo)
    templates = np.clip(np.array(templates), -120, 120).astype(np.int8)
    noise = rng.integers(-3, 4, size=(257, scanlen), dtype=np.int8)
    n = nlines * cols
    lines, columns = np.divmod(np.arange(n), cols)
    which = ((np.sin(lines / 40.0) + np.cos(columns / 55.0) + 2) / 4 * 63).astype(np.int64)
    data = np.empty((n, scanlen), np.int8)
    for r0 in range(0, n, 8192):
        r1 = min(r0 + 8192, n)
        data[r0:r1] = templates[which[r0:r1]] + noise[np.arange(r0, r1) % 257]
    header = vx.SAMHeader(cols, nlines, scanlen, 250.0, 1000, 20.0)
    vx.SAMScan.from_data(data, header).to_h5sam(path)
    return path


# Runs in a fresh process: the viewer's page object (no browser) against NumPy on the same array.
_CHILD = textwrap.dedent("""
    import json, sys, time
    import numpy as np
    import panel as pn
    import _veltrax as vx
    from veltrax.view.acquisition import Catalog, Library
    from veltrax.view.app import ViewerApp
    import veltrax.view.cscan as cs

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096

    def peak():
        import resource
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

    path = sys.argv[1]
    out = {}
    probe = vx.SAMScan(path, mmap=True)
    h = probe.header
    nbytes = h.nlines * h.scanspline * h.scanlen
    del probe
    pn.extension()
    base = rss()
    t0 = time.perf_counter()
    app = ViewerApp(Library(Catalog([path])))
    acq = app.acq
    # As the server does: the page hears at once that the read has ended.
    while app.image is None:
        acq.ready.wait(0.15)
        app._update_progress()
    out["first_cscan"] = time.perf_counter() - t0
    out["rss_growth"] = rss() - base
    out["peak_growth"] = peak() - base
    out["int8"] = nbytes
    tz, dt = h.tzero, 1000.0 / h.samplerate

    def timed(fn, repeat=3):
        best = float("inf")
        for _ in range(repeat):
            t = time.perf_counter()
            fn()
            best = min(best, time.perf_counter() - t)
        return best

    windows = [(tz + 300 * dt, tz + 900 * dt), (tz + 800 * dt, tz + 1600 * dt), (tz + 200 * dt, tz + 3000 * dt)]
    state = {"i": 0}

    def gate_change():
        state["i"] += 1
        a, b = windows[state["i"] % len(windows)]
        app._set_window(a, b)

    out["gate_change"] = timed(gate_change)
    modes = ["power", "max", "absmax"]

    def mode_change():
        state["i"] += 1
        app.mode.value = modes[state["i"] % len(modes)]

    out["mode_change"] = timed(mode_change)
    spots = [(h.nlines // 3, h.scanspline // 4), (h.nlines // 2, h.scanspline // 2), (h.nlines - 5, 7)]

    def click():
        state["i"] += 1
        app.select(*spots[state["i"] % len(spots)])

    out["click"] = timed(click)
    out["rss_after"] = rss() - base
    data = acq.data

    # NumPy on the array in memory, the same work.
    def np_window(mode):
        a, b = int(round((windows[0][0] - tz) / dt)), int(round((windows[0][1] - tz) / dt))
        seg = data[:, a:b]
        if mode == "absmax":
            r = np.minimum(np.maximum(seg.max(axis=1).astype(np.int16), -seg.min(axis=1).astype(np.int16)), 127)
        else:
            r = (seg.astype(np.float64) ** 2).sum(axis=1)
        return r.reshape(h.nlines, h.scanspline)

    out["np_gate_change"] = timed(lambda: np_window("absmax"))
    out["np_mode_change"] = timed(lambda: np_window("power"))
    line, col = spots[1]

    def np_click():
        row = line * h.scanspline + col
        data[row].astype(np.float32)
        np.ascontiguousarray(data[line * h.scanspline:(line + 1) * h.scanspline].T, dtype=np.float32)
        np.ascontiguousarray(data[col::h.scanspline].T, dtype=np.float32)

    out["np_click"] = timed(np_click)
    print(json.dumps(out))
""")

_READ = textwrap.dedent("""
    import json, sys, time
    import _veltrax as vx
    best = float("inf")
    for _ in range(3):
        t = time.perf_counter()
        s = vx.SAMScan(sys.argv[1])
        best = min(best, time.perf_counter() - t)
        del s
    print(json.dumps({"eager_read": best}))
""")


def run(code, path):
    res = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True, timeout=1800)
    if res.returncode != 0:
        raise RuntimeError(res.stderr[-3000:])
    return json.loads(res.stdout.strip().splitlines()[-1])


def main():
    try:
        import panel  # noqa: F401
    except ImportError:
        print("bench_view: skipped (needs veltrax[view])")
        return
    print(f"load average {os.getloadavg()[0]:.2f} (2 cores shared)")
    for name, shape in SIZES.items():
        path = ensure_file(shape)
        ref = run(_READ, path)
        # Best of three starts, as the eager read is the best of three reads: how long fresh
        # memory takes to fault in varies from run to run by up to 2x (the kernel's time in
        # transparent huge pages and compaction), the same for both.
        runs = [run(_CHILD, path) for _ in range(3)]
        got = dict(runs[0], first_cscan=min(r["first_cscan"] for r in runs))
        mib = got["int8"] / 2 ** 20
        ratio = got["first_cscan"] / ref["eager_read"]
        print(f"{name} ({shape[0]} x {shape[1]} x {shape[2]} int8, {mib:.0f} MiB)")
        print(f"  start to first C-scan      {got['first_cscan']:7.3f} s   module eager read {ref['eager_read']:7.3f} s"
              f"   ratio {ratio:5.2f}x  (target <= 1.5x){'  ok' if ratio <= 1.5 else '  ABOVE target'}")
        for key, target in (("gate_change", 0.3), ("mode_change", 0.3), ("click", 0.1)):
            ours, ref_t = got[key], got["np_" + key]
            ok = "" if name != "256 MiB" and key != "click" else ("  ok" if ours <= target else "  ABOVE target")
            print(f"  {key.replace('_', ' '):<26s} {ours * 1e3:7.1f} ms   NumPy in memory {ref_t * 1e3:7.1f} ms"
                  f"   ratio {ref_t / ours if ours else float('inf'):5.2f}x  (target <= {target * 1e3:.0f} ms){ok}")
        growth = got["rss_after"] / got["int8"]
        print(f"  resident growth once open  {got['rss_after'] / 2 ** 20:7.0f} MiB = {growth:4.2f}x the int8 size"
              f" (target <= 1.3x){'  ok' if growth <= 1.3 else '  ABOVE target'};"
              f" peak while reading {got['peak_growth'] / 2 ** 20:.0f} MiB = {got['peak_growth'] / got['int8']:.2f}x")
    print(f"load average {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
