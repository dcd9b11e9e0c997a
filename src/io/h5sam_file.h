// A read-only handle on a .h5sam file: header, labels and starts read at
// opening, the `data` matrix read on demand.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sam_header.h"
#include "core/sam_labels.h"
#include "io/lazy_reader.h"

namespace veltrax {

struct h5sam_file {
    std::shared_ptr<lazy_file> file;
    sam_header header;
    sam_labels labels;
    std::optional<std::vector<int32_t>> starts;
    std::shared_ptr<lazy_matrix> data;
};

/// Same extension check and messages as the eager reader; storage failures
/// read "open_h5sam(<path>): <detail>".
h5sam_file open_h5sam(const std::string &path);

/// A lazy matrix of the file's layout: `data` holds int8 signals, any other
/// name float32 rows (X, Z, V of dataset files; a missing X is an empty matrix).
std::shared_ptr<lazy_matrix> open_matrix(const std::shared_ptr<lazy_file> &file, const std::string &name);

/// The matrix `name` of a file opened anew (a lazy matrix being unpickled).
std::shared_ptr<lazy_matrix> open_lazy_matrix(const std::string &path, const std::string &name);

} // namespace veltrax
