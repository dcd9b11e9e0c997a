/*
 * Turns stat results into a file_identity: identity_at stats a path, and open_file_identity
 * prefers the descriptor the HDF5 driver holds, falling back to the path.
 */
#include "io/file_identity.h"

#include "io/h5_handle.h"

namespace veltrax {

file_identity identity_of(const struct stat &st) {
    file_identity id;
    id.dev = static_cast<uint64_t>(st.st_dev);
    id.ino = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<uint64_t>(st.st_size);
    // Seconds and nanoseconds merge into one count: 2 s and 5 ns give 2000000005.
    id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return id;
}

bool identity_at(const std::string &path, file_identity &out) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    out = identity_of(st);
    return true;
}

file_identity open_file_identity(hid_t file, const std::string &path) {
    struct stat st {};
    void *vfd = nullptr;
    if (H5Fget_vfd_handle(file, H5P_DEFAULT, &vfd) >= 0 && vfd && ::fstat(*static_cast<int *>(vfd), &st) == 0)
        return identity_of(st);
    // Clears what the failed handle query left on the library's error stack before falling back to
    // the path.
    H5Eclear2(H5E_DEFAULT);
    file_identity id;
    if (!identity_at(path, id))
        throw h5::error("unable to identify the file");
    return id;
}

} // namespace veltrax
