// gate: a copy of a sample range of every row.
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/parallel.h"
#include "dsp/preprocessing.h"

namespace veltrax {

matrix<float> gate(const_matrix_view<float> data, uint64_t start, uint64_t end) {
    const uint64_t e = end == 0 ? data.cols : end;
    if (start >= e || start > data.cols || e > data.cols)
        throw std::invalid_argument("Invalid gate range [" + std::to_string(start) + ":" + std::to_string(e) +
                                    "] for signal length " + std::to_string(data.cols) + ".");
    const uint64_t width = e - start;
    matrix<float> out = matrix<float>::uninit(data.rows, width);
    // A plain copy is bound by memory traffic (and, for a new result, by the
    // first touch of its pages), which both cores share out.
    parallel_rows(data.rows, kParallelRows,
                  [&](uint64_t r) { std::memcpy(out.row(r), data.row(r) + start, width * sizeof(float)); });
    return out;
}

} // namespace veltrax
