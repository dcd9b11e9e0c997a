#include "dsp/filter_design.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace veltrax {

namespace {

using cdouble = std::complex<double>;

constexpr double kPi = 3.14159265358979323846;

/// Poles of the normalised third-order Butterworth prototype, in the order
/// -1/2 + j sqrt(3)/2, -1, -1/2 - j sqrt(3)/2.
std::vector<cdouble> butter3_prototype() {
    std::vector<cdouble> p;
    for (int k = 0; k < 3; ++k) {
        const double theta = 2.0 * kPi / 3.0 + k * kPi / 3.0;
        p.emplace_back(std::cos(theta), std::sin(theta));
    }
    return p;
}

std::vector<double> padded3(std::vector<double> v) {
    v.resize(3, 0.0);
    return v;
}

} // namespace

std::vector<double> poly_from_roots(const std::vector<cdouble> &roots) {
    std::vector<cdouble> c{cdouble(1.0, 0.0)};
    c.reserve(roots.size() + 1);
    for (const cdouble &r : roots) {
        c.push_back(cdouble(0.0, 0.0));
        // Multiply by (x - r) from the lowest power up, in place.
        for (size_t i = c.size() - 1; i > 0; --i)
            c[i] -= r * c[i - 1];
    }
    std::vector<double> out(c.size());
    for (size_t i = 0; i < c.size(); ++i)
        out[i] = c[i].real();
    return out;
}

ba_coeffs bilinear_zpk(const std::vector<cdouble> &poles, uint64_t zeros_at_origin, double scale, double fs2,
                       cdouble w) {
    std::vector<cdouble> zp;
    zp.reserve(poles.size());
    for (const cdouble &p : poles) {
        const cdouble s = p * scale;
        zp.push_back((fs2 + s) / (fs2 - s));
    }
    // Zeros at s = 0 map to z = +1; the three zeros at infinity map to z = -1.
    std::vector<cdouble> zz(zeros_at_origin, cdouble(1.0, 0.0));
    zz.insert(zz.end(), 3, cdouble(-1.0, 0.0));

    cdouble num(1.0, 0.0), den(1.0, 0.0);
    for (const cdouble &p : zp)
        num *= w - p;
    for (const cdouble &z : zz)
        den *= w - z;
    const double k = std::abs(num) / std::abs(den);

    ba_coeffs f;
    f.b = poly_from_roots(zz);
    f.a = poly_from_roots(zp);
    for (double &v : f.b)
        v *= k;
    const double inv = 1.0 / f.a[0];
    for (double &v : f.b)
        v *= inv;
    for (double &v : f.a)
        v *= inv;
    return f;
}

ba_coeffs butter_lowpass(double cutoff, double fs) {
    if (!(cutoff > 0) || cutoff >= 0.5 * fs)
        throw std::invalid_argument("butter_lowpass: cutoff must be in (0, fs/2)");
    // An infinite or NaN rate passes the test above and designs a filter of NaNs.
    if (!std::isfinite(fs))
        throw std::invalid_argument("butter_lowpass: fs must be positive and finite");
    const double wc = 2.0 * fs * std::tan(kPi * cutoff / fs);
    return bilinear_zpk(butter3_prototype(), 0, wc, 2.0 * fs, cdouble(1.0, 0.0));
}

ba_coeffs butter_bandpass(double lo, double hi, double fs) {
    if (!(lo > 0) || !(hi > lo) || hi >= 0.5 * fs)
        throw std::invalid_argument("butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2");
    if (!std::isfinite(fs))
        throw std::invalid_argument("butter_bandpass: fs must be positive and finite");
    const double wl = 2.0 * fs * std::tan(kPi * lo / fs);
    const double wh = 2.0 * fs * std::tan(kPi * hi / fs);
    const double w0sq = wl * wh;
    const double bw = wh - wl;

    std::vector<cdouble> poles;
    for (const cdouble &p : butter3_prototype()) {
        const cdouble r = std::sqrt(bw * bw * p * p - 4.0 * w0sq);
        poles.push_back((bw * p + r) / 2.0);
        poles.push_back((bw * p - r) / 2.0);
    }
    // The analogue centre frequency maps to exp(j 2 theta) on the unit circle.
    const double theta = std::atan2(std::sqrt(w0sq), 2.0 * fs);
    const cdouble w(std::cos(2.0 * theta), std::sin(2.0 * theta));
    return bilinear_zpk(poles, 3, 1.0, 2.0 * fs, w);
}

std::vector<sos_section> cheby1_sos(uint64_t order, double rp, double wn) {
    if (order == 0 || !(wn > 0) || wn >= 1)
        throw std::invalid_argument("cheby1_sos: invalid order or wn");
    const uint64_t n = order;
    const double eps = std::sqrt(std::exp2(rp * 0.33219280948873625) - 1.0);
    const double mu = std::asinh(1.0 / eps) / static_cast<double>(n);

    // Analogue prototype, pre-warped and mapped at a sampling rate of 2.
    const double ww = 4.0 * std::tan(kPi * wn / 2.0);
    std::vector<cdouble> z(n);
    for (uint64_t k = 0; k < n; ++k) {
        const double theta = (static_cast<double>(k) * kPi + kPi / 2.0) / static_cast<double>(n);
        const cdouble p(-std::sinh(mu) * std::sin(theta), std::cosh(mu) * std::cos(theta));
        const cdouble s = ww * p;
        z[k] = (4.0 + s) / (4.0 - s);
    }

    cdouble num(1.0, 0.0);
    for (const cdouble &p : z)
        num *= 1.0 - p;
    double g = std::abs(num) / std::ldexp(1.0, static_cast<int>(std::min<uint64_t>(n, 4096)));
    // Even orders start the pass band at the bottom of the ripple; odd orders
    // (whose DC gain is the top of the ripple) keep unit gain at DC.
    if (n % 2 == 0)
        g *= std::exp2(rp * -0.16609640474436813);

    std::vector<size_t> idx(n);
    std::iota(idx.begin(), idx.end(), size_t(0));
    std::stable_sort(idx.begin(), idx.end(),
                     [&](size_t i, size_t j) { return std::abs(z[i].imag()) < std::abs(z[j].imag()); });

    // For an odd order the real pole (nearest the real axis, sorted first) gets
    // the first-order section at the end, so every biquad holds a conjugate pair.
    std::vector<std::vector<cdouble>> groups;
    size_t first = (n % 2 == 1) ? 1 : 0;
    for (size_t i = first; i + 1 < n; i += 2)
        groups.push_back({z[idx[i]], z[idx[i + 1]]});
    if (n % 2 == 1)
        groups.push_back({z[idx[0]]});

    std::vector<sos_section> sos;
    sos.reserve(groups.size());
    for (size_t j = 0; j < groups.size(); ++j) {
        const std::vector<double> a = padded3(poly_from_roots(groups[j]));
        const std::vector<double> b =
            padded3(poly_from_roots(std::vector<cdouble>(groups[j].size(), cdouble(-1.0, 0.0))));
        const double gain = (j == 0) ? g : 1.0;
        sos_section s;
        s.b0 = gain * b[0];
        s.b1 = gain * b[1];
        s.b2 = gain * b[2];
        s.a0 = a[0];
        s.a1 = a[1];
        s.a2 = a[2];
        sos.push_back(s);
    }
    return sos;
}

} // namespace veltrax
