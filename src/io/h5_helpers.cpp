#include "io/h5_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <omp.h>
#include "io/deflate_codec.h"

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

// Chunks of a batch are compressed on all threads and then written by the
// library on the calling thread; a batch holds about this many raw bytes.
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

[[noreturn]] void fail(const char *api) {
    stack_walk w;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, take_innermost, &w);
    H5Eclear2(H5E_DEFAULT);
    std::string detail = std::string(api) + " failed";
    if (w.found)
        detail += ": " + w.innermost;
    throw error(detail);
}

void library_start() {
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
        if (std::rename(tmp.c_str(), target.c_str()) != 0)
            throw error("unable to replace '" + target + "': " + errno_text(errno));
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
}

// ---- links and attributes -------------------------------------------------------------

handle dataset_create_plist() {
    handle dcpl = make(H5Pcreate(H5P_DATASET_CREATE), "H5Pcreate");
    check(H5Pset_obj_track_times(dcpl, 0), "H5Pset_obj_track_times");
    return dcpl;
}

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
    handle dcpl = dataset_create_plist();
    if (n > 0) {
        const hsize_t chunk = 1;
        check(H5Pset_chunk(dcpl, 1, &chunk), "H5Pset_chunk");
        check(H5Pset_deflate(dcpl, kDeflateLevel), "H5Pset_deflate");
    }
    handle dset = make(H5Dcreate2(loc, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT), "H5Dcreate2");
    if (n == 0)
        return;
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
    handle dcpl = dataset_create_plist();
    if (n > 0) {
        const hsize_t chunk = std::min<uint64_t>(n, kVectorChunk);
        check(H5Pset_chunk(dcpl, 1, &chunk), "H5Pset_chunk");
        check(H5Pset_deflate(dcpl, kDeflateLevel), "H5Pset_deflate");
    }
    handle dset = make(H5Dcreate2(loc, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT), "H5Dcreate2");
    if (n > 0)
        check(H5Dwrite(dset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), "H5Dwrite");
}

// ---- matrices: chunk-parallel deflate ------------------------------------------------------

