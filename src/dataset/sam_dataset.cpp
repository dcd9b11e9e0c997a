#include "dataset/sam_dataset.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "base/interrupt.h"
#include "core/sam_scan.h"
#include "dataset/dataset_assembly.h"
#include "dataset/preprocess_strategies.h"

namespace veltrax {

namespace {

constexpr const char *kUnsupervisedMessage = "This dataset is unsupervised. Labels are not available.";

/// What construction reads of one scan, checked against its signal matrix.
cube_part describe_cube(const sam_scan &scan, size_t id) {
    const sam_header &h = scan.header;
    const std::string cube = "Cube " + std::to_string(id);
    if (h.nlines < 0 || h.scanspline < 0 || h.scanlen < 0)
        throw std::invalid_argument(cube + ": header grid (nlines, scanspline, scanlen) must be non-negative "
                                           "32-bit values.");
    if (!fits_int32(h.nlines) || !fits_int32(h.scanspline) || !fits_int32(h.scanlen))
        throw std::invalid_argument(cube + ": header grid (nlines, scanspline, scanlen) too large: each must be "
                                           "at most 2147483647.");
    const uint64_t rows = static_cast<uint64_t>(h.nlines) * static_cast<uint64_t>(h.scanspline);
    // The grid is read from the header, the samples from the matrix: they must
    // agree or rows would be read past the matrix.
    if (scan.data.rows != rows || scan.data.cols != static_cast<uint64_t>(h.scanlen))
        throw std::invalid_argument(cube + ": data mismatch with header.");
    return {cube, rows, static_cast<int32_t>(h.scanlen),
            {static_cast<int32_t>(h.nlines), static_cast<int32_t>(h.scanspline)}, h.resolution, &scan.samlabels};
}

/// Rows of a cube of the given shape; negative shapes only come from files.
uint64_t cube_rows(const cube_shape &s) {
    if (s.first < 0 || s.second < 0)
        throw std::invalid_argument("cube_shapes holds a negative dimension.");
    return static_cast<uint64_t>(s.first) * static_cast<uint64_t>(s.second);
}

/// Rows of all cubes together. A loaded file may describe more rows than can
/// be counted; a wrapped total would size the tables too small.
uint64_t total_cube_rows(const std::vector<cube_shape> &shapes) {
    uint64_t total = 0;
    for (const cube_shape &s : shapes) {
        const uint64_t n = cube_rows(s);
        if (n > std::numeric_limits<uint64_t>::max() - total)
            throw std::overflow_error("cube_shapes: total row count overflows size_t");
        total += n;
    }
    return total;
}

} // namespace

sam_dataset::sam_dataset(const std::vector<sam_scan> &handlers, float pad_value, std::optional<bool> unsupervised) {
    std::vector<const sam_scan *> refs;
    refs.reserve(handlers.size());
    for (const sam_scan &s : handlers)
        refs.push_back(&s);
    *this = from_scans(refs, pad_value, unsupervised);
}

sam_dataset sam_dataset::from_scans(const std::vector<const sam_scan *> &handlers, float pad_value,
                                    std::optional<bool> unsupervised) {
    if (handlers.empty())
        throw std::invalid_argument("SAMDataset must be initialized with at least one SAMHandler.");

    std::vector<cube_part> cubes;
    cubes.reserve(handlers.size());
    for (size_t i = 0; i < handlers.size(); ++i)
        cubes.push_back(describe_cube(*handlers[i], i));
    // Supervision and labels are settled before X is built, so a failing
    // supervised construction reports without doing the conversion work.
    dataset_layout layout = plan_dataset(cubes, unsupervised);

    sam_dataset ds;
    // Every element is written below: converted samples, then the pad tail.
    ds.X = matrix<float>::uninit(layout.total_rows, layout.width);
    uint64_t offset = 0;
    // One count over all cubes, so that reports only ever go forward.
    progress rows_done("SAMDataset", layout.total_rows);
    for (size_t i = 0; i < cubes.size(); ++i) {
        rows_done.next_span(offset, offset + cubes[i].rows);
        convert_padded_rows(handlers[i]->data.data(), cubes[i].rows, static_cast<uint64_t>(cubes[i].scanlen),
                            ds.X.row(offset), layout.width, pad_value);
        offset += cubes[i].rows;
    }
    ds.cube_shapes = std::move(layout.cube_shapes);
    ds.cube_resolutions = std::move(layout.cube_resolutions);
    ds.scanlens = std::move(layout.scanlens);
    ds.labels = std::move(layout.labels);
    ds.pad_value = pad_value;
    ds.unsupervised = layout.unsupervised;
    ds.reset_indices();
    return ds;
}

void sam_dataset::reset_indices() {
    train_indices.resize(X.rows);
    for (uint64_t r = 0; r < X.rows; ++r)
        train_indices[r] = static_cast<int64_t>(r);
    test_indices.clear();
    shuffled = false;
}

spatial_table sam_dataset::spatial() const {
    if (cube_resolutions.size() < cube_shapes.size())
        throw std::invalid_argument("cube_resolutions holds fewer values than there are cubes.");
    const uint64_t total = total_cube_rows(cube_shapes);
    spatial_table t;
    t.idx.resize(total);
    t.x.resize(total);
    t.y.resize(total);
    uint64_t r = 0;
    for (size_t i = 0; i < cube_shapes.size(); ++i) {
        const uint64_t n = cube_rows(cube_shapes[i]);
        const uint64_t cols = static_cast<uint64_t>(cube_shapes[i].second);
        const double step = cube_resolutions[i] * 0.001; // um to mm
        for (uint64_t j = 0; j < n; ++j, ++r) {
            t.idx[r] = static_cast<int32_t>(i);
            t.x[r] = static_cast<float>(static_cast<double>(j % cols) * step);
            t.y[r] = static_cast<float>(static_cast<double>(j / cols) * step);
        }
    }
    return t;
}

std::vector<int32_t> sam_dataset::handler_ids() const {
    std::vector<int32_t> ids;
    ids.reserve(total_cube_rows(cube_shapes));
    for (size_t i = 0; i < cube_shapes.size(); ++i)
        ids.insert(ids.end(), cube_rows(cube_shapes[i]), static_cast<int32_t>(i));
    return ids;
}

std::vector<std::pair<int32_t, int32_t>> sam_dataset::cube_counts() const {
    std::vector<std::pair<int32_t, int32_t>> counts;
    counts.reserve(cube_shapes.size());
    for (size_t i = 0; i < cube_shapes.size(); ++i) {
        // 32-bit product, wrapping like the stored type (no signed overflow).
        const uint32_t n = static_cast<uint32_t>(cube_shapes[i].first) * static_cast<uint32_t>(cube_shapes[i].second);
        counts.emplace_back(static_cast<int32_t>(i), static_cast<int32_t>(n));
    }
    return counts;
}

void sam_dataset::preprocess(const std::string &strategy, const preprocess_params &p) {
    // The primitive checks its arguments before producing anything; X is only
    // replaced by a finished result. The old buffer lives on in earlier views.
    X = find_preprocess_strategy(strategy).apply(X, p);
}

uint64_t sam_dataset::cube_offset(int32_t idx) const {
    if (idx < 0 || static_cast<size_t>(idx) >= cube_shapes.size())
        throw std::out_of_range("cube index out of range");
    // Saturates instead of wrapping: a cube that starts beyond any countable row
    // lies beyond every stored matrix, and the block checks then say so.
    uint64_t offset = 0;
    for (int32_t i = 0; i < idx; ++i) {
        const uint64_t n = cube_rows(cube_shapes[static_cast<size_t>(i)]);
        offset = n > std::numeric_limits<uint64_t>::max() - offset ? std::numeric_limits<uint64_t>::max()
                                                                    : offset + n;
    }
    return offset;
}

namespace {

/// True when rows [offset, offset + n) lie within `stored` rows (no wrap-around).
bool block_fits(uint64_t offset, uint64_t n, uint64_t stored) { return n <= stored && offset <= stored - n; }

/// Copies the row block of cube `idx` of m into a (nlines, cols, width) array.
array3d<float> cube_block(const matrix<float> &m, const cube_shape &shape, uint64_t offset, int32_t idx,
                          const char *what) {
    const uint64_t n = cube_rows(shape);
    const uint64_t nlines = static_cast<uint64_t>(shape.first), cols = static_cast<uint64_t>(shape.second);
    // The size of the result is checked first ("array3d overflow"), before
    // anything is compared with the stored rows or allocated.
    (void)array3d<float>::checked_size(nlines, cols, m.cols);
    // Z and V may have any row count, and a loaded file may describe more rows
    // than it holds: never read past the stored rows.
    if (!block_fits(offset, n, m.rows))
        throw std::invalid_argument(std::string(what) + " has fewer rows than cube " + std::to_string(idx) +
                                    " needs.");
    array3d<float> out = array3d<float>::uninit(nlines, cols, m.cols);
    if (out.size() != 0)
        copy_elements(out.data(), m.row(offset), out.size());
    return out;
}

} // namespace

array3d<float> sam_dataset::get_cube_X(int32_t idx) const {
    const uint64_t offset = cube_offset(idx);
    return cube_block(X, cube_shapes[static_cast<size_t>(idx)], offset, idx, "X");
}

array3d<float> sam_dataset::get_cube_Z(int32_t idx) const {
    if (!Z)
        throw std::runtime_error("Z has not been built yet.");
    const uint64_t offset = cube_offset(idx);
    return cube_block(*Z, cube_shapes[static_cast<size_t>(idx)], offset, idx, "Z");
}

array3d<float> sam_dataset::get_cube_V(int32_t idx) const {
    if (!V)
        throw std::runtime_error("V has not been set.");
    const uint64_t offset = cube_offset(idx);
    return cube_block(*V, cube_shapes[static_cast<size_t>(idx)], offset, idx, "V");
}

matrix<int8_t> sam_dataset::get_cube_labels(int32_t idx) const {
    const sam_labels &l = require_labels();
    const uint64_t offset = cube_offset(idx);
    const cube_shape &shape = cube_shapes[static_cast<size_t>(idx)];
    const uint64_t n = cube_rows(shape);
    if (!block_fits(offset, n, l.size()))
        throw std::invalid_argument("labels hold fewer values than cube " + std::to_string(idx) + " needs.");
    matrix<int8_t> out = matrix<int8_t>::uninit(static_cast<uint64_t>(shape.first),
                                                  static_cast<uint64_t>(shape.second));
    if (n != 0)
        std::memcpy(out.data(), l.labels.data() + offset, n);
    return out;
}

const sam_labels &sam_dataset::require_labels() const {
    if (!labels)
        throw std::runtime_error(kUnsupervisedMessage);
    return *labels;
}

sam_labels &sam_dataset::require_labels() {
    if (!labels)
        throw std::runtime_error(kUnsupervisedMessage);
    return *labels;
}

int64_t sam_dataset::num_classes() const { return require_labels().num_classes(); }

std::vector<std::string> sam_dataset::dataset_label_names() const { return require_labels().label_names; }

std::vector<std::pair<std::string, int64_t>> sam_dataset::class_distribution() const {
    return require_labels().class_distribution();
}

std::vector<int8_t> sam_dataset::to_binary(const positive_label &positive) const {
    return require_labels().to_binary(positive);
}

matrix<float> sam_dataset::to_one_hot() const { return require_labels().to_one_hot(); }

void sam_dataset::relabel(const label_mapping &mapping) { require_labels().relabel(mapping); }

} // namespace veltrax
