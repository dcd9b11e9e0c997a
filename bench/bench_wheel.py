"""The self-contained wheel (static HDF5 1.14, libdeflate, ISA-L, zlib) against the development
build (the system's shared libraries), in one run:
- wheel size,                                                  target <= 12 MB
- `import _veltrax` time in a fresh interpreter, each build,   target <= 0.3 s
- the file rows of bench_files.py (.h5sam write and eager read, SAMDataset save and load,
  conversion of two files), each build against h5py:           wheel within 10 % of the
  development build's speed.
The two modules cannot share a process, so each build runs the rows in its own child;
children of the two builds alternate, so load from other processes hits both alike.
The wheel's environment is build/wheel/venv (packaging/test_wheel.sh --venv makes it).
"""
import glob
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
DEV_PY = os.path.join(REPO, ".venv", "bin", "python")
WHEEL_PY = os.path.join(REPO, "build", "wheel", "venv", "bin", "python")
ROUNDS = 3

IMPORT = "import time; t = time.perf_counter(); import _veltrax; print(time.perf_counter() - t)"

# One child: the rows of bench_files.py, our time and h5py's (the short reads best of a few).
ROWS = r"""
import json, os, sys, tempfile, time
sys.path.insert(0, sys.argv[1])
from bench_dataset import h5py_load, h5py_save, make_scan
from bench_files import h5py_convert, h5py_read_h5sam, h5py_write_h5sam
import _veltrax as vx

def timed(fn, repeat=1):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter(); fn(); best = min(best, time.perf_counter() - t)
    return best

a, b = make_scan(1), make_scan(2)
out = {}
with tempfile.TemporaryDirectory() as tmp:
    ours = [os.path.join(tmp, f"s{i}.h5sam") for i in range(2)]
    refs = [os.path.join(tmp, f"r{i}.h5sam") for i in range(2)]
    out["h5sam write"] = (timed(lambda: a.to_h5sam(ours[0])), timed(lambda: h5py_write_h5sam(refs[0], a)))
    b.to_h5sam(ours[1]); h5py_write_h5sam(refs[1], b)
    out["h5sam eager read"] = (timed(lambda: vx.SAMScan.from_file(ours[0]), 3),
                               timed(lambda: h5py_read_h5sam(refs[0]), 3))
    ds = vx.SAMDataset([a, b])
    d, r = os.path.join(tmp, "d.h5samd"), os.path.join(tmp, "r.h5samd")
    out["SAMDataset.save"] = (timed(lambda: ds.save(d)), timed(lambda: h5py_save(r, ds)))
    out["h5samd load"] = (timed(lambda: vx.SAMDataset.load(d), 2), timed(lambda: h5py_load(r), 2))
    del ds
    c, cr = os.path.join(tmp, "c.h5samd"), os.path.join(tmp, "cr.h5samd")
    out["conversion of two files"] = (timed(lambda: vx.io.convert_h5sam_to_h5samd(ours, c)),
                                      timed(lambda: h5py_convert(refs, cr)))
out["hdf5"] = ".".join(map(str, vx.io._hdf5_version()))
print(json.dumps(out))
"""


def child(python, code, *args):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([python, "-c", code, *args], capture_output=True, text=True, env=env, timeout=1800,
                         cwd=HERE)
    if out.returncode != 0:
        raise RuntimeError(out.stderr[-2000:])
    return out.stdout.strip().splitlines()[-1]


def main():
    print(f"-- wheel vs development build, load average {os.getloadavg()[0]:.1f}")
    wheels = sorted(glob.glob(os.path.join(REPO, "dist", "veltrax-*-manylinux*.whl")), key=os.path.getmtime)
    if not wheels or not os.path.exists(WHEEL_PY):
        print("  skipped: no wheel environment (./run.sh wheel, then packaging/test_wheel.sh --venv)")
        return
    size = os.path.getsize(wheels[-1]) / 1e6
    print(f"  wheel size {os.path.basename(wheels[-1])}: {size:.2f} MB  {'ok' if size <= 12 else 'ABOVE 12 MB'}")

    builds = {"dev": DEV_PY, "wheel": WHEEL_PY}
    imports = {k: min(float(child(py, IMPORT)) for _ in range(5)) for k, py in builds.items()}
    for k, t in imports.items():
        print(f"  import _veltrax ({k:5s}): {t * 1e3:7.1f} ms  {'ok' if t <= 0.3 else 'ABOVE 0.3 s'}")

    best = {k: {} for k in builds}
    versions = {}
    for _ in range(ROUNDS):
        for k, py in builds.items():
            rows = json.loads(child(py, ROWS, HERE))
            versions[k] = rows.pop("hdf5")
            for name, (ours, ref) in rows.items():
                o, r = best[k].get(name, (float("inf"), float("inf")))
                best[k][name] = (min(o, ours), min(r, ref))
    print(f"  HDF5: dev {versions['dev']}, wheel {versions['wheel']}; best of {ROUNDS} alternating rounds")
    for name in best["dev"]:
        (dev, dev_ref), (whl, whl_ref) = best["dev"][name], best["wheel"][name]
        speed = dev / whl  # the wheel's speed relative to the development build's
        flag = "ok" if speed >= 0.9 else "BELOW 0.9x"
        print(f"  {name:<26s} dev {dev * 1e3:8.1f} ms ({dev_ref / dev:5.2f}x h5py)   wheel {whl * 1e3:8.1f} ms "
              f"({whl_ref / whl:5.2f}x h5py)   wheel speed {speed:5.2f}x of dev  {flag}")


if __name__ == "__main__":
    main()
