// The loader of a scan opened in mmap mode: the open .h5sam file and its
// `data` dataset, read in full on the first operation that needs the signals,
// provided the file is still the one that was opened.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/scan_loader.h"
#include "io/file_identity.h"
#include "io/h5_handle.h"
#include "io/lazy_reader.h"

namespace veltrax {

class h5sam_loader final : public scan_loader {
public:
    /// `dataset` is the open `data` matrix of `file`, of rows x cols as read at
    /// opening. Records the identity of the open file (h5::error when it
    /// cannot be had).
    h5sam_loader(std::string path, h5::handle file, h5::handle dataset, uint64_t rows, uint64_t cols);

    uint64_t rows() const override { return rows_; }
    uint64_t cols() const override { return cols_; }
    /// Reads the dataset's current dimensions and the whole matrix; a library
    /// failure becomes std::runtime_error "load(<path>): <detail>". A file that
    /// changed since it was opened (rewritten in place, replaced, removed) is
    /// not read: std::runtime_error "load(<path>): file changed since it was opened".
    matrix<int8_t> load() const override;
    /// Reads the chunks that hold the rows through a lazy matrix of the file
    /// (opened on first use, and only if the file is still the one opened).
    void read_rows(const std::vector<uint64_t> &rows, int8_t *out) const override;

private:
    std::shared_ptr<lazy_matrix> rows_reader() const;

    std::string path_;
    std::string absolute_path_;
    h5::handle file_;
    h5::handle dataset_;
    uint64_t rows_ = 0;
    uint64_t cols_ = 0;
    file_identity identity_;
    mutable std::mutex reader_mu_;
    mutable std::shared_ptr<lazy_matrix> reader_;
};

} // namespace veltrax
