"""Time-domain scan operations: downsampling, time windows, Z-gating, C-scan
images; their header and starts bookkeeping, messages and check order."""
import math

import numpy as np
import pytest

import _veltrax as vx


def make_scan(rows, nlines=1, samplerate=100.0, tzero=0, starts=None, downsample_factor=1):
    data = np.asarray(rows, dtype=np.int8)
    if data.ndim == 1:
        data = data[None, :]
    cols = data.shape[0] // nlines
    header = vx.SAMHeader(cols, nlines, data.shape[1], samplerate, tzero, 1.0, downsample_factor=downsample_factor)
    return vx.SAMScan.from_data(data, header, starts)


def snapshot(scan):
    starts = scan.starts
    return (scan.data.copy(), scan.header.scanlen, scan.header.samplerate, scan.header.tzero,
            scan.header.downsample_factor, None if starts is None else starts.tolist(), scan.path)


def assert_unchanged(scan, before):
    after = snapshot(scan)
    np.testing.assert_array_equal(after[0], before[0])
    assert after[1:] == before[1:]


def raises(call, exc, msg):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == msg


# ---- downsampling ------------------------------------------------------------------

def test_downsample_sample_updates_header_and_starts():
    s = make_scan(np.arange(30).reshape(3, 10), starts=[3, -1, 7])
    s._downsample(2, "sample")
    np.testing.assert_array_equal(s.data, np.arange(30).reshape(3, 10)[:, ::2])
    assert (s.header.scanlen, s.header.samplerate, s.header.downsample_factor) == (5, 50.0, 2)
    assert s.starts.tolist() == [1, -1, 3]


@pytest.mark.parametrize("mode,factor,row,expected", [
    ("mean", 3, [1, 2, 4, -1, -2, -4, 9, 9, 9, 5], [2, -2, 9]),
    ("median", 4, [1, 9, 3, 4, -5, -1, 0, 0], [3, 0]),
    ("median", 3, [5, -7, 1, 100, -100, 0, 2, 2], [1, 0]),
    ("median", 2, [-2, -3, 7, 8, 1], [-2, 7]),
    ("mean", 1, [1, -2, 3], [1, -2, 3]),
    ("sample", 3, [1, 2, 3, 4, 5, 6, 7], [1, 4]),
])
def test_downsample_modes(mode, factor, row, expected):
    s = make_scan(row)
    s._downsample(factor, mode)
    assert s.data.tolist() == [expected]


