// Recursive filter design: third-order Butterworth low- and band-pass filters
// as transfer functions, and Chebyshev type I low-pass filters as second-order
// sections. All arithmetic is double precision (complex doubles for poles).
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace veltrax {

/// Transfer function H(z) = (b[0] + b[1] z^-1 + ...) / (a[0] + a[1] z^-1 + ...),
/// coefficients from the highest power of z down; a[0] = 1 after design.
struct ba_coeffs {
    std::vector<double> b;
    std::vector<double> a;
};

/// One biquad (b0 + b1 z^-1 + b2 z^-2) / (a0 + a1 z^-1 + a2 z^-2); a0 = 1.
/// A section holding a single pole has b2 = a2 = 0.
struct sos_section {
    double b0 = 0, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
};

/// Third-order Butterworth low-pass; cutoff and fs in the same unit.
/// Throws std::invalid_argument unless 0 < cutoff < fs/2.
ba_coeffs butter_lowpass(double cutoff, double fs);

/// Sixth-order Butterworth band-pass (third-order prototype); lo, hi and fs in
/// the same unit. Throws std::invalid_argument unless 0 < lo < hi < fs/2.
ba_coeffs butter_bandpass(double lo, double hi, double fs);

/// Chebyshev type I low-pass of order N with pass-band ripple rp (dB) and
/// cutoff wn (fraction of Nyquist), as ceil(N/2) sections to be applied first to
/// last; the overall gain sits in the first section.
/// Throws std::invalid_argument when N = 0 or wn is not in (0, 1).
std::vector<sos_section> cheby1_sos(uint64_t order, double rp, double wn);

/// Expands prod(x - r) over the roots; real parts of the coefficients, highest
/// power first (the roots come in conjugate pairs or are real).
std::vector<double> poly_from_roots(const std::vector<std::complex<double>> &roots);

/// Bilinear transform of an all-pole analogue filter with `zeros_at_origin`
/// zeros at s = 0 (and three at infinity): poles are scaled by `scale`, mapped
/// by z = (fs2 + s) / (fs2 - s), and the gain is set so that |H(w)| = 1.
ba_coeffs bilinear_zpk(const std::vector<std::complex<double>> &poles, uint64_t zeros_at_origin, double scale,
                       double fs2, std::complex<double> w);

} // namespace veltrax
