#include "io/h5_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <ctime>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/parallel.h"

namespace veltrax::h5 {

namespace {

// ---- error stack ----------------------------------------------------------------

struct stack_walk {
    std::string innermost;
    bool found = false;
};

herr_t take_innermost(unsigned, const H5E_error2_t *e, void *data) {
    auto *w = static_cast<stack_walk *>(data);
    if (!w->found && e->desc && *e->desc) {
        w->innermost = e->desc;
        w->found = true;
    }
    return 0;
}

// Chunks of a batch are read (or written) by the library on the calling thread
// and (de)compressed on all threads; a batch holds about this many raw bytes.
constexpr size_t kBatchBytes = size_t(64) << 20;

constexpr int kDeflateLevel = 3;
constexpr uint64_t kVectorChunk = 65536;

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

namespace {
/// The library refuses structures whose version it does not know with a
/// message of this kind: what a file written by a newer release gives.
bool is_version_refusal(const std::string &desc) {
    return desc.find("version number") != std::string::npos || desc.find("bad version") != std::string::npos ||
           desc.find("superblock version") != std::string::npos;
}

std::string running_library_version() {
    unsigned major = 0, minor = 0, release = 0;
    if (H5get_libversion(&major, &minor, &release) < 0)
        return "unknown";
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release);
}
} // namespace

[[noreturn]] void fail(const char *api) {
    stack_walk w;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, take_innermost, &w);
    H5Eclear2(H5E_DEFAULT);
    std::string detail = std::string(api) + " failed";
    if (w.found)
        detail += ": " + w.innermost;
    if (w.found && is_version_refusal(w.innermost))
        detail = "the file uses an HDF5 format version that HDF5 " + running_library_version() +
                 " (the library this module runs with) cannot read; it was probably written by a newer HDF5 "
                 "release (" + detail + ")";
    throw error(detail);
}

void library_start() {
    // The library's exit handler closes what is still open; after a file close
    // that failed for good (a full disk) it would close a half-freed file again
    // and crash the process at exit. Everything written here is closed within
    // its call, so nothing needs that handler. (Refused, harmlessly, when the
    // library was already started.)
    static const bool no_exit_handler = [] {
        H5dont_atexit();
        return true;
    }();
    (void)no_exit_handler;
    if (H5check_version(H5_VERS_MAJOR, H5_VERS_MINOR, H5_VERS_RELEASE) < 0)
        fail("H5check_version");
    if (H5open() < 0)
        fail("H5open");
    // Failures are reported through exceptions; the library must not print its
    // own error stack on top of them.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
}

// ---- handles ----------------------------------------------------------------------

namespace {
herr_t close_id(hid_t id) {
    switch (H5Iget_type(id)) {
    case H5I_FILE:
        return H5Fclose(id);
    case H5I_GROUP:
        return H5Gclose(id);
    case H5I_DATASET:
        return H5Dclose(id);
    case H5I_DATASPACE:
        return H5Sclose(id);
    case H5I_DATATYPE:
        return H5Tclose(id);
    case H5I_GENPROP_LST:
        return H5Pclose(id);
    case H5I_ATTR:
        return H5Aclose(id);
    default:
        return H5Idec_ref(id) < 0 ? -1 : 0;
    }
}
} // namespace

void handle::close() {
    if (id_ < 0)
        return;
    const hid_t id = std::exchange(id_, H5I_INVALID_HID);
    if (close_id(id) < 0)
        fail("H5close");
}

void handle::reset() noexcept {
    if (id_ < 0)
        return;
    const hid_t id = std::exchange(id_, H5I_INVALID_HID);
    if (close_id(id) < 0)
        H5Eclear2(H5E_DEFAULT);
}

handle make(hid_t id, const char *api) {
    if (id < 0)
        fail(api);
    return handle(id);
}

void ensure_room(hid_t obj, uint64_t bytes) {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_FSIZE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
        return;
    handle file = make(H5Iget_file_id(obj), "H5Iget_file_id");
    hsize_t size = 0;
    check(H5Fget_filesize(file, &size), "H5Fget_filesize");
    // Room for the bytes (deflate may grow them slightly) and the metadata after them.
    const uint64_t need = bytes + bytes / 64 + (uint64_t(1) << 16);
    if (size > lim.rlim_cur || need > lim.rlim_cur - size)
        throw error(errno_text(EFBIG));
}

// ---- file paths --------------------------------------------------------------------

