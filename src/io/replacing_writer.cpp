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
constexpr size_t kTempRandom = 6; // mkdtemp's XXXXXX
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
        // The link may be replaced by a longer one after lstat: a reply that
        // fills the buffer may be cut short, so it is asked again with more room.
        std::vector<char> buf(static_cast<size_t>(lst.st_size > 0 ? lst.st_size : PATH_MAX) + 1);
        ssize_t n;
        while ((n = ::readlink(target.c_str(), buf.data(), buf.size())) >= static_cast<ssize_t>(buf.size()))
            buf.resize(buf.size() * 2);
        if (n < 0)
            throw error(errno_text(errno));
        const std::string link(buf.data(), static_cast<size_t>(n));
        if (link.empty())
            throw error(errno_text(ENOENT));
        target = link.front() == '/' ? link : (std::filesystem::path(directory_of(target)) / link).string();
    }
}

/// Closes a descriptor when it goes out of scope.
struct descriptor {
    int fd = -1;
    explicit descriptor(int f) : fd(f) {}
    ~descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
};

bool is_temporary_name(const char *name) {
    const size_t prefix_len = sizeof kTempPrefix - 1;
    return std::strlen(name) == prefix_len + kTempRandom && std::strncmp(name, kTempPrefix, prefix_len) == 0;
}

