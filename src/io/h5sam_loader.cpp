#include "io/h5sam_loader.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "io/h5_chunk_codec.h"

namespace veltrax {

namespace {

file_identity identity_from(const struct stat &st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

/// Identity of the file the library holds open (its descriptor, so not a file
/// put under the same name in between); the path's file when the driver has no
/// descriptor to give.
file_identity open_file_identity(hid_t file, const std::string &path) {
    struct stat st {};
    void *vfd = nullptr;
    if (H5Fget_vfd_handle(file, H5P_DEFAULT, &vfd) >= 0 && vfd && ::fstat(*static_cast<int *>(vfd), &st) == 0)
        return identity_from(st);
    H5Eclear2(H5E_DEFAULT);
    if (::stat(path.c_str(), &st) != 0)
        throw h5::error("unable to identify the file");
    return identity_from(st);
}

} // namespace

h5sam_loader::h5sam_loader(std::string path, h5::handle file, h5::handle dataset, uint64_t rows, uint64_t cols)
    : path_(std::move(path)), file_(std::move(file)), dataset_(std::move(dataset)), rows_(rows), cols_(cols) {
    // Absolute, so that a later change of the working directory is no change of file.
    absolute_path_ = std::filesystem::absolute(path_).string();
    identity_ = open_file_identity(file_, absolute_path_);
}

matrix<int8_t> h5sam_loader::load() const {
    // A library failure here names the operation and the file, as the readers do.
    return h5::guard("load", path_, [&] {
        h5::library_start();
        // Both the open file and the one now at the path must be the file as it
        // was opened: the header, labels and dimensions read then describe no other.
        struct stat st {};
        if (!(open_file_identity(file_, absolute_path_) == identity_) || ::stat(absolute_path_.c_str(), &st) != 0 ||
            !(identity_from(st) == identity_))
            throw h5::error("file changed since it was opened");
        return h5::read_matrix_dataset<int8_t>(dataset_, H5T_NATIVE_INT8);
    });
}

} // namespace veltrax
