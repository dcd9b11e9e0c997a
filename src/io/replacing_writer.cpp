#include "io/replacing_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/interrupt.h"
#include "io/h5_handle.h"

namespace veltrax::h5 {

namespace {

mode_t process_umask() {
    // /proc gives the mask without changing it; umask() is the fallback, which
    // briefly sets it and must restore it at once.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    const mode_t m = ::umask(022);
    ::umask(m);
    return m;
}

std::string errno_text(int err) { return std::strerror(err); }

} // namespace

void write_replacing(const std::string &path, const std::function<void(hid_t)> &fill) {
    library_start();
    namespace fs = std::filesystem;

    // Replace what the path names: through a symbolic link, the file it points to.
    std::string target = path;
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        if (char *real = ::realpath(path.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    }
    struct stat st {};
    const bool target_exists = ::stat(target.c_str(), &st) == 0;

    // The temporary file lives next to the target so that the final rename
    // stays within one file system and is atomic.
    const fs::path tp(target);
    fs::path dir = tp.parent_path();
    if (dir.empty())
        dir = ".";
    std::string templ = (dir / ("." + tp.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        throw error("unable to create a temporary file in '" + dir.string() + "': " + errno_text(errno));
    const std::string tmp(name.data());
    // A new file gets the permissions a plain create would give it; a replaced
    // one keeps its own.
    const mode_t mode = target_exists && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : (0666 & ~process_umask());
    ::fchmod(fd, mode);
    ::close(fd);

    try {
        handle file = make(H5Fcreate(tmp.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), "H5Fcreate");
        fill(file);
        file.close(); // flushes; a failure here must not replace the target
        check_interrupt(); // the last point at which a stopped write leaves the target as it was
        if (std::rename(tmp.c_str(), target.c_str()) != 0)
            throw error("unable to replace '" + target + "': " + errno_text(errno));
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
}

} // namespace veltrax::h5
