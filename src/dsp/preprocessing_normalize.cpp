// normalize: per-row scaling by the largest magnitude, to zero mean and unit
// variance, or to the range [0, 1].
#include <cmath>
#include <stdexcept>

#include "core/parallel.h"
#include "dsp/preprocessing.h"

namespace veltrax {

namespace {

enum class norm_mode { max, zscore, minmax };

void normalize_row(const float *x, float *y, size_t n, norm_mode mode) {
    if (n == 0)
        return;
    switch (mode) {
    case norm_mode::max: {
        double t = 0.0;
        for (size_t i = 0; i < n; ++i)
            t = std::max(t, std::fabs(static_cast<double>(x[i])));
        if (t == 0.0) {
            for (size_t i = 0; i < n; ++i)
                y[i] = x[i];
            return;
        }
        const double inv = 1.0 / t;
        for (size_t i = 0; i < n; ++i)
            y[i] = static_cast<float>(static_cast<double>(x[i]) * inv);
        return;
    }
    case norm_mode::zscore: {
        double s = 0.0;
        for (size_t i = 0; i < n; ++i)
            s += static_cast<double>(x[i]);
        const double m = s / static_cast<double>(n);
        double ss = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double d = static_cast<double>(x[i]) - m;
            ss += d * d;
        }
        const double v = ss / static_cast<double>(n);
        if (v == 0.0) {
            for (size_t i = 0; i < n; ++i)
                y[i] = static_cast<float>(static_cast<double>(x[i]) - m);
            return;
        }
        const double inv = 1.0 / std::sqrt(v);
        for (size_t i = 0; i < n; ++i)
            y[i] = static_cast<float>((static_cast<double>(x[i]) - m) * inv);
        return;
    }
    case norm_mode::minmax: {
        double lo = static_cast<double>(x[0]), hi = lo;
        for (size_t i = 1; i < n; ++i) {
            const double v = static_cast<double>(x[i]);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        if (hi == lo) {
            for (size_t i = 0; i < n; ++i)
                y[i] = static_cast<float>(static_cast<double>(x[i]) - lo);
            return;
        }
        const double inv = 1.0 / (hi - lo);
        for (size_t i = 0; i < n; ++i)
            y[i] = static_cast<float>((static_cast<double>(x[i]) - lo) * inv);
        return;
    }
    }
}

} // namespace

array2d<float> normalize(const array2d<float> &data, const std::string &mode) {
    norm_mode m;
    if (mode == "max")
        m = norm_mode::max;
    else if (mode == "zscore")
        m = norm_mode::zscore;
    else if (mode == "minmax")
        m = norm_mode::minmax;
    else
        throw std::invalid_argument("Unknown normalization mode: " + mode);

    array2d<float> out = array2d<float>::uninit(data.rows, data.cols);
    parallel_rows(data.rows, kParallelRows, [&](uint64_t r) { normalize_row(data.row(r), out.row(r), data.cols, m); });
    return out;
}

} // namespace veltrax
