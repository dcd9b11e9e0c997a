"""The viewer's computations, labelling, saving, export and napari reader (no browser)."""
import io
import json
import os
import time
import zipfile

import h5py
import numpy as np
import pytest

import _veltrax as vx
from synthetic_scans import COLS, DEFECT, LINES, RESOLUTION, SAMPLERATE, TZERO, defect_scan

pytest.importorskip("panel")
from veltrax import plot  # noqa: E402
from veltrax.view import cscan as cs  # noqa: E402
from veltrax.view.acquisition import Acquisition, Catalog, FileIdentity, Library  # noqa: E402
from veltrax.view.labelling import LabelEditor, SaveRefused, Shape, shape_mask  # noqa: E402

DT = 1000.0 / SAMPLERATE
MM = RESOLUTION / 1000.0


@pytest.fixture
def scan():
    return defect_scan()


@pytest.fixture
def scan_file(tmp_path):
    path = tmp_path / "defect.h5sam"
    s = defect_scan()
    s.starts = np.arange(len(s), dtype=np.int32) % 3  # starts must survive a save
    s.to_h5sam(str(path))
    return path


# ---- C-scans equal SAMScan.image of the same window ---------------------------------------------

@pytest.mark.parametrize("mode", ["absmax", "max", "power"])
@pytest.mark.parametrize("window", [(None, None), (1400.0, 1700.0), (1502.5, 1507.5), (0.0, 1012.5),
                                    (1800.0, 99999.0), (TZERO, "end")])
@pytest.mark.parametrize("native", [False, True])
def test_window_cscan_equals_image(scan, mode, window, native):
    # With the scan given, a window over the whole record is its own image; else NumPy's blocks.
    t0, t1 = window
    if t1 == "end":
        t1 = cs.record_end(scan.header)
    gate = cs.Gate("window") if t0 is None else cs.Gate("window", t0=t0, t1=t1)
    got = cs.compute_cscan(scan.data, scan.header, mode, gate, scan=scan if native else None)
    want = scan.image(mode) if t0 is None else scan._time_range_select(t0, t1).image(mode)
    assert got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)


def test_first_cscan_covers_the_whole_record(scan):
    from veltrax.view.app import ViewerApp
    data = scan.data.copy()
    data[:, -1] = 127  # the last sample is every A-scan's peak
    s = vx.SAMScan.from_data(data, scan.header)
    app = ViewerApp(acquisition=Acquisition.from_scan(s))
    assert cs._window_samples(s.header, app.t0.value, app.t1.value) == (0, s.header.scanlen)
    assert (app.image == 127).all()


@pytest.mark.parametrize("mode", ["absmax", "max", "power"])
@pytest.mark.parametrize("threshold,depth", [(0.5, (480.0, 520.0)), (0.3, (0.0, 40.0)), (0.95, (100.0, 700.0)),
                                             (0.5, (1000.0, 1490.0))])
def test_surface_cscan_equals_gated_image(scan, mode, threshold, depth):
    # 0.95 of full scale: the noisy surface echo misses it on some A-scans (no value there).
    gate = cs.Gate("surface", threshold=threshold, d0=depth[0], d1=depth[1])
    got = cs.compute_cscan(scan.data, scan.header, mode, gate)
    want = plot.select_window(scan, surface=threshold, depth=depth).image(mode)
    np.testing.assert_array_equal(got, want)


def test_cscan_in_many_blocks_equals_one_block(scan, monkeypatch):
    whole = cs.compute_cscan(scan.data, scan.header, "power", cs.Gate("window", t0=1300, t1=1900))
    monkeypatch.setattr(cs, "_BLOCK_BYTES", 700)  # a few A-scans per task, on the pool
    np.testing.assert_array_equal(cs.compute_cscan(scan.data, scan.header, "power",
                                                   cs.Gate("window", t0=1300, t1=1900)), whole)


