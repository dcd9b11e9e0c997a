// moving_average: centred box filter with zeros outside the row.
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/parallel.h"
#include "dsp/preprocessing.h"

namespace veltrax {

matrix<float> moving_average(const_matrix_view<float> data, uint64_t window) {
    const size_t n = data.cols, w = window;
    if (n < w) {
        matrix<float> copy = matrix<float>::uninit(data.rows, n);
        if (data.size())
            std::memcpy(copy.data(), data.data(), data.size() * sizeof(float));
        return copy;
    }
    if (w == 0)
        return matrix<float>(data.rows, n, 0.0f);
    matrix<float> out = matrix<float>::uninit(data.rows, n);
    const double weight = 1.0 / static_cast<double>(w);
    const size_t half = (w - 1) / 2;
    parallel_blocks(data.rows, kParallelRows, [&](uint64_t begin, uint64_t end) {
        std::vector<double> acc(n);
        for (uint64_t r = begin; r < end; ++r) {
            const float *x = data.row(r);
            // Output i adds term j (x[i + j - half]) for j = 0 .. w-1 in order;
            // running over j outside keeps that order and lets the inner loop
            // vectorise. Terms whose sample lies outside the row are skipped.
            std::fill(acc.begin(), acc.end(), 0.0);
            for (size_t j = 0; j < w; ++j) {
                // Valid outputs: 0 <= i + j - half < n.
                const size_t i0 = j < half ? half - j : 0;
                const size_t i1 = std::min(n, n + half - j);
                const float *xs = x + (i0 + j - half);
                double *a = acc.data() + i0;
                for (size_t i = 0; i < i1 - i0; ++i)
                    a[i] += weight * static_cast<double>(xs[i]);
            }
            float *y = out.row(r);
            for (size_t i = 0; i < n; ++i)
                y[i] = static_cast<float>(acc[i]);
        }
    });
    return out;
}

} // namespace veltrax
