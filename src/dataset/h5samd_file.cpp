/*
 * Opens a .h5samd file for reading on demand: after the extension check it refuses a scan file,
 * opens X and any Z and V as lazy matrices sharing one lazy_file, then reads the other items into
 * meta using the rows and cols of X.
 */
#include "dataset/h5samd_file.h"

#include "dataset/h5samd.h"
#include "io/h5sam_file.h"

namespace veltrax {

h5samd_file open_h5samd(const std::string &path) {
    check_h5samd_extension(path);
    h5samd_file f;
    f.file = std::make_shared<lazy_file>(path, "open_h5samd");
    h5::guard("open_h5samd", path, [&] {
        f.file->with_file([&](hid_t file) {
            check_dataset_file(file);
            return 0;
        });
        f.X = open_matrix(f.file, "X");
        bool has_z = false, has_v = false;
        f.file->with_file([&](hid_t file) {
            has_z = h5::exists(file, "Z");
            has_v = h5::exists(file, "V");
            return 0;
        });
        if (has_z)
            f.Z = open_matrix(f.file, "Z");
        if (has_v)
            f.V = open_matrix(f.file, "V");
        const uint64_t rows = f.X->rows(), cols = f.X->cols();
        f.file->with_file([&](hid_t file) {
            read_h5samd_items(file, rows, cols, f.meta);
            return 0;
        });
    });
    return f;
}

} // namespace veltrax
