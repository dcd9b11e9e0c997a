// A dataset for learning: the A-scans of one or more scans ("cubes") pooled
// into one padded float32 matrix, with per-row provenance, merged labels,
// per-cube geometry, optional feature matrices and train/test indices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/object_lock.h"
#include "base/array.h"
#include "core/sam_labels.h"
#include "dataset/preprocess_strategies.h"

namespace veltrax {

struct sam_scan;

/// (nlines, cols) of one cube.
using cube_shape = std::pair<int32_t, int32_t>;

/// Per-row provenance: cube id and position in mm (x along columns, y along lines).
struct spatial_table {
    std::vector<int32_t> idx;
    std::vector<float> x;
    std::vector<float> y;
};

struct sam_dataset {
    /// The signal matrix: one row per A-scan of every cube, padded to maxlen.
    /// Replaced whole (never resized), so NumPy views keep the old buffer.
    matrix<float> X;
    std::optional<sam_labels> labels;
    std::vector<cube_shape> cube_shapes;
    std::vector<double> cube_resolutions; // um per pixel
    std::vector<int32_t> scanlens;
    float pad_value = 0.0f;
    bool unsupervised = false;
    std::optional<matrix<float>> Z;
    std::optional<matrix<float>> V;
    std::vector<int64_t> train_indices;
    std::vector<int64_t> test_indices;
    bool shuffled = false;
    /// Taken by callers that share the object between threads; never copied.
    object_lock lock;

    /// An empty dataset (no cubes); the readers fill one in.
    sam_dataset() = default;

    /// Pools copies of `handlers` (cube id = position). Every scan must hold its
    /// signals in memory and match its header.
    sam_dataset(const std::vector<sam_scan> &handlers, float pad_value = 0.0f,
                std::optional<bool> unsupervised = std::nullopt);

    /// The same from scans the caller keeps: their int8 samples are converted
    /// straight into X, so no copy of any scan is made.
    static sam_dataset from_scans(const std::vector<const sam_scan *> &handlers, float pad_value = 0.0f,
                                  std::optional<bool> unsupervised = std::nullopt);

    uint64_t num_samples() const { return X.rows; }
    uint64_t maxlen() const { return X.cols; }
    size_t num_cubes() const { return cube_shapes.size(); }

    /// Resets the splits: every row index for training, none for testing.
    void reset_indices();

    // Provenance, computed from cube_shapes and cube_resolutions on each call.
    spatial_table spatial() const;
    std::vector<int32_t> handler_ids() const;
    /// (cube id, nlines * cols in 32-bit arithmetic), ids ascending.
    std::vector<std::pair<int32_t, int32_t>> cube_counts() const;

    /// Replaces X with the chosen conditioning primitive applied to all of it.
    void preprocess(const std::string &strategy, const preprocess_params &params);

    // Per-cube copies, shape (nlines, cols, width).
    array3d<float> get_cube_X(int32_t idx) const;
    array3d<float> get_cube_Z(int32_t idx) const;
    array3d<float> get_cube_V(int32_t idx) const;
    matrix<int8_t> get_cube_labels(int32_t idx) const;

    // Label queries forwarded to the merged set; they throw std::runtime_error
    // when the dataset has no labels.
    const sam_labels &require_labels() const;
    sam_labels &require_labels();
    int64_t num_classes() const;
    std::vector<std::string> dataset_label_names() const;
    std::vector<std::pair<std::string, int64_t>> class_distribution() const;
    std::vector<int8_t> to_binary(const positive_label &positive) const;
    matrix<float> to_one_hot() const;
    void relabel(const label_mapping &mapping);

    sam_dataset copy() const { return *this; }

private:
    /// First row of cube idx after the bounds check; throws std::out_of_range.
    uint64_t cube_offset(int32_t idx) const;
};

} // namespace veltrax
