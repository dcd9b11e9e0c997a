// Operations along the time axis of every A-scan of a scan: downsampling,
// cutting to a time window, Z-gating (aligning every A-scan on its first strong
// echo) and C-scan images. They keep the header's sampling fields and the
// per-A-scan starts consistent with the new signals. Every check happens before
// the scan changes. Free functions of a loaded scan, as every scan operation:
// text modes are parsed first (parse_*), so a caller can reject them before
// it loads the scan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/array.h"
#include "core/sam_scan.h"

namespace veltrax {

enum class downsample_mode { decimate, mean, median, sample };

/// "decimate", "mean", "median" or "sample" (exact text); anything else throws
/// std::invalid_argument.
downsample_mode parse_downsample_mode(const std::string &mode);
/// The same, but any text other than "mean", "median" and "sample" means "decimate".
downsample_mode parse_downsample_mode_or_decimate(const std::string &mode);

/// Downsamples in place by `factor`.
void downsample(sam_scan &scan, uint64_t factor, downsample_mode mode);

/// A downsampled deep copy.
sam_scan downsampled(const sam_scan &scan, uint64_t factor, downsample_mode mode);

/// A new scan holding the samples within [start_time, end_time) ns (rounded to
/// whole samples, clamped to the A-scans); starts are kept as they are.
sam_scan time_range_select(const sam_scan &scan, double start_time, double end_time);

/// Replaces this scan with time_range_select(scan, ...) (its path becomes empty).
void time_range_select_ip(sam_scan &scan, double start_time, double end_time);

/// Z-gates in place: every A-scan is cut to `length` samples from its first
/// sample of magnitude >= threshold * 127 (all zeros when there is none), and
/// the starts are updated (folded into tzero when they all agree).
void zgate_ip(sam_scan &scan, double threshold, int64_t length);

/// A Z-gated deep copy.
sam_scan zgate_copy(const sam_scan &scan, double threshold, int64_t length);

/// The starts after every A-scan has been cut to the window of new_length
/// samples that begins at rel[i] (-1: no window). With starts: starts[i] +
/// rel[i], or -1 when either is -1; without: rel itself. Rows of `gated` (the
/// new, not yet installed matrix) whose start is -1 are zeroed. Throws
/// std::invalid_argument when a rel value lies beyond old_length - new_length,
/// std::overflow_error when a shifted start leaves the int32 range.
std::vector<int32_t> remap_starts(const std::optional<std::vector<int32_t>> &starts, const std::vector<int64_t> &rel,
                                  uint64_t old_length, uint64_t new_length, matrix<int8_t> &gated);

/// The C-scan image, nlines x scanspline: "max" and "absmax" (int8) or "power"
/// (float32, the sum of squares).
using scan_image = std::variant<matrix<int8_t>, matrix<float>>;
enum class image_mode { max, absmax, power };
/// "max", "absmax" or "power"; otherwise std::invalid_argument "Unsupported image type: " + mode.
image_mode parse_image_mode(const std::string &mode);
scan_image image(const sam_scan &scan, image_mode mode);

} // namespace veltrax
