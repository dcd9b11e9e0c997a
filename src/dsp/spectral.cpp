#include "dsp/spectral.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include <pocketfft_hdronly.h>

#include "base/parallel.h"

namespace veltrax {
namespace {

// Rows of one block: bounds the frame and spectrum buffers of a call to
// 256 * n_frames * nperseg floats and 256 * n_frames * n_freqs complex floats.
constexpr uint64_t kBlockRows = 256;

constexpr double kPi = 3.14159265358979323846;

// Segment geometry and window shared by the three routines.
struct framing {
    uint64_t n = 0;         // nperseg
    uint64_t hop = 0;       // nperseg - noverlap
    uint64_t n_frames = 0;  // complete frames per row
    uint64_t n_freqs = 0;   // one-sided bins
    std::vector<float> window;
};

framing make_framing(const char *routine, uint64_t cols, uint64_t nperseg, uint64_t noverlap) {
    if (noverlap >= nperseg)
        throw std::invalid_argument(std::string(routine) + ": invalid nperseg/noverlap");
    if (cols < nperseg)
        throw std::invalid_argument(std::string(routine) +
                                    ": nperseg cannot be greater than the length of the signals.");
    framing f;
    f.n = nperseg;
    f.hop = nperseg - noverlap;
    f.n_frames = (cols - nperseg) / f.hop + 1;
    f.n_freqs = nperseg / 2 + 1;
    // Periodic Hann window, computed in double and stored as float.
    f.window.resize(nperseg);
    for (uint64_t k = 0; k < nperseg; ++k)
        f.window[k] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * double(k) / double(nperseg)));
    return f;
}

std::vector<float> frequencies(const framing &f, double fs) {
    std::vector<float> freqs(f.n_freqs);
    for (uint64_t k = 0; k < f.n_freqs; ++k)
        freqs[k] = static_cast<float>(double(k) * fs / double(f.n));
    return freqs;
}

// Centre of each segment; no offset for an initial half window.
std::vector<float> frame_times(const framing &f, double fs) {
    std::vector<float> times(f.n_frames);
    for (uint64_t l = 0; l < f.n_frames; ++l)
        times[l] = static_cast<float>((double(f.n) / 2.0 + double(l) * double(f.hop)) / fs);
    return times;
}

// Sum of n floats in float arithmetic, pairwise (eight running sums per leaf of
// at most 128 values, halves above): the rounding error stays near one float
// ulp where a running sum over a long window drifts by several. Same grouping
// as NumPy's float32 sum, so the window sums equal SciPy's on float32 input.
float pairwise_sum(const float *a, uint64_t n) {
    if (n < 8) {
        float s = 0.0f;
        for (uint64_t i = 0; i < n; ++i)
            s += a[i];
        return s;
    }
    if (n <= 128) {
        float r[8];
        for (int j = 0; j < 8; ++j)
            r[j] = a[j];
        uint64_t i = 8;
        for (; i < n - n % 8; i += 8)
            for (int j = 0; j < 8; ++j)
                r[j] += a[i + j];
        float s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i)
            s += a[i];
        return s;
    }
    uint64_t half = n / 2;
    half -= half % 8;
    return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

float window_sum(const framing &f) { return pairwise_sum(f.window.data(), f.n); }

// 1 / (fs * sum w^2): the window's square sum in float, the scale in double.
float density_scale(const framing &f, double fs) {
    std::vector<float> sq(f.n);
    for (uint64_t k = 0; k < f.n; ++k)
        sq[k] = f.window[k] * f.window[k];
    const float s2 = pairwise_sum(sq.data(), f.n);
    return static_cast<float>(1.0 / (fs * double(s2)));
}

// One-sided bins other than DC (and, for even nperseg, Nyquist) carry the power
// of their negative-frequency twin as well.
inline bool doubled_bin(const framing &f, uint64_t k) { return k != 0 && !(f.n % 2 == 0 && k == f.n / 2); }

