"""Signal features of the utils submodule, checked against SciPy/NumPy formulations."""
import math

import numpy as np
import pytest
import scipy.stats

import _veltrax as vx

u = vx.utils


@pytest.fixture(scope="module")
def psd_rows():
    """PSD-like rows: positive spectra with a few exact zeros, a silent row and a one-bin row."""
    rng = np.random.default_rng(3)
    p = rng.gamma(1.5, 2.0, size=(40, 33)).astype(np.float32)
    p[3, ::4] = 0
    p[5] = 0
    p[7] = 0
    p[7, 10] = 5
    return p


def ref_entropy(p, base):
    p = p.astype(np.float64)
    s = p.sum(axis=1, keepdims=True)
    with np.errstate(divide="ignore", invalid="ignore"):
        q = p / s
        terms = np.where(q > 0, q * np.log(np.where(q > 0, q, 1)), 0)
    h = -terms.sum(axis=1) / math.log(base)
    return np.where((s[:, 0] == 0) | np.isnan(s[:, 0]), 0.0, h)


def ref_flatness(p):
    p = p.astype(np.float64)
    mean = p.mean(axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        r = np.exp(np.log(p + 1e-10).mean(axis=1)) / mean
    return np.where((mean == 0) | np.isnan(mean), 0.0, r)


def ref_centroid(f, p):
    num = (p * f).astype(np.float64).sum(axis=1)
    den = p.astype(np.float64).sum(axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(den == 0, 0.0, num / den)


def ref_energy_ratio(f, p, crit):
    low_mask = f.astype(np.float64) < crit
    low = p[:, low_mask].astype(np.float64).sum(axis=1)
    high = p[:, ~low_mask].astype(np.float64).sum(axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(low == 0, 0.0, high / low)


class TestKurt:
    @pytest.mark.parametrize("shape", [(1, 5), (13, 1000), (3, 2)])
    def test_matches_scipy(self, shape):
        rng = np.random.default_rng(1)
        x = (rng.standard_t(5, size=shape) * 20).astype(np.float32)
        got = u.kurt(x)
        assert got.dtype == np.float64 and got.shape == (shape[0],)
        np.testing.assert_allclose(got, scipy.stats.kurtosis(x.astype(np.float64), axis=1, fisher=False), rtol=1e-12)

    def test_degenerate_rows(self):
        assert u.kurt(np.array([[1, 2, 3, 4]], np.float32))[0] == pytest.approx(1.64, rel=1e-14)
        assert np.isnan(u.kurt(np.array([[5, 5, 5]], np.float32))).all()
        assert np.isnan(u.kurt(np.zeros((2, 0), np.float32))).all()
        assert u.kurt(np.zeros((0, 7), np.float32)).shape == (0,)

    def test_int8_derived_signal(self):
        rng = np.random.default_rng(2)
        x = rng.integers(-128, 128, size=(20, 300)).astype(np.int8)
        np.testing.assert_allclose(u.kurt(x.astype(np.float32)), scipy.stats.kurtosis(x, axis=1, fisher=False),
                                   rtol=1e-12)


class TestTimeIndex:
    @pytest.mark.parametrize("tzero, dt, num", [(0.0, 1.0, 5), (1250.5, 0.8, 1000), (-3.0, 2.5e-9, 17)])
    def test_sample_spacing(self, tzero, dt, num):
        got = u.time_index(tzero, dt, num)
        assert got.dtype == np.float64 and got.shape == (num,)
        np.testing.assert_array_equal(got, tzero + np.arange(num) * dt)

    def test_steps_by_delta_t_not_spread_over_the_axis(self):
        # delta_t is the spacing between samples, not the span of the axis.
        np.testing.assert_array_equal(u.time_index(0.0, 1.0, 5), [0, 1, 2, 3, 4])

    def test_short_axes(self):
        np.testing.assert_array_equal(u.time_index(7.5, 2.0, 1), [7.5])
        assert u.time_index(7.5, 2.0, 0).shape == (0,)

    def test_negative_num_is_refused(self):
        with pytest.raises(TypeError):
            u.time_index(0.0, 1.0, -1)


class TestFftSpec:
    @pytest.mark.parametrize("n", [1, 2, 4, 7, 64, 1000, 1023])
    @pytest.mark.parametrize("d", [1.0, 0.5, 1e-8])
    def test_matches_numpy(self, n, d):
        x = np.random.default_rng(n).normal(size=n).astype(np.float32)
        mag, freqs = u.fft_spec(x, d)
        assert mag.dtype == freqs.dtype == np.float64
        np.testing.assert_allclose(mag, np.abs(np.fft.rfft(x.astype(np.float64))), rtol=1e-10, atol=1e-10 * n)
        np.testing.assert_allclose(freqs, np.fft.rfftfreq(n, d), rtol=1e-15)

    def test_documented_values(self):
        mag, freqs = u.fft_spec(np.ones(4, np.float32))
        np.testing.assert_array_equal(mag, [4, 0, 0])
        np.testing.assert_array_equal(freqs, [0, 0.25, 0.5])
        np.testing.assert_array_equal(u.fft_spec(np.ones(4, np.float32), d=0.5)[1], [0, 0.5, 1])

    def test_zero_spacing_follows_rfftfreq(self):
        with np.errstate(divide="ignore", invalid="ignore"):
            want = np.fft.rfftfreq(6, np.float64(0.0))
        np.testing.assert_array_equal(u.fft_spec(np.ones(6, np.float32), 0.0)[1], want)

    def test_empty_signal(self):
        mag, freqs = u.fft_spec(np.zeros(0, np.float32))
        np.testing.assert_array_equal(mag, [0.0])
        assert freqs.shape == (1,) and np.isnan(freqs[0])


class TestPsdFeatures:
    @pytest.mark.parametrize("base", [2.0, math.e, 10.0])
    def test_entropy_matches_numpy(self, psd_rows, base):
        np.testing.assert_allclose(u.spectral_entropy(psd_rows, base), ref_entropy(psd_rows, base),
                                   rtol=1e-12, atol=1e-15)

    def test_entropy_values(self):
        flat = np.ones((1, 4), np.float32)
        assert u.spectral_entropy(flat)[0] == pytest.approx(2.0, rel=1e-15)
        assert u.spectral_entropy(flat, base=math.e)[0] == pytest.approx(math.log(4), rel=1e-15)
        np.testing.assert_array_equal(u.spectral_entropy(np.array([[0, 0, 5, 0], [0, 0, 0, 0]], np.float32)), [0, 0])
        assert u.spectral_entropy(np.array([[1, np.nan]], np.float32))[0] == 0.0

    def test_flatness_matches_numpy(self, psd_rows):
        np.testing.assert_allclose(u.spectral_flatness(psd_rows), ref_flatness(psd_rows), rtol=1e-12)

    def test_flatness_extreme_and_invalid_bins(self):
        # Huge and tiny bins (the geometric mean must neither overflow nor underflow),
        # and rows whose logs are NaN or infinite.
        rows = [[1e38] * 20 + [3e38] * 13, [1e-30] * 33, [1e-38, 1e38] * 16 + [0], [1e-20] * 16 + [1e30] * 17,
                [-1] + [5] * 32, [np.inf] + [1] * 32, [np.nan] + [1] * 32, [-9.99e-11] + [1] * 32]
        p = np.array(rows, np.float32)
        with np.errstate(all="ignore"):
            want = ref_flatness(p)
        np.testing.assert_allclose(u.spectral_flatness(np.tile(p, (2, 1))), np.tile(want, 2), rtol=1e-12)

    def test_flatness_values(self):
        got = u.spectral_flatness(np.array([[3, 3, 3, 3], [0, 0, 0, 0], [2, 0, 2, 2]], np.float32))
        assert got[0] == pytest.approx(1.0, abs=1e-10)
        assert got[1] == 0.0
        assert 0 < got[2] < 0.01

    def test_centroid_matches_numpy(self, psd_rows):
        f = np.linspace(0, 50e6, psd_rows.shape[1], dtype=np.float32)
        np.testing.assert_allclose(u.spectral_centroid(f, psd_rows), ref_centroid(f, psd_rows), rtol=1e-12)

    def test_centroid_values(self):
        f = np.array([0, 1, 2], np.float32)
        np.testing.assert_array_equal(u.spectral_centroid(f, np.array([[0, 1, 1], [0, 0, 0]], np.float32)), [1.5, 0])

    @pytest.mark.parametrize("crit", [0.0, 10e6, 25e6, 50e6, 1e9])
    def test_energy_ratio_matches_numpy(self, psd_rows, crit):
        f = np.linspace(0, 50e6, psd_rows.shape[1], dtype=np.float32)
        np.testing.assert_allclose(u.spectral_energy_ratio(f, psd_rows, crit), ref_energy_ratio(f, psd_rows, crit),
                                   rtol=1e-12)

    def test_energy_ratio_is_high_over_low(self):
        f = np.array([0, 1, 2, 3], np.float32)
        p = np.array([[1, 1, 2, 2], [0, 0, 4, 4]], np.float32)
        # The bin at exactly the critical frequency counts as high; no energy below gives 0.
        np.testing.assert_array_equal(u.spectral_energy_ratio(f, p, 2.0), [2.0, 0.0])
        np.testing.assert_array_equal(u.spectral_energy_ratio(f, p, 0.0), [0.0, 0.0])
        # A NaN frequency is never below the critical frequency.
        fn = np.array([0, np.nan, 2, 3], np.float32)
        assert u.spectral_energy_ratio(fn, p[:1], 1.5)[0] == 5.0

    @pytest.mark.parametrize("name", ["spectral_centroid", "spectral_energy_ratio"])
    def test_length_mismatch(self, name):
        fn = getattr(u, name)
        args = (np.zeros(2, np.float32), np.ones((4, 3), np.float32)) + ((1.0,) if name.endswith("ratio") else ())
        with pytest.raises(ValueError) as e:
            fn(*args)
        assert str(e.value) == f"{name}: freqs/psd length mismatch"

    def test_zero_rows(self):
        p = np.zeros((0, 5), np.float32)
        f = np.arange(5, dtype=np.float32)
        for got in (u.spectral_entropy(p), u.spectral_flatness(p), u.spectral_centroid(f, p),
                    u.spectral_energy_ratio(f, p, 2.0)):
            assert got.shape == (0,) and got.dtype == np.float64


class TestConversions:
    def test_float64_input_is_converted_and_1d_refused(self):
        x = np.random.default_rng(0).normal(size=(4, 50))
        np.testing.assert_allclose(u.kurt(x), u.kurt(x.astype(np.float32)), rtol=0)
        with pytest.raises(TypeError):
            u.kurt(x[0])

    def test_non_contiguous_input(self, psd_rows):
        view = np.asfortranarray(psd_rows)
        np.testing.assert_array_equal(u.spectral_flatness(view), u.spectral_flatness(psd_rows))


SIGNATURES = {
    "kurt": "kurt(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float64]",
    "time_index": "time_index(tzero: float, delta_t: float, num: int) -> numpy.typing.NDArray[numpy.float64]",
    "fft_spec": "fft_spec(scan: numpy.typing.NDArray[numpy.float32], d: float = 1.0) -> "
                "tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]",
    "spectral_entropy": "spectral_entropy(psd: numpy.typing.NDArray[numpy.float32], base: float = 2.0) -> "
                        "numpy.typing.NDArray[numpy.float64]",
    "spectral_flatness": "spectral_flatness(psd: numpy.typing.NDArray[numpy.float32]) -> "
                         "numpy.typing.NDArray[numpy.float64]",
    "spectral_centroid": "spectral_centroid(freqs: numpy.typing.NDArray[numpy.float32], "
                         "psd: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float64]",
    "spectral_energy_ratio": "spectral_energy_ratio(freqs: numpy.typing.NDArray[numpy.float32], "
                             "psd: numpy.typing.NDArray[numpy.float32], critical_freq: float) -> "
                             "numpy.typing.NDArray[numpy.float64]",
}


def test_submodule_surface():
    assert u.__doc__ == "Utility functions for signal analysis."
    assert [n for n in vars(u) if not n.startswith("__")] == list(SIGNATURES)
    for name, sig in SIGNATURES.items():
        assert getattr(u, name).__doc__.split("\n")[0] == sig
    assert getattr(u, "spectral_energy_ratio").__doc__.split("\n")[2].startswith(
        "Ratio of the energy at or above ``critical_freq`` to the energy below it")
    assert "``tzero + i * delta_t``" in u.time_index.__doc__


def test_row_features_independent_of_thread_count(thread_runner):
    code = """
    import numpy as np, _veltrax as vx
    rng = np.random.default_rng(11)
    x = rng.normal(size=(1001, 257)).astype(np.float32)
    p = np.abs(x)
    f = np.linspace(0, 1e8, 257, dtype=np.float32)
    u = vx.utils
    result = [u.kurt(x), u.spectral_entropy(p), u.spectral_flatness(p), u.spectral_centroid(f, p),
              u.spectral_energy_ratio(f, p, 3e7)]
    """
    one, two = thread_runner(code, 1), thread_runner(code, 2)
    for a, b in zip(one, two):
        np.testing.assert_array_equal(a, b)
