/*
 * Keeps a scan's signal matrix, header grid, labels and starts in agreement, resolves row indices,
 * and moves a scan from lazy (loader-backed) to loaded. size() reads the loader's recorded row
 * count while lazy, so index checks need no file reads; methods that need signals call load(),
 * which fills data and drops the loader. A copy is always loaded, because the loader is owned by
 * one scan and is never copied. gather_rows is the row copier shared by read_rows and the grid
 * transforms.
 */
#include "core/sam_scan.h"

#include <cstring>
#include <stdexcept>

#include "base/parallel.h"

namespace veltrax {

namespace {

const char *const kIndexError = "scan index out of range";

/// nlines * scanspline as an A-scan count; false when negative or overflowing.
bool grid_count(const sam_header &h, uint64_t &count) {
    if (h.nlines < 0 || h.scanspline < 0)
        return false;
    // Without the overflow check, nlines = scanspline = 2^32 would wrap to 0 and seem to match an
    // empty matrix; returning false reports a mismatch instead.
    return !__builtin_mul_overflow(static_cast<uint64_t>(h.nlines), static_cast<uint64_t>(h.scanspline), &count);
}

bool matches_header(const matrix<int8_t> &data, const sam_header &h) {
    uint64_t count = 0;
    // scanlen is tested for being negative before the cast, so -1 cannot turn into 2^64 - 1 and
    // match a huge column count.
    return grid_count(h, count) && count == data.rows && h.scanlen >= 0 &&
           static_cast<uint64_t>(h.scanlen) == data.cols;
}

} // namespace

// ---- special members ---------------------------------------------------------------

sam_scan::sam_scan() = default;
sam_scan::~sam_scan() = default;
sam_scan::sam_scan(sam_scan &&o) noexcept = default;
sam_scan &sam_scan::operator=(sam_scan &&o) noexcept = default;

// The loader is not copied: a lazy source gives an empty matrix here that the body fills with a
// full read, so the copy is loaded while o stays lazy. lock is left out of the list and is built
// fresh.
sam_scan::sam_scan(const sam_scan &o)
    : data(o.lazy ? matrix<int8_t>() : o.data), header(o.header), samlabels(o.samlabels), starts(o.starts),
      path(o.path) {
    if (o.lazy)
        data = o.lazy->load();
}

sam_scan &sam_scan::operator=(const sam_scan &o) {
    // Builds the whole copy first, so a failing load leaves *this as it was; self-assignment is
    // skipped to avoid a needless read.
    if (this != &o)
        *this = sam_scan(o);
    return *this;
}

// ---- construction ------------------------------------------------------------------------

sam_scan sam_scan::from_data(matrix<int8_t> data, sam_header header, std::optional<std::vector<int32_t>> starts,
                             std::optional<sam_labels> labels) {
    if (!matches_header(data, header))
        throw std::invalid_argument("Data mismatch with header.");
    sam_scan s;
    // Default labels take their count from data.rows, which matches_header has tied to nlines *
    // scanspline; create_unlabeled(0) throws, so an empty matrix without labels is rejected.
    s.samlabels = labels ? std::move(*labels) : sam_labels::create_unlabeled(data.rows);
    s.data = std::move(data);
    s.header = std::move(header);
    s.starts = std::move(starts);
    return s;
}

// ---- lazy state ------------------------------------------------------------------------------

void sam_scan::load() {
    if (!lazy)
        return;
    data = lazy->load();
    // The loader is dropped only after a successful read, so a failed load leaves the scan lazy
    // and able to try again.
    lazy.reset();
}

// ---- size and indices ------------------------------------------------------------------------

uint64_t sam_scan::size() const { return lazy ? lazy->rows() : data.rows; }

uint64_t sam_scan::row_index(int64_t index) const {
    const uint64_t n = size();
    if (index < 0) {
        // Unsigned negation gives the magnitude even for INT64_MIN. With n = 10, index -1 gives
        // back = 1 and row 9, while -11 gives back = 11 > 10 and throws.
        const uint64_t back = 0 - static_cast<uint64_t>(index);
        if (back > n)
            throw std::out_of_range(kIndexError);
        return n - back;
    }
    if (static_cast<uint64_t>(index) >= n)
        throw std::out_of_range(kIndexError);
    return static_cast<uint64_t>(index);
}

uint64_t sam_scan::row_index(int64_t line, int64_t col) {
    // The grid is checked before load() so bad coordinates never cause a file read.
    if (line < 0 || line >= header.nlines || col < 0 || col >= header.scanspline)
        throw std::out_of_range(kIndexError);
    load();
    return grid_row(line, col);
}

uint64_t sam_scan::grid_row(int64_t line, int64_t col) const {
    if (line < 0 || line >= header.nlines || col < 0 || col >= header.scanspline)
        throw std::out_of_range(kIndexError);
    check_data_matches_header();
    return static_cast<uint64_t>(line) * static_cast<uint64_t>(header.scanspline) + static_cast<uint64_t>(col);
}

matrix<int8_t> sam_scan::read_rows(const std::vector<uint64_t> &rows) const {
    const uint64_t n = size();
    for (uint64_t r : rows)
        if (r >= n)
            throw std::out_of_range(kIndexError);
    if (!lazy)
        return gather_rows(data, rows);
    matrix<int8_t> out = matrix<int8_t>::uninit(rows.size(), lazy->cols());
    // The loader is not called when there is nothing to copy; out already has the right shape.
    if (!rows.empty() && out.cols != 0)
        lazy->read_rows(rows, out.data());
    return out;
}

uint64_t sam_scan::checked_row(uint64_t index) {
    load();
    // Checked after load(), against the rows actually read.
    if (index >= data.rows)
        throw std::out_of_range(kIndexError);
    return index;
}

// ---- consistency ---------------------------------------------------------------------------------

void sam_scan::check_data_matches_header() const {
    if (lazy) {
        uint64_t count = 0;
        // While lazy, the header is compared with the dimensions recorded at opening.
        if (!grid_count(header, count) || count != lazy->rows() || header.scanlen < 0 ||
            static_cast<uint64_t>(header.scanlen) != lazy->cols())
            throw std::invalid_argument("Data mismatch with header.");
        return;
    }
    if (!matches_header(data, header))
        throw std::invalid_argument("Data mismatch with header.");
}

void sam_scan::check_labels_match() const {
    if (samlabels.size() != size())
        throw std::invalid_argument("Label count does not match the number of scans (nlines * cols).");
}

void sam_scan::check_starts_match() const {
    if (starts && starts->size() != size())
        throw std::invalid_argument("Starts count does not match the number of scans (nlines * cols).");
}

void sam_scan::check_consistency() const {
    check_data_matches_header();
    check_labels_match();
    check_starts_match();
}

// ---- accessors ---------------------------------------------------------------------------------------

std::vector<double> sam_scan::timescale() const { return header.time(0, -1); }

std::vector<double> sam_scan::time(std::optional<uint64_t> index) const {
    if (!index || !starts)
        return header.time(0, -1);
    if (*index >= starts->size())
        throw std::out_of_range(kIndexError);
    const int64_t s = (*starts)[static_cast<size_t>(*index)];
    // Both -1 (unaligned) and a zero offset give the unshifted axis.
    if (s <= 0)
        return header.time(0, -1);
    int64_t end = 0;
    // The end index saturates rather than wrapping when scanlen + s overflows.
    if (__builtin_add_overflow(header.scanlen, s, &end))
        end = INT64_MAX;
    return header.time(s, end);
}

matrix<float> sam_scan::normalized_data() const {
    matrix<float> out = matrix<float>::uninit(data.rows, data.cols);
    const uint64_t cols = data.cols;
    const int8_t *in = data.data();
    float *o = out.data();
    parallel_rows(data.rows, kParallelRows, [&](uint64_t r) {
        const int8_t *src = in + r * cols;
        float *dst = o + r * cols;
        for (uint64_t j = 0; j < cols; ++j)
            dst[j] = static_cast<float>(src[j]) * 0.0078125f; // exact: a power of two
    });
    return out;
}

void sam_scan::set_labels(std::vector<int8_t> values, std::vector<std::string> names) {
    // Read before names is moved into the new label set.
    const bool named = !names.empty();
    // The constructor rejects empty values and may rename the first name; both happen before any
    // signals are loaded.
    sam_labels next(std::move(values), std::move(names));
    load();
    if (next.size() != data.rows)
        throw std::invalid_argument("Length of labels must match the number of scans (nlines * cols).");
    // With a highest label of 3, at least 4 names are needed.
    if (named && static_cast<int64_t>(next.label_names.size()) < static_cast<int64_t>(next.max_label()) + 1)
        throw std::invalid_argument("Length of label_names must be greater than the maximum label index.");
    next.verify_integrity();
    samlabels = std::move(next);
}

sam_scan sam_scan::copy() {
    load();
    return sam_scan(*this);
}

void sam_scan::assign(sam_scan &other) {
    if (this == &other)
        return;
    // Loading other first leaves both scans loaded, so later reads of other need no file access.
    other.load();
    *this = sam_scan(other);
}

// ---- rows ------------------------------------------------------------------------------------------------

matrix<int8_t> gather_rows(const matrix<int8_t> &src, const std::vector<uint64_t> &map) {
    matrix<int8_t> out = matrix<int8_t>::uninit(map.size(), src.cols);
    const size_t row_bytes = static_cast<size_t>(src.cols);
    // An empty map or zero-width rows still returns a result of the right shape.
    if (row_bytes == 0 || map.empty())
        return out;
    for (uint64_t k : map)
        if (k >= src.rows)
            throw std::out_of_range(kIndexError);
    const int8_t *in = src.data();
    int8_t *o = out.data();
    // The row loop: a huge scan's transform stops on request and reports progress.
    parallel_rows(map.size(), kParallelRows, [&](uint64_t k) {
        std::memcpy(o + k * row_bytes, in + map[k] * row_bytes, row_bytes);
    });
    return out;
}

} // namespace veltrax
