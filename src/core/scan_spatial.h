// Rotation, mirroring and cropping of a scan's grid. Like every operation on
// a scan, free functions of a loaded scan: in-place forms take it mutable,
// copy forms const. Labels and starts follow their A-scans.
#pragma once

#include <cstdint>
#include <string>

#include "core/sam_scan.h"

namespace veltrax {

/// degrees taken into [0, 360); anything but a right angle throws
/// std::invalid_argument "degrees must be 90, 180, or 270.".
int32_t right_angle(int32_t degrees);

enum class mirror_axis { x, y };
/// 'x' (columns reversed) or 'y' (lines reversed), ASCII case folded;
/// otherwise std::invalid_argument "orientation must be 'x' or 'y'".
mirror_axis parse_orientation(const std::string &orientation);

/// Rotates the grid clockwise by a right angle (see right_angle).
void rotate(sam_scan &scan, int32_t degrees);
sam_scan rotated(const sam_scan &scan, int32_t degrees);

void mirror(sam_scan &scan, mirror_axis axis);
sam_scan mirrored(const sam_scan &scan, mirror_axis axis);

/// Lines [line_start, line_end) and columns [col_start, col_end).
sam_scan rectangle_select(const sam_scan &scan, int64_t line_start, int64_t line_end, int64_t col_start,
                          int64_t col_end);
void rectangle_select_ip(sam_scan &scan, int64_t line_start, int64_t line_end, int64_t col_start, int64_t col_end);

} // namespace veltrax
