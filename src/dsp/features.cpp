#include "dsp/features.h"

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <pocketfft_hdronly.h>

#include "base/parallel.h"

namespace veltrax {
namespace {

constexpr double kLn2 = 0.69314718055994530942;

inline bool silent(double v) { return v == 0.0 || std::isnan(v); }

void check_freqs(const char *routine, const std::vector<float> &freqs, const_matrix_view<float> psd) {
    if (freqs.size() != psd.cols)
        throw std::invalid_argument(std::string(routine) + ": freqs/psd length mismatch");
}

// Rows handled together by one kernel call. Each row keeps its own sums in
// index order; interleaving a few rows only lets their dependent additions
// overlap in the pipeline, so a row's result does not depend on its group.
constexpr int kGroup = 4;
template <int G> using group = std::integral_constant<int, G>;

// Calls kernel(group<G>{}, r0) for rows r0 .. r0+G-1, covering [0, rows), in
// parallel over contiguous row ranges from kParallelRows rows on.
template <class Kernel> void grouped_rows(uint64_t rows, Kernel &&kernel) {
    parallel_blocks(rows, kParallelRows, [&](uint64_t begin, uint64_t end) {
        uint64_t r = begin;
        for (; r + kGroup <= end; r += kGroup)
            kernel(group<kGroup>{}, r);
        for (; r < end; ++r)
            kernel(group<1>{}, r);
    });
}

using real_fft_plan = pocketfft::detail::pocketfft_r<double>;

// The double-precision real FFT plan of length n from a small process-wide
// cache: for one short signal, building the plan costs more than the transform.
std::shared_ptr<const real_fft_plan> real_plan(size_t n) {
    constexpr size_t kSlots = 4;
    static std::mutex mutex;
    static std::array<std::shared_ptr<const real_fft_plan>, kSlots> cache;
    static size_t next = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto &p : cache)
            if (p && p->length() == n)
                return p;
    }
    auto plan = std::make_shared<const real_fft_plan>(n);
    std::lock_guard<std::mutex> lock(mutex);
    cache[next] = plan;
    next = (next + 1) % kSlots;
    return plan;
}

} // namespace

