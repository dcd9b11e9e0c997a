// Running designed filters over one signal, in double precision: a forward
// transfer-function pass from rest, zero-phase Chebyshev decimation, and the
// small dense solver used by the Savitzky-Golay design.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/filter_design.h"

namespace veltrax {

/// One forward pass of the transposed direct form II filter (b, a) over x[0..n)
/// from rest. Coefficients are used as given (no division by a[0]); a shorter
/// vector is extended with zeros. Throws std::invalid_argument when both are empty.
std::vector<double> lfilter(const std::vector<double> &b, const std::vector<double> &a, const double *x, size_t n);

/// As lfilter, writing into y[0..n) (y may be x). `state` is scratch memory of
/// at least max(len(b), len(a)) doubles; nothing is allocated.
void lfilter_into(const std::vector<double> &b, const std::vector<double> &a, const double *x, size_t n, double *y,
                  double *state);

/// Zero-phase decimation by q: an order-8 Chebyshev I low-pass (0.05 dB ripple,
/// cutoff 0.8/q of Nyquist) run forward and backward over the signal extended by
/// odd reflection of 27 samples at each end, starting each pass from the
/// steady-state response to its first sample; then every q-th sample, starting
/// with the first. Returns ceil(n/q) samples, or a copy of x for q <= 1.
/// Throws std::invalid_argument "decimate: input too short" when q >= 2 and n <= 27.
std::vector<double> decimate(const double *x, size_t n, uint64_t q);

/// Solves A y = rhs (A row-major n x n) by Gaussian elimination with partial
/// pivoting on copies. Throws std::runtime_error "solve_linear: singular system"
/// on a zero or NaN pivot.
std::vector<double> solve_linear(const std::vector<double> &A, uint64_t n, const std::vector<double> &rhs);

/// The elimination of solve_linear on caller buffers, which it overwrites; the
/// solution replaces rhs. With check_singular false a zero pivot is not
/// reported (the result then holds infinities or NaNs). Returns false on a
/// singular pivot when checking.
bool solve_linear_inplace(double *A, double *rhs, size_t n, bool check_singular);

} // namespace veltrax
