/*
 * Runs designed filters over sample buffers and solves small dense linear systems. lfilter and
 * lfilter_into apply a transfer function in transposed direct form II, taking compile-time-length
 * paths when both coefficient vectors have four or seven entries and a zero-extending generic loop
 * otherwise. decimate normalises an order-8 Chebyshev cascade, extends the signal by odd
 * reflection, runs the cascade forward and then backward over the extension from steady-state
 * initial states, and keeps every q-th sample of the original span. solve_linear copies its inputs
 * and hands them to solve_linear_inplace, which does pivoted elimination followed by back
 * substitution.
 */
#include "dsp/filtering.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace veltrax {

namespace {

/// Transposed direct form II with a compile-time length, so the state stays in
/// registers; same operations in the same order as the generic loop.
template <size_t N>
void lfilter_fixed(const double *b, const double *a, const double *x, size_t n, double *y) {
    // Only z[0..N-2] are used: N coefficients need N-1 delay states, three for N = 4.
    double z[N];
    for (size_t j = 0; j < N; ++j)
        z[j] = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double xi = x[i];
        // a[0] is never read, so the coefficients must already be divided by it.
        const double yi = b[0] * xi + z[0];
        // States update in ascending order, so each z[j+1] read here still holds its value from
        // the previous sample.
        for (size_t j = 0; j + 2 < N; ++j)
            z[j] = b[j + 1] * xi + z[j + 1] - a[j + 1] * yi;
        z[N - 2] = b[N - 1] * xi - a[N - 1] * yi;
        y[i] = yi;
    }
}

/// A section with its coefficients divided by a0.
struct biquad {
    double b0, b1, b2, a1, a2;
};

// Requires a0 != 0 in every section; where a0 = 1 the divisions change nothing.
std::vector<biquad> normalised(const std::vector<sos_section> &sos) {
    std::vector<biquad> q;
    q.reserve(sos.size());
    for (const sos_section &s : sos)
        q.push_back({s.b0 / s.a0, s.b1 / s.a0, s.b2 / s.a0, s.a1 / s.a0, s.a2 / s.a0});
    return q;
}

/// x[m] ... x[1] reflected through x[0] before the signal, and
/// x[N-2] ... x[N-1-m] reflected through x[N-1] after it. Needs n > m.
std::vector<double> odd_extension(const double *x, size_t n, size_t m) {
    // Example with n = 5, m = 2 and x = 1 2 3 4 5: the front gets 2*1 - 3 = -1 and 2*1 - 2 = 0,
    // the back 2*5 - 4 = 6 and 2*5 - 3 = 7, giving -1 0 1 2 3 4 5 6 7, so a straight line
    // continues through both ends.
    std::vector<double> e(n + 2 * m);
    for (size_t i = 0; i < m; ++i)
        e[i] = 2.0 * x[0] - x[m - i];
    std::copy(x, x + n, e.begin() + static_cast<std::ptrdiff_t>(m));
    for (size_t k = 0; k < m; ++k)
        e[m + n + k] = 2.0 * x[n - 1] - x[n - 2 - k];
    return e;
}

/// Steady-state states (two per section) of the cascade for a unit step input.
std::vector<double> sosfilt_zi(const std::vector<biquad> &sos) {
    std::vector<double> zi(2 * sos.size());
    double scale = 1.0;
    for (size_t s = 0; s < sos.size(); ++s) {
        const biquad &q = sos[s];
        // u is the section's DC gain minus b0, the first state that makes the output equal that
        // gain at once; a section with 1 + a1 + a2 = 0 has no steady state.
        const double u = ((q.b1 - q.a1 * q.b0) + (q.b2 - q.a2 * q.b0)) / (1.0 + q.a1 + q.a2);
        zi[2 * s] = scale * u;
        zi[2 * s + 1] = scale * ((q.b2 - q.a2 * q.b0) - q.a2 * u);
        // scale carries the DC gain of the sections so far, which is the steady input level of the
        // next section.
        scale = scale * (q.b0 + q.b1 + q.b2) / (1.0 + q.a1 + q.a2);
    }
    return zi;
}

