// Short-time spectra of every row of a signal matrix: complex STFT, Welch PSD
// and power spectrogram.
//
// All three share one framing scheme (periodic Hann window, hop nperseg -
// noverlap, no detrending, no boundary extension, an incomplete last frame is
// dropped) and one batched single-precision real-to-complex FFT per block of
// at most 256 rows. Framing, transform and scaling are done in float (window
// sums pairwise, the Welch average of the frame powers in double).
//
// The routines accept float rows, and int8 rows which are widened to float
// sample by sample while framing (the same values as converting the matrix
// first, without a full float copy of it).
#pragma once

#include <cstdint>
#include <vector>

#include "base/array.h"

namespace veltrax {

struct stft_result {
    std::vector<float> freqs;  // (n_freqs,) Hz
    std::vector<float> times;  // (n_frames,) s, centre of each segment
    array3d<cfloat> zxx;       // (rows, n_freqs, n_frames)
};

struct psd_result {
    std::vector<float> freqs;  // (n_freqs,) Hz
    matrix<float> psd;        // (rows, n_freqs), power per Hz
};

struct spectrogram_result {
    std::vector<float> freqs;  // (n_freqs,) Hz
    std::vector<float> times;  // (n_frames,) s
    array3d<float> sxx;        // (rows, n_freqs, n_frames), power per Hz
};

/// One-sided STFT with amplitude-spectrum scaling (1 / sum of the window).
stft_result stft(const_matrix_view<float> x, double fs, uint64_t nperseg, uint64_t noverlap);
stft_result stft(const_matrix_view<int8_t> x, double fs, uint64_t nperseg, uint64_t noverlap);

/// Welch PSD: mean over frames of the one-sided power density
/// (1 / (fs * sum of the squared window)).
psd_result welch_psd(const_matrix_view<float> x, double fs, uint64_t nperseg, uint64_t noverlap);
psd_result welch_psd(const_matrix_view<int8_t> x, double fs, uint64_t nperseg, uint64_t noverlap);

/// One-sided power density of every frame, scaled as welch_psd.
spectrogram_result spectrogram_psd(const_matrix_view<float> x, double fs, uint64_t nperseg, uint64_t noverlap);
spectrogram_result spectrogram_psd(const_matrix_view<int8_t> x, double fs, uint64_t nperseg, uint64_t noverlap);

} // namespace veltrax