std::vector<double> kurt(const_matrix_view<float> data) {
    std::vector<double> out(data.rows);
    const uint64_t n = data.cols;
    grouped_rows(data.rows, [&](auto g, uint64_t r0) {
        constexpr int G = decltype(g)::value;
        const float *x[G];
        double m[G], m2[G], m4[G];
        for (int i = 0; i < G; ++i) {
            x[i] = data.row(r0 + i);
            m[i] = 0.0;
            m2[i] = 0.0;
            m4[i] = 0.0;
        }
        for (uint64_t k = 0; k < n; ++k)
            for (int i = 0; i < G; ++i)
                m[i] += double(x[i][k]);
        for (int i = 0; i < G; ++i)
            m[i] /= double(n);
        for (uint64_t k = 0; k < n; ++k)
            for (int i = 0; i < G; ++i) {
                const double d = double(x[i][k]) - m[i];
                const double d2 = d * d;
                m2[i] += d2;
                m4[i] += d2 * d2;
            }
        for (int i = 0; i < G; ++i) {
            const double v = m2[i] / double(n);
            out[r0 + i] = m4[i] / (v * v * double(n));
        }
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
    // Forward real transform, unnormalised, in place: r0, r1, i1, r2, i2, ...
    // (the last bin of an even length has no imaginary part).
    std::vector<double> x(scan.begin(), scan.end());
    real_plan(n)->exec(x.data(), 1.0, true);
    std::vector<double> mag(nk), freqs(nk);
    const double step = 1.0 / (d * double(n));
    mag[0] = std::hypot(x[0], 0.0);
    freqs[0] = 0.0 * step;  // NaN for d = 0, as rfftfreq gives
    for (size_t k = 1; k < nk; ++k) {
        mag[k] = std::hypot(x[2 * k - 1], 2 * k < n ? x[2 * k] : 0.0);
        freqs[k] = double(k) * step;
    }
    return {std::move(mag), std::move(freqs)};
}

std::vector<double> spectral_entropy(const_matrix_view<float> psd, double base) {
    std::vector<double> out(psd.rows);
    const double c = 1.0 / std::log(base);
    const uint64_t n = psd.cols;
    grouped_rows(psd.rows, [&](auto g, uint64_t r0) {
        constexpr int G = decltype(g)::value;
        const float *p[G];
        double s[G];
        for (int i = 0; i < G; ++i) {
            p[i] = psd.row(r0 + i);
            s[i] = 0.0;
        }
        for (uint64_t k = 0; k < n; ++k)
            for (int i = 0; i < G; ++i)
                s[i] += double(p[i][k]);
        for (int i = 0; i < G; ++i) {
            if (silent(s[i])) {
                out[r0 + i] = 0.0;
                continue;
            }
            const double inv = 1.0 / s[i];
            double h = 0.0;
            for (uint64_t k = 0; k < n; ++k) {
                const double q = double(p[i][k]) * inv;
                if (q > 0.0)
                    h += q * std::log(q);
            }
            out[r0 + i] = -h * c;
        }
    });
    return out;
}

std::vector<double> spectral_flatness(const_matrix_view<float> psd) {
    std::vector<double> out(psd.rows);
    const uint64_t n = psd.cols;
    // The offset keeps empty bins finite in the geometric mean only.
    constexpr double kOffset = 1e-10;
    // Sum of ln(p_k + offset) by the plain definition; used for rows with a
    // bin that is not a positive finite value after the offset.
    auto sum_of_logs = [n](const float *row) {
        double l = 0.0;
        for (uint64_t k = 0; k < n; ++k)
            l += std::log(double(row[k]) + kOffset);
        return l;
    };
    grouped_rows(psd.rows, [&](auto g, uint64_t r0) {
        constexpr int G = decltype(g)::value;
        const float *p[G];
        double prod[G], sum[G];
        int64_t exponent[G];
        bool regular[G];
        for (int i = 0; i < G; ++i) {
            p[i] = psd.row(r0 + i);
            prod[i] = 1.0;
            sum[i] = 0.0;
            exponent[i] = 0;
            regular[i] = true;
        }
        // The sum of the logs is the log of the product: one log per row instead
        // of one per bin. The product's binary exponent is split off every 8
        // bins (each factor lies in [1e-26, 3.5e38]), so it cannot overflow or
        // underflow; the result agrees with summing the logs to about 1e-15.
        for (uint64_t k = 0; k < n; ++k) {
            for (int i = 0; i < G; ++i) {
                const double v = double(p[i][k]);
                const double t = v + kOffset;
                regular[i] = regular[i] && t > 0.0 && t <= std::numeric_limits<double>::max();
                prod[i] *= t;
                sum[i] += v;
            }
            if (k % 8 == 7)
                for (int i = 0; i < G; ++i) {
                    int e;
                    prod[i] = std::frexp(prod[i], &e);
                    exponent[i] += e;
                }
        }
        for (int i = 0; i < G; ++i) {
            const double mean = sum[i] / double(n);
            if (silent(mean)) {
                out[r0 + i] = 0.0;
                continue;
            }
            const double logs = regular[i] ? std::log(prod[i]) + double(exponent[i]) * kLn2 : sum_of_logs(p[i]);
            out[r0 + i] = std::exp(logs / double(n)) / mean;
        }
    });
    return out;
}

std::vector<double> spectral_centroid(const std::vector<float> &freqs, const_matrix_view<float> psd) {
    check_freqs("spectral_centroid", freqs, psd);
    std::vector<double> out(psd.rows);
    const uint64_t n = psd.cols;
    const float *f = freqs.data();
    grouped_rows(psd.rows, [&](auto g, uint64_t r0) {
        constexpr int G = decltype(g)::value;
        const float *p[G];
        double num[G], den[G];
        for (int i = 0; i < G; ++i) {
            p[i] = psd.row(r0 + i);
            num[i] = 0.0;
            den[i] = 0.0;
        }
        for (uint64_t k = 0; k < n; ++k)
            for (int i = 0; i < G; ++i) {
                num[i] += double(p[i][k] * f[k]);  // product in float, as the PSD and its axis are float
                den[i] += double(p[i][k]);
            }
        for (int i = 0; i < G; ++i)
            out[r0 + i] = silent(den[i]) ? 0.0 : num[i] / den[i];
    });
    return out;
}

std::vector<double> spectral_energy_ratio(const std::vector<float> &freqs, const_matrix_view<float> psd,
                                          double critical_freq) {
    check_freqs("spectral_energy_ratio", freqs, psd);
    std::vector<double> out(psd.rows);
    const uint64_t n = psd.cols;
    // Bins below the critical frequency; a NaN frequency counts as high.
    std::vector<char> below(n);
    for (uint64_t k = 0; k < n; ++k)
        below[k] = double(freqs[k]) < critical_freq;
    grouped_rows(psd.rows, [&](auto g, uint64_t r0) {
        constexpr int G = decltype(g)::value;
        const float *p[G];
        double low[G], high[G];
        for (int i = 0; i < G; ++i) {
            p[i] = psd.row(r0 + i);
            low[i] = 0.0;
            high[i] = 0.0;
        }
        for (uint64_t k = 0; k < n; ++k) {
            // Each bin goes to exactly one band: a branch per bin, not per row.
            if (below[k])
                for (int i = 0; i < G; ++i)
                    low[i] += double(p[i][k]);
            else
                for (int i = 0; i < G; ++i)
                    high[i] += double(p[i][k]);
        }
        for (int i = 0; i < G; ++i)
            out[r0 + i] = silent(low[i]) ? 0.0 : high[i] / low[i];
    });
    return out;
}

} // namespace veltrax
