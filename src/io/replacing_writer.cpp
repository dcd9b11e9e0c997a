#include "io/replacing_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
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

// Temporary files of write_replacing: a short fixed name, so that it fits in
// a directory whenever the target's own name does, and recognisable, so that
// those left by a killed process can be removed later.
constexpr char kTempPrefix[] = ".veltrax-tmp-";
constexpr size_t kTempRandom = 6; // mkstemp's XXXXXX
constexpr time_t kStaleTempAge = 24 * 60 * 60;
constexpr int kMaxSymlinks = 40; // the kernel's own limit for one lookup

std::string directory_of(const std::string &file) {
    std::string dir = std::filesystem::path(file).parent_path().string();
    return dir.empty() ? "." : dir;
}

/// Follows symbolic links at `path` to the name that is to be replaced; a
/// dangling link gives the name it points to (which is then created). A loop
/// fails as the system would (ELOOP).
std::string resolve_links(const std::string &path) {
    std::string target = path;
    for (int hops = 0;; ++hops) {
        struct stat lst {};
        if (::lstat(target.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode))
            return target;
        if (hops == kMaxSymlinks)
            throw error(errno_text(ELOOP));
        std::vector<char> buf(static_cast<size_t>(lst.st_size > 0 ? lst.st_size : PATH_MAX) + 1);
        const ssize_t n = ::readlink(target.c_str(), buf.data(), buf.size());
        if (n < 0)
            throw error(errno_text(errno));
        const std::string link(buf.data(), static_cast<size_t>(std::min<ssize_t>(n, buf.size())));
        target = link.front() == '/' ? link : (std::filesystem::path(directory_of(target)) / link).string();
    }
}

/// Temporary files of this module in `dir` older than a day: left by a process
/// killed during a write. Only regular files of this user are removed.
void remove_stale_temporaries(const std::string &dir) {
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return;
    const time_t now = ::time(nullptr);
    const size_t prefix_len = sizeof kTempPrefix - 1;
    while (const dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() != prefix_len + kTempRandom || name.compare(0, prefix_len, kTempPrefix) != 0)
            continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid() || now - st.st_mtime < kStaleTempAge)
            continue;
        ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

/// The library's messages may quote the file it was given: the caller knows
/// only their own path.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    if (from.empty())
        return text;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

/// Creates the HDF5 file on the temporary name. With the strong close degree
/// closing the file releases every object still open in it.
handle create_file(const std::string &name) {
    handle fapl = make(H5Pcreate(H5P_FILE_ACCESS), "H5Pcreate");
    check(H5Pset_fclose_degree(fapl, H5F_CLOSE_STRONG), "H5Pset_fclose_degree");
    return make(H5Fcreate(name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl), "H5Fcreate");
}

/// Closes a file that is being thrown away. A close flushes, and a flush that
/// fails (disk full) leaves the library with an identifier it can neither use
/// nor release; so the file's descriptor is first pointed at anonymous memory,
/// where the last writes succeed and vanish.
void discard_file(handle &file) {
    void *vfd = nullptr;
    if (H5Fget_vfd_handle(file, H5P_DEFAULT, &vfd) >= 0 && vfd) {
        const int mem = ::memfd_create("veltrax-discarded", MFD_CLOEXEC);
        if (mem >= 0) {
            ::dup2(mem, *static_cast<int *>(vfd));
            ::close(mem);
        }
    }
    H5Eclear2(H5E_DEFAULT);
    file.reset();
}

} // namespace

void write_replacing(const std::string &path, const std::function<void(hid_t)> &fill) {
    library_start();
    // Replace what the path names: through symbolic links, the file they point to.
    const std::string target = resolve_links(path);
    struct stat st {};
    const bool target_exists = ::stat(target.c_str(), &st) == 0;

    // The temporary file lives next to the target so that the final rename
    // stays within one file system and is atomic.
    const std::string dir = directory_of(target);
    const std::string templ = (std::filesystem::path(dir) / (std::string(kTempPrefix) + "XXXXXX")).string();
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        const int err = errno;
        throw os_error(err, path, "unable to create the file: " + errno_text(err));
    }
    const std::string tmp(name.data());
    // A new file gets the permissions a plain create would give it; a replaced
    // one keeps its own.
    const mode_t mode = target_exists && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : (0666 & ~process_umask());
    ::fchmod(fd, mode);

    try {
        handle file = create_file(tmp);
        try {
            fill(file);
            // Flushed while still open, so that a failure can be closed cleanly.
            check(H5Fflush(file, H5F_SCOPE_GLOBAL), "H5Fflush");
        } catch (...) {
            discard_file(file);
            throw;
        }
        file.close(); // a failure here must not replace the target
        check_interrupt(); // the last point at which a stopped write leaves the target as it was
        // The data reaches the disk before the name does: after a power cut the
        // target holds either the old file or the whole new one.
        if (::fsync(fd) != 0)
            throw error("unable to write the file: " + errno_text(errno));
        if (std::rename(tmp.c_str(), target.c_str()) != 0)
            throw error("unable to replace the file: " + errno_text(errno));
    } catch (const error &e) {
        ::close(fd);
        ::unlink(tmp.c_str());
        const std::string tmp_name = std::filesystem::path(tmp).filename().string();
        throw error(replace_all(replace_all(e.detail(), tmp, path), tmp_name, path));
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    ::close(fd);
    // The rename itself is made durable by syncing the directory that holds it;
    // file systems that cannot sync a directory say so with EINVAL.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        const int rc = ::fsync(dfd);
        const int err = errno;
        ::close(dfd);
        if (rc != 0 && err != EINVAL && err != EROFS)
            throw error("unable to write the file: " + errno_text(err));
    }
    remove_stale_temporaries(dir);
}

} // namespace veltrax::h5
