// envelope: magnitude of the analytic signal, through a real forward FFT, the
// one-sided spectrum doubled, and a complex inverse FFT scaled by 1/n.
#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

#include <pocketfft_hdronly.h>

#include "core/parallel.h"
#include "dsp/preprocessing.h"

namespace veltrax {

namespace {

/// FFT plans and buffers for one signal length, owned by one thread: each
/// transform runs single-threaded and nothing is allocated per signal.
class envelope_worker {
public:
    explicit envelope_worker(size_t n) : n_(n), rplan_(n), cplan_(n), real_(n), spec_(n) {}

    /// Writes |analytic signal| of real_ (filled by the caller) to out.
    template <class Out> void run(Out *out) {
        const size_t n = n_;
        // Half-complex result: r0, r1, i1, r2, i2, ..., and r(n/2) last for even n.
        rplan_.exec(real_.data(), 1.0, true);
        using cplx = pocketfft::detail::cmplx<double>;
        spec_[0] = cplx(real_[0], 0.0);
        const size_t upper = (n + 1) / 2; // bins 1 .. ceil(n/2)-1 are doubled
        for (size_t i = 1; i < upper; ++i)
            spec_[i] = cplx(2.0 * real_[2 * i - 1], 2.0 * real_[2 * i]);
        size_t next = upper;
        if (n % 2 == 0 && n > 1) {
            spec_[n / 2] = cplx(real_[n - 1], 0.0);
            next = n / 2 + 1;
        }
        for (size_t i = next; i < n; ++i)
            spec_[i] = cplx(0.0, 0.0);
        cplan_.exec(spec_.data(), 1.0 / static_cast<double>(n), false);
        for (size_t i = 0; i < n; ++i)
            out[i] = static_cast<Out>(std::hypot(spec_[i].r, spec_[i].i));
    }

    double *input() { return real_.data(); }

private:
    size_t n_;
    pocketfft::detail::pocketfft_r<double> rplan_;
    pocketfft::detail::pocketfft_c<double> cplan_;
    std::vector<double> real_;
    std::vector<pocketfft::detail::cmplx<double>> spec_;
};

} // namespace

std::vector<double> hilbert_envelope(const double *x, size_t n) {
    std::vector<double> env(n);
    if (n == 0)
        return env;
    envelope_worker w(n);
    std::copy(x, x + n, w.input());
    w.run(env.data());
    return env;
}

array2d<float> envelope(const array2d<float> &data) {
    if (data.cols == 0)
        throw std::invalid_argument("preprocessing: empty signal rows");
    const size_t n = data.cols;
    array2d<float> out = array2d<float>::uninit(data.rows, n);
    parallel_blocks(data.rows, kParallelRows, [&](uint64_t begin, uint64_t end) {
        envelope_worker w(n);
        for (uint64_t r = begin; r < end; ++r) {
            const float *x = data.row(r);
            double *in = w.input();
            for (size_t i = 0; i < n; ++i)
                in[i] = static_cast<double>(x[i]);
            w.run(out.row(r));
        }
    });
    return out;
}

} // namespace veltrax
