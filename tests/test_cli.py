"""The `veltrax` command line, run as users run it: in a subprocess."""
import json
import os
import pathlib
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")

import matplotlib.image
import numpy as np
import pytest

import _veltrax as vx
import veltrax
from veltrax import cli
from synthetic_scans import COLS, DEFECT, LINES, RESOLUTION, SCANLEN, defect_mask, defect_scan

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def run(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "veltrax", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd)


def assert_user_error(r, *fragments):
    """Exit 1 with one line on stderr, no traceback."""
    assert r.returncode == 1, (r.stdout, r.stderr)
    lines = r.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("veltrax: error: "), r.stderr
    for f in fragments:
        assert f in lines[0]


@pytest.fixture(scope="module")
def dataset_file(defect_file, tmp_path_factory):
    out = tmp_path_factory.mktemp("ds") / "pool.h5samd"
    r = run("convert", defect_file, defect_file, "-o", out)
    assert r.returncode == 0, r.stderr
    return out


def test_console_script_and_module_agree():
    script = pathlib.Path(sys.executable).with_name("veltrax")
    a = subprocess.run([str(script), "--version"], capture_output=True, text=True)
    b = run("--version")
    assert a.returncode == b.returncode == 0
    assert a.stdout == b.stdout == f"veltrax {veltrax.__version__}\n"


@pytest.mark.parametrize("command", [[], ["info"], ["cscan"], ["bscan"], ["ascan"], ["convert"], ["import"]])
def test_help(command):
    r = run(*command, "--help")
    assert r.returncode == 0 and r.stdout.startswith("usage: veltrax")
    assert r.stderr == ""


def test_info_h5sam_text(defect_file):
    r = run("info", defect_file)
    assert r.returncode == 0, r.stderr
    out = r.stdout
    for fragment in [f"{LINES} lines x {COLS} columns ({LINES * COLS} A-scans)", "50 µm/pixel: 1.8 mm (x) by 1.2 mm (y)",
                     f"{SCANLEN} per A-scan at 200 MHz", "tzero 1000 ns", "mode 'echo'", "cellid 'c-7'",
                     "operator='lab'", "gain_db=12.5", f"healthy {LINES * COLS - 80}, void 80", "compression ratio"]:
        assert fragment in out, (fragment, out)


def test_info_json_h5sam_and_h5samd(defect_file, dataset_file):
    r = run("info", "--json", defect_file, dataset_file)
    assert r.returncode == 0, r.stderr
    scan_info, ds_info = json.loads(r.stdout)
    size = os.path.getsize(defect_file)
    assert scan_info["format"] == "h5sam"
    assert scan_info["grid"] == [LINES, COLS] and scan_info["a_scans"] == LINES * COLS
    assert scan_info["samples"] == SCANLEN and scan_info["samplerate_mhz"] == 200.0 and scan_info["tzero_ns"] == 1000
    assert scan_info["resolution_um"] == RESOLUTION and scan_info["extent_mm"] == pytest.approx({"x": 1.8, "y": 1.2})
    assert scan_info["extra"] == {"gain_db": 12.5, "operator": "lab"}
    assert scan_info["classes"] == {"healthy": LINES * COLS - 80, "void": 80}
    assert scan_info["size_bytes"] == size and scan_info["raw_bytes"] == LINES * COLS * SCANLEN
    assert scan_info["compression_ratio"] == pytest.approx(LINES * COLS * SCANLEN / size, abs=1e-3)
    assert cli.info_h5sam(pathlib.Path(defect_file)) == {**scan_info, "path": str(defect_file)}

    ds = vx.SAMDataset.load(str(dataset_file))
    assert ds_info["format"] == "h5samd"
    assert (ds_info["rows"], ds_info["row_length"]) == ds.X.shape == (2 * LINES * COLS, SCANLEN)
    assert ds_info["cubes"] == 2 and ds_info["cube_shapes"] == [[LINES, COLS]] * 2
    assert ds_info["classes"] == {"healthy": 2 * (LINES * COLS - 80), "void": 160}
    assert ds_info["split"] == {"train": len(ds.train_indices), "test": len(ds.test_indices)}
    assert ds_info["compression_ratio"] == pytest.approx(ds.X.nbytes / os.path.getsize(dataset_file), abs=1e-3)


def test_info_h5samd_text(dataset_file):
    r = run("info", dataset_file)
    assert r.returncode == 0, r.stderr
    assert f"{2 * LINES * COLS} of {SCANLEN} samples" in r.stdout
    assert f"2 ({LINES}x{COLS}, {LINES}x{COLS})" in r.stdout and "void 160" in r.stdout


