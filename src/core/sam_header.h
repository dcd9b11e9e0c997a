// The acquisition header: grid geometry, sampling, timing and settings.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "base/object_lock.h"

namespace veltrax {

/// One value of the header's `extra` map. The alternative order is the kind
/// order: int, double, bool, string.
using extra_value = std::variant<int64_t, double, bool, std::string>;

/// `extra` is ordered by key, compared as byte strings; every traversal
/// (JSON form, hash, equality, files) visits entries in this order.
using extra_map = std::map<std::string, extra_value>;

struct sam_header {
    int64_t scanspline = 0;    // A-scans per line (grid columns)
    int64_t nlines = 0;        // number of lines (grid rows)
    int64_t scanlen = 0;       // samples per A-scan
    double samplerate = 0.0;   // MHz
    int64_t tzero = 0;         // ns
    double resolution = 0.0;   // um per pixel
    bool interpolated = false;
    bool quality = true;
    std::string mode;
    std::string transducer_in;
    std::string transducer_through;
    std::string cellid;
    int64_t downsample_factor = 1;
    extra_map extra;
    /// Taken by callers that share the object between threads; never copied.
    object_lock lock;

    sam_header() = default;
    sam_header(int64_t scanspline, int64_t nlines, int64_t scanlen, double samplerate, int64_t tzero,
               double resolution, bool interpolated, bool quality, std::string mode, std::string transducer_in,
               std::string transducer_through, std::string cellid, int64_t downsample_factor, extra_map extra);

    /// Sample times in ns: tzero + (start + i) * 1000 / samplerate for
    /// i = 0 .. n-1, where end < start means end = scanlen and n = end - start
    /// (empty when n <= 0). Checks the rate as sample_period_ns() does.
    std::vector<double> time(int64_t start = 0, int64_t end = -1) const;

    /// 1000 / samplerate, the time between samples in ns. A header stores any
    /// rate; whatever computes with it asks here (or check_samplerate()), so a
    /// zero, negative or non-finite rate fails with std::invalid_argument
    /// "samplerate must be positive and finite" instead of giving NaN times.
    double sample_period_ns() const;
    void check_samplerate() const { (void)sample_period_ns(); }

    /// Stable 64-bit hash (FNV-1a per field, combined in declaration order).
    uint64_t hash() const;

    friend bool operator==(const sam_header &a, const sam_header &b);
    friend bool operator!=(const sam_header &a, const sam_header &b) { return !(a == b); }
};

} // namespace veltrax

