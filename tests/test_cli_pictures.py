"""`veltrax ascan`, `bscan` and `cscan`: what they read, what they write, and their messages."""
import json
import os
import sys

import h5py
import matplotlib

matplotlib.use("Agg")

import numpy as np
import pytest

import _veltrax as vx
from synthetic_scans import COLS, LINES, RESOLUTION, SCANLEN, defect_scan
from test_cli import assert_user_error, png_size, run

tifffile = pytest.importorskip("tifffile")

# 16 A-scans of 64 Ki samples per 1 MiB chunk: 8 chunks, each a line of 16 columns.
LONG_LINES, LONG_COLS, LONG_N = 8, 16, 1 << 16


@pytest.fixture(scope="module")
def damaged_file(tmp_path_factory):
    """A file whose chunk 5 (line 5) holds garbage instead of deflate data."""
    rng = np.random.default_rng(4)
    t = np.arange(LONG_N)
    data = (100 * np.sin(t / 7.0)[None, :] + rng.integers(-3, 4, (LONG_LINES * LONG_COLS, LONG_N))).astype(np.int8)
    path = tmp_path_factory.mktemp("damaged") / "long.h5sam"
    vx.SAMScan.from_data(data, vx.SAMHeader(LONG_COLS, LONG_LINES, LONG_N, 100.0, 0, 20.0)).to_h5sam(str(path))
    with h5py.File(path, "r") as f:
        assert f["data"].chunks == (16, LONG_N)
        info = f["data"].id.get_chunk_info(5)
    with open(path, "r+b") as f:
        f.seek(info.byte_offset + 8)
        f.write(b"\xff" * 256)
    return path, data


@pytest.mark.parametrize("args", [
    ["ascan", "{f}", "2", "7"],
    ["ascan", "{f}", "7", "0", "--window", "100", "5000"],
    ["bscan", "{f}", "--line", "6"],
])
def test_reads_only_the_chunks_it_draws(damaged_file, tmp_path, args):
    path, _ = damaged_file
    out = tmp_path / "p.png"
    r = run(*[a.format(f=path) for a in args], "-o", out)
    assert r.returncode == 0, r.stderr
    assert png_size(out)


@pytest.mark.parametrize("args", [["ascan", "{f}", "5", "3"], ["bscan", "{f}", "--line", "5"]])
def test_the_damaged_chunk_itself_is_reported(damaged_file, tmp_path, args):
    path, _ = damaged_file
    assert_user_error(run(*[a.format(f=path) for a in args], "-o", tmp_path / "p.png"))
    assert not (tmp_path / "p.png").exists()


def test_draw_reads_through_the_lazy_file(damaged_file):
    """The picture holds exactly the A-scans asked for (read from a file with a damaged chunk)."""
    from veltrax import cli

    path, data = damaged_file
    fig, what = cli.draw(cli.build_parser().parse_args(["bscan", str(path), "--line", "3", "-o", "x.png",
                                                        "--window", "10", "50"]))
    # 10 ns per sample: 10-50 ns keeps samples 1..4.
    assert np.array_equal(fig.axes[0].images[-1].get_array(), data[3 * LONG_COLS:4 * LONG_COLS, 1:5].T)
    assert what == "B-scan line 3, 10–50 ns"
    fig, _ = cli.draw(cli.build_parser().parse_args(["ascan", str(path), "6", "9", "-o", "x.png"]))
    assert np.array_equal(fig.axes[0].get_lines()[0].get_ydata(), data[6 * LONG_COLS + 9])
    # Positions in mm beside the indices (20 µm per pixel, the pixel's centre).
    assert "line 6 (y 0.13 mm), column 9 (x 0.19 mm)" in fig.axes[0].get_title()


def test_cscan_colour_bar_is_as_tall_as_the_image(defect_file, tmp_path):
    from veltrax import cli

    for size in (["--size", "900", "300"], ["--size", "300", "900"], []):
        fig, _ = cli.draw(cli.build_parser().parse_args(["cscan", str(defect_file), "-o", "x.png", *size]))
        from matplotlib.backends.backend_agg import FigureCanvasAgg

        renderer = FigureCanvasAgg(fig).get_renderer()
        fig.draw(renderer)
        image_ax = fig.axes[0]
        image_box = image_ax.images[-1].get_window_extent(renderer)
        bar_box = image_ax.images[-1].colorbar.ax.get_window_extent(renderer)
        assert bar_box.height == pytest.approx(image_box.height, abs=1.0)
        assert bar_box.y0 == pytest.approx(image_box.y0, abs=1.0)