def test_time_of_flight_and_depth_maps(scan):
    data = scan.data.astype(np.int16)
    window = cs.Gate("window", t0=1400.0, t1=1700.0)
    first = int(np.rint((1400.0 - TZERO) / DT))
    tof = cs.compute_cscan(scan.data, scan.header, "tof", window)
    peak = np.abs(data[:, first:int(np.rint((1700.0 - TZERO) / DT))]).argmax(axis=1) + first
    np.testing.assert_allclose(tof.ravel(), TZERO + peak * DT, rtol=1e-6)
    # Below the surface: the buried echo lies 100 samples (500 ns) under it, so 1.5 mm at 6000 m/s.
    gate = cs.Gate("surface", threshold=0.5, d0=400.0, d1=600.0)
    depth = cs.compute_cscan(scan.data, scan.header, "depth", gate, velocity=6000.0)
    assert np.all(np.abs(depth[DEFECT] - 6000.0 * 500e-9 / 2 * 1e6) <= 6000.0 * DT * 1e-3)
    # An A-scan without a surface has no value.
    quiet = scan.copy()
    quiet.data[0] = 0
    assert np.isnan(cs.compute_cscan(quiet.data, quiet.header, "tof", gate)[0, 0])


@pytest.mark.parametrize("mode,gate,message", [
    ("mean", cs.Gate(), "unsupported C-scan mode"),
    ("max", cs.Gate("window", t0=1200.0, t1=1201.0), "holds no sample"),
    ("max", cs.Gate("surface", threshold=1.5), "threshold must lie in"),
    ("max", cs.Gate("surface", d0=50.0, d1=10.0), "depth window must satisfy"),
])
def test_cscan_refusals(scan, mode, gate, message):
    with pytest.raises(ValueError, match=message):
        cs.compute_cscan(scan.data, scan.header, mode, gate)


def test_bscans_and_peak_decimation(scan):
    np.testing.assert_array_equal(cs.bscan_line(scan.data, scan.header, 3), scan.data[3 * COLS:4 * COLS])
    np.testing.assert_array_equal(cs.bscan_column(scan.data, scan.header, 5), scan.data[5::COLS])
    rows = np.array([[0, 1, -9, 2, 3, 0, 0, 100]], np.int8)
    shown, k = cs.peak_decimate(rows, 4)
    assert k == 2 and shown.tolist() == [[1, -9, 3, 100]]


# ---- shapes and labels --------------------------------------------------------------------------

def test_shape_masks_follow_pixel_centres():
    from matplotlib.path import Path

    rect = shape_mask(Shape("rect", (0.12, 0.26), (0.31, 0.09)), LINES, COLS, MM)
    want = np.zeros((LINES, COLS), bool)
    want[2:6, 2:5] = True  # centres 0.125..0.225 in x, 0.125..0.275 in y
    np.testing.assert_array_equal(rect, want)
    corners = [(0.1, 0.1), (1.5, 0.2), (0.9, 0.5), (0.4, 1.1)]  # concave
    poly = shape_mask(Shape("poly", tuple(c[0] for c in corners), tuple(c[1] for c in corners)), LINES, COLS, MM)
    yy, xx = np.mgrid[0:LINES, 0:COLS]
    centres = np.column_stack([(xx.ravel() + 0.5) * MM, (yy.ravel() + 0.5) * MM])
    np.testing.assert_array_equal(poly.ravel(), Path(corners).contains_points(centres))
    assert poly.any() and not poly.all()


def test_apply_new_class_and_undo(scan_file):
    acq = Library(Catalog([scan_file])).open("defect.h5sam")
    acq.ready.wait(30)
    ed = LabelEditor(acq)
    before = ed.labels.copy()
    assert ed.apply(Shape("rect", (0.0, 0.2), (0.0, 0.1)), "Crack", MM) == 8
    assert ed.names == ["healthy", "void", "Crack"]
    assert ed.apply(Shape("rect", (0.0, 0.1), (0.0, 0.1)), "VOID", MM) == 4  # existing name, any case
    assert ed.grid[0, :2].tolist() == [1, 1] and ed.grid[0, 2:4].tolist() == [2, 2]
    assert ed.undo() and ed.undo() and not ed.undo()
    np.testing.assert_array_equal(ed.labels, before)
    assert ed.names == ["healthy", "void"]


