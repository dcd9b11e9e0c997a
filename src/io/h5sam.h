// The .h5sam file: one acquisition (header attributes, int8 signal matrix,
// labels with names, optional starts), read eagerly or lazily and written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/sam_header.h"
#include "core/sam_labels.h"
#include "io/h5_helpers.h"

namespace veltrax {

/// What tells one file from another, and one version of a file from the next.
struct file_identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const file_identity &o) const {
        return device == o.device && inode == o.inode && size == o.size && mtime_ns == o.mtime_ns;
    }
};

/// The open file and `data` dataset of a scan whose signals are still on disk,
/// with the dataset's dimensions as read when it was opened and the identity of
/// the file at that time.
struct lazy_source {
    h5::handle file;
    h5::handle dataset;
    uint64_t rows = 0;
    uint64_t cols = 0;
    std::string path;
    file_identity identity;

    /// Reads the dataset's current dimensions and the whole matrix. A file that
    /// changed since it was opened (rewritten in place, replaced, removed) is
    /// not read: h5::error "file changed since it was opened".
    array2d<int8_t> read_all() const;
};

/// Everything one .h5sam file holds.
struct h5sam_contents {
    array2d<int8_t> data;
    sam_header header;
    sam_labels labels;
    std::optional<std::vector<int32_t>> starts;
};

/// Header, labels and starts of a .h5sam file, its signals left in the file.
struct h5sam_lazy_contents {
    sam_header header;
    sam_labels labels;
    std::optional<std::vector<int32_t>> starts;
    lazy_source source;
};

/// Row count of a `data` chunk: whole A-scans, at most 1 MiB.
uint64_t h5sam_chunk_rows(uint64_t rows, uint64_t scanlen);

h5sam_contents read_h5sam(const std::string &path);
h5sam_lazy_contents read_h5sam_lazy(const std::string &path);

/// Writes (or replaces) the file; an existing file at `path` is replaced only
/// when the whole write succeeded.
void write_h5sam(const std::string &path, const array2d<int8_t> &data, const sam_header &header,
                 const sam_labels &labels, const std::optional<std::vector<int32_t>> &starts);

} // namespace veltrax
