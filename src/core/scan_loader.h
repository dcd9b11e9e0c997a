// Where the signals of a scan that is not loaded yet come from. The model
// layer only knows this interface; the file layer implements it (an open
// .h5sam file in mmap mode), so the scan never depends on a file format.
#pragma once

#include <cstdint>
#include <vector>

#include "base/array.h"

namespace veltrax {

class scan_loader {
public:
    virtual ~scan_loader() = default;
    /// Signal matrix dimensions as recorded when the source was opened.
    virtual uint64_t rows() const = 0;
    virtual uint64_t cols() const = 0;
    /// Reads the whole signal matrix; failures are reported with their context.
    virtual matrix<int8_t> load() const = 0;
    /// Copies rows `rows` (each < rows()), every column, to `out`
    /// (rows.size() * cols() values), reading only what holds them.
    virtual void read_rows(const std::vector<uint64_t> &rows, int8_t *out) const = 0;
};

} // namespace veltrax