std::string file_extension(const std::string &path) { return std::filesystem::path(path).extension().string(); }

void check_extension(const std::string &path, const std::vector<std::string> &allowed) {
    std::string ext = file_extension(path);
    for (char &c : ext)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (std::find(allowed.begin(), allowed.end(), ext) == allowed.end())
        throw std::invalid_argument("Unsupported file extension for path: " + path);
}

handle open_read_only(const std::string &path) {
    library_start();
    return make(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), "H5Fopen");
}

handle open_dataset(hid_t loc, const char *name) {
    handle dset = make(H5Dopen2(loc, name, H5P_DEFAULT), "H5Dopen2");
    handle dcpl = make(H5Dget_create_plist(dset), "H5Dget_create_plist");
    if (H5Pget_layout(dcpl) != H5D_CHUNKED)
        return dset;
    handle space = make(H5Dget_space(dset), "H5Dget_space");
    const int rank = check(H5Sget_simple_extent_ndims(space), "H5Sget_simple_extent_ndims");
    std::vector<hsize_t> dims(static_cast<size_t>(rank)), maxdims(static_cast<size_t>(rank)),
        chunk(static_cast<size_t>(rank) + 1);
    if (rank > 0)
        check(H5Sget_simple_extent_dims(space, dims.data(), maxdims.data()), "H5Sget_simple_extent_dims");
    handle type = make(H5Dget_type(dset), "H5Dget_type");
    // A chunk never spans more than a fixed dimension, and holds at most 4 GiB;
    // the library's readers (1.10) index out of their buffers on such chunks.
    bool ok = H5Pget_chunk(dcpl, rank + 1, chunk.data()) == rank;
    uint64_t bytes = H5Tget_size(type);
    for (int i = 0; ok && i < rank; ++i) {
        ok = chunk[i] > 0 && (maxdims[i] == H5S_UNLIMITED || chunk[i] <= maxdims[i]) &&
             chunk[i] <= (uint64_t(1) << 32) / std::max<uint64_t>(bytes, 1);
        bytes *= chunk[i];
        ok = ok && bytes <= (uint64_t(1) << 32);
    }
    H5Eclear2(H5E_DEFAULT);
    if (!ok)
        throw error("dataset '" + std::string(name) + "' has an invalid chunk layout");
    return dset;
}