namespace {

/// Per-thread buffers of the chunk loops.
struct chunk_scratch {
    std::vector<unsigned char> packed, chunk;
};

/// Calls body(k, scratch) for every chunk k in [0, n) on all threads. Chunks
/// are handed out one at a time, so a thread slowed by other work on the
/// machine does not hold up the rest; every chunk's result goes to its own
/// place, so nothing depends on which thread ran it. An exception is carried
/// out of the loop (the lowest chunk's when several fail).
template <class Body> void for_each_chunk(uint64_t n, Body &&body) {
    if (n < 2 || omp_in_parallel()) {
        chunk_scratch scratch;
        for (uint64_t k = 0; k < n; ++k)
            body(k, scratch);
        return;
    }
    std::exception_ptr error;
    uint64_t error_chunk = std::numeric_limits<uint64_t>::max();
#pragma omp parallel
    {
        chunk_scratch scratch;
#pragma omp for schedule(dynamic, 1)
        for (uint64_t k = 0; k < n; ++k) {
            try {
                body(k, scratch);
            } catch (...) {
#pragma omp critical(veltrax_chunk_error)
                if (k < error_chunk) {
                    error_chunk = k;
                    error = std::current_exception();
                }
            }
        }
    }
    if (error)
        std::rethrow_exception(error);
}

/// The layout facts the chunk-parallel paths rely on.
struct row_chunks {
    uint64_t chunk_rows = 0;
    bool ok = false;
};

/// Whole-row chunks with deflate as the only filter and a stored type equal
/// to the memory type: exactly what the chunk codec can decode.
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

/// Where a dataset's chunks can be read from without the library: the
/// descriptor of a file opened with the default (POSIX) driver and the offset
/// of HDF5 address 0 in it (the user block's size). fd < 0 otherwise.
struct raw_file {
    int fd = -1;
    uint64_t base = 0;
};

raw_file raw_file_of(hid_t dset) {
    raw_file r;
    handle file = make(H5Iget_file_id(dset), "H5Iget_file_id");
    handle fapl = make(H5Fget_access_plist(file), "H5Fget_access_plist");
    if (H5Pget_driver(fapl) != H5FD_SEC2)
        return r;
    handle fcpl = make(H5Fget_create_plist(file), "H5Fget_create_plist");
    hsize_t userblock = 0;
    void *vfd = nullptr;
    if (H5Pget_userblock(fcpl, &userblock) < 0 || H5Fget_vfd_handle(file, fapl, &vfd) < 0 || !vfd)
        return r;
    r.fd = *static_cast<int *>(vfd);
    r.base = userblock;
    return r;
}

/// Reads exactly `n` bytes at `offset`; false on an error or a short file.
bool read_exact(int fd, void *buf, size_t n, uint64_t offset) {
    auto *p = static_cast<unsigned char *>(buf);
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

/// One stored chunk: where it lies in the file, its size and its filter mask.
struct chunk_place {
    uint64_t addr = 0;
    uint64_t size = 0;
    unsigned mask = 0;
};

} // namespace

void read_matrix_into(hid_t dset, hid_t mem_type, size_t elem_size, void *out, uint64_t rows, uint64_t cols) {
    if (rows == 0 || cols == 0)
        return;
    const auto library_read = [&] {
        check(H5Dread(dset, mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, out), "H5Dread");
    };
    const row_chunks layout = deflate_row_chunks(dset, mem_type, cols);
    const uint64_t row_bytes = cols * elem_size;
    if (!layout.ok || layout.chunk_rows > std::numeric_limits<size_t>::max() / row_bytes)
        return library_read();
    const raw_file raw = raw_file_of(dset);
    H5Eclear2(H5E_DEFAULT);
    if (raw.fd < 0)
        return library_read();

    const uint64_t cr = layout.chunk_rows;
    const size_t chunk_bytes = static_cast<size_t>(cr * row_bytes);
    // A stored chunk is never larger than deflate's worst case (or the raw chunk).
    const uint64_t max_stored = std::max<uint64_t>(chunk_bytes, deflate::bound(chunk_bytes));
    const uint64_t nchunks = (rows + cr - 1) / cr;
    std::vector<chunk_place> chunks(nchunks);
    for (uint64_t k = 0; k < nchunks; ++k) {
        const hsize_t offset[2] = {k * cr, 0};
        haddr_t addr = HADDR_UNDEF;
        hsize_t size = 0;
        // A chunk never written holds the fill value, and a size beyond any
        // valid chunk means damage: both are left to the library.
        if (H5Dget_chunk_info_by_coord(dset, offset, &chunks[k].mask, &addr, &size) < 0 || addr == HADDR_UNDEF ||
            size == 0 || size > max_stored) {
            H5Eclear2(H5E_DEFAULT);
            return library_read();
        }
        chunks[k] = {raw.base + addr, size, chunks[k].mask};
    }

    // Each chunk is read from the file and decoded straight into its rows of
    // `out` by whichever thread takes it; only the last chunk, which may reach
    // past the matrix, is decoded aside.
    auto *dst = static_cast<unsigned char *>(out);
    std::vector<char> decoded(nchunks, 0);
    for_each_chunk(nchunks, [&](uint64_t k, chunk_scratch &buf) {
        const chunk_place &c = chunks[k];
        const uint64_t first = k * cr;
        const uint64_t n = std::min<uint64_t>(cr, rows - first);
        unsigned char *target = dst + first * row_bytes;
        if (n < cr) {
            buf.chunk.resize(chunk_bytes);
            target = buf.chunk.data();
        }
        bool ok = false;
        if (c.mask == 0) {
            buf.packed.resize(std::max<size_t>(buf.packed.size(), c.size));
            ok = read_exact(raw.fd, buf.packed.data(), c.size, c.addr) &&
                 deflate::decompress(buf.packed.data(), c.size, elem_size, target, chunk_bytes);
        } else if ((c.mask & 1u) && c.size == chunk_bytes) { // stored with the filter skipped
            ok = read_exact(raw.fd, target, chunk_bytes, c.addr);
        }
        if (ok && n < cr)
            std::memcpy(dst + first * row_bytes, target, static_cast<size_t>(n * row_bytes));
        decoded[k] = ok;
    });
    // Anything this path does not decode (a damaged chunk, an unusual storage
    // option) is left to the library, which reads it or reports why not.
    if (std::find(decoded.begin(), decoded.end(), 0) != decoded.end())
        library_read();
}

handle create_matrix_dataset(hid_t loc, const char *name, hid_t type, uint64_t rows, uint64_t cols,
                             uint64_t chunk_rows) {
    const hsize_t dims[2] = {rows, cols};
    const hsize_t cdims[2] = {chunk_rows, cols};
    handle space = make(H5Screate_simple(2, dims, nullptr), "H5Screate_simple");
    handle dcpl = dataset_create_plist();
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
    const size_t bound = deflate::bound(chunk_bytes);
    const uint64_t per_batch = std::max<uint64_t>(1, kBatchBytes / chunk_bytes);
    // Left uninitialised: every slot is written by deflate before it is read, and
    // untouched pages of the last, shorter batch then cost no memory.
    const uint64_t batch = std::min<uint64_t>(per_batch, k_end - k_first);
    std::unique_ptr<unsigned char[]> packed(new unsigned char[static_cast<size_t>(batch) * bound]);
    for (uint64_t k0 = k_first; k0 < k_end; k0 += per_batch) {
        const uint64_t k1 = std::min(k_end, k0 + per_batch);
        std::vector<size_t> size(k1 - k0, 0);
        for_each_chunk(k1 - k0, [&](uint64_t i, chunk_scratch &buf) {
            const uint64_t row0 = (k0 + i) * cr;
            const uint64_t nr = std::min<uint64_t>(cr, rows - row0);
            const unsigned char *in = src + (row0 - first) * row_bytes;
            // The chunk past the dataset's last row is completed with the fill
            // value (zero), as the library itself stores it.
            if (nr < cr) {
                buf.chunk.assign(chunk_bytes, 0);
                std::memcpy(buf.chunk.data(), in, static_cast<size_t>(nr * row_bytes));
                in = buf.chunk.data();
            }
            size[i] = deflate::compress(in, chunk_bytes, elem_size, packed.get() + i * bound, bound);
        });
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
    handle dcpl = dataset_create_plist();
    make(H5Dcreate2(loc, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT), "H5Dcreate2");
}

} // namespace veltrax::h5