/// Whether a temporary directory of a killed write is a day old: it, and
/// every file in it (a running write keeps changing its file), untouched for a
/// day. Only plain files of this user inside; `sub` is the directory, opened.
bool stale_directory(int sub, time_t now) {
    struct stat st {};
    if (::fstat(sub, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || now - st.st_mtime < kStaleTempAge)
        return false;
    const int scan = ::dup(sub);
    if (scan < 0)
        return false;
    DIR *d = ::fdopendir(scan);
    if (!d) {
        ::close(scan);
        return false;
    }
    ::rewinddir(d); // the descriptors share one position
    bool stale = true;
    while (const dirent *e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        struct stat in {};
        if (::fstatat(sub, e->d_name, &in, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(in.st_mode) ||
            in.st_uid != ::geteuid() || now - in.st_mtime < kStaleTempAge) {
            stale = false;
            break;
        }
    }
    ::closedir(d);
    return stale;
}

/// Temporaries of this module in the directory `dfd` older than a day: left by
/// a process killed during a write. A temporary is a private directory holding
/// the file being written (plain files of earlier releases are removed too).
/// Only this user's entries are removed; a directory is emptied through its
/// own descriptor, so whatever its name comes to mean meanwhile is not touched.
void remove_stale_temporaries(int dfd) {
    const int scan = ::dup(dfd);
    if (scan < 0)
        return;
    DIR *d = ::fdopendir(scan);
    if (!d) {
        ::close(scan);
        return;
    }
    ::rewinddir(d); // the descriptors share one position
    const time_t now = ::time(nullptr);
    while (const dirent *e = ::readdir(d)) {
        if (!is_temporary_name(e->d_name))
            continue;
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid())
            continue;
        if (S_ISREG(st.st_mode)) {
            if (now - st.st_mtime >= kStaleTempAge)
                ::unlinkat(dfd, e->d_name, 0);
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            continue;
        const descriptor sub(::openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.fd < 0 || !stale_directory(sub.fd, now))
            continue;
        const int list = ::dup(sub.fd);
        if (DIR *inner = list >= 0 ? ::fdopendir(list) : nullptr) {
            std::vector<std::string> names;
            ::rewinddir(inner);
            while (const dirent *f = ::readdir(inner))
                if (std::strcmp(f->d_name, ".") != 0 && std::strcmp(f->d_name, "..") != 0)
                    names.emplace_back(f->d_name);
            ::closedir(inner);
            for (const std::string &n : names)
                ::unlinkat(sub.fd, n.c_str(), 0);
        } else if (list >= 0) {
            ::close(list);
        }
        ::unlinkat(dfd, e->d_name, AT_REMOVEDIR); // only when empty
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
    handle file = make(H5Fcreate(name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl), "H5Fcreate");
    // The library opens without close-on-exec: a program started meanwhile by
    // another thread must not inherit the unfinished file.
    void *vfd = nullptr;
    if (H5Fget_vfd_handle(file, H5P_DEFAULT, &vfd) >= 0 && vfd) {
        const int fd = *static_cast<int *>(vfd);
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0)
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    H5Eclear2(H5E_DEFAULT);
    return file;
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
    // A new file gets the permissions a plain create would give it; a replaced
    // one keeps its own.
    const mode_t mode = target_exists && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : (0666 & ~process_umask());

    // The new file is written in a private directory (mode 0700) made next to
    // the target, so that the final rename stays within one file system and
    // is atomic. Nobody else can put anything in it, and every step after its
    // creation goes through descriptors: the library writes only into a file
    // this process created, whatever is done to the names around it.
    const std::string dir = directory_of(target);
    const descriptor dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.fd < 0) {
        const int err = errno;
        throw os_error(err, path, "unable to create the file: " + errno_text(err));
    }
    const std::string templ = (std::filesystem::path(dir) / (std::string(kTempPrefix) + "XXXXXX")).string();
    std::vector<char> made(templ.begin(), templ.end());
    made.push_back('\0');
    if (!::mkdtemp(made.data())) {
        const int err = errno;
        throw os_error(err, path, "unable to create the file: " + errno_text(err));
    }
    const std::string tmp_dir(made.data());
    const std::string tmp_name = std::filesystem::path(tmp_dir).filename().string();
    const std::string inner = tmp_name; // the file in it: a short name that fits wherever the target's does
    const descriptor tfd(::openat(dfd.fd, tmp_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat tst {};
    if (tfd.fd < 0 || ::fstat(tfd.fd, &tst) != 0 || tst.st_uid != ::geteuid() || (tst.st_mode & 0777) != 0700) {
        const int err = tfd.fd < 0 ? errno : EEXIST;
        ::rmdir(tmp_dir.c_str());
        throw error("unable to create the file: " + errno_text(err));
    }
    // The library opens by name: the name of the directory held open, through
    // /proc, which no rename or link can redirect. Without /proc, its path.
    std::string lib_name = "/proc/self/fd/" + std::to_string(tfd.fd);
    struct stat via {};
    if (::stat(lib_name.c_str(), &via) == 0 && via.st_dev == tst.st_dev && via.st_ino == tst.st_ino)
        lib_name += "/" + inner;
    else
        lib_name = tmp_dir + "/" + inner;
    auto discard_temporary = [&] {
        ::unlinkat(tfd.fd, inner.c_str(), 0);
        ::unlinkat(dfd.fd, tmp_name.c_str(), AT_REMOVEDIR);
    };

    try {
        handle file = create_file(lib_name);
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
        const descriptor fd(::openat(tfd.fd, inner.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.fd < 0)
            throw error("unable to write the file: " + errno_text(errno));
        ::fchmod(fd.fd, mode);
        // The data reaches the disk before the name does: after a power cut the
        // target holds either the old file or the whole new one.
        if (::fsync(fd.fd) != 0)
            throw error("unable to write the file: " + errno_text(errno));
        const std::string base = std::filesystem::path(target).filename().string();
        if (::renameat(tfd.fd, inner.c_str(), dfd.fd, base.c_str()) != 0)
            throw error("unable to replace the file: " + errno_text(errno));
    } catch (const error &e) {
        discard_temporary();
        std::string detail = replace_all(e.detail(), lib_name, path);
        detail = replace_all(replace_all(detail, tmp_dir + "/" + inner, path), tmp_dir, path);
        throw error(replace_all(detail, tmp_name, path));
    } catch (...) {
        discard_temporary();
        throw;
    }
    ::unlinkat(dfd.fd, tmp_name.c_str(), AT_REMOVEDIR);
    // The rename itself is made durable by syncing the directory that holds it;
    // file systems that cannot sync a directory say so with EINVAL. The target
    // is replaced by now: a failure here says so.
    if (::fsync(dfd.fd) != 0) {
        const int err = errno;
        if (err != EINVAL && err != EROFS)
            throw error("the file was replaced, but syncing its directory failed (" + errno_text(err) +
                        "): the replacement may not survive a power cut");
    }
    remove_stale_temporaries(dfd.fd);
}

} // namespace veltrax::h5
