"""The preprocessing submodule: parity with SciPy/NumPy, exact messages and check
order, argument conversion, docstrings, and thread-count independence."""
import numpy as np
import pytest
from scipy import ndimage, signal

from _veltrax import preprocessing as pp


@pytest.fixture
def signals():
    """Noisy damped echoes: 23 rows of 301 samples (odd length), float32."""
    rng = np.random.default_rng(42)
    t = np.arange(301)
    rows = [np.exp(-((t - rng.uniform(40, 260)) / 25.0) ** 2) * np.sin(0.4 * t + rng.uniform(0, 6))
            + 0.1 * rng.standard_normal(t.size) + rng.uniform(-1, 1) for _ in range(23)]
    return np.asarray(rows, dtype=np.float32)


def close(ours, ref, rel=2e-6):
    """float32 results against a float64 reference: a few float32 ulps of the row scale."""
    assert ours.dtype == np.float32 and ours.shape == ref.shape
    scale = max(float(np.max(np.abs(ref))), 1e-30)
    np.testing.assert_allclose(ours, ref, rtol=rel, atol=rel * scale)


# ---- Butterworth filtering -------------------------------------------------------

@pytest.mark.parametrize("cutoff,fs", [(10.0, 100.0), (1e6, 50e6), (0.49, 1.0), (0.25, 1.0)])
def test_lp_matches_scipy_forward_lfilter(signals, cutoff, fs):
    b, a = signal.butter(3, cutoff / (fs / 2))
    close(pp.lp(signals, cutoff, fs), signal.lfilter(b, a, signals.astype(np.float64), axis=1))


@pytest.mark.parametrize("lo,hi,fs", [(5.0, 15.0, 100.0), (2e6, 12e6, 100e6), (0.01, 0.45, 1.0)])
def test_bp_matches_scipy_forward_lfilter(signals, lo, hi, fs):
    b, a = signal.butter(3, [lo / (fs / 2), hi / (fs / 2)], btype="band")
    close(pp.bp(signals, lo, hi, fs), signal.lfilter(b, a, signals.astype(np.float64), axis=1), rel=1e-5)


@pytest.mark.parametrize("call,msg", [
    (lambda d: pp.lp(d, 0.5, 1.0), "butter_lowpass: cutoff must be in (0, fs/2)"),
    (lambda d: pp.lp(d, 0.0, 1.0), "butter_lowpass: cutoff must be in (0, fs/2)"),
    (lambda d: pp.lp(d, -1.0, 1.0), "butter_lowpass: cutoff must be in (0, fs/2)"),
    (lambda d: pp.lp(d, float("nan"), 1.0), "butter_lowpass: cutoff must be in (0, fs/2)"),
    (lambda d: pp.bp(d, 0.1, 0.1, 1.0), "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2"),
    (lambda d: pp.bp(d, 0.0, 0.1, 1.0), "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2"),
    (lambda d: pp.bp(d, 0.1, 0.5, 1.0), "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2"),
    (lambda d: pp.bp(d, float("nan"), 0.2, 1.0), "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2"),
])
def test_filter_design_errors(signals, call, msg):
    with pytest.raises(ValueError) as e:
        call(signals)
    assert str(e.value) == msg


def test_empty_rows_checked_before_the_design():
    empty = np.zeros((3, 0), np.float32)
    for call in (lambda: pp.lp(empty, -1.0, 1.0), lambda: pp.bp(empty, 0.3, 0.1, 1.0),
                 lambda: pp.envelope(empty), lambda: pp.savgol(empty, 5, 9)):
        with pytest.raises(ValueError, match=r"^preprocessing: empty signal rows$"):
            call()


def test_zero_rows_pass_and_give_empty_results():
    none = np.zeros((0, 16), np.float32)
    for f in (lambda d: pp.lp(d, 0.1, 1.0), lambda d: pp.bp(d, 0.1, 0.2, 1.0), pp.normalize, pp.savgol,
              pp.medfilt, lambda d: pp.medfilt(d, 1), pp.gate, pp.detrend, pp.envelope, pp.moving_average):
        assert f(none).shape == (0, 16)


def test_lp_nan_fs_is_rejected():
    # it would design a filter of NaNs and return all-NaN signals
    with pytest.raises(ValueError, match="^butter_lowpass: fs must be positive and finite$"):
        pp.lp(np.ones((1, 8), np.float32), 0.1, float("nan"))


