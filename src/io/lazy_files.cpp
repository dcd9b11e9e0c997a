/*
 * Opens .h5sam and .h5samd files so that their signal matrices are read on demand. All lazy
 * matrices of one handle share a single lazy_file. matrix_of picks the element kind and the rank
 * error message from the dataset's name. open_h5samd first checks which matrices exist, then reads
 * the metadata through read_h5samd_items, using X's dimensions for its defaults.
 */
#include "io/lazy_files.h"

#include "io/h5sam.h"
#include "io/h5samd.h"

namespace veltrax {

namespace {
const char *kScanRankError = "'data' dataset must be 2-D";
const char *kMatrixRankError = "expected a 2-D dataset";

/// Scans hold int8 `data`; datasets float32 matrices.
std::shared_ptr<lazy_matrix> matrix_of(const std::shared_ptr<lazy_file> &file, const std::string &name) {
    // Only the name "data" is read as int8 scan signals; any other name, such as "X", is read as
    // float32.
    if (name == "data")
        return std::make_shared<lazy_matrix>(file, name, elem_kind::int8, kScanRankError);
    return std::make_shared<lazy_matrix>(file, name, elem_kind::float32, kMatrixRankError);
}
} // namespace

h5sam_file open_h5sam(const std::string &path) {
    // The metadata come from the lazy scan reader (same checks and messages);
    // its own open file is released at once.
    h5sam_lazy_contents c = read_h5sam_lazy(path);
    // Resetting the source releases the file that read_h5sam_lazy opened, so only f.file stays
    // open.
    c.source = lazy_source{};
    h5sam_file f;
    f.file = std::make_shared<lazy_file>(path, "open_h5sam");
    f.header = std::move(c.header);
    f.labels = std::move(c.labels);
    f.starts = std::move(c.starts);
    f.data = h5::guard("open_h5sam", path, [&] { return matrix_of(f.file, "data"); });
    return f;
}

h5samd_file open_h5samd(const std::string &path) {
    check_h5samd_extension(path);
    h5samd_file f;
    f.file = std::make_shared<lazy_file>(path, "open_h5samd");
    h5::guard("open_h5samd", path, [&] {
        // The three names are looked up in one call on the file; each matrix is then built
        // afterwards with its own call.
        bool has[3] = {false, false, false};
        f.file->with_file([&](hid_t file) {
            has[0] = h5::exists(file, "X");
            has[1] = h5::exists(file, "Z");
            has[2] = h5::exists(file, "V");
            return 0;
        });
        if (has[0])
            f.X = matrix_of(f.file, "X");
        if (has[1])
            f.Z = matrix_of(f.file, "Z");
        if (has[2])
            f.V = matrix_of(f.file, "V");
        // Without X, rows and cols are 0, so the metadata get an empty default training list.
        const uint64_t rows = f.X ? f.X->rows() : 0, cols = f.X ? f.X->cols() : 0;
        f.file->with_file([&](hid_t file) {
            read_h5samd_items(file, rows, cols, f.meta);
            return 0;
        });
    });
    return f;
}

std::shared_ptr<lazy_matrix> open_lazy_matrix(const std::string &path, const std::string &name) {
    auto file = std::make_shared<lazy_file>(path, "open");
    return h5::guard("open", path, [&] { return matrix_of(file, name); });
}

} // namespace veltrax
