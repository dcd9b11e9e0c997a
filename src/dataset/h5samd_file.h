// A read-only handle on a .h5samd file: labels, geometry and split read at
// opening, the matrices X, Z and V read on demand.
#pragma once

#include <memory>
#include <string>

#include "dataset/sam_dataset.h"
#include "io/lazy_reader.h"

namespace veltrax {

struct h5samd_file {
    std::shared_ptr<lazy_file> file;
    /// Everything but the matrices (its X, Z and V stay empty).
    sam_dataset meta;
    /// X is 0 x 0 when the file has none (as the eager reader gives it); Z
    /// and V are null when absent.
    std::shared_ptr<lazy_matrix> X, Z, V;
};

/// Same extension check as the dataset reader; storage failures read
/// "open_h5samd(<path>): <detail>".
h5samd_file open_h5samd(const std::string &path);

} // namespace veltrax
