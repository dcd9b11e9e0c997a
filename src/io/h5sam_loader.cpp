#include "io/h5sam_loader.h"

#include <utility>

#include "io/h5_chunk_codec.h"

namespace veltrax {

h5sam_loader::h5sam_loader(std::string path, h5::handle file, h5::handle dataset, uint64_t rows, uint64_t cols)
    : path_(std::move(path)), file_(std::move(file)), dataset_(std::move(dataset)), rows_(rows), cols_(cols) {}

matrix<int8_t> h5sam_loader::load() const {
    // A library failure here names the operation and the file, as the readers do.
    return h5::guard("load", path_, [&] {
        h5::library_start();
        return h5::read_matrix_dataset<int8_t>(dataset_, H5T_NATIVE_INT8);
    });
}

} // namespace veltrax