/// Runs the cascade over e[0..n) in the direction `step` (+1 forward from index
/// 0, -1 backward from index n-1), in place, starting from zi scaled by the
/// first sample visited. Each sample passes through all sections in turn, which
/// gives the same values as filtering the whole signal section by section.
template <size_t S>
void sosfilt_cascade(const biquad *sos, const double *zi, double *e, size_t n, bool backward) {
    double s0[S], s1[S];
    // A backward pass begins at the last element, so its states are scaled by that sample.
    const double x0 = backward ? e[n - 1] : e[0];
    for (size_t s = 0; s < S; ++s) {
        s0[s] = zi[2 * s] * x0;
        s1[s] = zi[2 * s + 1] * x0;
    }
    for (size_t k = 0; k < n; ++k) {
        const size_t i = backward ? n - 1 - k : k;
        double v = e[i];
        for (size_t s = 0; s < S; ++s) {
            const biquad &q = sos[s];
            const double y = q.b0 * v + s0[s];
            // s0 must read s1 before s1 is overwritten on the next line; reversing the two lines
            // would use the new s1 one sample early.
            s0[s] = (q.b1 * v - q.a1 * y) + s1[s];
            s1[s] = q.b2 * v - q.a2 * y;
            v = y;
        }
        e[i] = v;
    }
}

void sosfilt_any(const std::vector<biquad> &sos, const std::vector<double> &zi, double *e, size_t n, bool backward) {
    if (sos.size() == 4) {
        sosfilt_cascade<4>(sos.data(), zi.data(), e, n, backward);
        return;
    }
    // Section by section for any other count (not reached by decimate).
    const double x0 = backward ? e[n - 1] : e[0];
    for (size_t s = 0; s < sos.size(); ++s) {
        const biquad &q = sos[s];
        // zi already includes the gain of the earlier sections, so every section scales by the
        // cascade's first input sample rather than its own.
        double s0 = zi[2 * s] * x0, s1 = zi[2 * s + 1] * x0;
        for (size_t k = 0; k < n; ++k) {
            const size_t i = backward ? n - 1 - k : k;
            const double v = e[i];
            const double y = q.b0 * v + s0;
            s0 = (q.b1 * v - q.a1 * y) + s1;
            s1 = q.b2 * v - q.a2 * y;
            e[i] = y;
        }
    }
}

} // namespace

void lfilter_into(const std::vector<double> &b, const std::vector<double> &a, const double *x, size_t n, double *y,
                  double *state) {
    const size_t len = std::max(b.size(), a.size());
    if (len == 0)
        throw std::invalid_argument("lfilter: empty coefficients");
    // The fixed paths need both vectors at full length and never touch state; unequal lengths take
    // the zero-extending loop.
    if (b.size() == len && a.size() == len) {
        if (len == 4)
            return lfilter_fixed<4>(b.data(), a.data(), x, n, y);
        if (len == 7)
            return lfilter_fixed<7>(b.data(), a.data(), x, n, y);
    }
    auto bk = [&](size_t j) { return j < b.size() ? b[j] : 0.0; };
    auto ak = [&](size_t j) { return j < a.size() ? a[j] : 0.0; };
    // A single coefficient is a pure gain with no state; a[0] is still ignored.
    if (len == 1) {
        for (size_t i = 0; i < n; ++i)
            y[i] = bk(0) * x[i];
        return;
    }
    std::fill(state, state + len - 1, 0.0);
    // xi is read before y[i] is written, which is what lets y alias x.
    for (size_t i = 0; i < n; ++i) {
        const double xi = x[i];
        const double yi = bk(0) * xi + state[0];
        for (size_t j = 0; j + 2 < len; ++j)
            state[j] = bk(j + 1) * xi + state[j + 1] - ak(j + 1) * yi;
        state[len - 2] = bk(len - 1) * xi - ak(len - 1) * yi;
        y[i] = yi;
    }
}

