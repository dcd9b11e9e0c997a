// Which file a path or a descriptor names, and which version of it: readers
// that keep a file open across calls compare it before they trust what they
// read at opening.
#pragma once

#include <hdf5.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace veltrax {

/// What tells one file from another, and one version of a file from the next.
struct file_identity {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    /// Changes with every write and cannot be set back by the writer (as
    /// utime() sets mtime back), so a same-size rewrite is still told apart.
    int64_t ctime_ns = 0;
    bool operator==(const file_identity &o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
    }
    bool operator!=(const file_identity &o) const { return !(*this == o); }
};

file_identity identity_of(const struct stat &st);

/// Identity of the file now at `path`; false when it cannot be had (removed, unreadable).
bool identity_at(const std::string &path, file_identity &out);

/// Identity of the file the library holds open (through its descriptor, so not
/// a file put under the same name in between); the path's file when the driver
/// has no descriptor to give. h5::error when neither can be had.
file_identity open_file_identity(hid_t file, const std::string &path);

} // namespace veltrax
