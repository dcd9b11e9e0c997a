"""STFT, Welch PSD and power spectrogram of a scan's A-scans, checked against SciPy."""
import numpy as np
import pytest
import scipy.signal

import _veltrax as vx

SAMPLERATE = 100.0  # MHz


def make_scan(data, samplerate=SAMPLERATE, tzero=0):
    data = np.ascontiguousarray(data, dtype=np.int8)
    n, scanlen = data.shape
    header = vx.SAMHeader(n, 1, scanlen, samplerate, tzero, 1.0)
    if n == 0:
        header = vx.SAMHeader(0, 0, scanlen, samplerate, tzero, 1.0)
        return vx.SAMScan.from_data(data, header, samlabels=vx.SAMLabels())
    return vx.SAMScan.from_data(data, header)


def random_int8(shape, seed=0):
    return np.random.default_rng(seed).integers(-128, 128, size=shape).astype(np.int8)


def scipy_kw(nperseg, noverlap, samplerate=SAMPLERATE):
    return dict(fs=samplerate * 1e6, window="hann", nperseg=nperseg, noverlap=noverlap, detrend=False,
                return_onesided=True, axis=-1)


def assert_close_to(got, want, rel=2e-6):
    """Float32 agreement relative to the largest magnitude of the reference."""
    scale = float(np.max(np.abs(want))) if want.size else 1.0
    np.testing.assert_allclose(got, want, rtol=0, atol=rel * scale)


# (n_scans, scanlen, nperseg, noverlap): even and odd segments, no overlap,
# maximal overlap, one frame, and more rows than one block of 256.
GEOMETRIES = [
    (6, 1024, 256, 128),
    (5, 300, 63, 31),
    (4, 150, 100, 99),
    (3, 64, 64, 0),
    (2, 77, 16, 0),
    (300, 96, 32, 16),
]


@pytest.mark.parametrize("n, scanlen, nperseg, noverlap", GEOMETRIES)
class TestScipyParity:
    def test_stft(self, n, scanlen, nperseg, noverlap):
        x = random_int8((n, scanlen), seed=n)
        freqs, times, zxx = make_scan(x)._compute_stft(nperseg, noverlap)
        f, t, z = scipy.signal.stft(x.astype(np.float32), boundary=None, padded=False, scaling="spectrum",
                                    **scipy_kw(nperseg, noverlap))
        assert (freqs.dtype, times.dtype, zxx.dtype) == (np.float32, np.float32, np.complex64)
        assert zxx.shape == z.shape
        np.testing.assert_allclose(freqs, f, rtol=1e-6)
        np.testing.assert_allclose(times, t, rtol=1e-6)
        assert_close_to(zxx, z)

    def test_psd(self, n, scanlen, nperseg, noverlap):
        x = random_int8((n, scanlen), seed=n + 1)
        freqs, psd = make_scan(x).psd(nperseg, noverlap)
        f, p = scipy.signal.welch(x.astype(np.float32), scaling="density", average="mean",
                                  **scipy_kw(nperseg, noverlap))
        assert (freqs.dtype, psd.dtype) == (np.float32, np.float32)
        assert psd.shape == p.shape
        np.testing.assert_allclose(freqs, f, rtol=1e-6)
        assert_close_to(psd, p)

    def test_power_spectrogram(self, n, scanlen, nperseg, noverlap):
        x = random_int8((n, scanlen), seed=n + 2)
        freqs, times, sxx = make_scan(x).power_spectrogram(nperseg, noverlap)
        f, t, s = scipy.signal.spectrogram(x.astype(np.float32), scaling="density", mode="psd",
                                           **scipy_kw(nperseg, noverlap))
        assert (freqs.dtype, times.dtype, sxx.dtype) == (np.float32,) * 3
        assert sxx.shape == s.shape
        np.testing.assert_allclose(freqs, f, rtol=1e-6)
        np.testing.assert_allclose(times, t, rtol=1e-6)
        assert_close_to(sxx, s)


def test_default_segments_and_frame_counts():
    scan = make_scan(random_int8((3, 1024)))
    freqs, psd = scan.psd()
    assert freqs.shape == (129,) and psd.shape == (3, 129)
    freqs, times, sxx = scan.power_spectrogram()
    assert times.shape == (7,) and sxx.shape == (3, 129, 7)
    assert scan._compute_stft(256, 255)[2].shape == (3, 129, 769)