def _h5(path):
    with h5py.File(path, "r") as f:
        return {k: f[k][()] for k in ("data", "labels", "label_names", "starts") if k in f}, dict(f["header"].attrs)


def test_save_changes_only_the_labels_inside(scan_file):
    before, header_before = _h5(scan_file)
    acq = Library(Catalog([scan_file])).open("defect.h5sam")
    acq.ready.wait(30)
    ed = LabelEditor(acq)
    ed.apply(Shape("rect", (0.0, 0.3), (0.05, 0.2)), "crack", MM)
    assert ed.save() == str(scan_file.resolve())
    after, header_after = _h5(scan_file)
    inside = shape_mask(Shape("rect", (0.0, 0.3), (0.05, 0.2)), LINES, COLS, MM).ravel()
    assert after["data"].tobytes() == before["data"].tobytes()
    np.testing.assert_array_equal(after["starts"], before["starts"])
    np.testing.assert_array_equal(after["labels"][~inside], before["labels"][~inside])
    assert set(after["labels"][inside]) == {2}
    assert [n.decode() for n in after["label_names"]] == ["healthy", "void", "crack"]
    assert header_after.keys() == header_before.keys()
    # A second edit saves on top of the first: the file is still the one this viewer wrote.
    ed.apply(Shape("rect", (1.7, 1.8), (1.1, 1.2)), "void", MM)
    ed.save()
    assert _h5(scan_file)[0]["labels"].reshape(LINES, COLS)[-1, -1] == 1


def test_save_refuses_a_file_changed_on_disk(scan_file):
    acq = Library(Catalog([scan_file])).open("defect.h5sam")
    acq.ready.wait(30)
    ed = LabelEditor(acq)
    ed.apply(Shape("rect", (0.0, 0.3), (0.0, 0.3)), "crack", MM)
    other = defect_scan(seed=5)
    other.to_h5sam(str(scan_file))  # someone else's newer version
    written = _h5(scan_file)[0]
    with pytest.raises(SaveRefused, match="changed on disk since it was opened"):
        ed.save()
    assert _h5(scan_file)[0]["data"].tobytes() == written["data"].tobytes()
    np.testing.assert_array_equal(_h5(scan_file)[0]["labels"], written["labels"])
    # Save as keeps the work in a new file beside it, and refuses names that leave the folder.
    for bad in ("../escape.h5sam", "/tmp/x.h5sam", "sub/x.h5sam", ".."):
        with pytest.raises(SaveRefused):
            ed.save_as(bad)
    with pytest.raises(SaveRefused, match="already exists"):
        ed.save_as("defect.h5sam")
    target = ed.save_as("mine")
    assert target == str(scan_file.parent.resolve() / "mine.h5sam")
    saved = _h5(target)[0]
    assert saved["data"].tobytes() == defect_scan().data.tobytes()
    assert (saved["labels"] == 2).sum() == 36
    assert acq.identity == FileIdentity.of(target)


def test_catalog_serves_only_the_files_given(tmp_path, scan):
    folder = tmp_path / "acqs"
    folder.mkdir()
    for name in ("b.h5sam", "a.H5SAM", "notes.txt"):
        (folder / name).write_bytes(b"")
    scan.to_h5sam(str(tmp_path / "single.h5sam"))
    cat = Catalog([folder, tmp_path / "single.h5sam"])
    assert cat.keys() == ["a.H5SAM", "b.h5sam", "single.h5sam"]
    assert cat.path("single.h5sam") == str((tmp_path / "single.h5sam").resolve())
    for key in (str(tmp_path / "single.h5sam"), "../single.h5sam", "notes.txt", "/etc/passwd"):
        with pytest.raises(KeyError, match="not one of the files"):
            cat.path(key)
    with pytest.raises(ValueError, match="not a .h5sam file"):
        Catalog([folder / "notes.txt"])
    with pytest.raises(FileNotFoundError):
        Catalog([tmp_path / "missing.h5sam"])


