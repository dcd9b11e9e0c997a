"""veltrax.plot: what each picture draws is the scan's own data, on the axes it claims."""
import os
import pathlib

import matplotlib

matplotlib.use("Agg")

import numpy as np
import pytest
import scipy.signal
from matplotlib.figure import Figure

import _veltrax as vx
import veltrax.plot as vplot
from synthetic_scans import COLS, DEFECT, LINES, RESOLUTION, SAMPLERATE, SCANLEN, TZERO, defect_mask, defect_scan

PERIOD = 1000.0 / SAMPLERATE


@pytest.fixture(scope="module")
def scan():
    return defect_scan()


def new_ax():
    return Figure().add_subplot()


def gated_reference(data, threshold, d0, d1):
    """Each A-scan's samples d0..d1 ns below its first sample of magnitude >= threshold * 127."""
    first = np.argmax(np.abs(data.astype(np.int16)) >= threshold * 127, axis=1)
    lo, hi = int(np.rint(d0 / PERIOD)), int(np.rint(d1 / PERIOD))
    return np.stack([row[j + lo:j + hi] for row, j in zip(data, first)])


@pytest.mark.parametrize("mode", ["absmax", "max", "power"])
@pytest.mark.parametrize("window", [None, "time", "depth"])
def test_cscan_draws_the_image_of_the_scan_or_window(scan, mode, window):
    kwargs = {}
    if window == "time":
        kwargs = {"window": (1700.0, 1950.0)}
        expected = scan._time_range_select(1700.0, 1950.0).image(mode)
    elif window == "depth":
        kwargs = {"surface": 0.5, "depth": (400.0, 600.0)}
        cut = gated_reference(scan.data, 0.5, 400.0, 600.0)
        expected = {"absmax": np.minimum(np.abs(cut.astype(np.int16)).max(axis=1), 127).astype(np.int8),
                    "max": cut.max(axis=1),
                    "power": (cut.astype(np.float64) ** 2).sum(axis=1).astype(np.float32)}[mode].reshape(LINES, COLS)
        assert np.array_equal(vplot.select_window(scan, **kwargs).image(mode), expected)
    else:
        expected = scan.image(mode)
    ax = new_ax()
    assert vplot.cscan(scan, mode, ax=ax, **kwargs) is ax
    image = ax.images[-1]
    assert image.get_array().dtype == expected.dtype
    assert np.array_equal(np.asarray(image.get_array()), expected)
    # Lateral extent in mm from 50 µm per pixel, line 0 at the top.
    assert image.get_extent() == pytest.approx([0, COLS * RESOLUTION / 1000, LINES * RESOLUTION / 1000, 0])
    assert ax.get_xlabel() == "x (mm)" and ax.get_ylabel() == "y (mm)"
    colorbar_ax = image.colorbar.ax
    assert colorbar_ax is not ax and "counts" in colorbar_ax.get_ylabel()
    title = ax.get_title()
    assert mode in title
    if window == "time":
        assert "1700–1950 ns" in title
    if window == "depth":
        assert "400–600 ns below the surface" in title


def test_depth_window_cscan_shows_the_defect(scan):
    img = vplot.cscan(scan, ax=new_ax(), surface=0.5, depth=(400.0, 600.0)).images[-1].get_array()
    mask = defect_mask()
    assert img[mask].min() > 3 * img[~mask].max()
    # The surface echo dominates the whole A-scans: there the defect does not stand out.
    whole = vplot.cscan(scan, ax=new_ax()).images[-1].get_array()
    assert abs(float(whole[mask].mean()) - float(whole[~mask].mean())) < 10


def test_cscan_without_resolution_uses_pixels():
    s = defect_scan()
    s.header.resolution = 0.0
    ax = vplot.cscan(s, ax=new_ax())
    assert ax.images[-1].get_extent() == pytest.approx([0, COLS, LINES, 0])
    assert ax.get_xlabel() == "x (pixels)"


@pytest.mark.parametrize("kwargs, error", [
    ({"mode": "mean"}, "unsupported C-scan mode"),
    ({"window": (0.0, 100.0), "surface": 0.5, "depth": (0.0, 10.0)}, "either a time window"),
    ({"depth": (0.0, 10.0)}, "needs a surface threshold"),
    ({"surface": 0.5}, "needs a surface threshold"),
    ({"surface": 0.5, "depth": (50.0, 10.0)}, "0 <= D0 < D1"),
    ({"surface": 1.5, "depth": (0.0, 10.0)}, "Threshold must be between"),
    ({"window": (1500.0, 1200.0)}, "Invalid time range"),
])
def test_cscan_rejects_bad_arguments(scan, kwargs, error):
    with pytest.raises(ValueError, match=error):
        vplot.cscan(scan, ax=new_ax(), **kwargs)


