// A scan to and from its .h5sam file: the file-layer entry points of SAMScan
// (the scan itself knows no file format).
#pragma once

#include <string>

#include "core/sam_scan.h"

namespace veltrax {

/// Loads a .h5sam file ("File format not supported: " + path otherwise); with
/// mmap the signals stay in the file until first needed.
sam_scan read_scan(const std::string &path, bool mmap = false);

/// Writes the scan, loaded first, as a .h5sam file ("Output path must end
/// with .h5sam", checked before loading).
void write_scan(const std::string &out_path, sam_scan &scan);

} // namespace veltrax
