// Assembly of a dataset from cubes: the checks, supervision decision, merged
// labels and per-cube tables shared by SAMDataset construction (scans in
// memory) and the streaming .h5sam -> .h5samd conversion (files).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/sam_labels.h"
#include "dataset/sam_dataset.h"

namespace veltrax {

/// A non-negative value that fits int32 (the stored width of shapes and lengths).
bool fits_int32(int64_t v);

/// What assembly reads of one cube, checked by its source beforehand.
struct cube_part {
    /// How messages name the cube: "Cube 3", "Input a.h5sam".
    std::string name;
    uint64_t rows = 0;
    int32_t scanlen = 0;
    cube_shape shape;
    double resolution = 0.0;
    const sam_labels *labels = nullptr;
};

/// Everything of a dataset but its signal matrix.
struct dataset_layout {
    uint64_t total_rows = 0;
    uint64_t width = 0; // the longest scan length, to which every row is padded
    bool unsupervised = false;
    /// The merged label set; absent when unsupervised unless asked for.
    std::optional<sam_labels> labels;
    std::vector<cube_shape> cube_shapes;
    std::vector<double> cube_resolutions;
    std::vector<int32_t> scanlens;
};

/// Writes `rows` int8 signals of `len` samples (row-major at `src`) as float32
/// rows of `width` >= len values at `dst`: each sample converted with its value
/// unchanged, then `pad` up to the width. Rows are split over the threads.
void convert_padded_rows(const int8_t *src, uint64_t rows, uint64_t len, float *dst, uint64_t width, float pad);

/// Settles supervision (given, or supervised only when every cube is labeled),
/// checks that a supervised dataset has labeled cubes with one label per row,
/// and merges the label sets by name (a single set is copied). Every check runs
/// before anything is built. With `keep_labels` the labels are merged first and
/// kept also when unsupervised (the dataset file stores them anyway).
dataset_layout plan_dataset(const std::vector<cube_part> &cubes, std::optional<bool> unsupervised,
                            bool keep_labels = false);

} // namespace veltrax
