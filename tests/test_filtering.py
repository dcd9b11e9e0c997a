"""Forward filtering from rest and zero-phase decimation, seen through lp and the
scan's 'decimate' downsampling (int8 in, float64 decimator, int8 out)."""
import numpy as np
import pytest
from scipy import signal

import _veltrax as vx
from _veltrax import preprocessing as pp


def make_scan(x, samplerate=100.0):
    x = np.asarray(x, dtype=np.int8)
    return vx.SAMScan.from_data(x, vx.SAMHeader(x.shape[0], 1, x.shape[1], samplerate, 0, 1.0))


def to_int8(v):
    """The scan's conversion: NaN and values above 127 give 127, below -128 give -128, else truncation."""
    v = np.where(np.isnan(v), 127.0, v)
    return np.trunc(np.clip(v, -128, 127)).astype(np.int8)


@pytest.fixture
def ascans():
    rng = np.random.default_rng(17)
    t = np.arange(640)
    rows = [100 * np.exp(-((t - rng.uniform(80, 560)) / 30.0) ** 2) * np.sin(rng.uniform(0.1, 1.2) * t)
            + 12 * rng.standard_normal(t.size) for _ in range(21)]
    return np.clip(np.asarray(rows), -128, 127).astype(np.int8)


@pytest.mark.parametrize("q", [2, 3, 4, 5, 8, 13])
def test_decimate_matches_scipy_zero_phase_iir(ascans, q):
    L = ascans.shape[1] // q
    ref = signal.decimate(ascans[:, :q * L].astype(np.float64), q, ftype="iir", zero_phase=True, axis=1)
    out = make_scan(ascans)._downsampled(q, "decimate")
    np.testing.assert_array_equal(out.data, to_int8(ref))
    assert (out.header.scanlen, out.header.samplerate, out.header.downsample_factor) == (L, 100.0 / q, q)


def test_decimate_clips_overshoot():
    # A full-scale square wave overshoots after filtering: clipped, not wrapped.
    x = np.tile(np.r_[np.full(20, 127), np.full(20, -128)], 4)[None, :].astype(np.int8)
    ref = signal.decimate(x.astype(np.float64), 2, ftype="iir", zero_phase=True, axis=1)
    assert ref.max() > 127 and ref.min() < -128
    np.testing.assert_array_equal(make_scan(x)._downsampled(2).data, to_int8(ref))


def test_decimate_constant_has_squared_ripple_gain():
    out = make_scan(np.full((2, 100), 100))._downsampled(4).data
    assert out.shape == (2, 25)
    assert np.all(out == int(100 * 10 ** (-0.05 / 10)))


@pytest.mark.parametrize("scanlen,q,ok,L", [(27, 2, False, 0), (28, 2, True, 14), (30, 3, True, 10),
                                            (29, 3, False, 0), (29, 2, True, 14), (27, 3, False, 0)])
def test_decimate_minimum_length(scanlen, q, ok, L):
    # The decimator sees the first q * (scanlen // q) samples and needs more than 27.
    s = make_scan(np.arange(2 * scanlen).reshape(2, scanlen) % 50)
    before = s.data.copy()
    if ok:
        s._downsample(q)
        assert s.data.shape == (2, L)
    else:
        with pytest.raises(ValueError, match=r"^decimate: input too short$"):
            s._downsample(q)
        np.testing.assert_array_equal(s.data, before)
        assert s.header.scanlen == scanlen and s.header.downsample_factor == 1


def test_decimate_factor_one_is_a_copy():
    x = np.arange(-10, 10).reshape(2, 10)
    s = make_scan(x)
    s._downsample(1)
    np.testing.assert_array_equal(s.data, x)
    assert s.header.samplerate == 100.0 and s.header.downsample_factor == 1


def test_lfilter_starts_from_rest():
    # A step from rest: the first output is b0 * x0, the response has the filter's delay.
    b, a = signal.butter(3, 0.2)
    x = np.ones((1, 64), np.float32)
    out = pp.lp(x, 0.1, 1.0)
    np.testing.assert_allclose(out[0, 0], b[0], rtol=1e-6)
    np.testing.assert_allclose(out[0], signal.lfilter(b, a, np.ones(64)), rtol=1e-5, atol=1e-7)
    # SciPy's steady-state start would give 1 at once; from rest the output ramps up.
    assert out[0, 0] < 0.1
