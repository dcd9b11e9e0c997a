"""The viewer driven in a real browser: Debian's chromium under Playwright, against a server
started on a free loopback port. Screenshots go to build/view/."""
import io
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import time
import zipfile

import h5py
import numpy as np
import pytest

from veltrax import plot
from synthetic_scans import COLS, DEFECT, LINES, RESOLUTION, defect_mask, defect_scan

CHROMIUM = "/usr/bin/chromium"
sync_api = pytest.importorskip("playwright.sync_api")
pytest.importorskip("panel")
if not os.path.exists(CHROMIUM):
    pytest.skip("needs Debian's chromium (apt-get install chromium)", allow_module_level=True)

MM = RESOLUTION / 1000.0
SHOTS = pathlib.Path(__file__).resolve().parent.parent / "build" / "view"

# Finds a Bokeh view by its model's name inside Panel's page.
_FIND = """
const vxFind = (name) => {
  function* walk(v) { yield v; for (const c of (v.children ? v.children() : [])) yield* walk(c); }
  for (const root of Object.values(Bokeh.index)) {
    for (const v of walk(root)) { if (v.model && v.model.name === name) return v; }
  }
  return null;
};
"""


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _listening_addresses(port):
    """Local addresses listening on ``port`` (from /proc/net/tcp*)."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        if not os.path.exists(table):
            continue
        for line in pathlib.Path(table).read_text().splitlines()[1:]:
            local, state = line.split()[1], line.split()[3]
            addr, p = local.rsplit(":", 1)
            if state == "0A" and int(p, 16) == port:
                found.append(addr)
    return found


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    folder = tmp_path_factory.mktemp("served")
    path = folder / "defect.h5sam"
    defect_scan().to_h5sam(str(path))
    port = _free_port()
    proc = subprocess.Popen([sys.executable, "-m", "veltrax", "view", "--no-browser", "--port", str(port), str(path)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    deadline = time.monotonic() + 60
    lines = []
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line and proc.poll() is not None:
            break
        lines.append(line)
        if "serving on" in line:
            break
    else:
        proc.kill()
        pytest.fail("the viewer did not start: " + "".join(lines))
    if proc.poll() is not None:
        pytest.fail("the viewer exited: " + "".join(lines))
    url = f"http://127.0.0.1:{port}/"
    assert url in "".join(lines)
    yield {"url": url, "port": port, "path": path}
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


@pytest.fixture(scope="module")
def browser():
    # Under the sanitizer run the server keeps the sanitizer preload; Playwright's driver and the
    # browser start without it (they are not ours to check).
    preload = os.environ.pop("LD_PRELOAD", None)
    try:
        manager = sync_api.sync_playwright().start()
    finally:
        if preload is not None:
            os.environ["LD_PRELOAD"] = preload
    try:
        b = manager.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox", "--disable-gpu"])
        yield b
        b.close()
    finally:
        manager.stop()


@pytest.fixture
def page(browser, server):
    context = browser.new_context(viewport={"width": 1500, "height": 1050}, accept_downloads=True)
    pg = context.new_page()
    pg.set_default_timeout(30000)
    pg.problems = []
    pg.on("console", lambda m: pg.problems.append(m.text) if m.type == "error" else None)
    pg.on("pageerror", lambda e: pg.problems.append(str(e)))
    pg.goto(server["url"], wait_until="load")
    # Ready once the C-scan holds values (the signals are read in the background).
    pg.wait_for_function(_FIND + """() => {
      const v = vxFind('vx-cscan');
      if (!v) return false;
      const img = v.model.renderers[0].data_source.data.image[0];
      return img && img.length > 1 && !Number.isNaN(img[0]);
    }""")
    yield pg
    context.close()


def _canvas_point(pg, name, x, y):
    return pg.evaluate(_FIND + """([name, x, y]) => {
      const v = vxFind(name);
      const r = v.el.getBoundingClientRect();
      return [r.x + v.frame.x_scale.compute(x), r.y + v.frame.y_scale.compute(y)];
    }""", [name, x, y])


def _data(pg, name, renderer, column):
    return pg.evaluate(_FIND + """([name, i, col]) => {
      const d = vxFind(name).model.renderers[i].data_source.data[col];
      const a = col === 'image' ? d[0] : d;
      return {values: Array.from(a), shape: a.shape ? Array.from(a.shape) : [a.length]};
    }""", [name, renderer, column])


def _title(pg, name):
    return pg.evaluate(_FIND + "(name) => vxFind(name).model.title.text", name)


def _wait_title(pg, name, text):
    pg.wait_for_function(_FIND + "([name, text]) => vxFind(name).model.title.text.includes(text)", arg=[name, text])


def _cscan(pg):
    d = _data(pg, "vx-cscan", 0, "image")
    return np.array(d["values"], np.float64).reshape(d["shape"])


def _shot(pg, name):
    SHOTS.mkdir(parents=True, exist_ok=True)
    pg.screenshot(path=str(SHOTS / name), full_page=True)


def test_page_loads_clean_on_loopback_only(page, server):
    scan = defect_scan()
    np.testing.assert_array_equal(_cscan(page), scan.image("absmax"))
    page.locator(".vx-header").get_by_text("24 lines × 36 columns").wait_for()
    page.locator(".vx-header").get_by_text("defect.h5sam").wait_for()
    _shot(page, "page.png")
    assert page.problems == []
    # 0100007F is 127.0.0.1: nothing listens on the other addresses of the machine.
    assert set(_listening_addresses(server["port"])) == {"0100007F"}


def test_click_on_defect_shows_its_ascan_and_bscans(page):
    line, col = 10, 25  # inside the buried defect
    x, y = _canvas_point(page, "vx-cscan", (col + 0.5) * MM, (line + 0.5) * MM)
    page.mouse.click(x, y)
    _wait_title(page, "vx-ascan", f"line {line}, column {col}")
    scan = defect_scan()
    samples = np.array(_data(page, "vx-ascan", 0, "x")["values"])
    np.testing.assert_array_equal(samples, scan[line, col])
    times = np.array(_data(page, "vx-ascan", 0, "t")["values"])
    surface = int(np.argmax(np.abs(samples) >= 60))
    echo = np.abs(samples[surface + 80:surface + 120]).max()  # the buried echo, 100 samples down
    assert echo >= 50
    assert times[1] - times[0] == pytest.approx(5.0)
    assert _title(page, "vx-bscan-line") == f"B-scan line {line}"
    assert _title(page, "vx-bscan-col") == f"B-scan column {col}"
    b = _data(page, "vx-bscan-line", 0, "image")
    np.testing.assert_array_equal(np.array(b["values"]).reshape(b["shape"]),
                                  scan.data[line * COLS:(line + 1) * COLS].T)
    assert page.locator(".vx-line input").input_value() == str(line)
    # Arrow keys step from there.
    page.keyboard.press("ArrowRight")
    _wait_title(page, "vx-ascan", f"line {line}, column {col + 1}")
    page.keyboard.press("ArrowUp")
    _wait_title(page, "vx-ascan", f"line {line - 1}, column {col + 1}")
    _shot(page, "ascan_at_defect.png")
    assert page.problems == []


def test_moving_the_gate_gives_the_image_of_that_window(page):
    scan = defect_scan()
    for t0, t1 in ((1400.0, 1700.0), (1250.0, 1350.0)):
        page.locator(".vx-t0 input").fill(f"{t0:g}")
        page.locator(".vx-t0 input").press("Enter")
        page.locator(".vx-t1 input").fill(f"{t1:g}")
        page.locator(".vx-t1 input").press("Enter")
        _wait_title(page, "vx-cscan", f"{t0:g}–{t1:g} ns")
        page.wait_for_timeout(300)
        np.testing.assert_array_equal(_cscan(page), scan._time_range_select(t0, t1).image("absmax"))
    # The buried defect stands out in the deep window.
    page.locator(".vx-t1 input").fill("1900")
    page.locator(".vx-t1 input").press("Enter")
    page.locator(".vx-t0 input").fill("1700")
    page.locator(".vx-t0 input").press("Enter")
    _wait_title(page, "vx-cscan", "1700–1900 ns")
    page.wait_for_timeout(300)
    img = _cscan(page)
    assert img[DEFECT].min() > 2 * img[~defect_mask()].max()
    _shot(page, "deep_window.png")
    # The surface-following gate: the buried echo, 500 ns under the surface wherever it lies.
    page.locator(".vx-gate-kind").get_by_text("surface").click()
    page.locator(".vx-d1 input").fill("520")
    page.locator(".vx-d1 input").press("Enter")
    page.locator(".vx-d0 input").fill("480")
    page.locator(".vx-d0 input").press("Enter")
    _wait_title(page, "vx-cscan", "480–520 ns below the surface")
    page.wait_for_timeout(300)
    np.testing.assert_array_equal(_cscan(page), plot.select_window(scan, surface=0.5, depth=(480.0, 520.0))
                                  .image("absmax"))
    assert page.problems == []


def test_rectangle_labelled_and_saved(page, server):
    path = server["path"]
    with h5py.File(path, "r") as f:
        data_before = f["data"][()]
        labels_before = f["labels"][()]
    # Lines 1..3, columns 2..5: from inside pixel (1, 2) to inside pixel (3, 5).
    x0, y0 = _canvas_point(page, "vx-cscan", 2.3 * MM, 1.3 * MM)
    x1, y1 = _canvas_point(page, "vx-cscan", 5.7 * MM, 3.7 * MM)
    page.mouse.move(x0, y0)
    page.mouse.down()
    for i in range(1, 11):
        page.mouse.move(x0 + (x1 - x0) * i / 10, y0 + (y1 - y0) * i / 10)
    page.mouse.up()
    page.wait_for_function(_FIND + "() => vxFind('vx-cscan').model.renderers[2].data_source.data.xs.length === 1")
    page.locator(".vx-new-class input").fill("crack")
    page.locator(".vx-new-class input").press("Enter")
    page.locator(".vx-apply button").click()
    page.locator(".vx-legend").get_by_text("crack").wait_for()
    _shot(page, "labelled.png")
    page.locator(".vx-save button").click()
    page.locator(".vx-status").get_by_text("saved the labels").wait_for()
    with h5py.File(path, "r") as f:
        assert f["data"][()].tobytes() == data_before.tobytes()
        labels = f["labels"][()].reshape(LINES, COLS)
        names = [n.decode() for n in f["label_names"][()]]
    inside = np.zeros((LINES, COLS), bool)
    inside[1:4, 2:6] = True
    assert names == ["healthy", "void", "crack"]
    assert np.all(labels[inside] == 2)
    np.testing.assert_array_equal(labels[~inside], labels_before.reshape(LINES, COLS)[~inside])
    assert page.problems == []


def test_polygon_labelled_and_saved(page, server):
    from veltrax.view.labelling import Shape, shape_mask

    path = server["path"]
    with h5py.File(path, "r") as f:
        labels_before = f["labels"][()].reshape(LINES, COLS)
    corners = [(8.0, 14.0), (18.0, 15.0), (16.0, 22.0), (10.0, 20.5)]  # (column, line) in pixels
    page.locator(".bk-tool-icon-polygon-select").first.click()
    points = [_canvas_point(page, "vx-cscan", c * MM, r * MM) for c, r in corners]
    for x, y in points:
        page.mouse.click(x, y)
        page.wait_for_timeout(600)  # apart enough not to make a double click
    # A press (held) closes the polygon.
    page.mouse.move(*points[-1])
    page.mouse.down()
    page.wait_for_timeout(900)
    page.mouse.up()
    page.wait_for_function(_FIND + "() => vxFind('vx-cscan').model.renderers[2].data_source.data.xs.length === 1")
    xs, ys = page.evaluate(_FIND + """() => {
      const d = vxFind('vx-cscan').model.renderers[2].data_source.data;
      return [Array.from(d.xs[0]), Array.from(d.ys[0])];
    }""")
    assert len(xs) == 4 and np.allclose(xs, [c * MM for c, _ in corners], atol=0.1 * MM)
    page.locator(".vx-new-class input").fill("delamination")
    page.locator(".vx-new-class input").press("Enter")
    page.locator(".vx-apply button").click()
    page.locator(".vx-legend").get_by_text("delamination").wait_for()
    page.locator(".vx-save button").click()
    page.locator(".vx-status").get_by_text("saved the labels").wait_for()
    inside = shape_mask(Shape("poly", tuple(xs), tuple(ys)), LINES, COLS, MM)
    with h5py.File(path, "r") as f:
        labels = f["labels"][()].reshape(LINES, COLS)
        value = [n.decode() for n in f["label_names"][()]].index("delamination")
    assert inside.sum() > 20
    assert np.all(labels[inside] == value)
    np.testing.assert_array_equal(labels[~inside], labels_before[~inside])
    assert page.problems == []


def test_save_refused_when_the_file_changed_on_disk(page, server):
    path = server["path"]
    x0, y0 = _canvas_point(page, "vx-cscan", 0.3 * MM, 20.3 * MM)
    x1, y1 = _canvas_point(page, "vx-cscan", 1.7 * MM, 21.7 * MM)
    page.mouse.move(x0, y0)
    page.mouse.down()
    page.mouse.move((x0 + x1) / 2, (y0 + y1) / 2)
    page.mouse.move(x1, y1)
    page.mouse.up()
    page.wait_for_function(_FIND + "() => vxFind('vx-cscan').model.renderers[2].data_source.data.xs.length === 1")
    page.locator(".vx-apply button").click()
    page.locator(".vx-undo button:not([disabled])").wait_for()
    # Someone else rewrites the file meanwhile.
    shutil.copyfile(path, str(path) + ".tmp")
    os.replace(str(path) + ".tmp", path)
    with h5py.File(path, "r") as f:
        before = f["labels"][()]
    page.locator(".vx-save button").click()
    page.locator(".vx-status").get_by_text("changed on disk since it was opened").wait_for()
    with h5py.File(path, "r") as f:
        np.testing.assert_array_equal(f["labels"][()], before)
    assert page.problems == []


@pytest.mark.parametrize("label,fmt", [("TIFF (32-bit float)", "tiff"), ("NPY (+ JSON, zipped)", "npy"),
                                       ("CSV", "csv"), ("PNG picture", "png")])
def test_export_downloads_match_image(page, label, fmt):
    import json

    scan = defect_scan()
    page.locator(".vx-export-format select").select_option(label=label)
    page.wait_for_timeout(200)
    with page.expect_download() as info:
        page.locator(".vx-export button").click()
    data = pathlib.Path(info.value.path()).read_bytes()
    want = scan.image("absmax")
    if fmt == "tiff":
        import tifffile
        with tifffile.TiffFile(io.BytesIO(data)) as t:
            np.testing.assert_array_equal(t.asarray(), want.astype(np.float32))
            meta = json.loads(t.pages[0].description)
    elif fmt == "npy":
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            npy = next(n for n in z.namelist() if n.endswith(".npy"))
            np.testing.assert_array_equal(np.load(io.BytesIO(z.read(npy))), want)
            meta = json.loads(z.read(npy + ".json"))
    elif fmt == "csv":
        np.testing.assert_array_equal(np.loadtxt(io.StringIO(data.decode()), delimiter=",", comments="#"), want)
        line = next(ln for ln in data.decode().splitlines() if ln.startswith("# veltrax: "))
        meta = json.loads(line[len("# veltrax: "):])
    else:
        assert data[:8] == b"\x89PNG\r\n\x1a\n"
        from PIL import Image
        meta = json.loads(Image.open(io.BytesIO(data)).text["veltrax"])
    assert meta["pixel_size_mm"] == {"x": MM, "y": MM}
    assert meta["gate"]["mode"] == "absmax" and meta["gate"]["kind"] == "window"
    assert page.problems == []
