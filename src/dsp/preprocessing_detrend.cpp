// detrend: removes the least-squares line from every row.
#include <cstring>

#include "base/parallel.h"
#include "dsp/preprocessing.h"

namespace veltrax {

matrix<float> detrend(const_matrix_view<float> data) {
    const size_t n = data.cols;
    matrix<float> out = matrix<float>::uninit(data.rows, n);
    // Centred sample positions, shared by all rows.
    double tsum = 0.0;
    for (size_t i = 0; i < n; ++i)
        tsum += static_cast<double>(i);
    // tbar = (n-1)/2, the mean position; the guard avoids dividing by zero for n = 0.
    const double tbar = n ? tsum / static_cast<double>(n) : 0.0;
    double stt = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double c = static_cast<double>(i) - tbar;
        stt += c * c;
    }
    // stt is zero only for n <= 1, where no line can be fitted, so rows are copied; memcpy is
    // skipped for an empty matrix.
    if (stt == 0.0) {
        if (data.size())
            std::memcpy(out.data(), data.data(), data.size() * sizeof(float));
        return out;
    }
    const double inv_stt = 1.0 / stt;
    parallel_rows(data.rows, kParallelRows, [&](uint64_t r) {
        const float *x = data.row(r);
        float *y = out.row(r);
        double s = 0.0;
        for (size_t i = 0; i < n; ++i)
            s += static_cast<double>(x[i]);
        const double m = s / static_cast<double>(n);
        double sxt = 0.0;
        for (size_t i = 0; i < n; ++i)
            sxt += (static_cast<double>(x[i]) - m) * (static_cast<double>(i) - tbar);
        for (size_t i = 0; i < n; ++i)
            y[i] = static_cast<float>(static_cast<double>(x[i]) - m + (tbar - static_cast<double>(i)) * sxt * inv_stt);
    });
    return out;
}

} // namespace veltrax
