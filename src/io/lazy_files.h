// Read-only handles on .h5sam and .h5samd files: metadata read at opening,
// signal matrices read on demand through lazy matrices.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sam_header.h"
#include "core/sam_labels.h"
#include "dataset/sam_dataset.h"
#include "io/lazy_reader.h"

namespace veltrax {

/// An open .h5sam file: header, labels and starts, and its `data` matrix.
struct h5sam_file {
    std::shared_ptr<lazy_file> file;
    sam_header header;
    sam_labels labels;
    std::optional<std::vector<int32_t>> starts;
    std::shared_ptr<lazy_matrix> data;
};

/// Same extension check and error context ("open_h5sam(<path>): ...") as the eager reader.
h5sam_file open_h5sam(const std::string &path);

/// An open .h5samd file: everything but the matrices is read at opening (held
/// in `meta`, whose X, Z and V stay empty); X, Z and V (null when absent) are read on demand.
struct h5samd_file {
    std::shared_ptr<lazy_file> file;
    sam_dataset meta;
    std::shared_ptr<lazy_matrix> X, Z, V;
};

h5samd_file open_h5samd(const std::string &path);

/// The matrix `name` of a file opened anew (used when a lazy matrix is unpickled).
std::shared_ptr<lazy_matrix> open_lazy_matrix(const std::string &path, const std::string &name);

} // namespace veltrax
