// Row-wise conditioning of float32 signal matrices (rows = signals): filtering,
// normalisation, smoothing, gating, detrending and the Hilbert envelope.
//
// Every routine reads its input without changing it and returns a new matrix;
// only gate changes the number of columns. Each signal is processed in double
// precision and stored as float32. Rows run in parallel (more than 8 rows; at
// least 5 for savgol) and results do not depend on the number of threads.
// Failures throw std::invalid_argument before any output is produced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/array.h"

namespace veltrax {

/// Third-order Butterworth low-pass, one forward pass from rest per row.
matrix<float> lp(const_matrix_view<float> data, double cutoff, double fs);

/// Sixth-order Butterworth band-pass, one forward pass from rest per row.
matrix<float> bp(const_matrix_view<float> data, double cutoff_low, double cutoff_high, double fs);

/// Per row: "max" divides by the row's largest |x|, "zscore" subtracts the mean
/// and divides by the population standard deviation, "minmax" maps [min, max]
/// to [0, 1]. Constant (or all-zero) rows are only shifted.
matrix<float> normalize(const_matrix_view<float> data, const std::string &mode);

/// Savitzky-Golay smoothing with SciPy's "interp" edge handling (polynomial
/// fits over the first and last windows).
matrix<float> savgol(const_matrix_view<float> data, uint64_t window_length, uint64_t polyorder);

/// Median over an odd window, the signal extended by mirror reflection without
/// repeating the edge sample (repeated as often as a long kernel needs).
matrix<float> medfilt(const_matrix_view<float> data, uint64_t kernel_size);

/// A copy of samples start .. end-1 of every row (end = 0 means all columns).
matrix<float> gate(const_matrix_view<float> data, uint64_t start, uint64_t end);

/// Removes the least-squares line from every row.
matrix<float> detrend(const_matrix_view<float> data);

/// Magnitude of the analytic signal of every row.
matrix<float> envelope(const_matrix_view<float> data);

/// Centred moving average of `window` samples; samples outside the row count
/// as zero. Rows shorter than the window are returned unchanged.
matrix<float> moving_average(const_matrix_view<float> data, uint64_t window);

/// Savitzky-Golay correlation coefficients (window_length values) that give the
/// least-squares polynomial value at the window centre.
std::vector<double> savgol_coeffs(uint64_t window_length, uint64_t polyorder);

} // namespace veltrax
