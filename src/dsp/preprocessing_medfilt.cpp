// medfilt: running median over an odd window, the signal extended at both ends
// by mirror reflection without repeating the edge sample.
//
// Samples are ranked through a monotone integer key of their float32 bits: it
// orders numbers as doubles do and places NaNs at the ends, so the ranking is
// a total order and the running structure stays consistent whatever the data.
// The selected key converts back to the very sample chosen (float32 values are
// exact in double, so working on the float bits changes no result).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/parallel.h"
#include "dsp/preprocessing.h"

namespace veltrax {

namespace {

inline uint32_t float_key(float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

inline float key_float(uint32_t k) {
    const uint32_t u = (k & 0x80000000u) ? (k & 0x7fffffffu) : ~k;
    float v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

/// Index of the sample seen at extended position q (row length n >= 1): one
/// reflection at each end, repeated with period 2n - 2 for kernels longer than
/// the row allows, so every position maps inside the row.
inline size_t mirror_index(int64_t q, int64_t n) {
    if (n == 1)
        return 0;
    const int64_t period = 2 * n - 2;
    int64_t m = q % period;
    if (m < 0)
        m += period;
    return static_cast<size_t>(m < n ? m : period - m);
}

inline uint32_t median3(uint32_t a, uint32_t b, uint32_t c) {
    const uint32_t lo = std::min(a, b), hi = std::max(a, b);
    return std::max(lo, std::min(hi, c));
}

/// One row: ext holds the n + 2*half keys of the extended row; win is scratch of k keys.
void median_row(const uint32_t *ext, float *y, size_t n, size_t k, uint32_t *win) {
    const size_t half = k / 2;
    if (k == 3) {
        for (size_t i = 0; i < n; ++i)
            y[i] = key_float(median3(ext[i], ext[i + 1], ext[i + 2]));
        return;
    }
    std::copy(ext, ext + k, win);
    std::sort(win, win + k);
    y[0] = key_float(win[half]);
    for (size_t i = 1; i < n; ++i) {
        const uint32_t out = ext[i - 1], in = ext[i + k - 1];
        if (out != in) {
            // Replace the leaving key by the entering one and shift it into place.
            size_t p = static_cast<size_t>(std::lower_bound(win, win + k, out) - win);
            if (in > out) {
                while (p + 1 < k && win[p + 1] < in) {
                    win[p] = win[p + 1];
                    ++p;
                }
            } else {
                while (p > 0 && win[p - 1] > in) {
                    win[p] = win[p - 1];
                    --p;
                }
            }
            win[p] = in;
        }
        y[i] = key_float(win[half]);
    }
}

} // namespace

matrix<float> medfilt(const_matrix_view<float> data, uint64_t kernel_size) {
    if (kernel_size % 2 == 0)
        throw std::invalid_argument("kernel_size must be odd");
    if (data.cols == 0)
        throw std::invalid_argument("preprocessing: empty signal rows");
    const size_t n = data.cols, k = kernel_size, half = k / 2;
    // The extended row (n + 2 * half keys) must be addressable.
    if (half > (SIZE_MAX / sizeof(uint32_t) - n) / 2)
        throw std::invalid_argument("medfilt: kernel_size too large");
    matrix<float> out = matrix<float>::uninit(data.rows, n);
    if (k == 1) {
        // No rows: both buffers may be null, which memcpy must never see.
        if (data.size())
            std::memcpy(out.data(), data.data(), data.size() * sizeof(float));
        return out;
    }
    // Where each extended position reads from, shared by all rows.
    std::vector<size_t> left(half), right(half);
    for (size_t j = 0; j < half; ++j) {
        left[j] = mirror_index(static_cast<int64_t>(j) - static_cast<int64_t>(half), static_cast<int64_t>(n));
        right[j] = mirror_index(static_cast<int64_t>(n + j), static_cast<int64_t>(n));
    }
    parallel_blocks(data.rows, kParallelRows, [&](uint64_t begin, uint64_t end) {
        std::vector<uint32_t> ext(n + 2 * half), win(k);
        for (uint64_t r = begin; r < end; ++r) {
            const float *x = data.row(r);
            for (size_t j = 0; j < half; ++j) {
                ext[j] = float_key(x[left[j]]);
                ext[half + n + j] = float_key(x[right[j]]);
            }
            for (size_t i = 0; i < n; ++i)
                ext[half + i] = float_key(x[i]);
            median_row(ext.data(), out.row(r), n, k, win.data());
        }
    });
    return out;
}

} // namespace veltrax