def test_cscan_surface_never_reached(tmp_path):
    # Every sample within +-40: a threshold of 0.5 (63.5 counts) finds no surface anywhere.
    data = np.random.default_rng(0).integers(-40, 41, (6 * 5, 50)).astype(np.int8)
    data[7, 3] = -40
    path = tmp_path / "quiet.h5sam"
    vx.SAMScan.from_data(data, vx.SAMHeader(5, 6, 50, 100.0, 0, 10.0)).to_h5sam(str(path))
    r = run("cscan", path, "-o", tmp_path / "c.png", "--surface", "0.5", "--depth", "0", "100")
    assert_user_error(r, "no A-scan of", "surface threshold 0.5", "largest amplitude is 40 counts")
    assert not (tmp_path / "c.png").exists()
    assert run("cscan", path, "-o", tmp_path / "c.png", "--surface", "0.3", "--depth", "0", "100").returncode == 0


GATE_ARGS = ["--surface", "0.5", "--depth", "400", "600"]


@pytest.mark.parametrize("name, fmt", [("c.tiff", None), ("c.csv", None), ("c.npy", None), ("c.data", "csv")])
def test_cscan_writes_data_files(defect_file, tmp_path, name, fmt):
    out = tmp_path / name
    r = run("cscan", defect_file, "-o", out, "--mode", "power", *GATE_ARGS, *(["--format", fmt] if fmt else []))
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == f"wrote {out} (C-scan power of {defect_file})"
    assert sorted(os.listdir(tmp_path)) == sorted([name] + ([name + ".json"] if name.endswith(".npy") else []))
    from veltrax.plot import select_window

    want = select_window(vx.SAMScan(str(defect_file)), surface=0.5, depth=(400.0, 600.0)).image("power")
    gate = {"mode": "power", "surface_threshold": 0.5, "depth_ns": [400.0, 600.0]}
    if name.endswith(".tiff"):
        with tifffile.TiffFile(out) as tif:
            got, meta = tif.pages[0].asarray(), json.loads(tif.pages[0].description)
    elif name.endswith(".npy"):
        got, meta = np.load(out), json.loads((tmp_path / (name + ".json")).read_text())
    else:
        text = out.read_text().splitlines()
        meta = json.loads(next(line for line in text if line.startswith("# veltrax: "))[len("# veltrax: "):])
        got = np.loadtxt(out, delimiter=",", comments="#", dtype=np.float32)
    assert np.array_equal(got, want)
    assert meta["gate"] == gate and meta["pixel_size_mm"] == {"x": RESOLUTION / 1000, "y": RESOLUTION / 1000}


def test_cscan_of_a_folder_carries_on_past_a_bad_file(defect_file, tmp_path):
    folder = tmp_path / "scans"
    folder.mkdir()
    good = [folder / "a.h5sam", folder / "c.h5sam"]
    for p in good:
        p.write_bytes(defect_file.read_bytes())
    (folder / "b.h5sam").write_text("not an acquisition")
    (folder / "notes.txt").write_text("ignored")
    out = tmp_path / "out"
    r = run("cscan", folder, "-o", out, "--format", "tiff")
    assert r.returncode == 1
    assert r.stderr.strip() == "veltrax: error: 1 file of 3 failed"
    table = r.stdout.strip().splitlines()
    assert table[0].split() == ["file", "result", "output", "or", "error"]
    assert [line.split()[:2] for line in table[1:4]] == [[str(folder / "a.h5sam"), "ok"],
                                                         [str(folder / "b.h5sam"), "failed"],
                                                         [str(folder / "c.h5sam"), "ok"]]
    assert "not an HDF5 file" in table[2] and table[-1] == "3 files: 2 written, 1 failed"
    assert sorted(os.listdir(out)) == ["a.tiff", "c.tiff"]
    want = vx.SAMScan(str(defect_file)).image("absmax")
    assert np.array_equal(tifffile.imread(out / "a.tiff"), want.astype(np.float32))
    # Several files given one by one: the same, PNG by default.
    r = run("cscan", *good, "-o", tmp_path / "pngs")
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(tmp_path / "pngs")) == ["a.png", "c.png"]


@pytest.mark.parametrize("args, fragment", [
    (["{d}/empty", "-o", "{d}/o"], "no .h5sam files in the folder"),
    (["{f}", "{f}", "-o", "{d}/o"], "would both be written to"),
    (["{f}", "{d}/empty", "-o", "{d}/file.txt"], "names a folder"),
])
def test_cscan_several_inputs_refused(defect_file, tmp_path, args, fragment):
    (tmp_path / "empty").mkdir()
    (tmp_path / "file.txt").write_text("x")
    assert_user_error(run("cscan", *[a.format(d=tmp_path, f=defect_file) for a in args]), fragment)
    assert not (tmp_path / "o").exists()
