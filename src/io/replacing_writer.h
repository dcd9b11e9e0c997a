// Replace-on-success writing: a new file is built under a temporary name beside
// its target and renamed over it only when complete, so a failed write never
// leaves a partial file or touches an existing one.
#pragma once

#include <hdf5.h>

#include <functional>
#include <string>

namespace veltrax::h5 {

/// Writes a new file at `path` without ever exposing a partial one: `fill` gets
/// a file created in a private directory made in the target's directory under
/// a short temporary name (".veltrax-tmp-XXXXXX", so any legal target name
/// works); only when it returns and the file is flushed, closed and synced is
/// that file renamed over `path`, and the directory synced after (a failure of
/// that last sync is reported as such: the target is replaced by then).
/// The file is reached only through the private directory's descriptor, so a
/// link or file put at any name on the way is never written through. A symbolic link at `path` is followed
/// and the file it names replaced (a dangling link creates it; a loop fails
/// with ELOOP). On any failure every HDF5 object of the file is released, the
/// temporary is removed and an existing file at `path` is left exactly as
/// it was; library errors name `path`, never the temporary name, and other
/// exceptions propagate unchanged. After a success, temporaries of this
/// writer older than a day in that directory (left by a killed process) are removed.
void write_replacing(const std::string &path, const std::function<void(hid_t file)> &fill);

} // namespace veltrax::h5
