// Replace-on-success writing: a new file is built under a temporary name beside
// its target and renamed over it only when complete, so a failed write never
// leaves a partial file or touches an existing one.
#pragma once

#include <hdf5.h>

#include <functional>
#include <string>

namespace veltrax::h5 {

/// Writes a new file at `path` without ever exposing a partial one: `fill` gets
/// a file created in the target's directory under a temporary name; only when
/// it returns and the file closes cleanly is that file renamed over `path`.
/// On any failure the temporary file is removed and an existing file at
/// `path` is left exactly as it was; the exception propagates unchanged.
void write_replacing(const std::string &path, const std::function<void(hid_t file)> &fill);

} // namespace veltrax::h5