def png_size(path):
    data = pathlib.Path(path).read_bytes()
    assert data[:8] == PNG_SIGNATURE
    # The IHDR chunk follows the signature: width and height, big-endian.
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


@pytest.mark.parametrize("args, what", [
    (["cscan", "{f}"], "C-scan absmax"),
    (["cscan", "{f}", "--mode", "power", "--window", "1700", "1950"], "C-scan power"),
    (["cscan", "{f}", "--surface", "0.5", "--depth", "400", "600", "--size", "900", "700"], "C-scan absmax"),
    (["bscan", "{f}", "--line", "8"], "B-scan line 8"),
    (["bscan", "{f}", "--col", "3", "--size", "500", "700", "--dpi", "80"], "B-scan column 3"),
    (["ascan", "{f}", "9", "22", "--envelope"], "A-scan (9, 22)"),
])
def test_pictures(defect_file, tmp_path, args, what):
    out = tmp_path / "pic.png"
    r = run(*[a.format(f=defect_file) for a in args], "-o", out)
    assert r.returncode == 0, r.stderr
    # matplotlib's default figure size unless --size says otherwise.
    size = tuple(int(v) for v in args[args.index("--size") + 1:args.index("--size") + 3]) if "--size" in args \
        else tuple(round(v * matplotlib.rcParams["figure.dpi"]) for v in matplotlib.rcParams["figure.figsize"])
    got = png_size(out)
    if args[0] == "cscan":
        # The image keeps its aspect ratio: the picture is cut to its content, within the size.
        assert got[0] <= size[0] and got[1] <= size[1] and (got[0] == size[0] or got[1] == size[1])
    else:
        assert got == size
    assert r.stdout.strip() == f"wrote {out} ({what} of {defect_file}, {got[0]} x {got[1]} pixels)"
    # Not a blank canvas, and no empty margin: something is drawn near every edge.
    pixels = matplotlib.image.imread(out)[..., :3]
    assert (pixels.reshape(-1, 3).std(axis=0) > 0.05).all()
    # The title, the axis labels and the colour bar's label (or the frame) are centred on
    # their sides: some of their ink lies in the middle third of each edge.
    ink = (pixels < 0.9).any(axis=2)
    h, w = ink.shape
    rows, cols = slice(h // 3, 2 * h // 3), slice(w // 3, 2 * w // 3)
    for strip in (ink[:12, cols], ink[-12:, cols], ink[rows, :12], ink[rows, -12:]):
        assert strip.any()


def test_cscan_picture_shows_the_defect(defect_file, tmp_path):
    out = tmp_path / "defect.png"
    argv = ["cscan", str(defect_file), "--surface", "0.5", "--depth", "400", "600", "-o", str(out)]
    assert run(*argv).returncode == 0
    pixels = matplotlib.image.imread(out)[..., :3]
    # Where the data lands in the picture: the same figure, built in this process.
    fig, _ = cli.draw(cli.build_parser().parse_args(argv))
    fig.draw_without_rendering()  # runs the layout, as saving did
    ax = fig.axes[0]
    height = pixels.shape[0]
    mm = RESOLUTION / 1000.0

    def colour(line, col):
        x, y = ax.transData.transform(((col + 0.5) * mm, (line + 0.5) * mm))
        return pixels[int(round(height - y)), int(round(x))]

    mask = defect_mask()
    inside = np.array([colour(i, j) for i, j in zip(*np.nonzero(mask))])
    outside = np.array([colour(i, j) for i, j in zip(*np.nonzero(~mask))])
    # Every defect pixel is far from every background pixel in colour.
    gap = np.linalg.norm(inside[:, None, :] - outside[None, :, :], axis=2).min()
    assert gap > 0.3, gap
    # Within each region the colour is nearly uniform (the image is not shifted off the grid).
    assert np.linalg.norm(inside - inside.mean(axis=0), axis=1).max() < gap


def test_convert_pools_the_inputs(tmp_path, defect_file):
    other = defect_scan(seed=5)
    other._downsample(2, "sample")
    second = tmp_path / "second.h5sam"
    other.to_h5sam(str(second))
    out = tmp_path / "pooled.h5samd"
    r = run("convert", defect_file, second, "-o", out, "--no-progress")
    assert r.returncode == 0, r.stderr
    rows = 2 * LINES * COLS
    assert r.stdout.startswith(f"converted 2 files ({rows} A-scans, rows of {SCANLEN} samples) into {out}")
    got = vx.io.read_h5samd(str(out))
    want = vx.SAMDataset([vx.SAMScan(str(defect_file)), other])
    assert np.array_equal(got.X, want.X)
    assert got.dataset_label_names == want.dataset_label_names


def test_convert_with_workers(tmp_path, defect_file):
    out = tmp_path / "pooled.h5samd"
    r = run("convert", defect_file, defect_file, "-o", out, "--workers", "2")
    try:
        import veltrax.dask  # noqa: F401
    except ImportError:
        assert_user_error(r, "--workers needs")
        return
    assert r.returncode == 0, r.stderr
    assert np.array_equal(vx.io.read_h5samd(str(out)).X, vx.SAMDataset([vx.SAMScan(str(defect_file))] * 2).X)


@pytest.fixture
def junk_files(tmp_path, defect_file):
    (tmp_path / "notes.h5sam").write_text("not an acquisition\n")
    (tmp_path / "empty.h5sam").write_bytes(b"")
    renamed = tmp_path / "acq.dat"
    renamed.write_bytes(defect_file.read_bytes())
    return tmp_path


@pytest.mark.parametrize("args, fragments", [
    (["info", "{d}/missing.h5sam"], ["no such file", "missing.h5sam"]),
    (["info", "{d}/notes.h5sam"], ["not an HDF5 file"]),
    (["info", "{d}/empty.h5sam"], ["not an HDF5 file"]),
    (["info", "{d}"], ["is a directory"]),
    (["info", "{d}/acq.dat"], ["expected a .h5sam file"]),
    (["cscan", "{d}/missing.h5sam", "-o", "{d}/x.png"], ["no such file"]),
    (["cscan", "{f}", "-o", "{d}/x.png", "--surface", "2", "--depth", "0", "10"], ["Threshold must be between"]),
    (["cscan", "{f}", "-o", "{d}/x.png", "--surface", "0.5", "--depth", "10", "5"], ["0 <= D0 < D1"]),
    # The valid range, and the numbers as they were typed.
    (["cscan", "{f}", "-o", "{d}/x.png", "--window", "5e3", "6000.0"],
     ["--window 5e3 6000.0 ns is outside the time axis", "runs from 1000 to 2500 ns"]),
    (["bscan", "{f}", "--line", "1", "-o", "{d}/x.png", "--window", "0", "999"], ["runs from 1000 to 2500 ns"]),
    (["ascan", "{f}", "1", "1", "-o", "{d}/x.png", "--window", "2600", "2700"], ["runs from 1000 to 2500 ns"]),
    (["cscan", "{f}", "-o", "{d}/x.png", "--window", "1200", "1100"], ["--window 1200 1100", "before the end"]),
    (["cscan", "{f}", "-o", "{d}/x.png", "--surface", "0.5", "--depth", "1500", "1600"], ["beyond the A-scans"]),
    # A name without a suffix would be written under another name: refused, as is an empty one.
    (["cscan", "{f}", "-o", "{d}/x"], ["cannot tell the format", "--format"]),
    (["bscan", "{f}", "--line", "1", "-o", "{d}/x"], ["cannot tell the picture format", ".png"]),
    (["ascan", "{f}", "1", "1", "-o", ""], ["-o needs a file name"]),
    (["cscan", "{f}", "-o", ""], ["-o needs a file name"]),
    (["cscan", "{f}", "-o", "{d}/x.png", "--format", "csv"], ["names a png file but --format is csv"]),
    (["convert", "{f}", "-o", ""], ["must end with .h5samd"]),
    (["cscan", "{f}", "-o", "{d}/x.png", "--size", "0", "0"], ["--size"]),
    (["cscan", "{f}", "-o", "{d}/no/such/dir/x.png"], ["No such file or directory"]),
    (["bscan", "{f}", "--line", str(LINES), "-o", "{d}/x.png"], [f"line {LINES} outside"]),
    (["ascan", "{f}", "0", str(COLS), "-o", "{d}/x.png"], ["outside the"]),
    (["convert", "{f}", "-o", "{d}/out.h5sam"], ["must end with .h5samd"]),
    (["convert", "{f}", "{d}/missing.h5sam", "-o", "{d}/out.h5samd"], ["no such file"]),
    (["convert", "{f}", "-o", "{d}/out.h5samd", "--workers", "0"], ["--workers must be at least 1"]),
    # Values argparse itself rejects are bad values too, not bad usage.
    (["cscan", "{f}", "-o", "{d}/x.png", "--mode", "mean"], ["--mode: invalid choice: 'mean'"]),
    (["cscan", "{f}", "-o", "{d}/x.png", "--window", "a", "b"], ["--window: not a number: 'a'"]),
    (["ascan", "{f}", "one", "2", "-o", "{d}/x.png"], ["LINE: invalid int value: 'one'"]),
    (["convert", "{f}", "-o", "{d}/out.h5samd", "--workers", "two"], ["--workers: invalid int value"]),
])
def test_user_errors(junk_files, defect_file, args, fragments):
    r = run(*[a.format(d=junk_files, f=defect_file) for a in args])
    assert_user_error(r, *fragments)
    assert not (junk_files / "x.png").exists() and not (junk_files / "out.h5samd").exists()


@pytest.mark.parametrize("args", [
    [],
    ["frobnicate"],
    ["info"],
    ["bscan", "{f}", "-o", "x.png"],
    ["bscan", "{f}", "--line", "1", "--col", "1", "-o", "x.png"],
    ["cscan", "{f}", "-o", "x.png", "--window", "1", "2", "--surface", "0.5"],
    ["cscan", "{f}", "-o", "x.png", "--depth", "1", "2"],
    ["cscan", "{f}"],
    ["cscan", "{f}", "-o", "x.png", "--window", "1"],
    ["ascan", "{f}", "1", "-o", "x.png"],
    ["info", "{f}", "--colour"],
])
def test_bad_usage(tmp_path, defect_file, args):
    r = run(*[a.format(f=defect_file) for a in args], cwd=tmp_path)
    assert r.returncode == 2, (r.stdout, r.stderr)
    assert "usage: veltrax" in r.stderr and "Traceback" not in r.stderr
    assert list(tmp_path.iterdir()) == []


def test_info_output_closed_early(defect_file):
    # `veltrax info ... | head -1`: the closed pipe is not reported as an error.
    p = subprocess.Popen([sys.executable, "-m", "veltrax", "info", str(defect_file), str(defect_file),
                          str(defect_file)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdout.readline()
    p.stdout.close()
    p.wait()
    assert p.stderr.read() == b""


def test_info_h5samd_through_a_lazy_reader(dataset_file, monkeypatch):
    """With a metadata-only reader in the io submodule, info reads no matrix and says the same."""
    eager = cli.info_h5samd(str(dataset_file))
    ds = vx.SAMDataset.load(str(dataset_file))

    class Lazy:
        X = ds.X  # only .shape is used
        Z = ds.Z
        labels = ds.labels.labels
        label_names = ds.labels.label_names
        cube_shapes = ds.cube_shapes
        cube_resolutions = ds.cube_resolutions
        train_indices = ds.train_indices
        test_indices = ds.test_indices

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return None

    opened = []
    monkeypatch.setattr(vx.io, "open_h5samd", lambda path: opened.append(path) or Lazy(), raising=False)
    assert cli.info_h5samd(str(dataset_file)) == eager
    assert opened == [str(dataset_file)]


def test_main_in_process_takes_path_like_arguments(defect_file, tmp_path, capsys):
    out = tmp_path / "a.png"
    assert cli.main(["ascan", defect_file, "2", "3", "-o", out]) == 0
    assert png_size(out) and str(out) in capsys.readouterr().out
    assert cli.main(["info", tmp_path / "missing.h5sam"]) == 1
    assert capsys.readouterr().err == f"veltrax: error: no such file: {tmp_path / 'missing.h5sam'}\n"


@pytest.mark.skipif(not hasattr(vx, "_set_progress_callback"), reason="native progress hook not built")
@pytest.mark.parametrize("flag, shown", [("--progress", True), ("--no-progress", False), (None, False)])
def test_convert_progress_bar(defect_file, tmp_path, monkeypatch, capsys, flag, shown):
    # Every report goes through (the usual quarter-second spacing would miss a call this short).
    native = vx._set_progress_callback
    monkeypatch.setattr(vx, "_set_progress_callback", lambda cb, interval=0.25: native(cb, 0.0))
    out = tmp_path / "p.h5samd"
    argv = ["convert", defect_file, defect_file, "-o", out] + ([flag] if flag else [])
    assert cli.main(argv) == 0
    err = capsys.readouterr().err  # not a terminal: no bar unless asked
    # The work in words, counted in A-scans, one bar.
    assert ("converting 2 files" in err and f"{2 * LINES * COLS / 1000:.2f}k/{2 * LINES * COLS / 1000:.2f}k" in err
            and "A-scans" in err and "100%" in err) == shown, err
    assert err.count("100%") == (1 if shown else 0)
