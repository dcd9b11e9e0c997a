#include "dataset/dataset_assembly.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "base/parallel.h"

namespace veltrax {

bool fits_int32(int64_t v) { return v >= 0 && v <= std::numeric_limits<int32_t>::max(); }

namespace {

sam_labels merged_labels(const std::vector<cube_part> &cubes) {
    if (cubes.size() == 1)
        return cubes[0].labels->copy();
    std::vector<sam_labels> sets;
    sets.reserve(cubes.size());
    for (const cube_part &c : cubes)
        sets.push_back(*c.labels);
    return merge_labels(sets);
}

} // namespace

void convert_padded_rows(const int8_t *src, uint64_t rows, uint64_t len, float *dst, uint64_t width, float pad) {
    // Writing a fresh matrix is bound by first-touch page faults, which proceed
    // in parallel. Each row is written whole by one thread, so the result does
    // not depend on the split.
    parallel_blocks(rows, kParallelRows, [&](uint64_t begin, uint64_t end) {
        for (uint64_t j = begin; j < end; ++j) {
            const int8_t *in = src + j * len;
            float *out = dst + j * width;
            for (uint64_t k = 0; k < len; ++k)
                out[k] = static_cast<float>(in[k]);
            std::fill(out + len, out + width, pad);
        }
    });
}

dataset_layout plan_dataset(const std::vector<cube_part> &cubes, std::optional<bool> unsupervised, bool keep_labels) {
    dataset_layout d;
    for (const cube_part &c : cubes) {
        d.total_rows += c.rows;
        d.width = std::max<uint64_t>(d.width, static_cast<uint64_t>(c.scanlen));
        d.cube_shapes.push_back(c.shape);
        d.cube_resolutions.push_back(c.resolution);
        d.scanlens.push_back(c.scanlen);
    }
    if (keep_labels)
        d.labels = merged_labels(cubes);

    if (unsupervised)
        d.unsupervised = *unsupervised;
    else
        d.unsupervised =
            std::any_of(cubes.begin(), cubes.end(), [](const cube_part &c) { return !c.labels->is_labeled(); });
    if (d.unsupervised)
        return d;

    for (size_t i = 0; i < cubes.size(); ++i)
        if (!cubes[i].labels->is_labeled())
            throw std::invalid_argument("Cube " + std::to_string(i) +
                                        " is unlabeled but dataset is supervised. Either set unsupervised=true "
                                        "or ensure all cubes have labels.");
    // Labels are matched to rows by position: a count that differs from the
    // cube's signals would label the wrong rows (or none).
    for (const cube_part &c : cubes)
        if (c.labels->size() != c.rows)
            throw std::invalid_argument(c.name + " has " + std::to_string(c.labels->size()) + " labels for " +
                                        std::to_string(c.rows) + " signals.");
    if (!keep_labels)
        d.labels = merged_labels(cubes);
    return d;
}

} // namespace veltrax