def test_lp_cutoff_just_below_nyquist_is_accepted(signals):
    assert np.isfinite(pp.lp(signals, np.nextafter(0.5, 0), 1.0)).all()


# ---- normalize -----------------------------------------------------------------

@pytest.mark.parametrize("mode,row,expected", [
    ("max", [-4, 2], [-1, 0.5]),
    ("max", [0, 0, 0], [0, 0, 0]),
    ("zscore", [3, 3, 3], [0, 0, 0]),
    ("minmax", [5, 5], [0, 0]),
    ("minmax", [1, 3, 2], [0, 1, 0.5]),
])
def test_normalize_examples(mode, row, expected):
    out = pp.normalize(np.array([row], np.float32), mode)
    np.testing.assert_array_equal(out, np.array([expected], np.float32))


def test_normalize_modes_match_numpy(signals):
    x = signals.astype(np.float64)
    close(pp.normalize(signals, "max"), x / np.abs(x).max(axis=1, keepdims=True))
    close(pp.normalize(signals, "zscore"), (x - x.mean(1, keepdims=True)) / x.std(1, keepdims=True), rel=5e-6)
    lo, hi = x.min(1, keepdims=True), x.max(1, keepdims=True)
    close(pp.normalize(signals), (x - lo) / (hi - lo))


def test_normalize_max_is_per_signal():
    out = pp.normalize(np.array([[1, -2], [10, 5]], np.float32), "max")
    np.testing.assert_array_equal(out, [[0.5, -1], [1, 0.5]])


@pytest.mark.parametrize("shape", [(2, 5), (0, 0)])
def test_normalize_unknown_mode(shape):
    with pytest.raises(ValueError) as e:
        pp.normalize(np.zeros(shape, np.float32), "Max")
    assert str(e.value) == "Unknown normalization mode: Max"


# ---- savgol ------------------------------------------------------------------------

@pytest.mark.parametrize("w,p", [(5, 2), (7, 3), (11, 4), (3, 0), (21, 6), (301, 3), (9, 8), (1, 0)])
def test_savgol_matches_scipy_interp(signals, w, p):
    close(pp.savgol(signals, w, p), signal.savgol_filter(signals.astype(np.float64), w, p, mode="interp"),
          rel=1e-5)


def test_savgol_defaults_keep_a_quadratic():
    t = np.arange(40, dtype=np.float64)
    q = (0.03 * t**2 - 1.5 * t + 4)[None, :].astype(np.float32)
    np.testing.assert_allclose(pp.savgol(q), q, rtol=1e-5, atol=1e-5)


