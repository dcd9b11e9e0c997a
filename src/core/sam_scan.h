// One SAM acquisition in memory: the int8 signal matrix (one A-scan per row,
// line-major grid order), its header, one label per A-scan, optional per-A-scan
// start indices, the source path, and, in mmap mode, the loader whose signals
// have not been read yet.
//
// Operations on a scan (scan_spatial.h, scan_time_ops.h, scan_spectral.h) are
// free functions that take a loaded scan: callers load it once, at the call's
// entry (ensure_loaded), after checking the arguments that need no signals.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/object_lock.h"
#include "base/array.h"
#include "core/sam_header.h"
#include "core/sam_labels.h"
#include "core/scan_loader.h"

namespace veltrax {

struct sam_scan {
    /// nlines * scanspline rows of scanlen samples. Always replaced, never
    /// modified in place by transforms, so NumPy views of an old buffer stay valid.
    matrix<int8_t> data;
    sam_header header;
    sam_labels samlabels;
    /// Offset in samples of each A-scan's first sample from tzero; -1 = unaligned.
    std::optional<std::vector<int32_t>> starts;
    std::string path;
    /// Present while the scan is in mmap mode and `data` is still on disk (empty).
    std::unique_ptr<scan_loader> lazy;
    /// Taken by callers that share the object between threads; never copied.
    object_lock lock;

    /// Empty scan: 0 x 0 data, default header, empty labels, no starts.
    sam_scan();
    ~sam_scan();
    /// Deep copy; a lazy source is read (the copy is loaded, the source stays lazy).
    sam_scan(const sam_scan &o);
    sam_scan &operator=(const sam_scan &o);
    sam_scan(sam_scan &&o) noexcept;
    sam_scan &operator=(sam_scan &&o) noexcept;

    // ---- construction ---------------------------------------------------------

    /// Builds a scan from parts: header grid must match data ("Data mismatch
    /// with header."); without labels every A-scan is unlabeled. Labels and
    /// starts given are stored unchanged. Path empty, loaded.
    static sam_scan from_data(matrix<int8_t> data, sam_header header,
                              std::optional<std::vector<int32_t>> starts = std::nullopt,
                              std::optional<sam_labels> labels = std::nullopt);

    // ---- lazy state -----------------------------------------------------------

    bool loaded() const { return !lazy; }
    /// Reads the signals of a lazy scan and closes its file; no effect when loaded.
    void load();
    /// load(), then this scan: the one place where operations get their signals.
    sam_scan &ensure_loaded() {
        load();
        return *this;
    }

    // ---- size and indices -----------------------------------------------------

    /// Number of A-scans: rows of data, or while lazy the rows recorded at opening.
    uint64_t size() const;
    /// Row of a (possibly negative) index; std::out_of_range "scan index out of range".
    uint64_t row_index(int64_t index) const;
    /// Row of grid position (line, col) with no wrapping; std::out_of_range
    /// "scan index out of range" outside the grid. Loads the scan.
    uint64_t row_index(int64_t line, int64_t col);
    /// Row `index` after loading; std::out_of_range when index >= size().
    uint64_t checked_row(uint64_t index);
    /// Row of grid position (line, col), as row_index(line, col) but without
    /// loading: a lazy scan checks the grid against the recorded dimensions.
    uint64_t grid_row(int64_t line, int64_t col) const;

    /// Copies of rows `rows` (each < size()). A lazy scan reads only the parts
    /// of its file that hold them and stays lazy.
    matrix<int8_t> read_rows(const std::vector<uint64_t> &rows) const;

    // ---- consistency ------------------------------------------------------------
    // The header, labels and starts can disagree with data (setters, header
    // edits, mmap files). Operations that rely on the counts call these first;
    // each throws std::invalid_argument with a fixed message.

    /// nlines * scanspline == rows and scanlen == cols: "Data mismatch with header."
    void check_data_matches_header() const;
    /// one label per row: "Label count does not match the number of scans (nlines * cols)."
    void check_labels_match() const;
    /// one start per row when present: "Starts count does not match the number of scans (nlines * cols)."
    void check_starts_match() const;
    /// All three.
    void check_consistency() const;

    // ---- accessors ----------------------------------------------------------------

    /// Full time axis of the header (sample times in ns).
    std::vector<double> timescale() const;
    /// Time axis of A-scan `index` shifted by its start when starts are present
    /// (std::out_of_range "scan index out of range" beyond them); the full axis otherwise.
    std::vector<double> time(std::optional<uint64_t> index = std::nullopt) const;
    uint64_t header_hash() const { return header.hash(); }
    /// Every sample times 1/128, in float32 (of a loaded scan).
    matrix<float> normalized_data() const;

    /// Validated replacement of labels and names.
    void set_labels(std::vector<int8_t> values, std::vector<std::string> names);

    /// Deep copy after loading this scan.
    sam_scan copy();
    /// Makes this scan a deep copy of `other` (loaded first); no-op for itself.
    void assign(sam_scan &other);
};

/// Copies whole rows: row k of the result is row map[k] of `src` (one memcpy each).
/// Every map entry must be below src.rows.
matrix<int8_t> gather_rows(const matrix<int8_t> &src, const std::vector<uint64_t> &map);

} // namespace veltrax