def test_library_reads_once_with_progress_and_shares(scan_file):
    lib = Library(Catalog([scan_file]))
    a = lib.open("defect.h5sam")
    heard = []
    a.when_ready(lambda: heard.append(a.ready.is_set()))  # once, when the read ends (or now)
    b = lib.open("defect.h5sam")
    assert a is b
    assert a.ready.wait(30) and a.error is None and a.scan.loaded and a.fraction == 1.0
    deadline = time.monotonic() + 30  # the reading thread calls back just after setting ready
    while not heard and time.monotonic() < deadline:
        time.sleep(0.01)
    a.when_ready(lambda: heard.append("after"))
    assert heard == [True, "after"]
    assert a.data.tobytes() == defect_scan().data.tobytes()
    lib.release(a)
    assert lib.open("defect.h5sam") is a
    lib.release(a)
    lib.release(a)
    assert lib.open("defect.h5sam") is not a  # the last page let it go: read afresh


def test_unreadable_file_is_reported(tmp_path):
    bad = tmp_path / "bad.h5sam"
    bad.write_bytes(b"not hdf5")
    with pytest.raises(RuntimeError):
        Library(Catalog([bad])).open("bad.h5sam")
    from veltrax.view.app import ViewerApp
    app = ViewerApp(Library(Catalog([bad])))  # the page opens and says why
    assert app.status.visible and "cannot open bad.h5sam" in app.status.object
    assert app.image is None


# ---- export -------------------------------------------------------------------------------------

@pytest.mark.parametrize("fmt", ["tiff", "csv", "npy", "png"])
def test_export_of_the_cscan_shown(scan, fmt):
    from veltrax.view.exporting import export_bytes

    gate = cs.Gate("window", t0=1450.0, t1=1650.0)
    img = cs.compute_cscan(scan.data, scan.header, "absmax", gate)
    record = {"mode": "absmax", **gate.record()}
    name, data = export_bytes(img, fmt, stem="defect", pixel_mm=MM, gate=record, units="counts")
    want = scan._time_range_select(1450.0, 1650.0).image("absmax")
    if fmt == "tiff":
        import tifffile
        with tifffile.TiffFile(io.BytesIO(data)) as t:
            np.testing.assert_array_equal(t.asarray(), want.astype(np.float32))
            assert t.pages[0].dtype == np.float32
            meta = json.loads(t.pages[0].description)
    elif fmt == "csv":
        text = data.decode()
        np.testing.assert_array_equal(np.loadtxt(io.StringIO(text), delimiter=",", comments="#"), want)
        meta = json.loads(next(ln for ln in text.splitlines() if ln.startswith("# veltrax: "))[len("# veltrax: "):])
    elif fmt == "npy":
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            assert sorted(z.namelist()) == ["defect_cscan_absmax.npy", "defect_cscan_absmax.npy.json"]
            np.testing.assert_array_equal(np.load(io.BytesIO(z.read("defect_cscan_absmax.npy"))), want)
            meta = json.loads(z.read("defect_cscan_absmax.npy.json"))
    else:
        from PIL import Image
        meta = json.loads(Image.open(io.BytesIO(data)).text["veltrax"])
    assert name.startswith("defect_cscan_absmax")
    assert meta["pixel_size_mm"] == {"x": MM, "y": MM}
    assert meta["gate"] == {"mode": "absmax", "kind": "window", "start_ns": 1450.0, "end_ns": 1650.0}


# ---- the page without a browser, the notebook form, the command ---------------------------------

