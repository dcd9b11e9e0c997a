#include "io/h5sam_loader.h"

#include <filesystem>
#include <utility>

#include "io/h5_chunk_codec.h"

namespace veltrax {

h5sam_loader::h5sam_loader(std::string path, h5::handle file, h5::handle dataset, uint64_t rows, uint64_t cols)
    : path_(std::move(path)), file_(std::move(file)), dataset_(std::move(dataset)), rows_(rows), cols_(cols) {
    // Absolute, so that a later change of the working directory is no change of file.
    absolute_path_ = std::filesystem::absolute(path_).string();
    identity_ = open_file_identity(file_, absolute_path_);
}

namespace {
[[noreturn]] void throw_file_changed() { throw h5::error("file changed since it was opened"); }
} // namespace

std::shared_ptr<lazy_matrix> h5sam_loader::rows_reader() const {
    std::lock_guard<std::mutex> lock(reader_mu_);
    if (reader_)
        return reader_;
    reader_ = h5::guard("load", path_, [&] {
        file_identity at_path;
        if (!identity_at(absolute_path_, at_path) || at_path != identity_)
            throw_file_changed();
        // The lazy file holds the path's file from now on (and fails once it
        // is replaced): it must be the file whose header was read.
        auto file = std::make_shared<lazy_file>(absolute_path_, "load");
        if (!identity_at(absolute_path_, at_path) || at_path != identity_)
            throw_file_changed();
        auto m = std::make_shared<lazy_matrix>(file, "data", elem_kind::int8, "'data' dataset must be 2-D");
        if (m->rows() != rows_ || m->cols() != cols_)
            throw_file_changed();
        return m;
    });
    return reader_;
}

void h5sam_loader::read_rows(const std::vector<uint64_t> &rows, int8_t *out) const {
    rows_reader()->read(rows, 0, 1, cols_, out);
}

matrix<int8_t> h5sam_loader::load() const {
    // A library failure here names the operation and the file, as the readers do.
    return h5::guard("load", path_, [&] {
        h5::library_start();
        // Both the open file and the one now at the path must be the file as it
        // was opened: the header, labels and dimensions read then describe no other.
        file_identity at_path;
        if (open_file_identity(file_, absolute_path_) != identity_ || !identity_at(absolute_path_, at_path) ||
            at_path != identity_)
            throw_file_changed();
        return h5::read_matrix_dataset<int8_t>(dataset_, H5T_NATIVE_INT8);
    });
}

} // namespace veltrax
