// The .h5sam file: one acquisition (header attributes, int8 signal matrix,
// labels with names, optional starts), read eagerly or lazily and written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/array.h"
#include "core/sam_header.h"
#include "core/sam_labels.h"
#include "io/h5sam_loader.h"

namespace veltrax {

/// Everything one .h5sam file holds.
struct h5sam_contents {
    matrix<int8_t> data;
    sam_header header;
    sam_labels labels;
    std::optional<std::vector<int32_t>> starts;
};

/// Header, labels and starts of a .h5sam file, its signals left in the file.
struct h5sam_lazy_contents {
    sam_header header;
    sam_labels labels;
    std::optional<std::vector<int32_t>> starts;
    std::unique_ptr<h5sam_loader> source;
};

/// Header, labels and signal shape of a .h5sam file, checked and reported as
/// read_h5sam checks and reports them, with the signals left in the file.
struct h5sam_summary {
    sam_header header;
    sam_labels labels;
    uint64_t rows = 0;
    uint64_t cols = 0;
};

/// Row count of a `data` chunk: whole A-scans, at most 1 MiB.
uint64_t h5sam_chunk_rows(uint64_t rows, uint64_t scanlen);

h5sam_contents read_h5sam(const std::string &path);
h5sam_lazy_contents read_h5sam_lazy(const std::string &path);
h5sam_summary read_h5sam_summary(const std::string &path);

/// Writes (or replaces) the file; an existing file at `path` is replaced only
/// when the whole write succeeded.
void write_h5sam(const std::string &path, const_matrix_view<int8_t> data, const sam_header &header,
                 const sam_labels &labels, const std::optional<std::vector<int32_t>> &starts);

} // namespace veltrax