std::vector<double> lfilter(const std::vector<double> &b, const std::vector<double> &a, const double *x, size_t n) {
    std::vector<double> y(n);
    // At least one element, so the buffer exists even for empty coefficients, which lfilter_into
    // then rejects.
    std::vector<double> state(std::max<size_t>(std::max(b.size(), a.size()), 1));
    lfilter_into(b, a, x, n, y.data(), state.data());
    return y;
}

std::vector<double> decimate(const double *x, size_t n, uint64_t q) {
    if (q <= 1)
        return std::vector<double>(x, x + n);
    // For q >= 2 the cutoff 0.8/q is at most 0.4, inside the (0, 1) range cheby1_sos accepts;
    // order 8 gives four sections.
    const std::vector<biquad> sos = normalised(cheby1_sos(8, 0.05, 0.8 / static_cast<double>(q)));
    // Four sections give padlen = 3 * 9 = 27, and odd_extension needs n > padlen.
    const size_t padlen = 3 * (2 * sos.size() + 1);
    if (n <= padlen)
        throw std::invalid_argument("decimate: input too short");

    std::vector<double> e = odd_extension(x, n, padlen);
    const std::vector<double> zi = sosfilt_zi(sos);
    // Each pass starts from zi times its first visited sample, so it begins in steady state
    // instead of from rest.
    sosfilt_any(sos, zi, e.data(), e.size(), false);
    sosfilt_any(sos, zi, e.data(), e.size(), true);

    // ceil(n/q): n = 100, q = 3 gives 34 samples at original indices 0, 3, ..., 99; the offset
    // padlen skips the front extension.
    const size_t count = (n - 1) / q + 1;
    std::vector<double> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = e[padlen + i * q];
    return out;
}

bool solve_linear_inplace(double *A, double *rhs, size_t n, bool check_singular) {
    for (size_t k = 0; k < n; ++k) {
        size_t piv = k;
        // Strict > keeps the earliest row among pivots of equal magnitude.
        double best = std::fabs(A[k * n + k]);
        for (size_t r = k + 1; r < n; ++r) {
            const double v = std::fabs(A[r * n + k]);
            if (v > best) {
                best = v;
                piv = r;
            }
        }
        if (piv != k) {
            std::swap_ranges(A + k * n, A + k * n + n, A + piv * n);
            std::swap(rhs[k], rhs[piv]);
        }
        const double pivot = A[k * n + k];
        // pivot == pivot is false only for NaN, so this rejects zero and NaN pivots.
        if (check_singular && !(pivot != 0.0 && pivot == pivot))
            return false;
        const double inv = 1.0 / pivot;
        for (size_t r = k + 1; r < n; ++r) {
            const double f = A[r * n + k] * inv;
            // A zero multiplier leaves the row unchanged.
            if (f == 0.0)
                continue;
            for (size_t c = k; c < n; ++c)
                A[r * n + c] -= f * A[k * n + c];
            rhs[r] -= f * rhs[k];
        }
    }
    // j-- > 0 counts from n-1 down to 0 without wrapping the unsigned index; n = 0 does nothing
    // and returns true.
    for (size_t j = n; j-- > 0;) {
        double s = 0.0;
        for (size_t c = j + 1; c < n; ++c)
            s += A[j * n + c] * rhs[c];
        rhs[j] = (rhs[j] - s) / A[j * n + j];
    }
    return true;
}

std::vector<double> solve_linear(const std::vector<double> &A, uint64_t n, const std::vector<double> &rhs) {
    // Needs at least n*n matrix entries and n right-hand values, extras ignored; n = 0 divides by
    // 1 and yields an empty solution.
    if (A.size() / (n ? n : 1) < n || rhs.size() < n)
        throw std::invalid_argument("solve_linear: size mismatch");
    std::vector<double> m(A.begin(), A.begin() + static_cast<std::ptrdiff_t>(n * n));
    std::vector<double> x(rhs.begin(), rhs.begin() + static_cast<std::ptrdiff_t>(n));
    if (!solve_linear_inplace(m.data(), x.data(), n, true))
        throw std::runtime_error("solve_linear: singular system");
    return x;
}

} // namespace veltrax