def test_app_links_views_without_a_browser(scan):
    import veltrax

    layout = veltrax.view(scan)  # the notebook form: the module is callable
    assert layout is not None
    from veltrax.view.app import ViewerApp
    app = ViewerApp(acquisition=Acquisition.from_scan(scan))
    np.testing.assert_array_equal(app.image, scan.image("absmax"))
    app.select(9, 24)
    np.testing.assert_array_equal(app.a_src.data["x"], scan[9, 24])
    np.testing.assert_array_equal(app.a_src.data["t"], scan.time(9 * COLS + 24))
    np.testing.assert_array_equal(app.bline_src.data["image"][0], scan.data[9 * COLS:10 * COLS].T)
    np.testing.assert_array_equal(app.bcol_src.data["image"][0], scan.data[24::COLS].T)
    app.select(500, -4)  # clamped to the grid
    assert (app.line, app.col) == (LINES - 1, 0)
    app.gate_kind.value = "surface"
    app.threshold.value = 0.5
    app.d0.value, app.d1.value = 480.0, 520.0
    np.testing.assert_array_equal(app.image, plot.select_window(scan, surface=0.5, depth=(480.0, 520.0))
                                  .image("absmax"))
    app.mode.value = "power"
    assert app.image.dtype == np.float32 and app.image_gate["mode"] == "power"


def test_view_command_options():
    from veltrax.cli import build_parser

    args = build_parser().parse_args(["view", "a.h5sam", "folder"])
    assert (args.host, args.port, args.browser) == ("127.0.0.1", 5006, True)
    args = build_parser().parse_args(["view", "--host", "0.0.0.0", "--port", "8000", "--no-browser", "a.h5sam"])
    assert (args.host, args.port, args.browser) == ("0.0.0.0", 8000, False)


def test_view_command_refuses_missing_paths(tmp_path, capsys):
    from veltrax.cli import main

    assert main(["view", "--no-browser", str(tmp_path / "missing.h5sam")]) == 1
    assert "no such file or folder" in capsys.readouterr().err


# ---- napari -------------------------------------------------------------------------------------

def test_napari_reader_through_npe2(scan_file):
    npe2 = pytest.importorskip("npe2")
    import veltrax.view

    manifest = os.path.join(os.path.dirname(veltrax.view.__file__), "napari.yaml")
    pm = npe2.PluginManager.instance()
    if "veltrax" not in pm._manifests:
        pm.register(npe2.PluginManifest.from_file(manifest))
    layers = npe2.read([str(scan_file)], plugin_name="veltrax", stack=False)
    (image, image_meta, image_kind), (labels, labels_meta, labels_kind) = layers
    assert (image_kind, labels_kind) == ("image", "labels")
    scan = defect_scan()
    assert image.shape == (LINES, COLS, scan.scanlen) and image.dtype == np.int8
    assert image_meta["scale"] == (MM, MM, DT) and image_meta["translate"][2] == TZERO
    cube = scan.data.reshape(LINES, COLS, -1)
    np.testing.assert_array_equal(image[7], cube[7])
    np.testing.assert_array_equal(image[:, 3], cube[:, 3])
    np.testing.assert_array_equal(image[2:9:3, -5:, 40:90], cube[2:9:3, -5:, 40:90])
    np.testing.assert_array_equal(image[..., 61], cube[..., 61])
    np.testing.assert_array_equal(image[4, 5, 6], cube[4, 5, 6])
    np.testing.assert_array_equal(np.asarray(image), cube)
    assert labels.shape == (LINES, COLS, 1)
    np.testing.assert_array_equal(labels[..., 0].astype(int) - 1, scan.labels.reshape(LINES, COLS))
    assert labels_meta["features"]["class"] == ["unlabeled", "healthy", "void"]
    assert npe2.PluginManager.instance().iter_compatible_readers([str(scan_file)])
    assert npe2.read([str(scan_file)], plugin_name="veltrax", stack=False)  # reads a file again
    assert vx.SAMScan(str(scan_file)).data.tobytes() == scan.data.tobytes()
