// Rotation, mirroring and cropping of a scan's grid. All three build one index
// map (result row -> source row, line-major) and move whole A-scans by it;
// labels and starts follow their A-scans.
#include <stdexcept>
#include <string>
#include <vector>

#include "core/scan_spatial.h"
#include "base/text.h"

namespace veltrax {

namespace {

/// The index map of a result grid of `lines` x `cols`: entry i * cols + j is
/// source(i, j).
template <class Source> std::vector<uint64_t> index_map(uint64_t lines, uint64_t cols, Source source) {
    std::vector<uint64_t> map;
    map.reserve(static_cast<size_t>(lines * cols));
    for (uint64_t i = 0; i < lines; ++i)
        for (uint64_t j = 0; j < cols; ++j)
            map.push_back(source(i, j));
    return map;
}

/// Grid dimensions of a scan whose header, data, labels and starts agree.
struct grid {
    uint64_t n; // lines
    uint64_t c; // columns
};

grid consistent_grid(const sam_scan &s) {
    s.check_consistency();
    return {static_cast<uint64_t>(s.header.nlines), static_cast<uint64_t>(s.header.scanspline)};
}

std::vector<int32_t> gather(const std::vector<int32_t> &v, const std::vector<uint64_t> &map) {
    std::vector<int32_t> out(map.size());
    for (size_t k = 0; k < map.size(); ++k)
        out[k] = v.at(static_cast<size_t>(map[k]));
    return out;
}

shared_vec<int8_t> gather(const shared_vec<int8_t> &v, const std::vector<uint64_t> &map) {
    shared_vec<int8_t> out = shared_vec<int8_t>::uninit(map.size());
    for (size_t k = 0; k < map.size(); ++k) {
        if (map[k] >= v.size())
            throw std::out_of_range("scan index out of range");
        out[k] = v[static_cast<size_t>(map[k])];
    }
    return out;
}

/// The scan rearranged by a map over all its A-scans, as a new scan with the
/// same header, label names and path. Signals move as whole rows; labels and
/// starts follow their A-scans. In-place forms assign the result, so the old
/// buffers (and NumPy views of them) are left untouched.
sam_scan remapped(const sam_scan &s, const std::vector<uint64_t> &map) {
    sam_scan out;
    out.data = gather_rows(s.data, map);
    out.header = s.header;
    out.samlabels.labels = gather(s.samlabels.labels, map);
    out.samlabels.label_names = s.samlabels.label_names;
    if (s.starts)
        out.starts = gather(*s.starts, map);
    out.path = s.path;
    return out;
}

/// The rotated scan for r in {90, 180, 270}, clockwise.
sam_scan rotation(const sam_scan &s, int32_t r) {
    const auto [n, c] = consistent_grid(s);
    std::vector<uint64_t> map;
    if (r == 90)
        map = index_map(c, n, [n = n, c = c](uint64_t i, uint64_t j) { return (n - 1 - j) * c + i; });
    else if (r == 180)
        map = index_map(n, c, [n = n, c = c](uint64_t i, uint64_t j) { return (n - 1 - i) * c + (c - 1 - j); });
    else
        map = index_map(c, n, [c = c](uint64_t i, uint64_t j) { return j * c + (c - 1 - i); });
    sam_scan out = remapped(s, map);
    if (r != 180)
        std::swap(out.header.nlines, out.header.scanspline);
    return out;
}

sam_scan mirroring(const sam_scan &s, mirror_axis axis) {
    const auto [n, c] = consistent_grid(s);
    const std::vector<uint64_t> map =
        axis == mirror_axis::x ? index_map(n, c, [c = c](uint64_t i, uint64_t j) { return i * c + (c - 1 - j); })
                    : index_map(n, c, [n = n, c = c](uint64_t i, uint64_t j) { return (n - 1 - i) * c + j; });
    return remapped(s, map);
}

} // namespace

int32_t right_angle(int32_t degrees) {
    const int32_t r = ((degrees % 360) + 360) % 360;
    if (r != 0 && r != 90 && r != 180 && r != 270)
        throw std::invalid_argument("degrees must be 90, 180, or 270.");
    return r;
}

mirror_axis parse_orientation(const std::string &orientation) {
    const std::string o = fold_case(orientation);
    if (o != "x" && o != "y")
        throw std::invalid_argument("orientation must be 'x' or 'y'");
    return o == "x" ? mirror_axis::x : mirror_axis::y;
}

void rotate(sam_scan &scan, int32_t degrees) {
    const int32_t r = right_angle(degrees);
    if (r != 0)
        scan = rotation(scan, r);
}

sam_scan rotated(const sam_scan &scan, int32_t degrees) {
    // One row copy per A-scan: the rotated copy is gathered straight from the scan.
    const int32_t r = right_angle(degrees);
    return r == 0 ? sam_scan(scan) : rotation(scan, r);
}

void mirror(sam_scan &scan, mirror_axis axis) { scan = mirroring(scan, axis); }

sam_scan mirrored(const sam_scan &scan, mirror_axis axis) { return mirroring(scan, axis); }

sam_scan rectangle_select(const sam_scan &scan, int64_t line_start, int64_t line_end, int64_t col_start,
                          int64_t col_end) {
    const int64_t n = scan.header.nlines;
    if (line_start < 0 || line_start >= line_end || line_end > n)
        throw std::invalid_argument("Line range out of bounds for nlines=" + std::to_string(n));
    const int64_t c = scan.header.scanspline;
    if (!(col_start >= 0 && col_start < col_end && col_end <= c))
        throw std::invalid_argument("Column range out of bounds for cols=" + std::to_string(c));
    consistent_grid(scan);

    const uint64_t l0 = static_cast<uint64_t>(line_start), c0 = static_cast<uint64_t>(col_start);
    const uint64_t cols = static_cast<uint64_t>(c);
    const std::vector<uint64_t> map =
        index_map(static_cast<uint64_t>(line_end - line_start), static_cast<uint64_t>(col_end - col_start),
                  [&](uint64_t i, uint64_t j) { return (l0 + i) * cols + (c0 + j); });

    sam_header h = scan.header;
    h.nlines = line_end - line_start;
    h.scanspline = col_end - col_start;
    std::optional<std::vector<int32_t>> new_starts;
    if (scan.starts)
        new_starts = gather(*scan.starts, map);
    return sam_scan::from_data(gather_rows(scan.data, map), std::move(h), std::move(new_starts),
                               scan.samlabels.take(map));
}

void rectangle_select_ip(sam_scan &scan, int64_t line_start, int64_t line_end, int64_t col_start, int64_t col_end) {
    scan = rectangle_select(scan, line_start, line_end, col_start, col_end);
}

} // namespace veltrax