// Runs framing, the real-to-complex FFT and scatter(row, spectrum) over all
// rows, in blocks. spectrum points to the row's (n_frames, n_freqs) complex
// values, valid only during the call.
//
// From 5 rows on, the rows are split into one contiguous range per thread, and
// each thread walks its range in sub-blocks of 256 / (threads) rows with its own
// frame and spectrum buffers: together the threads hold one block of 256 rows,
// and a call enters one parallel region instead of one per block (a region per
// block stalls badly when the cores are shared). Each sub-block is framed,
// transformed by one batched FFT call (one thread) and scattered. Every row's
// transform is independent of the others (the batched transform applies the
// same plan to each frame), so a row's result depends neither on the thread
// count nor on how rows are grouped into blocks.
template <class T, class Scatter> void run_blocks(const_matrix_view<T> x, const framing &f, Scatter &&scatter) {
    const size_t frame_len = array3d<float>::checked_size(1, f.n_frames, f.n);
    const size_t spec_len = array3d<cfloat>::checked_size(1, f.n_frames, f.n_freqs);
    const pocketfft::stride_t stride_in{ptrdiff_t(frame_len * sizeof(float)), ptrdiff_t(f.n * sizeof(float)),
                                        ptrdiff_t(sizeof(float))};
    const pocketfft::stride_t stride_out{ptrdiff_t(spec_len * sizeof(cfloat)), ptrdiff_t(f.n_freqs * sizeof(cfloat)),
                                         ptrdiff_t(sizeof(cfloat))};
    const float *w = f.window.data();

    parallel_blocks(x.rows, kParallelRowsSmall, [&](uint64_t begin, uint64_t end) {
        const uint64_t team = static_cast<uint64_t>(parallel_team_size());
        const uint64_t chunk = std::min(end - begin, std::max<uint64_t>(1, kBlockRows / team));
        std::unique_ptr<float[]> frames(new float[array3d<float>::checked_size(chunk, f.n_frames, f.n)]);
        std::unique_ptr<cfloat[]> spectra(new cfloat[array3d<cfloat>::checked_size(chunk, f.n_frames, f.n_freqs)]);
        for (uint64_t r0 = begin; r0 < end; r0 += chunk) {
            const uint64_t rn = std::min(chunk, end - r0);
            for (uint64_t i = 0; i < rn; ++i) {
                const T *src = x.row(r0 + i);
                float *dst = frames.get() + i * frame_len;
                for (uint64_t l = 0; l < f.n_frames; ++l, dst += f.n) {
                    const T *seg = src + l * f.hop;
                    for (uint64_t k = 0; k < f.n; ++k)
                        dst[k] = w[k] * static_cast<float>(seg[k]);
                }
            }
            pocketfft::r2c<float>({size_t(rn), size_t(f.n_frames), size_t(f.n)}, stride_in, stride_out, 2,
                                  pocketfft::FORWARD, frames.get(), spectra.get(), 1.0f, 1);
            for (uint64_t i = 0; i < rn; ++i)
                scatter(r0 + i, static_cast<const cfloat *>(spectra.get() + i * spec_len));
        }
    });
}

template <class T> stft_result stft_impl(const_matrix_view<T> x, double fs, uint64_t nperseg, uint64_t noverlap) {
    const framing f = make_framing("stft", x.cols, nperseg, noverlap);
    stft_result res;
    res.freqs = frequencies(f, fs);
    res.times = frame_times(f, fs);
    res.zxx = array3d<cfloat>::uninit(x.rows, f.n_freqs, f.n_frames);
    const float s = 1.0f / window_sum(f);
    const uint64_t nf = f.n_frames, nk = f.n_freqs;
    cfloat *out = res.zxx.data();
    run_blocks(x, f, [&](uint64_t r, const cfloat *X) {
        cfloat *z = out + r * nk * nf;
        for (uint64_t l = 0; l < nf; ++l)
            for (uint64_t k = 0; k < nk; ++k) {
                const cfloat v = X[l * nk + k];
                z[k * nf + l] = cfloat(s * v.real(), s * v.imag());
            }
    });
    return res;
}