@pytest.mark.parametrize("line, col", [(8, None), (None, 25)])
def test_bscan_draws_the_line_or_column_against_time(scan, line, col):
    ax = new_ax()
    assert vplot.bscan(scan, line=line, col=col, ax=ax) is ax
    grid = scan.data.reshape(LINES, COLS, SCANLEN)
    rows = grid[line] if line is not None else grid[:, col]
    image = ax.images[-1]
    assert np.array_equal(image.get_array(), rows.T)
    n = COLS if line is not None else LINES
    assert image.get_extent() == pytest.approx([0, n * RESOLUTION / 1000, TZERO + SCANLEN * PERIOD, TZERO])
    assert ax.get_ylabel() == "time (ns)"
    assert (f"line {line}" if line is not None else f"column {col}") in ax.get_title()


@pytest.mark.parametrize("kwargs, error", [
    ({}, ValueError), ({"line": 1, "col": 1}, ValueError), ({"line": LINES}, IndexError), ({"col": -1}, IndexError)])
def test_bscan_needs_exactly_one_position_in_the_grid(scan, kwargs, error):
    with pytest.raises(error):
        vplot.bscan(scan, ax=new_ax(), **kwargs)


def test_ascan_plots_samples_against_the_scan_time_axis(scan):
    ax = vplot.ascan(scan, 9, 22, ax=new_ax(), envelope=True)
    signal, envelope = ax.get_lines()
    row = 9 * COLS + 22
    assert np.array_equal(signal.get_xdata(), scan.time(row))
    assert np.array_equal(signal.get_ydata(), scan.data[row])
    reference = np.abs(scipy.signal.hilbert(scan.data[row].astype(np.float64)))
    assert np.allclose(envelope.get_ydata(), reference, atol=1e-3 * reference.max())
    assert ax.get_xlabel() == "time (ns)" and "line 9, column 22" in ax.get_title()


def test_ascan_time_axis_follows_the_starts():
    # Every A-scan reaches the threshold at its own surface sample: the starts differ and stay.
    gated = defect_scan()._zgate_copy(0.5, 200)
    assert gated.starts is not None
    row = 3 * COLS + 7
    x = vplot.ascan(gated, 3, 7, ax=new_ax()).get_lines()[0].get_xdata()
    assert np.array_equal(x, gated.time(row))
    assert x[0] == pytest.approx(gated.header.tzero + gated.starts[row] * PERIOD)


def test_ascan_outside_the_grid(scan):
    with pytest.raises(IndexError):
        vplot.ascan(scan, LINES, 0, ax=new_ax())


def test_spectrum_of_one_ascan_and_mean(scan):
    row = 9 * COLS + 22
    freqs, psd = scan.psd(nperseg=256, noverlap=128)
    one = vplot.spectrum(scan, 9, 22, ax=new_ax()).get_lines()[0]
    assert np.allclose(one.get_xdata(), freqs / 1e6)
    assert np.allclose(one.get_ydata(), psd[row], rtol=1e-5)
    _, p_ref = scipy.signal.welch(scan.data[row].astype(np.float64), fs=SAMPLERATE * 1e6, nperseg=256,
                                  noverlap=128, detrend=False)
    assert np.allclose(one.get_ydata(), p_ref, rtol=1e-3, atol=1e-6 * p_ref.max())
    mean = vplot.spectrum(scan, ax=new_ax()).get_lines()[0]
    assert np.allclose(mean.get_ydata(), psd.mean(axis=0), rtol=1e-5)
    with pytest.raises(ValueError):
        vplot.spectrum(scan, line=3, ax=new_ax())


class Fspath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return str(self.path)


@pytest.mark.parametrize("wrap", [str, pathlib.Path, Fspath])
def test_plots_take_paths(defect_file, wrap):
    path = wrap(defect_file)
    scan = vx.SAMScan(str(defect_file))
    assert np.array_equal(vplot.cscan(path, ax=new_ax()).images[-1].get_array(), scan.image("absmax"))
    ax = vplot.ascan(path, 1, 2, ax=new_ax())
    assert np.array_equal(ax.get_lines()[0].get_ydata(), scan[1, 2])
    assert os.path.basename(defect_file) in ax.get_title()


def test_new_axes_when_none_given(scan):
    import matplotlib.pyplot as plt

    ax = vplot.bscan(scan, line=0)
    assert ax.figure is not None and ax.images
    plt.close(ax.figure)