namespace {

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
    if (fd < 0)
        throw error("unable to create the file: " + errno_text(errno));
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

// ---- links and attributes -------------------------------------------------------------

bool exists(hid_t loc, const char *name) { return check(H5Lexists(loc, name, H5P_DEFAULT), "H5Lexists") > 0; }

namespace {
void write_scalar_attribute(hid_t loc, const char *name, hid_t type, const void *value) {
    handle space = make(H5Screate(H5S_SCALAR), "H5Screate");
    handle attr = make(H5Acreate2(loc, name, type, space, H5P_DEFAULT, H5P_DEFAULT), "H5Acreate2");
    check(H5Awrite(attr, type, value), "H5Awrite");
}
} // namespace

void write_attribute_int64(hid_t loc, const char *name, int64_t v) {
    write_scalar_attribute(loc, name, H5T_NATIVE_INT64, &v);
}
void write_attribute_double(hid_t loc, const char *name, double v) {
    write_scalar_attribute(loc, name, H5T_NATIVE_DOUBLE, &v);
}
void write_attribute_uint8(hid_t loc, const char *name, uint8_t v) {
    write_scalar_attribute(loc, name, H5T_NATIVE_UINT8, &v);
}
void write_attribute_string(hid_t loc, const char *name, const std::string &v) {
    handle type = make(H5Tcopy(H5T_C_S1), "H5Tcopy");
    check(H5Tset_size(type, H5T_VARIABLE), "H5Tset_size");
    check(H5Tset_cset(type, H5T_CSET_UTF8), "H5Tset_cset");
    check(H5Tset_strpad(type, H5T_STR_NULLTERM), "H5Tset_strpad");
    const char *text = v.c_str();
    write_scalar_attribute(loc, name, type, &text);
}

// ---- datasets -----------------------------------------------------------------------------

uint64_t element_count(hid_t dset) {
    handle space = make(H5Dget_space(dset), "H5Dget_space");
    return static_cast<uint64_t>(check(H5Sget_simple_extent_npoints(space), "H5Sget_simple_extent_npoints"));
}

std::vector<hsize_t> dimensions(hid_t dset) {
    handle space = make(H5Dget_space(dset), "H5Dget_space");
    const int rank = check(H5Sget_simple_extent_ndims(space), "H5Sget_simple_extent_ndims");
    std::vector<hsize_t> dims(static_cast<size_t>(rank));
    if (rank > 0)
        check(H5Sget_simple_extent_dims(space, dims.data(), nullptr), "H5Sget_simple_extent_dims");
    return dims;
}

namespace {
/// Frees the texts the library allocated for variable-length strings.
struct vl_texts {
    std::vector<char *> p;
    explicit vl_texts(size_t n) : p(n, nullptr) {}
    ~vl_texts() {
        for (char *s : p)
            if (s)
                H5free_memory(s);
    }
};

std::string without_trailing_zeros(const char *bytes, size_t size) {
    size_t n = size;
    while (n > 0 && bytes[n - 1] == '\0')
        --n;
    return std::string(bytes, n);
}
} // namespace

std::vector<std::string> read_string_dataset(hid_t dset) {
    handle type = make(H5Dget_type(dset), "H5Dget_type");
    if (check(H5Tget_class(type), "H5Tget_class") != H5T_STRING)
        throw std::runtime_error("expected a string dataset");
    const uint64_t n = element_count(dset);
    std::vector<std::string> out;
    if (n == 0)
        return out;
    out.reserve(n);
    if (check(H5Tis_variable_str(type), "H5Tis_variable_str") > 0) {
        vl_texts texts(n);
        check(H5Dread(dset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, texts.p.data()), "H5Dread");
        for (char *s : texts.p)
            out.emplace_back(s ? s : "");
    } else {
        const size_t size = H5Tget_size(type);
        if (size == 0)
            fail("H5Tget_size");
        std::vector<char> buf(array2d<char>::checked_size(n, size));
        check(H5Dread(dset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf.data()), "H5Dread");
        for (uint64_t i = 0; i < n; ++i)
            out.push_back(without_trailing_zeros(buf.data() + i * size, size));
    }
    return out;
}

void write_string_dataset(hid_t loc, const char *name, const std::vector<std::string> &strings) {
    size_t size = 1;
    for (const std::string &s : strings)
        size = std::max(size, s.size());
    const hsize_t n = strings.size();
    handle type = make(H5Tcopy(H5T_C_S1), "H5Tcopy");
    check(H5Tset_size(type, size), "H5Tset_size");
    check(H5Tset_strpad(type, H5T_STR_NULLTERM), "H5Tset_strpad");
    handle space = make(H5Screate_simple(1, &n, nullptr), "H5Screate_simple");
    handle dcpl = make(H5Pcreate(H5P_DATASET_CREATE), "H5Pcreate");
    if (n > 0) {
        const hsize_t chunk = 1;
        check(H5Pset_chunk(dcpl, 1, &chunk), "H5Pset_chunk");
        check(H5Pset_deflate(dcpl, kDeflateLevel), "H5Pset_deflate");
    }
    handle dset = make(H5Dcreate2(loc, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT), "H5Dcreate2");
    if (n == 0)
        return;
    ensure_room(dset, n * size);
    std::vector<char> buf(array2d<char>::checked_size(n, size), '\0');
    for (size_t i = 0; i < strings.size(); ++i)
        std::memcpy(buf.data() + i * size, strings[i].data(), strings[i].size());
    check(H5Dwrite(dset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf.data()), "H5Dwrite");
}

std::vector<int32_t> read_int32_vector(hid_t dset) {
    std::vector<int32_t> v(element_count(dset));
    if (!v.empty())
        check(H5Dread(dset, H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), "H5Dread");
    return v;
}

std::vector<int8_t> read_int8_vector(hid_t dset) {
    std::vector<int8_t> v(element_count(dset));
    if (!v.empty())
        check(H5Dread(dset, H5T_NATIVE_INT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), "H5Dread");
    return v;
}

void write_vector_dataset(hid_t loc, const char *name, hid_t type, const void *values, uint64_t n) {
    const hsize_t dims = n;
    handle space = make(H5Screate_simple(1, &dims, nullptr), "H5Screate_simple");
    handle dcpl = make(H5Pcreate(H5P_DATASET_CREATE), "H5Pcreate");
    if (n > 0) {
        const hsize_t chunk = std::min<uint64_t>(n, kVectorChunk);
        check(H5Pset_chunk(dcpl, 1, &chunk), "H5Pset_chunk");
        check(H5Pset_deflate(dcpl, kDeflateLevel), "H5Pset_deflate");
    }
    handle dset = make(H5Dcreate2(loc, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT), "H5Dcreate2");
    if (n > 0) {
        ensure_room(dset, n * H5Tget_size(type));
        check(H5Dwrite(dset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), "H5Dwrite");
    }
}

// ---- matrices: chunk-parallel deflate ------------------------------------------------------

namespace {

/// Inflates one zlib stream into exactly `out_size` bytes at `out`.
bool inflate_exact(const unsigned char *in, size_t in_size, unsigned char *out, size_t out_size) {
    uLongf produced = static_cast<uLongf>(out_size);
    return uncompress(out, &produced, in, static_cast<uLong>(in_size)) == Z_OK && produced == out_size;
}

/// Compresses `in` as one zlib stream (the deflate filter's format) into `out`,
/// which holds compressBound(in_size) bytes; returns the stream size.
size_t deflate_into(const unsigned char *in, size_t in_size, unsigned char *out, size_t out_cap) {
    uLongf produced = static_cast<uLongf>(out_cap);
    if (compress2(out, &produced, in, static_cast<uLong>(in_size), kDeflateLevel) != Z_OK)
        throw error("deflate: compression failed");
    return static_cast<size_t>(produced);
}

/// The layout facts the chunk-parallel paths rely on.
struct row_chunks {
    uint64_t chunk_rows = 0;
    bool ok = false;
};

/// Whole-row chunks with deflate as the only filter and a stored type equal
/// to the memory type: exactly what direct chunk reads can decode.
row_chunks deflate_row_chunks(hid_t dset, hid_t mem_type, uint64_t cols) {
    row_chunks r;
    handle ftype = make(H5Dget_type(dset), "H5Dget_type");
    if (check(H5Tequal(ftype, mem_type), "H5Tequal") <= 0)
        return r;
    handle dcpl = make(H5Dget_create_plist(dset), "H5Dget_create_plist");
    if (H5Pget_layout(dcpl) != H5D_CHUNKED)
        return r;
    hsize_t cdims[2] = {0, 0};
    if (H5Pget_chunk(dcpl, 2, cdims) != 2 || cdims[1] != cols || cdims[0] == 0)
        return r;
    if (H5Pget_nfilters(dcpl) != 1)
        return r;
    unsigned flags = 0, config = 0;
    size_t nelem = 0;
    char fname[16];
    if (H5Pget_filter2(dcpl, 0, &flags, &nelem, nullptr, sizeof fname, fname, &config) != H5Z_FILTER_DEFLATE)
        return r;
    r.chunk_rows = cdims[0];
    r.ok = true;
    return r;
}

} // namespace

void read_matrix_into(hid_t dset, hid_t mem_type, size_t elem_size, void *out, uint64_t rows, uint64_t cols) {
    if (rows == 0 || cols == 0)
        return;
    const row_chunks layout = deflate_row_chunks(dset, mem_type, cols);
    H5Eclear2(H5E_DEFAULT);
    const uint64_t row_bytes = cols * elem_size;
    const uint64_t nchunks = layout.ok ? (rows + layout.chunk_rows - 1) / layout.chunk_rows : 0;
    std::vector<hsize_t> stored(nchunks, 0);
    bool direct = layout.ok && layout.chunk_rows <= std::numeric_limits<size_t>::max() / row_bytes;
    // Stored chunks are never larger than deflate's worst case (or the raw chunk).
    const uint64_t max_stored =
        direct ? std::max<uint64_t>(layout.chunk_rows * row_bytes,
                                    compressBound(static_cast<uLong>(layout.chunk_rows * row_bytes)))
               : 0;
    for (uint64_t k = 0; direct && k < nchunks; ++k) {
        const hsize_t offset[2] = {k * layout.chunk_rows, 0};
        // A chunk never written holds the fill value, and a size beyond any
        // valid chunk means damage: both are left to the library.
        if (H5Dget_chunk_storage_size(dset, offset, &stored[k]) < 0 || stored[k] == 0 || stored[k] > max_stored)
            direct = false;
    }
    H5Eclear2(H5E_DEFAULT);
    if (!direct) {
        check(H5Dread(dset, mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, out), "H5Dread");
        return;
    }

    auto *dst = static_cast<unsigned char *>(out);
    const size_t chunk_bytes = static_cast<size_t>(layout.chunk_rows * row_bytes);
    uint64_t k0 = 0;
    std::vector<unsigned char> raw;
    while (k0 < nchunks) {
        // One batch: compressed chunks read in file order, then inflated in parallel.
        uint64_t k1 = k0;
        size_t total = 0;
        while (k1 < nchunks && (k1 == k0 || total + stored[k1] <= kBatchBytes))
            total += stored[k1++];
        raw.resize(total);
        std::vector<size_t> at(k1 - k0 + 1, 0);
        std::vector<uint32_t> mask(k1 - k0, 0);
        for (uint64_t k = k0; k < k1; ++k) {
            const hsize_t offset[2] = {k * layout.chunk_rows, 0};
            check(H5Dread_chunk(dset, H5P_DEFAULT, offset, &mask[k - k0], raw.data() + at[k - k0]), "H5Dread_chunk");
            at[k - k0 + 1] = at[k - k0] + stored[k];
        }
        std::vector<char> decoded(k1 - k0, 0);
        parallel_rows(k1 - k0, 2, [&](uint64_t i) {
            const uint64_t k = k0 + i;
            const uint64_t first = k * layout.chunk_rows;
            const uint64_t n = std::min<uint64_t>(layout.chunk_rows, rows - first);
            const unsigned char *src = raw.data() + at[i];
            const size_t src_size = at[i + 1] - at[i];
            unsigned char *target = dst + first * row_bytes;
            // The last chunk may extend past the matrix: decode it aside.
            std::vector<unsigned char> scratch;
            if (n < layout.chunk_rows) {
                scratch.resize(chunk_bytes);
                target = scratch.data();
            }
            bool ok = false;
            if (mask[i] == 0)
                ok = inflate_exact(src, src_size, target, chunk_bytes);
            else if ((mask[i] & 1u) && src_size == chunk_bytes) { // stored with the filter skipped
                std::memcpy(target, src, chunk_bytes);
                ok = true;
            }
            if (ok && !scratch.empty())
                std::memcpy(dst + first * row_bytes, scratch.data(), static_cast<size_t>(n * row_bytes));
            decoded[i] = ok;
        });
        // Anything this path does not decode (a damaged chunk, an unusual
        // storage option) is left to the library, which reads it or reports why not.
        if (std::find(decoded.begin(), decoded.end(), 0) != decoded.end()) {
            check(H5Dread(dset, mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, out), "H5Dread");
            return;
        }
        k0 = k1;
    }
}

handle create_matrix_dataset(hid_t loc, const char *name, hid_t type, uint64_t rows, uint64_t cols,
                             uint64_t chunk_rows) {
    const hsize_t dims[2] = {rows, cols};
    const hsize_t cdims[2] = {chunk_rows, cols};
    handle space = make(H5Screate_simple(2, dims, nullptr), "H5Screate_simple");
    handle dcpl = make(H5Pcreate(H5P_DATASET_CREATE), "H5Pcreate");
    check(H5Pset_chunk(dcpl, 2, cdims), "H5Pset_chunk");
    check(H5Pset_deflate(dcpl, kDeflateLevel), "H5Pset_deflate");
    return make(H5Dcreate2(loc, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT), "H5Dcreate2");
}

namespace {
/// Rows [first, first + n) of a 2-D dataset written through the library.
void write_rows_through_library(hid_t dset, hid_t type, const void *data, uint64_t first, uint64_t n,
                                uint64_t cols) {
    if (n == 0)
        return;
    const hsize_t start[2] = {first, 0};
    const hsize_t count[2] = {n, cols};
    handle file_space = make(H5Dget_space(dset), "H5Dget_space");
    check(H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start, nullptr, count, nullptr), "H5Sselect_hyperslab");
    handle mem_space = make(H5Screate_simple(2, count, nullptr), "H5Screate_simple");
    handle ftype = make(H5Dget_type(dset), "H5Dget_type");
    ensure_room(dset, n * cols * H5Tget_size(ftype));
    check(H5Dwrite(dset, type, mem_space, file_space, H5P_DEFAULT, data), "H5Dwrite");
}
} // namespace