template <class T> psd_result welch_impl(const_matrix_view<T> x, double fs, uint64_t nperseg, uint64_t noverlap) {
    const framing f = make_framing("welch_psd", x.cols, nperseg, noverlap);
    psd_result res;
    res.freqs = frequencies(f, fs);
    res.psd = matrix<float>::uninit(x.rows, f.n_freqs);
    const float s = density_scale(f, fs);
    const float frames = static_cast<float>(f.n_frames);
    const uint64_t nk = f.n_freqs;
    run_blocks(x, f, [&](uint64_t r, const cfloat *X) {
        // Frame powers are float; their sum over the frames runs in frame order
        // in double, as a float running sum over hundreds of frames drifts by
        // several ulps. One accumulator row per thread, reused across rows.
        thread_local std::vector<double> acc;
        acc.assign(nk, 0.0);
        for (uint64_t l = 0; l < f.n_frames; ++l, X += nk)
            for (uint64_t k = 0; k < nk; ++k)
                acc[k] += double(X[k].real() * X[k].real() + X[k].imag() * X[k].imag());
        float *out = res.psd.row(r);
        for (uint64_t k = 0; k < nk; ++k) {
            const float p = s * static_cast<float>(acc[k]) / frames;
            out[k] = doubled_bin(f, k) ? 2.0f * p : p;
        }
    });
    return res;
}

template <class T>
spectrogram_result spectrogram_impl(const_matrix_view<T> x, double fs, uint64_t nperseg, uint64_t noverlap) {
    const framing f = make_framing("spectrogram_psd", x.cols, nperseg, noverlap);
    spectrogram_result res;
    res.freqs = frequencies(f, fs);
    res.times = frame_times(f, fs);
    res.sxx = array3d<float>::uninit(x.rows, f.n_freqs, f.n_frames);
    const float s = density_scale(f, fs);
    const uint64_t nf = f.n_frames, nk = f.n_freqs;
    float *out = res.sxx.data();
    run_blocks(x, f, [&](uint64_t r, const cfloat *X) {
        float *p = out + r * nk * nf;
        for (uint64_t l = 0; l < nf; ++l)
            for (uint64_t k = 0; k < nk; ++k) {
                const cfloat v = X[l * nk + k];
                const float power = s * (v.real() * v.real() + v.imag() * v.imag());
                p[k * nf + l] = doubled_bin(f, k) ? 2.0f * power : power;
            }
    });
    return res;
}

} // namespace

stft_result stft(const_matrix_view<float> x, double fs, uint64_t nperseg, uint64_t noverlap) {
    return stft_impl(x, fs, nperseg, noverlap);
}
stft_result stft(const_matrix_view<int8_t> x, double fs, uint64_t nperseg, uint64_t noverlap) {
    return stft_impl(x, fs, nperseg, noverlap);
}

psd_result welch_psd(const_matrix_view<float> x, double fs, uint64_t nperseg, uint64_t noverlap) {
    return welch_impl(x, fs, nperseg, noverlap);
}
psd_result welch_psd(const_matrix_view<int8_t> x, double fs, uint64_t nperseg, uint64_t noverlap) {
    return welch_impl(x, fs, nperseg, noverlap);
}

spectrogram_result spectrogram_psd(const_matrix_view<float> x, double fs, uint64_t nperseg, uint64_t noverlap) {
    return spectrogram_impl(x, fs, nperseg, noverlap);
}
spectrogram_result spectrogram_psd(const_matrix_view<int8_t> x, double fs, uint64_t nperseg, uint64_t noverlap) {
    return spectrogram_impl(x, fs, nperseg, noverlap);
}

} // namespace veltrax