def test_stft_times_offset_by_tzero():
    x = random_int8((2, 512))
    f1, t1, _ = make_scan(x, tzero=1000)._compute_stft(128, 64)
    f2, t2, _ = make_scan(x, tzero=1000).power_spectrogram(128, 64)
    np.testing.assert_array_equal(f1, f2)
    np.testing.assert_array_equal(t1, t2 + np.float32(1e-6))
    # Segment centres, no offset for an initial half window; one frame at nperseg = scanlen.
    np.testing.assert_allclose(t2, (64 + 64 * np.arange(7)) / 100e6, rtol=1e-7)
    _, t, _ = make_scan(x, tzero=1000)._compute_stft(512, 0)
    np.testing.assert_allclose(t, [256 / 100e6 + 1e-6], rtol=1e-7)


def test_constant_scan_psd():
    c, n = 10, 64
    freqs, psd = make_scan(np.full((1, 256), c, np.int8)).psd(n, n // 2)
    w = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / n)).astype(np.float32)
    fs = SAMPLERATE * 1e6
    assert psd[0, 0] == pytest.approx(c * c * w.sum() ** 2 / (fs * (w * w).sum()), rel=1e-5)
    assert psd[0, 1] > 0.1 * psd[0, 0]
    assert np.all(psd[0, 2:] <= 1e-6 * psd[0, 0])


@pytest.mark.parametrize("nperseg", [256, 1000, 8192])
def test_window_sums_accurate_to_float_rounding(nperseg):
    # A running float sum of a long window drifts by several ulps; the scale must not.
    c = 10
    scan = make_scan(np.full((1, nperseg), c, np.int8))
    w = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(nperseg) / nperseg)
    psd = scan.psd(nperseg, 0)[1]
    assert psd[0, 0] == pytest.approx(c * c * w.sum() ** 2 / (SAMPLERATE * 1e6 * (w * w).sum()), rel=2e-7)
    assert scan._compute_stft(nperseg, 0)[2][0, 0, 0] == pytest.approx(c, rel=6e-8)


def test_welch_average_of_many_frames_keeps_float_precision():
    x = random_int8((4, 4096), seed=5)
    psd = make_scan(x).psd(64, 63)[1]  # 4033 frames
    _, want = scipy.signal.welch(x.astype(np.float64), scaling="density", average="mean", **scipy_kw(64, 63))
    np.testing.assert_allclose(psd, want, rtol=1e-6)


@pytest.mark.parametrize("method", ["psd", "power_spectrogram"])
def test_last_bin_doubled_only_for_odd_segments(method):
    # A Nyquist-rate tone puts all its power into the last bin of an even segment.
    x = np.tile(np.array([50, -50], np.int8), (1, 64))
    out = getattr(make_scan(x), method)(16, 8)[-1]
    w = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(16) / 16)).astype(np.float32)
    expected = (50 * w.sum()) ** 2 / (SAMPLERATE * 1e6 * (w * w).sum())  # not doubled
    np.testing.assert_allclose(out[0, 8], expected, rtol=1e-5)


@pytest.mark.parametrize("method", ["_compute_stft", "psd", "power_spectrogram"])
def test_more_than_one_block_equals_row_by_row(method):
    x = random_int8((515, 200), seed=9)
    whole = getattr(make_scan(x), method)(64, 48)[-1]
    for r in (0, 1, 255, 256, 257, 511, 514):
        single = getattr(make_scan(x[r:r + 1]), method)(64, 48)[-1]
        np.testing.assert_array_equal(whole[r], single[0])
    # Every row, against a different grouping of the rows into blocks.
    shifted = getattr(make_scan(x[3:]), method)(64, 48)[-1]
    np.testing.assert_array_equal(whole[3:], shifted)


def test_results_independent_of_thread_count(thread_runner):
    code = """
    import numpy as np, _veltrax as vx
    x = np.random.default_rng(4).integers(-128, 128, size=(600, 300)).astype(np.int8)
    scan = vx.SAMScan.from_data(x, vx.SAMHeader(600, 1, 300, 80.0, 250, 1.0))
    result = [*scan._compute_stft(100, 60), *scan.psd(100, 60), *scan.power_spectrogram(100, 60),
              scan.psd(7, 3)[1]]
    """
    one, two = thread_runner(code, 1), thread_runner(code, 2)
    for a, b in zip(one, two):
        assert a.dtype == b.dtype
        np.testing.assert_array_equal(a, b)


ROUTINES = {"_compute_stft": "stft", "psd": "welch_psd", "power_spectrogram": "spectrogram_psd"}


