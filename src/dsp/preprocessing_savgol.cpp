// savgol: Savitzky-Golay smoothing, a correlation with precomputed weights in
// the interior and least-squares polynomial fits over the first and last
// windows (SciPy's "interp" mode).
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "base/parallel.h"
#include "dsp/filtering.h"
#include "dsp/preprocessing.h"

namespace veltrax {

std::vector<double> savgol_coeffs(uint64_t window_length, uint64_t polyorder) {
    if (polyorder >= window_length)
        throw std::invalid_argument("polyorder must be less than window_length.");
    const size_t w = window_length, np = polyorder + 1, m = w / 2;
    // A[k][j] = (k - m)^j, the Vandermonde matrix of the centred positions.
    std::vector<double> A(w * np);
    for (size_t k = 0; k < w; ++k) {
        const double x = static_cast<double>(k) - static_cast<double>(m);
        double p = 1.0;
        for (size_t j = 0; j < np; ++j) {
            A[k * np + j] = p;
            p *= x;
        }
    }
    // Normal equations (A^T A) beta = A^T e with e the unit vector at the centre.
    std::vector<double> ata(np * np, 0.0), ate(np);
    for (size_t i = 0; i < np; ++i) {
        for (size_t j = 0; j < np; ++j) {
            double s = 0.0;
            for (size_t k = 0; k < w; ++k)
                s += A[k * np + i] * A[k * np + j];
            ata[i * np + j] = s;
        }
        ate[i] = A[m * np + i];
    }
    const std::vector<double> beta = solve_linear(ata, np, ate);
    std::vector<double> h(w);
    for (size_t k = 0; k < w; ++k) {
        double s = 0.0;
        for (size_t j = 0; j < np; ++j)
            s += A[k * np + j] * beta[j];
        h[k] = s;
    }
    std::reverse(h.begin(), h.end());
    return h;
}

namespace {

/// Fits a polynomial of order np-1 to x[ws .. ws+w) and writes its values at
/// positions [from, to) of y. G (np x np) is V^T V for positions 0 .. w-1.
void fit_edge(const float *x, float *y, size_t w, size_t np, const std::vector<double> &V, const std::vector<double> &G,
              size_t ws, size_t from, size_t to, double *gwork, double *beta) {
    for (size_t j = 0; j < np; ++j) {
        double s = 0.0;
        for (size_t i = 0; i < w; ++i)
            s += V[i * np + j] * static_cast<double>(x[ws + i]);
        beta[j] = s;
    }
    std::copy(G.begin(), G.end(), gwork);
    solve_linear_inplace(gwork, beta, np, false);
    for (size_t i = from; i < to; ++i) {
        const double t = static_cast<double>(i - ws);
        double v = beta[np - 1];
        for (size_t j = np - 1; j-- > 0;)
            v = v * t + beta[j];
        y[i] = static_cast<float>(v);
    }
}

/// y[j] = sum over k of c[k] * x[j + k], k in order, for j in [0, count), in
/// double, stored as float. Short windows have the weights unrolled (the loop
/// over outputs then vectorises); longer ones work on blocks of outputs.
template <size_t W> void correlate_fixed(const double *c, const float *x, float *y, size_t count) {
    double w[W];
    for (size_t k = 0; k < W; ++k)
        w[k] = c[k];
    for (size_t j = 0; j < count; ++j) {
        double s = w[0] * static_cast<double>(x[j]);
        for (size_t k = 1; k < W; ++k)
            s += w[k] * static_cast<double>(x[j + k]);
        y[j] = static_cast<float>(s);
    }
}

void correlate_interior(const std::vector<double> &c, const float *x, float *y, size_t count) {
    switch (c.size()) {
    case 3:
        return correlate_fixed<3>(c.data(), x, y, count);
    case 5:
        return correlate_fixed<5>(c.data(), x, y, count);
    case 7:
        return correlate_fixed<7>(c.data(), x, y, count);
    case 9:
        return correlate_fixed<9>(c.data(), x, y, count);
    case 11:
        return correlate_fixed<11>(c.data(), x, y, count);
    default:
        break;
    }
    // Eight outputs at a time in registers; each still sums its terms in
    // weight order.
    const size_t w = c.size();
    constexpr size_t B = 8;
    size_t j = 0;
    for (; j + B <= count; j += B) {
        double s[B];
        for (size_t b = 0; b < B; ++b)
            s[b] = c[0] * static_cast<double>(x[j + b]);
        for (size_t k = 1; k < w; ++k) {
            const double ck = c[k];
            const float *xs = x + j + k;
            for (size_t b = 0; b < B; ++b)
                s[b] += ck * static_cast<double>(xs[b]);
        }
        for (size_t b = 0; b < B; ++b)
            y[j + b] = static_cast<float>(s[b]);
    }
    for (; j < count; ++j) {
        double s = c[0] * static_cast<double>(x[j]);
        for (size_t k = 1; k < w; ++k)
            s += c[k] * static_cast<double>(x[j + k]);
        y[j] = static_cast<float>(s);
    }
}

} // namespace

matrix<float> savgol(const_matrix_view<float> data, uint64_t window_length, uint64_t polyorder) {
    if (data.cols == 0)
        throw std::invalid_argument("preprocessing: empty signal rows");
    if (data.cols < window_length)
        throw std::invalid_argument("If mode is 'interp', window_length must be less than or equal to the size of x.");
    std::vector<double> c = savgol_coeffs(window_length, polyorder);
    // The coefficients come reversed (h_{w-1} .. h_0), as a convolution kernel;
    // for an odd window h is symmetric and they serve unchanged. For an even
    // window h is not symmetric: correlating with the reversed vector would
    // return the fitted value at j - 1 instead of j (a one-sample shift against
    // the edge fits), so the weights are put back in window order, giving
    // sample j + k - w/2 the weight h_k.
    if (window_length % 2 == 0)
        std::reverse(c.begin(), c.end());

    const size_t w = window_length, np = polyorder + 1, half = w / 2, n = data.cols;
    std::vector<double> V(w * np), G(np * np, 0.0);
    for (size_t i = 0; i < w; ++i) {
        double p = 1.0;
        for (size_t j = 0; j < np; ++j) {
            V[i * np + j] = p;
            p *= static_cast<double>(i);
        }
    }
    for (size_t a = 0; a < np; ++a)
        for (size_t b = 0; b < np; ++b) {
            double s = 0.0;
            for (size_t i = 0; i < w; ++i)
                s += V[i * np + a] * V[i * np + b];
            G[a * np + b] = s;
        }

    matrix<float> out = matrix<float>::uninit(data.rows, n);
    // The interior outputs j in [half, n - half) see the whole window; the
    // first and last `half` outputs come from the edge fits instead.
    const size_t lo = half, hi = n - half;
    parallel_blocks(data.rows, kParallelRowsSmall, [&](uint64_t begin, uint64_t end) {
        std::vector<double> gwork(np * np), beta(np);
        for (uint64_t r = begin; r < end; ++r) {
            const float *x = data.row(r);
            float *y = out.row(r);
            if (hi > lo)
                correlate_interior(c, x + lo - half, y + lo, hi - lo);
            if (half > 0) {
                fit_edge(x, y, w, np, V, G, 0, 0, half, gwork.data(), beta.data());
                fit_edge(x, y, w, np, V, G, n - w, n - half, n, gwork.data(), beta.data());
            }
        }
    });
    return out;
}

} // namespace veltrax
