// Per-signal statistics and features of PSD matrices (the `utils` submodule).
//
// Inputs are float rows; every accumulation widens them to double and sums in
// index order within a row, so results do not depend on the thread count.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base/array.h"

namespace veltrax {

/// Pearson kurtosis of each row (fourth central moment over the squared
/// second, both with divisor n; 3 not subtracted). NaN for constant or empty rows.
std::vector<double> kurt(const_matrix_view<float> data);

/// tzero + i * delta_t for i = 0 .. num-1 (delta_t is the sample spacing).
std::vector<double> time_index(double tzero, double delta_t, uint64_t num);

/// (|rfft(scan)|, rfftfreq(n, d)) in double. An empty signal gives ([0], [NaN]).
std::pair<std::vector<double>, std::vector<double>> fft_spec(const std::vector<float> &scan, double d);

/// Shannon entropy of each PSD row normalised to unit sum, in the given log
/// base (not divided by log n_freqs); 0 for rows summing to 0 or NaN.
std::vector<double> spectral_entropy(const_matrix_view<float> psd, double base);

/// Geometric mean (with a 1e-10 offset) over arithmetic mean of each PSD row;
/// 0 when the arithmetic mean is 0 or NaN.
std::vector<double> spectral_flatness(const_matrix_view<float> psd);

/// Power-weighted mean frequency of each PSD row; 0 for silent rows.
std::vector<double> spectral_centroid(const std::vector<float> &freqs, const_matrix_view<float> psd);

/// Energy at or above critical_freq over the energy below it, per PSD row;
/// 0 when the energy below is 0 or NaN.
std::vector<double> spectral_energy_ratio(const std::vector<float> &freqs, const_matrix_view<float> psd,
                                          double critical_freq);

} // namespace veltrax