@pytest.mark.parametrize("method, routine", ROUTINES.items())
class TestValidation:
    @pytest.mark.parametrize("nperseg, noverlap", [(64, 64), (64, 100), (0, 0), (0, 5)])
    def test_invalid_overlap(self, method, routine, nperseg, noverlap):
        with pytest.raises(ValueError) as e:
            getattr(make_scan(random_int8((2, 128))), method)(nperseg, noverlap)
        assert str(e.value) == f"{routine}: invalid nperseg/noverlap"

    def test_segment_longer_than_signal(self, method, routine):
        with pytest.raises(ValueError) as e:
            getattr(make_scan(random_int8((2, 128))), method)(129, 0)
        assert str(e.value) == f"{routine}: nperseg cannot be greater than the length of the signals."
        # The overlap test comes first.
        with pytest.raises(ValueError, match="invalid nperseg/noverlap"):
            getattr(make_scan(random_int8((2, 128))), method)(129, 129)

    def test_negative_arguments_refused(self, method, routine):
        scan = make_scan(random_int8((2, 128)))
        with pytest.raises(TypeError):
            getattr(scan, method)(-1, 0)
        with pytest.raises(TypeError):
            getattr(scan, method)(nperseg=64, noverlap=-1)

    def test_zero_scans(self, method, routine):
        out = getattr(make_scan(np.zeros((0, 128), np.int8)), method)(64, 32)
        assert out[0].shape == (33,)
        assert out[-1].shape[0] == 0 and out[-1].shape[1] == 33

    def test_single_sample_segment_is_nan(self, method, routine):
        out = getattr(make_scan(random_int8((2, 10))), method)(1, 0)
        assert out[-1].shape[:2] == (2, 1)
        assert np.isnan(out[-1]).all()


def test_lazy_scan_is_loaded(tmp_path):
    x = random_int8((6, 256), seed=3)
    path = str(tmp_path / "a.h5sam")
    make_scan(x).to_h5sam(path)
    lazy = vx.SAMScan.from_file(path, mmap=True)
    assert not lazy.loaded
    freqs, psd = lazy.psd(64, 32)
    assert lazy.loaded
    np.testing.assert_array_equal(psd, make_scan(x).psd(64, 32)[1])


DOCS = {
    "_compute_stft": (
        "def _compute_stft(self, nperseg: int = 256, noverlap: int = 128) -> tuple[numpy.typing.NDArray["
        "numpy.float32], numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.complex64]]",
        "Compute the one-sided Short-Time Fourier Transform (STFT) of every A-scan.\n\nSAM data is real-valued, "
        "so only positive-frequency bins are produced.\n\nParameters\n----------\nnperseg : int, optional\n    "
        "Samples per segment.\nnoverlap : int, optional\n    Samples of overlap between segments.\n\nReturns\n"
        "-------\n(freqs, time, zxx) : tuple of ndarray\n    Frequency bins (n_freqs,), time bins (n_frames,) and "
        "the complex STFT of shape (n_signals, n_freqs, n_frames)."),
    "psd": (
        "def psd(self, nperseg: int = 256, noverlap: int = 128) -> tuple[numpy.typing.NDArray[numpy.float32], "
        "numpy.typing.NDArray[numpy.float32]]",
        "Power spectral density of every A-scan via Welch's method.\n\nParameters\n----------\nnperseg : int, "
        "optional\n    Samples per segment.\nnoverlap : int, optional\n    Samples of overlap between segments.\n\n"
        "Returns\n-------\n(freqs, psd) : tuple of ndarray\n    Frequency bins (n_freqs,) and the PSD of shape "
        "(n_signals, n_freqs)."),
    "power_spectrogram": (
        "def power_spectrogram(self, nperseg: int = 256, noverlap: int = 128) -> tuple[numpy.typing.NDArray["
        "numpy.float32], numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]",
        "Compute the power spectrogram of every A-scan.\n\nUses the same window and segment parameters as the "
        "STFT.\n\nParameters\n----------\nnperseg : int, optional\n    Samples per segment.\nnoverlap : int, "
        "optional\n    Samples of overlap between segments.\n\nReturns\n-------\n(freqs, time, sxx) : tuple of "
        "ndarray\n    Frequency bins (n_freqs,), time bins (n_frames,) and the power spectrogram of shape "
        "(n_signals, n_freqs, n_frames)."),
}


@pytest.mark.parametrize("method", DOCS)
def test_signature_and_docstring(method):
    sig, doc = DOCS[method]
    assert getattr(vx.SAMScan, method).__doc__ == sig[len("def "):] + "\n\n" + doc