void write_matrix_rows(hid_t dset, hid_t type, size_t elem_size, uint64_t first, uint64_t n, const void *data) {
    const std::vector<hsize_t> dims = dimensions(dset);
    if (dims.size() != 2)
        throw std::runtime_error("expected a 2-D dataset");
    const uint64_t rows = dims[0], cols = dims[1];
    if (first > rows || n > rows - first)
        throw error("row block outside the dataset");
    if (n == 0 || cols == 0)
        return;
    const auto *src = static_cast<const unsigned char *>(data);
    const uint64_t row_bytes = cols * elem_size;
    const row_chunks layout = deflate_row_chunks(dset, type, cols);
    H5Eclear2(H5E_DEFAULT);
    if (!layout.ok || layout.chunk_rows > std::numeric_limits<size_t>::max() / row_bytes) {
        write_rows_through_library(dset, type, data, first, n, cols);
        return;
    }
    const uint64_t cr = layout.chunk_rows;
    // Chunks wholly inside the block are compressed here; the rows of chunks it
    // only partly covers (at its two ends) go through the library, which merges
    // them with what other blocks write.
    const uint64_t end = first + n;
    const uint64_t k_first = (first + cr - 1) / cr;
    const uint64_t k_end = end == rows ? (rows + cr - 1) / cr : end / cr;
    if (k_first >= k_end) {
        write_rows_through_library(dset, type, data, first, n, cols);
        return;
    }
    const uint64_t direct_begin = k_first * cr;
    const uint64_t direct_end = std::min(k_end * cr, rows);
    write_rows_through_library(dset, type, src, first, direct_begin - first, cols);
    write_rows_through_library(dset, type, src + (direct_end - first) * row_bytes, direct_end, end - direct_end,
                               cols);

    const size_t chunk_bytes = static_cast<size_t>(cr * row_bytes);
    const size_t bound = compressBound(static_cast<uLong>(chunk_bytes));
    const uint64_t per_batch = std::max<uint64_t>(1, kBatchBytes / chunk_bytes);
    // Left uninitialised: every slot is written by deflate before it is read, and
    // untouched pages of the last, shorter batch then cost no memory.
    const uint64_t batch = std::min<uint64_t>(per_batch, k_end - k_first);
    std::unique_ptr<unsigned char[]> packed(new unsigned char[static_cast<size_t>(batch) * bound]);
    for (uint64_t k0 = k_first; k0 < k_end; k0 += per_batch) {
        const uint64_t k1 = std::min(k_end, k0 + per_batch);
        std::vector<size_t> size(k1 - k0, 0);
        parallel_rows(k1 - k0, 2, [&](uint64_t i) {
            const uint64_t row0 = (k0 + i) * cr;
            const uint64_t nr = std::min<uint64_t>(cr, rows - row0);
            const unsigned char *in = src + (row0 - first) * row_bytes;
            // The chunk past the dataset's last row is completed with the fill
            // value (zero), as the library itself stores it.
            std::vector<unsigned char> scratch;
            if (nr < cr) {
                scratch.assign(chunk_bytes, 0);
                std::memcpy(scratch.data(), in, static_cast<size_t>(nr * row_bytes));
                in = scratch.data();
            }
            size[i] = deflate_into(in, chunk_bytes, packed.get() + i * bound, bound);
        });
        uint64_t batch_bytes = 0;
        for (uint64_t k = k0; k < k1; ++k)
            batch_bytes += size[k - k0];
        ensure_room(dset, batch_bytes);
        for (uint64_t k = k0; k < k1; ++k) {
            const hsize_t offset[2] = {k * cr, 0};
            check(H5Dwrite_chunk(dset, H5P_DEFAULT, 0, offset, size[k - k0], packed.get() + (k - k0) * bound),
                  "H5Dwrite_chunk");
        }
    }
}

void write_matrix_dataset(hid_t loc, const char *name, hid_t type, size_t elem_size, const void *data,
                          uint64_t rows, uint64_t cols, uint64_t chunk_rows) {
    handle dset = create_matrix_dataset(loc, name, type, rows, cols, chunk_rows);
    if (rows != 0 && cols != 0)
        write_matrix_rows(dset, type, elem_size, 0, rows, data);
}

void create_empty_matrix_dataset(hid_t loc, const char *name, hid_t type, uint64_t rows, uint64_t cols) {
    const hsize_t dims[2] = {rows, cols};
    handle space = make(H5Screate_simple(2, dims, nullptr), "H5Screate_simple");
    make(H5Dcreate2(loc, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), "H5Dcreate2");
}

} // namespace veltrax::h5
