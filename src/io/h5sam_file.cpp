#include "io/h5sam_file.h"

#include "io/file_paths.h"
#include "io/h5sam.h"

namespace veltrax {

std::shared_ptr<lazy_matrix> open_matrix(const std::shared_ptr<lazy_file> &file, const std::string &name) {
    if (name == "data")
        return std::make_shared<lazy_matrix>(file, name, elem_kind::int8, "'data' dataset must be 2-D");
    // A dataset file without "X" holds an empty X, as the eager reader gives it.
    return std::make_shared<lazy_matrix>(file, name, elem_kind::float32, "expected a 2-D dataset", name == "X");
}

h5sam_file open_h5sam(const std::string &path) {
    check_extension(path, {".h5sam"});
    h5sam_file f;
    f.file = std::make_shared<lazy_file>(path, "open_h5sam");
    // The metadata come from the lazy scan reader (same checks and messages);
    // the file it keeps open is released at once.
    h5sam_lazy_contents c = read_h5sam_lazy(path);
    c.source.reset();
    f.header = std::move(c.header);
    f.labels = std::move(c.labels);
    f.starts = std::move(c.starts);
    f.data = h5::guard("open_h5sam", path, [&] { return open_matrix(f.file, "data"); });
    return f;
}

std::shared_ptr<lazy_matrix> open_lazy_matrix(const std::string &path, const std::string &name) {
    auto file = std::make_shared<lazy_file>(path, "open");
    return h5::guard("open", path, [&] { return open_matrix(file, name); });
}

} // namespace veltrax