def test_savgol_even_window_centres_on_index_half():
    # With w = 6 the centre is index 3; a quadratic is still reproduced exactly.
    t = np.arange(30, dtype=np.float64)
    q = (0.5 * t**2 - t)[None, :].astype(np.float32)
    np.testing.assert_allclose(pp.savgol(q, 6, 2), q, rtol=1e-5, atol=1e-4)
    # Interior outputs correlate samples j-3 .. j+2 with the least-squares weights.
    x = np.random.default_rng(1).standard_normal((1, 30)).astype(np.float32)
    pos = np.arange(6) - 3
    A = np.vander(pos, 3, increasing=True)
    h = A @ np.linalg.solve(A.T @ A, A[3])
    ref = np.array([h @ x[0, j - 3:j + 3] for j in range(3, 27)])
    np.testing.assert_allclose(pp.savgol(x, 6, 2)[0, 3:27], ref, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("shape,w,p,msg", [
    ((2, 0), 5, 2, "preprocessing: empty signal rows"),
    ((2, 4), 5, 7, "If mode is 'interp', window_length must be less than or equal to the size of x."),
    ((2, 10), 5, 5, "polyorder must be less than window_length."),
    ((2, 10), 0, 0, "polyorder must be less than window_length."),
])
def test_savgol_errors_in_order(shape, w, p, msg):
    with pytest.raises(ValueError) as e:
        pp.savgol(np.zeros(shape, np.float32), w, p)
    assert str(e.value) == msg


# ---- medfilt -----------------------------------------------------------------------

def mirror_median(x, k):
    """Reference: median over a window extended by (repeated) reflection without edge repeat."""
    n = x.shape[1]
    half = k // 2
    q = np.arange(-half, n + half)
    if n == 1:
        idx = np.zeros_like(q)
    else:
        m = np.mod(q, 2 * n - 2)
        idx = np.where(m < n, m, 2 * n - 2 - m)
    ext = x[:, idx].astype(np.float64)
    win = np.lib.stride_tricks.sliding_window_view(ext, k, axis=1)
    return np.sort(win, axis=-1)[..., half]


@pytest.mark.parametrize("k", [1, 3, 5, 7, 31, 101])
def test_medfilt_matches_mirror_median(signals, k):
    ours = pp.medfilt(signals, k)
    np.testing.assert_array_equal(ours, mirror_median(signals, k).astype(np.float32))
    np.testing.assert_array_equal(ours, ndimage.median_filter(signals, size=(1, k), mode="mirror"))


def test_medfilt_example_and_ties():
    np.testing.assert_array_equal(pp.medfilt(np.array([[1, 9, 2, 8]], np.float32), 3), [[9, 2, 8, 2]])
    x = np.array([[2, 2, 1, 2, 2, 3, 3, 3, 1, 1, 2]], np.float32)
    np.testing.assert_array_equal(pp.medfilt(x, 5), mirror_median(x, 5))


@pytest.mark.parametrize("n,k", [(1, 3), (1, 9), (2, 5), (4, 9), (5, 41)])
def test_medfilt_kernel_longer_than_reflection_keeps_reflecting(n, k):
    x = np.arange(1, 3 * n + 1, dtype=np.float32).reshape(3, n) ** 2
    out = pp.medfilt(x, k)
    np.testing.assert_array_equal(out, mirror_median(x, k))
    np.testing.assert_array_equal(out, ndimage.median_filter(x, size=(1, k), mode="mirror"))


def test_medfilt_nan_does_not_break_the_window():
    x = np.array([[1, 2, np.nan, 4, 5, 6, 7, 8, 9]], np.float32)
    out = pp.medfilt(x, 5)
    assert out.shape == x.shape and out[0, -1] == 8


@pytest.mark.parametrize("shape,k,msg", [
    ((2, 5), 4, "kernel_size must be odd"),
    ((0, 0), 4, "kernel_size must be odd"),
    ((2, 0), 4, "kernel_size must be odd"),
    ((2, 0), 3, "preprocessing: empty signal rows"),
])
def test_medfilt_errors(shape, k, msg):
    with pytest.raises(ValueError) as e:
        pp.medfilt(np.zeros(shape, np.float32), k)
    assert str(e.value) == msg


# ---- gate ----------------------------------------------------------------------------

def test_gate_returns_a_cropped_copy(signals):
    before = signals.copy()
    out = pp.gate(signals, 10, 20)
    np.testing.assert_array_equal(out, signals[:, 10:20])
    np.testing.assert_array_equal(signals, before)
    full = pp.gate(signals)
    np.testing.assert_array_equal(full, signals)
    full[0, 0] = 123
    assert signals[0, 0] != 123


@pytest.mark.parametrize("start,end,text", [
    (20, 10, "[20:10]"), (100, 0, "[100:100]"), (0, 101, "[0:101]"), (101, 0, "[101:100]"), (5, 5, "[5:5]"),
])
def test_gate_errors(start, end, text):
    with pytest.raises(ValueError) as e:
        pp.gate(np.zeros((2, 100), np.float32), start, end)
    assert str(e.value) == f"Invalid gate range {text} for signal length 100."


# ---- detrend, envelope, moving average -------------------------------------------

def test_detrend_matches_scipy(signals):
    close(pp.detrend(signals), signal.detrend(signals.astype(np.float64), axis=1), rel=5e-6)


def test_detrend_examples():
    np.testing.assert_allclose(pp.detrend(np.array([[1, 3, 5, 7]], np.float32)), 0, atol=1e-6)
    one = np.array([[3.5], [-2.0]], np.float32)
    np.testing.assert_array_equal(pp.detrend(one), one)
    assert pp.detrend(np.zeros((3, 0), np.float32)).shape == (3, 0)


@pytest.mark.parametrize("n", [301, 256, 2, 3, 97])
def test_envelope_matches_abs_hilbert(n):
    x = np.random.default_rng(n).standard_normal((11, n)).astype(np.float32)
    close(pp.envelope(x), np.abs(signal.hilbert(x.astype(np.float64), axis=1)), rel=5e-6)


def test_envelope_examples():
    np.testing.assert_array_equal(pp.envelope(np.array([[-2.5]], np.float32)), [[2.5]])
    t = np.arange(128)
    cos = (3.0 * np.cos(2 * np.pi * 5 * t / 128 + 0.3))[None, :].astype(np.float32)
    np.testing.assert_allclose(pp.envelope(cos), 3.0, rtol=1e-5)


def moving_average_ref(x, w):
    half = (w - 1) // 2
    pad = np.pad(x.astype(np.float64), ((0, 0), (half, w - 1 - half)))
    return sum(pad[:, j:j + x.shape[1]] for j in range(w)) / w


@pytest.mark.parametrize("w", [1, 2, 3, 5, 8, 301])
def test_moving_average_matches_reference(signals, w):
    close(pp.moving_average(signals, w), moving_average_ref(signals, w))


def test_moving_average_examples():
    np.testing.assert_array_equal(pp.moving_average(np.array([[3, 3, 3]], np.float32), 3), [[2, 3, 2]])
    row = np.array([[1, 2, 3, 4]], np.float32)
    np.testing.assert_array_equal(pp.moving_average(row, 5), row)
    np.testing.assert_array_equal(pp.moving_average(row, 0), np.zeros_like(row))


# ---- conversion, docstrings, threads ---------------------------------------------------

def test_arguments_convert_as_declared(signals):
    ro = signals.copy()
    ro.flags.writeable = False
    np.testing.assert_array_equal(pp.detrend(ro), pp.detrend(signals))
    np.testing.assert_array_equal(pp.moving_average(signals.astype(np.float64)), pp.moving_average(signals))
    np.testing.assert_array_equal(pp.medfilt(np.asfortranarray(signals)), pp.medfilt(signals))
    with pytest.raises(TypeError):
        pp.detrend(signals[0])
    with pytest.raises(TypeError):
        pp.medfilt(signals, -3)
    with pytest.raises(TypeError):
        pp.normalize(signals, 1)


def test_result_owns_its_memory(signals):
    out = pp.envelope(signals)
    assert out.flags.owndata or out.base is not None
    del signals
    assert np.isfinite(out).all()


SIGNATURES = {
    "lp": "def lp(data: numpy.typing.NDArray[numpy.float32], cutoff: float, fs: float) -> numpy.typing.NDArray[numpy.float32]",
    "normalize": "def normalize(data: numpy.typing.NDArray[numpy.float32], mode: str = 'minmax') -> numpy.typing.NDArray[numpy.float32]",
    "savgol": "def savgol(data: numpy.typing.NDArray[numpy.float32], window_length: int = 5, polyorder: int = 2) -> numpy.typing.NDArray[numpy.float32]",
    "gate": "def gate(data: numpy.typing.NDArray[numpy.float32], start: int = 0, end: int = 0) -> numpy.typing.NDArray[numpy.float32]",
    "envelope": "def envelope(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float32]",
}


def test_registration_order_signatures_and_docstrings():
    names = [n for n in vars(pp) if not n.startswith("_")]
    assert names == ["lp", "bp", "normalize", "savgol", "medfilt", "gate", "detrend", "envelope",
                     "moving_average"]
    for name, sig in SIGNATURES.items():
        assert getattr(pp, name).__doc__.startswith(sig[len("def "):] + "\n\n")
    assert pp.detrend.__doc__.endswith("\n\nRemove a linear trend from every signal.")
    # Corrected docstrings describe the behaviour.
    assert "its own largest absolute value" in pp.normalize.__doc__
    assert "global maximum" not in pp.normalize.__doc__
    assert "in place" not in pp.gate.__doc__ and "copy" in pp.gate.__doc__
    assert pp.normalize(np.ones((1, 2), np.float32)).dtype == np.float32


def test_results_do_not_depend_on_thread_count(thread_runner):
    code = """
    import numpy as np
    from _veltrax import preprocessing as pp
    rng = np.random.default_rng(5)
    x = rng.standard_normal((37, 515)).astype(np.float32)
    result = [f(x).tobytes() for f in (
        lambda d: pp.lp(d, 3.0, 50.0), lambda d: pp.bp(d, 2.0, 9.0, 50.0),
        lambda d: pp.normalize(d, 'zscore'), lambda d: pp.normalize(d, 'max'), pp.normalize,
        lambda d: pp.savgol(d, 9, 3), lambda d: pp.medfilt(d, 7), lambda d: pp.gate(d, 3, 400),
        pp.detrend, pp.envelope, lambda d: pp.moving_average(d, 6))]
    """
    one, two = thread_runner(code, 1), thread_runner(code, 2)
    assert one == two


def test_medfilt_absurd_kernel_is_refused_cleanly():
    with pytest.raises((ValueError, MemoryError)):
        pp.medfilt(np.ones((2, 4), np.float32), 2**63 + 1)
