"""Butterworth designs, seen through the impulse response of lp and bp (a single
forward pass from rest reproduces the impulse response of the design)."""
import numpy as np
import pytest
from scipy import signal

from _veltrax import preprocessing as pp


def impulse(n=2048):
    x = np.zeros((1, n), np.float32)
    x[0, 0] = 1.0
    return x


def dtft(h, w):
    return np.sum(h * np.exp(-1j * w * np.arange(h.size)))


def test_lowpass_quarter_rate_coefficients():
    # cutoff fs/4: b = [1/6, 1/2, 1/2, 1/6], a = [1, 0, 1/3, 0].
    ref = signal.lfilter([1 / 6, 1 / 2, 1 / 2, 1 / 6], [1, 0, 1 / 3, 0], impulse()[0].astype(np.float64))
    np.testing.assert_allclose(pp.lp(impulse(), 0.25, 1.0)[0], ref, rtol=1e-6, atol=1e-9)


@pytest.mark.parametrize("cutoff,fs", [(0.05, 1.0), (3e6, 40e6), (0.45, 1.0), (1.0, 3.0)])
def test_lowpass_impulse_response_matches_butter(cutoff, fs):
    b, a = signal.butter(3, 2 * cutoff / fs)
    h = pp.lp(impulse(), cutoff, fs)[0]
    ref = signal.lfilter(b, a, impulse()[0].astype(np.float64))
    np.testing.assert_allclose(h, ref, rtol=1e-5, atol=1e-6 * np.abs(ref).max())
    # Unit gain at DC, a zero of order three at Nyquist.
    assert abs(dtft(h.astype(np.float64), 0.0) - 1) < 1e-5
    assert abs(dtft(h.astype(np.float64), np.pi)) < 1e-5


@pytest.mark.parametrize("lo,hi,fs", [(0.02, 0.2, 1.0), (1e6, 15e6, 100e6), (0.3, 0.45, 1.0)])
def test_bandpass_impulse_response_matches_butter(lo, hi, fs):
    b, a = signal.butter(3, [2 * lo / fs, 2 * hi / fs], btype="band")
    h = pp.bp(impulse(8192), lo, hi, fs)[0].astype(np.float64)
    ref = signal.lfilter(b, a, impulse(8192)[0].astype(np.float64))
    np.testing.assert_allclose(h, ref, rtol=1e-5, atol=1e-5 * np.abs(ref).max())
    # Exactly unit magnitude at the digital image of the analogue centre sqrt(wl * wh).
    wl, wh = (2 * fs * np.tan(np.pi * f / fs) for f in (lo, hi))
    w_centre = 2 * np.arctan2(np.sqrt(wl * wh), 2 * fs)
    assert abs(abs(dtft(h, w_centre)) - 1) < 1e-5
    # Three zeros at DC and three at Nyquist.
    assert abs(dtft(h, 0.0)) < 1e-5 and abs(dtft(h, np.pi)) < 1e-5
