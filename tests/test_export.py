"""C-scan images written as data files: values, scale and gate read back by other tools."""
import json

import matplotlib

matplotlib.use("Agg")

import numpy as np
import pytest

from veltrax import export

tifffile = pytest.importorskip("tifffile")
PIL = pytest.importorskip("PIL.Image")

GATE = {"mode": "absmax", "surface_threshold": 0.3, "depth_ns": [200.0, 600.0]}


@pytest.fixture(params=["int8", "float32"])
def image(request):
    rng = np.random.default_rng(3)
    if request.param == "int8":
        return rng.integers(-128, 128, size=(7, 11), dtype=np.int8)
    # Energies: values a short decimal form would round.
    return (rng.random((7, 11)) * 1e6).astype(np.float32) + np.float32(1 / 3)


def check_meta(meta, image, pixel=(0.025, 0.05)):
    assert meta["kind"] == "cscan" and meta["shape"] == list(image.shape) and meta["dtype"] == str(image.dtype)
    assert meta["pixel_size_mm"] == {"x": pixel[0], "y": pixel[1]}
    assert meta["gate"] == GATE and meta["units"] == "counts"


def test_tiff_float32_with_resolution_and_description(tmp_path, image):
    out = export.write_cscan(tmp_path / "c.tiff", image, pixel_mm=(0.025, 0.05), gate=GATE, units="counts")
    assert out == tmp_path / "c.tiff"
    with tifffile.TiffFile(out) as tif:
        page = tif.pages[0]
        data = page.asarray()
        assert data.dtype == np.float32 and np.array_equal(data, image.astype(np.float32))
        # Pixels per centimetre: 0.025 mm per pixel is 400 per cm.
        xres, yres = page.tags["XResolution"].value, page.tags["YResolution"].value
        assert xres[0] / xres[1] == pytest.approx(400.0) and yres[0] / yres[1] == pytest.approx(200.0)
        assert page.tags["ResolutionUnit"].value == 3  # centimetre
        check_meta(json.loads(page.description), image)


def test_csv_values_exact_and_header_commented(tmp_path, image):
    out = export.write_cscan(tmp_path / "c.csv", image, pixel_mm=(0.025, 0.05), gate=GATE, units="counts")
    text = out.read_text()
    header = [line for line in text.splitlines() if line.startswith("#")]
    assert any("0.025 mm (x), 0.05 mm (y)" in line for line in header)
    check_meta(json.loads(next(line for line in header if line.startswith("# veltrax: "))[len("# veltrax: "):]),
               image)
    back = np.loadtxt(out, delimiter=",", comments="#", dtype=image.dtype, ndmin=2)
    assert back.shape == image.shape and np.array_equal(back, image)


def test_npy_with_json_sidecar(tmp_path, image):
    out = export.write_cscan(tmp_path / "c.npy", image, pixel_mm=(0.025, 0.05), gate=GATE, units="counts")
    back = np.load(out)
    assert back.dtype == image.dtype and np.array_equal(back, image)
    check_meta(json.loads((tmp_path / "c.npy.json").read_text()), image)


def test_png_picture_with_text_metadata(tmp_path, image):
    out = export.write_cscan(tmp_path / "c.png", image, pixel_mm=0.05, gate=GATE, units="counts",
                             size=(500, 300), dpi=100)
    with PIL.open(out) as png:
        assert png.size == (500, 300)
        text = dict(png.text)
        pixels = np.asarray(png.convert("RGB"), dtype=float)
    check_meta(json.loads(text["veltrax"]), image, pixel=(0.05, 0.05))
    assert json.loads(text["gate"]) == GATE and json.loads(text["pixel_size_mm"]) == {"x": 0.05, "y": 0.05}
    assert pixels.reshape(-1, 3).std(axis=0).min() > 10  # a picture, not a blank canvas


@pytest.mark.parametrize("name, fmt, want", [
    ("c.TIF", None, "tiff"), ("c.Tiff", None, "tiff"), ("c.NPY", None, "npy"),
    ("c", "csv", "csv"), ("c.dat", "tiff", "tiff"),
])
def test_format_from_suffix_or_argument_writes_that_path(tmp_path, name, fmt, want):
    img = np.arange(6, dtype=np.int8).reshape(2, 3)
    out = export.write_cscan(tmp_path / name, img, pixel_mm=None, gate={"mode": "max"}, fmt=fmt)
    assert out == tmp_path / name and out.exists()
    if want == "tiff":
        assert tifffile.imread(out).dtype == np.float32
    elif want == "csv":
        meta = json.loads(next(line for line in out.read_text().splitlines()
                               if line.startswith("# veltrax: "))[len("# veltrax: "):])
        assert meta["pixel_size_mm"] is None


@pytest.mark.parametrize("name, fmt, fragment", [
    ("c.dat", None, "cannot tell the format"),
    ("c.png", "jpeg", "unknown format"),
])
def test_refused_names_write_nothing(tmp_path, name, fmt, fragment):
    with pytest.raises(ValueError, match=fragment):
        export.write_cscan(tmp_path / name, np.zeros((2, 2), np.int8), pixel_mm=0.1, gate={}, fmt=fmt)
    assert list(tmp_path.iterdir()) == []


def test_failed_write_leaves_the_old_file(tmp_path, monkeypatch):
    out = tmp_path / "c.csv"
    out.write_text("old")

    def broken(*args, **kwargs):
        raise OSError("disk full")

    monkeypatch.setattr(np, "savetxt", broken)
    with pytest.raises(OSError, match="disk full"):
        export.write_cscan(out, np.zeros((2, 2), np.int8), pixel_mm=0.1, gate={})
    assert out.read_text() == "old" and [p.name for p in tmp_path.iterdir()] == ["c.csv"]
