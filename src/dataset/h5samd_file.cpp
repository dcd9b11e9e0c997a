#include "dataset/h5samd_file.h"

#include "io/h5samd.h"
#include "io/h5sam_file.h"

namespace veltrax {

h5samd_file open_h5samd(const std::string &path) {
    check_h5samd_extension(path);
    h5samd_file f;
    f.file = std::make_shared<lazy_file>(path, "open_h5samd");
    h5::guard("open_h5samd", path, [&] {
        std::shared_ptr<lazy_matrix> *slots[3] = {&f.X, &f.Z, &f.V};
        const char *names[3] = {"X", "Z", "V"};
        bool present[3] = {false, false, false};
        f.file->with_file([&](hid_t file) {
            for (int i = 0; i < 3; ++i)
                present[i] = h5::exists(file, names[i]);
            return 0;
        });
        for (int i = 0; i < 3; ++i)
            if (present[i])
                *slots[i] = open_matrix(f.file, names[i]);
        const uint64_t rows = f.X ? f.X->rows() : 0, cols = f.X ? f.X->cols() : 0;
        f.file->with_file([&](hid_t file) {
            read_h5samd_items(file, rows, cols, f.meta);
            return 0;
        });
    });
    return f;
}

} // namespace veltrax
