// normalize: per-row scaling by the largest magnitude, to zero mean and unit
// variance, or to the range [0, 1].
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/parallel.h"
#include "dsp/preprocessing.h"

namespace veltrax {

namespace {

// Resolved once from the mode string, so each row switches on an enum instead of comparing
// strings.
enum class norm_mode { max, zscore, minmax };

// Reductions run over kLanes interleaved partial results, combined in a fixed
// order at the end: the order is the same for every row and thread count, and
// the independent chains let the loops vectorise. Maxima and minima are exact
// in any order; the sums are formed in double.
constexpr size_t kLanes = 8;

double sum_row(const float *x, size_t n) {
    double part[kLanes] = {};
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (size_t l = 0; l < kLanes; ++l)
            part[l] += static_cast<double>(x[i + l]);
    // The fewer than kLanes tail samples go into lanes 0, 1, ... in order, and lanes are then
    // summed 0 to 7, so the rounding depends only on the row's values and length.
    for (size_t l = 0; i < n; ++i, ++l)
        part[l] += static_cast<double>(x[i]);
    double s = 0.0;
    for (size_t l = 0; l < kLanes; ++l)
        s += part[l];
    return s;
}

double sum_sq_dev_row(const float *x, size_t n, double m) {
    double part[kLanes] = {};
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (size_t l = 0; l < kLanes; ++l) {
            // Deviations are taken from the mean passed in, a second pass over the row rather than
            // a sum of squares minus a squared sum.
            const double d = static_cast<double>(x[i + l]) - m;
            part[l] += d * d;
        }
    for (size_t l = 0; i < n; ++i, ++l) {
        const double d = static_cast<double>(x[i]) - m;
        part[l] += d * d;
    }
    double s = 0.0;
    for (size_t l = 0; l < kLanes; ++l)
        s += part[l];
    return s;
}

/// Largest |x| (NaN samples are passed over); 0 for an all-zero row.
double max_abs_row(const float *x, size_t n) {
    float part[kLanes] = {};
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (size_t l = 0; l < kLanes; ++l) {
            const float a = std::fabs(x[i + l]);
            // A NaN makes part[l] < a false, so it never replaces the running maximum.
            part[l] = part[l] < a ? a : part[l];
        }
    for (size_t l = 0; i < n; ++i, ++l) {
        const float a = std::fabs(x[i]);
        part[l] = part[l] < a ? a : part[l];
    }
    // Starting from 0 is exact because every |x| is at least 0.
    float t = 0.0f;
    for (size_t l = 0; l < kLanes; ++l)
        t = t < part[l] ? part[l] : t;
    return static_cast<double>(t);
}

void min_max_row(const float *x, size_t n, double &lo_out, double &hi_out) {
    float lo[kLanes], hi[kLanes];
    // Seeding every lane with x[0] needs n >= 1, which normalize_row ensures.
    for (size_t l = 0; l < kLanes; ++l)
        lo[l] = hi[l] = x[0];
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (size_t l = 0; l < kLanes; ++l) {
            const float v = x[i + l];
            lo[l] = v < lo[l] ? v : lo[l];
            hi[l] = hi[l] < v ? v : hi[l];
        }
    for (size_t l = 0; i < n; ++i, ++l) {
        lo[l] = x[i] < lo[l] ? x[i] : lo[l];
        hi[l] = hi[l] < x[i] ? x[i] : hi[l];
    }
    float a = lo[0], b = hi[0];
    for (size_t l = 1; l < kLanes; ++l) {
        a = lo[l] < a ? lo[l] : a;
        b = b < hi[l] ? hi[l] : b;
    }
    lo_out = static_cast<double>(a);
    hi_out = static_cast<double>(b);
}

/// y = (x - shift) * scale, in double, stored as float.
void shift_scale_row(const float *x, float *y, size_t n, double shift, double scale) {
    for (size_t i = 0; i < n; ++i)
        y[i] = static_cast<float>((static_cast<double>(x[i]) - shift) * scale);
}

void shift_row(const float *x, float *y, size_t n, double shift) {
    for (size_t i = 0; i < n; ++i)
        y[i] = static_cast<float>(static_cast<double>(x[i]) - shift);
}

void normalize_row(const float *x, float *y, size_t n, norm_mode mode) {
    if (n == 0)
        return;
    switch (mode) {
    case norm_mode::max: {
        const double t = max_abs_row(x, n);
        // A row whose largest magnitude is zero, including one with only NaNs, is copied
        // unchanged.
        if (t == 0.0) {
            std::copy(x, x + n, y);
            return;
        }
        const double inv = 1.0 / t;
        for (size_t i = 0; i < n; ++i)
            y[i] = static_cast<float>(static_cast<double>(x[i]) * inv);
        return;
    }
    case norm_mode::zscore: {
        // Population statistics: x = 1 3 gives m = 2, v = 1 and output -1 1.
        const double m = sum_row(x, n) / static_cast<double>(n);
        const double v = sum_sq_dev_row(x, n, m) / static_cast<double>(n);
        // A constant row has v = 0 and is only shifted by its mean, never divided by zero.
        if (v == 0.0)
            return shift_row(x, y, n, m);
        return shift_scale_row(x, y, n, m, 1.0 / std::sqrt(v));
    }
    case norm_mode::minmax: {
        double lo, hi;
        min_max_row(x, n, lo, hi);
        // hi == lo means a constant row, shifted by lo; otherwise x = 2 4 6 gives lo 2, scale 0.25
        // and output 0 0.5 1.
        if (hi == lo)
            return shift_row(x, y, n, lo);
        return shift_scale_row(x, y, n, lo, 1.0 / (hi - lo));
    }
    }
}

} // namespace

matrix<float> normalize(const_matrix_view<float> data, const std::string &mode) {
    norm_mode m;
    // The mode is resolved before the output is allocated, so an unknown mode throws without
    // producing anything.
    if (mode == "max")
        m = norm_mode::max;
    else if (mode == "zscore")
        m = norm_mode::zscore;
    else if (mode == "minmax")
        m = norm_mode::minmax;
    else
        throw std::invalid_argument("Unknown normalization mode: " + mode);

    matrix<float> out = matrix<float>::uninit(data.rows, data.cols);
    // Each task writes only its own output row; with zero columns normalize_row returns at once
    // for every row.
    parallel_rows(data.rows, kParallelRows, [&](uint64_t r) { normalize_row(data.row(r), out.row(r), data.cols, m); });
    return out;
}

} // namespace veltrax