def test_mean_and_median_match_numpy():
    rng = np.random.default_rng(0)
    x = rng.integers(-128, 128, size=(40, 203), dtype=np.int8)
    for f in (2, 3, 4, 7):
        seg = x[:, :(203 // f) * f].astype(np.float64).reshape(40, -1, f)
        for mode, ref in (("mean", seg.sum(-1) / f), ("median", np.median(seg, -1))):
            out = make_scan(x, nlines=4)._downsampled(f, mode)
            np.testing.assert_array_equal(out.data, np.trunc(ref).astype(np.int8))


def test_downsample_negative_starts_become_minus_one():
    s = make_scan(np.zeros((3, 12)), starts=[-5, 0, 11])
    s._downsample(4, "mean")
    assert s.starts.tolist() == [-1, 0, 2]


def test_downsample_mode_checks():
    s = make_scan(np.arange(64).reshape(2, 32))
    before = snapshot(s)
    raises(lambda: s._downsample(2, "Mean"), ValueError,
           "Invalid mode. Choose from 'decimate', 'mean', 'median', or 'sample'.")
    assert_unchanged(s, before)
    lenient = s._downsampled(2, "Mean")
    np.testing.assert_array_equal(lenient.data, s._downsampled(2, "decimate").data)
    assert_unchanged(s, before)


@pytest.mark.parametrize("name", ["_downsample", "_downsampled"])
@pytest.mark.parametrize("factor,mode,msg", [
    (0, "mean", "Downsampling factor must be at least 1."),
    (0, "decimate", "Downsampling factor must be at least 1."),
    (41, "sample", "Downsampling factor cannot be greater than scan length."),
])
def test_downsample_factor_errors(name, factor, mode, msg):
    s = make_scan(np.ones((2, 40)))
    before = snapshot(s)
    raises(lambda: getattr(s, name)(factor, mode), ValueError, msg)
    assert_unchanged(s, before)


def test_downsample_whole_length_and_argument_types():
    s = make_scan(np.arange(20).reshape(2, 10))
    s._downsample(10, "sample")
    assert s.data.tolist() == [[0], [10]]
    with pytest.raises(TypeError):
        s._downsample(-2, "sample")


def test_downsampled_returns_a_copy():
    s = make_scan(np.arange(20).reshape(2, 10), starts=[2, 4])
    before = snapshot(s)
    d = s._downsampled(2, "sample")
    assert_unchanged(s, before)
    assert d.header.scanlen == 5 and d.starts.tolist() == [1, 2]


# ---- time-range selection -----------------------------------------------------------

@pytest.fixture
def timed():
    """samplerate 100 MHz (10 ns per sample), tzero 100 ns, 50 samples, starts present."""
    data = np.arange(150).reshape(3, 50) % 120
    return make_scan(data, samplerate=100.0, tzero=100, starts=[3, -1, 0])


@pytest.mark.parametrize("t0,t1,first,last,tzero", [
    (150, 250, 5, 15, 150),
    (125, 225, 2, 12, 120),     # 2.5 and 12.5 round to even
    (-1e9, 1e9, 0, 50, 100),    # clamped to the A-scans
    (135, 145.1, 4, 5, 140),
])
def test_time_range_select(timed, t0, t1, first, last, tzero):
    before = snapshot(timed)
    cut = timed._time_range_select(t0, t1)
    assert_unchanged(timed, before)
    np.testing.assert_array_equal(cut.data, before[0][:, first:last])
    assert (cut.header.scanlen, cut.header.tzero, cut.header.samplerate) == (last - first, tzero, 100.0)
    assert cut.path == ""
    # The starts stay: offsets from the new tzero, unaligned marks included.
    assert cut.starts.tolist() == [3, -1, 0]


def test_time_range_select_without_starts_gives_none():
    s = make_scan(np.zeros((2, 50)), tzero=100)
    assert s._time_range_select(150, 250).starts is None


def test_time_range_select_ip_replaces_the_scan(timed, tmp_path):
    path = str(tmp_path / "a.h5sam")
    timed.to_h5sam(path)
    s = vx.SAMScan.from_file(path, mmap=True)
    labels = s.labels.tolist()
    s._time_range_select_ip(150, 250)
    assert s.loaded and s.path == "" and s.header.scanlen == 10 and s.header.tzero == 150
    assert s.starts.tolist() == [3, -1, 0] and s.labels.tolist() == labels


@pytest.mark.parametrize("t0,t1,text", [
    (0, 104, "[0.000000, 104.000000]"),
    (300, 200, "[300.000000, 200.000000]"),
    (1e3, 2e3, "[1000.000000, 2000.000000]"),
    (float("nan"), 200, "[nan, 200.000000]"),
])
def test_time_range_select_errors(timed, t0, t1, text):
    before = snapshot(timed)
    for call in (timed._time_range_select, timed._time_range_select_ip):
        raises(lambda: call(t0, t1), ValueError, f"Invalid time range {text} ns")
        assert_unchanged(timed, before)


@pytest.mark.parametrize("rate", [0.0, -100.0])
def test_time_range_select_needs_a_positive_samplerate(rate):
    s = make_scan(np.ones((2, 20)), samplerate=rate)
    before = snapshot(s)
    for call in (s._time_range_select, s._time_range_select_ip):
        raises(lambda: call(0, 50), ValueError, "samplerate must be positive and finite")
        assert_unchanged(s, before)


# ---- Z-gating ------------------------------------------------------------------------

def test_zgate_finds_first_crossing_and_keeps_starts():
    rows = [[0, 10, -70, 5, 80, 0, 0, 0], [0] * 8, [0, 0, 0, 0, 0, 0, 0, 90]]
    s = make_scan(rows, samplerate=100.0, tzero=7)
    s._zgate_ip(0.5, 4)
    assert s.data.tolist() == [[-70, 5, 80, 0], [0, 0, 0, 0], [0, 0, 0, 90]]
    # The late crossing (7) moves back to the last window start (4).
    assert s.starts.tolist() == [2, -1, 4]
    assert (s.header.scanlen, s.header.tzero) == (4, 7)


def test_zgate_folds_a_common_start_into_tzero():
    s = make_scan([[0, 0, 0, 50, 1, 2], [0, 0, 0, -60, 3, 4]], samplerate=30.0, tzero=10)
    s._zgate_ip(0.3, 3)
    assert s.starts is None
    assert s.header.tzero == 10 + round(3 * 1000 / 30.0)
    assert s.data.tolist() == [[50, 1, 2], [-60, 3, 4]]


def test_zgate_threshold_zero_gates_at_sample_zero():
    s = make_scan(np.arange(24).reshape(3, 8), tzero=5)
    s._zgate_ip(0.0, 4)
    assert s.starts is None and s.header.tzero == 5
    np.testing.assert_array_equal(s.data, np.arange(24).reshape(3, 8)[:, :4])


def test_zgate_minus_128_crosses_every_threshold():
    s = make_scan([[0, 0, 126, -128, 0, 0], [0, 0, 0, 0, 0, 0]])
    s._zgate_ip(1.0, 2)
    assert s.starts.tolist() == [3, -1] and s.data.tolist() == [[-128, 0], [0, 0]]


def test_zgate_with_existing_starts():
    s = make_scan([[0, 0, 99, 1, 2, 3], [0, 0, 0, 99, 5, 6]], starts=[4, -1])
    s._zgate_ip(0.5, 3)
    assert s.starts.tolist() == [6, -1]
    assert s.data.tolist() == [[99, 1, 2], [0, 0, 0]]


def test_zgate_matches_numpy_formulation():
    rng = np.random.default_rng(3)
    x = (rng.standard_normal((48, 120)) * 30).clip(-128, 127).astype(np.int8)
    x[5] = 0
    s = make_scan(x, nlines=6)
    g = s._zgate_copy(0.6, 50)
    hit = np.abs(x.astype(np.int16)) >= 0.6 * 127
    j = np.where(hit.any(1), np.minimum(hit.argmax(1), 70), -1)
    ref = np.array([x[i, k:k + 50] if k >= 0 else np.zeros(50, np.int8) for i, k in enumerate(j)])
    np.testing.assert_array_equal(g.data, ref)
    assert g.starts.tolist() == j.tolist()
    assert s.header.scanlen == 120 and s.starts is None


@pytest.mark.parametrize("threshold,length,msg", [
    (0.5, 0, "Length must be a positive integer."),
    (2.0, -3, "Length must be a positive integer."),
    (2.0, 9, "Zgate length cannot be greater than scan length."),
    (-0.1, 4, "Threshold must be between 0.0 and 1.0."),
    (1.01, 4, "Threshold must be between 0.0 and 1.0."),
    (float("nan"), 4, "Threshold must be between 0.0 and 1.0."),
])
def test_zgate_errors_in_order(threshold, length, msg):
    s = make_scan([[0, 100, 0, 0, 0, 0, 0, 0]], starts=[1])
    before = snapshot(s)
    raises(lambda: s._zgate_ip(threshold, length), ValueError, msg)
    raises(lambda: s._zgate_copy(threshold, length), ValueError, msg)
    assert_unchanged(s, before)


def test_zgate_signatures():
    s = make_scan(np.ones((1, 100)))
    raises(lambda: s._zgate_copy(), ValueError, "Zgate length cannot be greater than scan length.")
    with pytest.raises(TypeError):
        s._zgate_ip()


@pytest.mark.parametrize("rate", [0.0, -5.0])
def test_zgate_fold_needs_a_positive_samplerate(rate):
    s = make_scan([[0, 0, 90, 1], [0, 0, -90, 2]], samplerate=rate)
    before = snapshot(s)
    raises(lambda: s._zgate_ip(0.5, 2), ValueError, "samplerate must be positive and finite")
    assert_unchanged(s, before)
    # Refused before the work, also when the starts would not fold into tzero.
    t = make_scan([[0, 90, 0, 1], [0, 0, -90, 2]], samplerate=rate)
    before = snapshot(t)
    raises(lambda: t._zgate_copy(0.5, 2), ValueError, "samplerate must be positive and finite")
    raises(lambda: t._zgate_ip(0.5, 2), ValueError, "samplerate must be positive and finite")
    assert_unchanged(t, before)


# ---- C-scan image ----------------------------------------------------------------------

@pytest.mark.parametrize("mode,row,value,dtype", [
    ("absmax", [3, -128, 5], 127, np.int8),
    ("absmax", [-7, -3], 7, np.int8),
    ("max", [-5, -3], -3, np.int8),
    ("power", [1, -2, 3], 14.0, np.float32),
])
def test_image_values(mode, row, value, dtype):
    img = make_scan(row).image(mode)
    assert img.dtype == dtype and img.shape == (1, 1) and img[0, 0] == value


def test_image_layout_matches_numpy():
    rng = np.random.default_rng(9)
    x = rng.integers(-128, 128, size=(6 * 7, 33), dtype=np.int8)
    s = make_scan(x, nlines=6)
    np.testing.assert_array_equal(s.image("max"), x.max(1).reshape(6, 7))
    absmax = np.minimum(np.abs(x.astype(np.int16)).max(1), 127).astype(np.int8)
    np.testing.assert_array_equal(s.image("absmax"), absmax.reshape(6, 7))
    power = (x.astype(np.float64) ** 2).sum(1).astype(np.float32)
    np.testing.assert_array_equal(s.image("power"), power.reshape(6, 7))


def test_image_of_empty_ascans_is_zero():
    s = make_scan(np.zeros((4, 0)), nlines=2)
    for mode, dtype in (("max", np.int8), ("absmax", np.int8), ("power", np.float32)):
        img = s.image(mode)
        assert img.dtype == dtype and img.shape == (2, 2) and not img.any()


def test_image_mode_is_checked_before_loading(tmp_path):
    path = str(tmp_path / "b.h5sam")
    make_scan(np.ones((2, 40))).to_h5sam(path)
    s = vx.SAMScan.from_file(path, mmap=True)
    raises(lambda: s.image("MAX"), ValueError, "Unsupported image type: MAX")
    raises(lambda: s._downsample(2, "x"), ValueError,
           "Invalid mode. Choose from 'decimate', 'mean', 'median', or 'sample'.")
    assert not s.loaded
    assert s.image("max").tolist() == [[1, 1]] and s.loaded
    assert "numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.int8]" in vx.SAMScan.image.__doc__


# ---- broken invariants, threads ------------------------------------------------------

def test_header_out_of_step_with_data_is_refused():
    s = make_scan(np.ones((2, 40)))
    s.header.scanlen = 400
    for call in (lambda: s._downsample(2, "mean"), lambda: s._zgate_ip(0.5, 10),
                 lambda: s._time_range_select(0, 100), lambda: s.image("power")):
        raises(call, ValueError, "Data mismatch with header.")
    t = make_scan(np.ones((2, 40)))
    t.header.nlines = 5
    raises(lambda: t.image("max"), ValueError, "Data mismatch with header.")


def test_zgate_refuses_a_short_starts_vector():
    s = make_scan(np.ones((3, 10)))
    s.starts = [1]
    raises(lambda: s._zgate_ip(0.5, 4), ValueError,
           "Starts count does not match the number of scans (nlines * cols).")


def test_results_do_not_depend_on_thread_count(thread_runner):
    code = """
    import numpy as np
    import _veltrax as vx
    rng = np.random.default_rng(11)
    x = (rng.standard_normal((60, 257)) * 40).clip(-128, 127).astype(np.int8)
    h = vx.SAMHeader(12, 5, 257, 80.0, 3, 1.0)
    s = vx.SAMScan.from_data(x, h, list(range(60)))
    result = [s._downsampled(f, m).data.tobytes() for m in ('decimate', 'mean', 'median', 'sample')
              for f in (2, 3)]
    g = s._zgate_copy(0.5, 100)
    result += [g.data.tobytes(), g.starts.tobytes(), s._time_range_select(100, 2000).data.tobytes()]
    result += [s.image(m).tobytes() for m in ('max', 'absmax', 'power')]
    """
    assert thread_runner(code, 1) == thread_runner(code, 2)


def test_copy_forms_load_the_source_and_carry_the_path(tmp_path):
    path = str(tmp_path / "c.h5sam")
    make_scan(np.arange(80).reshape(2, 40) % 100, starts=[1, 2]).to_h5sam(path)
    for op in (lambda s: s._downsampled(2, "mean"), lambda s: s._zgate_copy(0.1, 10)):
        src = vx.SAMScan.from_file(path, mmap=True)
        out = op(src)
        assert src.loaded and src.path == path and out.path == path
        assert src.header.scanlen == 40 and src.starts.tolist() == [1, 2]
    s = vx.SAMScan.from_file(path)
    s._downsample(4, "sample")
    s._zgate_ip(0.0, 5)
    assert s.path == path and s.header.scanlen == 5
