#include "dsp/features.h"

#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>

#include <pocketfft_hdronly.h>

#include "core/parallel.h"

namespace veltrax {
namespace {

// Sum of a row widened to double, in index order.
inline double row_sum(const float *p, uint64_t n) {
    double s = 0.0;
    for (uint64_t k = 0; k < n; ++k)
        s += double(p[k]);
    return s;
}

inline bool silent(double v) { return v == 0.0 || std::isnan(v); }

void check_freqs(const char *routine, const std::vector<float> &freqs, const array2d<float> &psd) {
    if (freqs.size() != psd.cols)
        throw std::invalid_argument(std::string(routine) + ": freqs/psd length mismatch");
}

} // namespace

std::vector<double> kurt(const array2d<float> &data) {
    std::vector<double> out(data.rows);
    const uint64_t n = data.cols;
    parallel_rows(data.rows, kParallelRows, [&](uint64_t r) {
        const float *x = data.row(r);
        const double m = row_sum(x, n) / double(n);
        double m2 = 0.0, m4 = 0.0;
        for (uint64_t k = 0; k < n; ++k) {
            const double d = double(x[k]) - m;
            const double d2 = d * d;
            m2 += d2;
            m4 += d2 * d2;
        }
        const double v = m2 / double(n);
        out[r] = m4 / (v * v * double(n));
    });
    return out;
}

std::vector<double> time_index(double tzero, double delta_t, uint64_t num) {
    std::vector<double> out(num);
    for (uint64_t i = 0; i < num; ++i)
        out[i] = tzero + double(i) * delta_t;
    return out;
}

std::pair<std::vector<double>, std::vector<double>> fft_spec(const std::vector<float> &scan, double d) {
    const size_t n = scan.size();
    if (n == 0)
        return {{0.0}, {std::nan("")}};
    const size_t nk = n / 2 + 1;
    std::vector<double> x(scan.begin(), scan.end());
    std::vector<std::complex<double>> X(nk);
    pocketfft::r2c<double>({n}, {ptrdiff_t(sizeof(double))}, {ptrdiff_t(sizeof(std::complex<double>))}, 0,
                           pocketfft::FORWARD, x.data(), X.data(), 1.0, 1);
    std::vector<double> mag(nk), freqs(nk);
    const double step = 1.0 / (d * double(n));
    for (size_t k = 0; k < nk; ++k) {
        mag[k] = std::hypot(X[k].real(), X[k].imag());
        freqs[k] = double(k) * step;
    }
    return {std::move(mag), std::move(freqs)};
}

std::vector<double> spectral_entropy(const array2d<float> &psd, double base) {
    std::vector<double> out(psd.rows);
    const double c = 1.0 / std::log(base);
    const uint64_t n = psd.cols;
    parallel_rows(psd.rows, kParallelRows, [&](uint64_t r) {
        const float *p = psd.row(r);
        const double s = row_sum(p, n);
        if (silent(s)) {
            out[r] = 0.0;
            return;
        }
        const double inv = 1.0 / s;
        double h = 0.0;
        for (uint64_t k = 0; k < n; ++k) {
            const double q = double(p[k]) * inv;
            if (q > 0.0)
                h += q * std::log(q);
        }
        out[r] = -h * c;
    });
    return out;
}

std::vector<double> spectral_flatness(const array2d<float> &psd) {
    std::vector<double> out(psd.rows);
    const uint64_t n = psd.cols;
    parallel_rows(psd.rows, kParallelRows, [&](uint64_t r) {
        const float *p = psd.row(r);
        double logs = 0.0, sum = 0.0;
        for (uint64_t k = 0; k < n; ++k) {
            const double v = double(p[k]);
            logs += std::log(v + 1e-10);  // the offset keeps empty bins finite in the geometric mean only
            sum += v;
        }
        const double mean = sum / double(n);
        out[r] = silent(mean) ? 0.0 : std::exp(logs / double(n)) / mean;
    });
    return out;
}

std::vector<double> spectral_centroid(const std::vector<float> &freqs, const array2d<float> &psd) {
    check_freqs("spectral_centroid", freqs, psd);
    std::vector<double> out(psd.rows);
    const uint64_t n = psd.cols;
    const float *f = freqs.data();
    parallel_rows(psd.rows, kParallelRows, [&](uint64_t r) {
        const float *p = psd.row(r);
        double num = 0.0, den = 0.0;
        for (uint64_t k = 0; k < n; ++k) {
            num += double(p[k] * f[k]);  // product in float, as the PSD and its axis are float
            den += double(p[k]);
        }
        out[r] = silent(den) ? 0.0 : num / den;
    });
    return out;
}

std::vector<double> spectral_energy_ratio(const std::vector<float> &freqs, const array2d<float> &psd,
                                          double critical_freq) {
    check_freqs("spectral_energy_ratio", freqs, psd);
    std::vector<double> out(psd.rows);
    const uint64_t n = psd.cols;
    // Bins below the critical frequency; a NaN frequency counts as high.
    std::vector<char> below(n);
    for (uint64_t k = 0; k < n; ++k)
        below[k] = double(freqs[k]) < critical_freq;
    parallel_rows(psd.rows, kParallelRows, [&](uint64_t r) {
        const float *p = psd.row(r);
        double low = 0.0, high = 0.0;
        for (uint64_t k = 0; k < n; ++k) {
            if (below[k])
                low += double(p[k]);
            else
                high += double(p[k]);
        }
        out[r] = silent(low) ? 0.0 : high / low;
    });
    return out;
}

} // namespace veltrax
