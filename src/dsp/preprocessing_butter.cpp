// lp and bp: a Butterworth design applied forward, from rest, to every row.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "base/parallel.h"
#include "dsp/filter_design.h"
#include "dsp/filtering.h"
#include "dsp/preprocessing.h"

namespace veltrax {

namespace {

/// lfilter over R rows at once: the rows' recursions are independent, so
/// interleaving them hides the latency of each one. Per row the operations and
/// their order are exactly those of lfilter, in double, stored as float.
template <size_t N, size_t R>
void lfilter_rows(const double *b, const double *a, const float *const *x, float *const *y, size_t n) {
    // Each of the R rows keeps its own N-1 delay states, all starting from rest.
    double z[R][N - 1];
    for (size_t r = 0; r < R; ++r)
        for (size_t j = 0; j + 1 < N; ++j)
            z[r][j] = 0.0;
    for (size_t i = 0; i < n; ++i) {
        for (size_t r = 0; r < R; ++r) {
            const double xi = static_cast<double>(x[r][i]);
            const double yi = b[0] * xi + z[r][0];
            for (size_t j = 0; j + 2 < N; ++j)
                z[r][j] = b[j + 1] * xi + z[r][j + 1] - a[j + 1] * yi;
            z[r][N - 2] = b[N - 1] * xi - a[N - 1] * yi;
            // Only the stored output is rounded to float; the recursion itself stays in double.
            y[r][i] = static_cast<float>(yi);
        }
    }
}

template <size_t N> void filter_block(const ba_coeffs &f, const_matrix_view<float> in, matrix<float> &out, uint64_t begin, uint64_t end) {
    // Rows go four at a time, and the leftover (end - begin) mod 4 rows run alone with R = 1: ten
    // rows give two groups of four and then two single rows.
    constexpr size_t R = 4;
    const size_t n = in.cols;
    uint64_t r = begin;
    for (; r + R <= end; r += R) {
        const float *x[R];
        float *y[R];
        for (size_t k = 0; k < R; ++k) {
            x[k] = in.row(r + k);
            y[k] = out.row(r + k);
        }
        lfilter_rows<N, R>(f.b.data(), f.a.data(), x, y, n);
    }
    for (; r < end; ++r) {
        const float *x[1] = {in.row(r)};
        float *y[1] = {out.row(r)};
        lfilter_rows<N, 1>(f.b.data(), f.a.data(), x, y, n);
    }
}

matrix<float> filter_rows(const_matrix_view<float> data, const ba_coeffs &f) {
    // Left uninitialised because the blocks together write every row exactly once.
    matrix<float> out = matrix<float>::uninit(data.rows, data.cols);
    const size_t len = f.b.size();
    parallel_blocks(data.rows, kParallelRows, [&](uint64_t begin, uint64_t end) {
        // A third-order transfer function has four coefficients per vector and the sixth-order
        // band-pass seven; any other shape falls back to lfilter_into on double copies.
        if (len == 4 && f.a.size() == 4)
            return filter_block<4>(f, data, out, begin, end);
        if (len == 7 && f.a.size() == 7)
            return filter_block<7>(f, data, out, begin, end);
        // Buffers are local to each block, so concurrent blocks share no scratch; state has one
        // slot more than lfilter_into needs.
        std::vector<double> x(data.cols), y(data.cols), state(std::max(f.b.size(), f.a.size()) + 1);
        for (uint64_t r = begin; r < end; ++r) {
            const float *src = data.row(r);
            for (size_t i = 0; i < data.cols; ++i)
                x[i] = src[i];
            lfilter_into(f.b, f.a, x.data(), x.size(), y.data(), state.data());
            float *dst = out.row(r);
            for (size_t i = 0; i < data.cols; ++i)
                dst[i] = static_cast<float>(y[i]);
        }
    });
    return out;
}

void require_samples(const_matrix_view<float> data) {
    if (data.cols == 0)
        throw std::invalid_argument("preprocessing: empty signal rows");
}

} // namespace

matrix<float> lp(const_matrix_view<float> data, double cutoff, double fs) {
    // Checked before the design, so empty rows are reported even when the cutoff is also invalid.
    require_samples(data);
    return filter_rows(data, butter_lowpass(cutoff, fs));
}

matrix<float> bp(const_matrix_view<float> data, double cutoff_low, double cutoff_high, double fs) {
    require_samples(data);
    return filter_rows(data, butter_bandpass(cutoff_low, cutoff_high, fs));
}

} // namespace veltrax
