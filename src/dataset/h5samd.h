// The .h5samd dataset file: the padded float32 matrix "X", labels and label
// names, per-cube geometry, the supervision flag, and "Z"/"V" when set, all
// datasets in the root group.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/array.h"
#include "core/sam_labels.h"
#include "dataset/sam_dataset.h"
#include "io/h5_handle.h"

namespace veltrax {

/// Throws std::invalid_argument "Path must end with .h5samd" unless the file
/// name's extension is exactly ".h5samd" (case-sensitive).
void check_h5samd_extension(const std::string &path);

/// Chunk rows of "X", "Z" and "V": whole rows, at most 1 MiB per chunk; 1 when
/// a single row is larger than that or the matrix is empty.
uint64_t matrix_chunk_rows(uint64_t rows, uint64_t cols);

/// Creates a float32 matrix dataset of the given shape under the chunk rule
/// with deflate level 3, without writing data; returns it open.
h5::handle create_float_matrix_dataset(hid_t file, const char *name, uint64_t rows, uint64_t cols);

/// Writes "labels", "label_names", "cube_shapes", "cube_resolutions",
/// "scanlens" and "unsupervised" in that order.
void write_h5samd_items(hid_t file, const shared_vec<int8_t> &labels, const std::vector<std::string> &label_names,
                        const std::vector<cube_shape> &cube_shapes, const std::vector<double> &cube_resolutions,
                        const std::vector<int32_t> &scanlens, bool unsupervised);

/// What a dataset file stores, taken from a dataset: its matrices as views,
/// the rest copied. A write from it needs nothing else of the dataset, so it
/// can run while another thread replaces the dataset's members, as long as
/// the buffers the views show are kept alive (`buffers` holds them).
struct h5samd_snapshot {
    const_matrix_view<float> X;
    std::optional<const_matrix_view<float>> Z, V;
    std::optional<sam_labels> labels;
    std::vector<cube_shape> cube_shapes;
    std::vector<double> cube_resolutions;
    std::vector<int32_t> scanlens;
    bool unsupervised = false;
    std::vector<int64_t> train_indices, test_indices;
    std::vector<std::shared_ptr<float>> buffers;

    explicit h5samd_snapshot(const sam_dataset &ds);
};

/// Writes the dataset to `path` (created in full under a temporary name and
/// renamed over `path` only on success). Storage failures raise
/// std::runtime_error "write_h5samd(<path>): <detail>".
void write_h5samd(const std::string &path, const sam_dataset &ds);
void write_h5samd(const std::string &path, const h5samd_snapshot &ds);

/// A scan file (.h5sam) given where a dataset file is read is refused
/// (h5::error naming its kind): without "X" it would read as an empty dataset.
void check_dataset_file(hid_t file);

/// Everything of an open dataset file but its matrices: supervision, labels,
/// geometry and the split (the stored one, else every row of X for training),
/// with pad_value 0. `rows` and `cols` are those of "X".
void read_h5samd_items(hid_t file, uint64_t rows, uint64_t cols, sam_dataset &ds);

/// Reads a dataset file; pad_value is 0; the split is the stored one, or
/// the default (every row for training) when none was stored. Items
/// that could not be read as what they describe (cube_shapes without 2
/// columns or with negative entries, "unsupervised" with several values) raise
/// std::invalid_argument; counts that merely disagree (labels and rows,
/// resolutions and cubes) are left to the operations, which check the values
/// they read. Storage failures raise std::runtime_error
/// "read_h5samd(<path>): <detail>".
sam_dataset read_h5samd(const std::string &path);

} // namespace veltrax
