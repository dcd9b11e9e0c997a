/*
 * Moves a sam_scan to and from a .h5sam file. read_scan either builds the scan from fully read
 * contents or, with mmap, keeps a lazy signal source in place of the data. write_scan makes sure
 * the signals are in memory first, then writes the data with the header, labels and starts.
 */
#include "io/scan_file.h"

#include <stdexcept>
#include <utility>

#include "io/file_paths.h"
#include "io/h5sam.h"

namespace veltrax {


sam_scan read_scan(const std::string &path, bool mmap) {
    if (!has_extension(path, ".h5sam", true))
        throw std::invalid_argument("File format not supported: " + path);
    if (!mmap) {
        h5sam_contents c = read_h5sam(path);
        sam_scan s =
            sam_scan::from_data(std::move(c.data), std::move(c.header), std::move(c.starts), std::move(c.labels));
        s.path = path;
        return s;
    }
    // Header, labels and starts are read now. The signal source goes into lazy, and data stays
    // empty.
    h5sam_lazy_contents c = read_h5sam_lazy(path);
    sam_scan s;
    s.header = std::move(c.header);
    s.samlabels = std::move(c.labels);
    s.starts = std::move(c.starts);
    s.lazy = std::move(c.source);
    s.path = path;
    return s;
}

void write_scan(const std::string &out_path, sam_scan &scan) {
    if (!has_extension(out_path, ".h5sam", true))
        throw std::invalid_argument("Output path must end with .h5sam");
    // write_h5sam reads scan.data directly, so a lazily opened scan must be loaded first. The
    // extension check above runs before this, so a bad output path never triggers a load.
    scan.ensure_loaded();
    write_h5sam(out_path, scan.data, scan.header, scan.samlabels, scan.starts);
}

} // namespace veltrax
