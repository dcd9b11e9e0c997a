// envelope: magnitude of the analytic signal x + j*H(x).
//
// The analytic signal is the inverse FFT of the one-sided spectrum (DC and
// Nyquist bins kept, the other positive bins doubled, the negative ones
// zeroed). Its real part is x itself and its imaginary part is the Hilbert
// transform H(x), the inverse FFT of -j*sign(f)*X, which is real; so both come
// from two real transforms of length n (forward, then backward scaled by 1/n)
// instead of a real forward and a complex inverse one. In double precision the
// two routes agree to rounding, far below the float32 of the result.
#include <cmath>
#include <stdexcept>
#include <vector>

#include <pocketfft_hdronly.h>

#include "base/parallel.h"
#include "dsp/preprocessing.h"

namespace veltrax {

namespace {

/// Turns the half-complex spectrum of x (r0, r1, i1, r2, i2, ..., and r(n/2)
/// last for even n) into that of H(x): -j * (re + j im) = im - j re for the
/// positive bins 1 .. ceil(n/2)-1, zero at DC and Nyquist.
template <class V> void hilbert_spectrum(V *b, size_t n) {
    b[0] = V{};
    const size_t upper = (n + 1) / 2;
    for (size_t k = 1; k < upper; ++k) {
        const V re = b[2 * k - 1], im = b[2 * k];
        b[2 * k - 1] = im;
        b[2 * k] = -re;
    }
    if (n % 2 == 0 && n > 1)
        b[n - 1] = V{};
}

/// An FFT plan and buffers for one signal length, owned by one thread: each
/// transform runs single-threaded and nothing is allocated per signal.
/// Signals are transformed `lanes` at a time through the library's vector
/// type, one signal per lane; every lane sees exactly the operations of a
/// single-signal transform, so grouping changes no value.
class envelope_worker {
public:
    using vec = pocketfft::detail::vtype_t<double>;
    static constexpr size_t lanes = pocketfft::detail::VLEN<double>::val;

    explicit envelope_worker(size_t n) : n_(n), plan_(n), buf_(n), vbuf_(lanes > 1 ? n : 0) {}

    /// Writes |x + j*H(x)| to out.
    template <class In, class Out> void run(const In *x, Out *out) {
        const size_t n = n_;
        double *b = buf_.data();
        for (size_t i = 0; i < n; ++i)
            b[i] = static_cast<double>(x[i]);
        plan_.exec(b, 1.0, true);
        hilbert_spectrum(b, n);
        plan_.exec(b, 1.0 / static_cast<double>(n), false);
        for (size_t i = 0; i < n; ++i) {
            const double re = static_cast<double>(x[i]), im = b[i];
            out[i] = static_cast<Out>(std::sqrt(re * re + im * im));
        }
    }

    /// As run, for `lanes` signals at once: x[l] and out[l] per lane.
    template <class In, class Out> void run_lanes(const In *const *x, Out *const *out) {
        const size_t n = n_;
        vec *b = vbuf_.data();
        for (size_t i = 0; i < n; ++i)
            for (size_t l = 0; l < lanes; ++l)
                b[i][l] = static_cast<double>(x[l][i]);
        plan_.exec(b, 1.0, true);
        hilbert_spectrum(b, n);
        plan_.exec(b, 1.0 / static_cast<double>(n), false);
        for (size_t l = 0; l < lanes; ++l)
            for (size_t i = 0; i < n; ++i) {
                const double re = static_cast<double>(x[l][i]), im = b[i][l];
                out[l][i] = static_cast<Out>(std::sqrt(re * re + im * im));
            }
    }

private:
    size_t n_;
    pocketfft::detail::pocketfft_r<double> plan_;
    std::vector<double> buf_;
    std::vector<vec> vbuf_;
};

} // namespace

matrix<float> envelope(const_matrix_view<float> data) {
    if (data.cols == 0)
        throw std::invalid_argument("preprocessing: empty signal rows");
    const size_t n = data.cols;
    matrix<float> out = matrix<float>::uninit(data.rows, n);
    parallel_blocks(data.rows, kParallelRows, [&](uint64_t begin, uint64_t end) {
        envelope_worker w(n);
        constexpr size_t L = envelope_worker::lanes;
        uint64_t r = begin;
        if (L > 1) {
            for (; r + L <= end; r += L) {
                const float *x[L];
                float *y[L];
                for (size_t l = 0; l < L; ++l) {
                    x[l] = data.row(r + l);
                    y[l] = out.row(r + l);
                }
                w.run_lanes(x, y);
            }
        }
        for (; r < end; ++r)
            w.run(data.row(r), out.row(r));
    });
    return out;
}

} // namespace veltrax
