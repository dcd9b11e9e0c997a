#include "io/h5_handle.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace veltrax::h5 {

namespace {

// ---- error stack ----------------------------------------------------------------

struct stack_walk {
    std::string innermost;
    bool found = false;
    std::vector<std::string> all;
};

herr_t take_innermost(unsigned, const H5E_error2_t *e, void *data) {
    auto *w = static_cast<stack_walk *>(data);
    if (e->desc && *e->desc) {
        try { // no exception may cross the library's C frames
            if (!w->found) {
                w->innermost = e->desc;
                w->found = true;
            }
            w->all.emplace_back(e->desc);
        } catch (...) {
            return -1; // out of memory: the message is left out
        }
    }
    return 0;
}

/// The value after `key` in a library message ("eof = 100000, ..."), if any.
bool number_after(const std::string &text, const char *key, uint64_t &value) {
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return false;
    const char *p = text.c_str() + at + std::strlen(key);
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(p, &end, 10);
    if (end == p || errno != 0)
        return false;
    value = v;
    return true;
}

/// What the library's messages say in words a user knows, put before them:
/// a file cut short (with its expected and present sizes), or no HDF5 file.
std::string plain_words(const std::vector<std::string> &descs) {
    for (const std::string &d : descs) {
        uint64_t present = 0, expected = 0;
        if (d.find("truncated file") != std::string::npos && number_after(d, "stored_eof = ", expected) &&
            number_after(d, "eof = ", present))
            return "truncated: " + grouped(expected) + " bytes expected, " + grouped(present) + " present";
        if (d.find("file signature not found") != std::string::npos)
            return "not an HDF5 file";
    }
    return "";
}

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
    const std::string words = plain_words(w.all);
    if (!words.empty())
        detail = words + "; " + detail;
    if (w.found && is_version_refusal(w.innermost))
        detail = "the file uses an HDF5 format version that HDF5 " + running_library_version() +
                 " (the library this module runs with) cannot read; it was probably written by a newer HDF5 "
                 "release (" + detail + ")";
    throw error(detail);
}

namespace {
// Threads inside a library_use scope. Calls that run without the interpreter
// lock use the library while another thread may fork.
std::atomic<int> g_users{0};
thread_local int t_uses = 0; // this thread's scopes among them
bool g_forked_in_use = false;

void after_fork_in_child() {
    // The forking thread's own scopes are harmless: it forks from a hook, which
    // runs between library calls, never inside one.
    if (g_users.load(std::memory_order_relaxed) > t_uses)
        g_forked_in_use = true;
    g_users.store(t_uses, std::memory_order_relaxed);
}

[[maybe_unused]] const bool g_fork_handler = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
} // namespace

library_use::library_use(const std::string &routine, const std::string &path) {
    if (g_forked_in_use)
        throw std::runtime_error(routine + "(" + path +
                                 "): the HDF5 library was in use by another thread when this process was forked");
    g_users.fetch_add(1, std::memory_order_relaxed);
    ++t_uses;
}

library_use::~library_use() {
    --t_uses;
    g_users.fetch_sub(1, std::memory_order_relaxed);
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

std::array<unsigned, 3> library_version() {
    library_start();
    std::array<unsigned, 3> v{};
    check(H5get_libversion(&v[0], &v[1], &v[2]), "H5get_libversion");
    return v;
}

int64_t open_object_count() {
    library_start();
    return check(H5Fget_obj_count(static_cast<hid_t>(H5F_OBJ_ALL), H5F_OBJ_ALL), "H5Fget_obj_count");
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
        throw error(std::strerror(EFBIG));
}

// ---- dataspaces, datatypes, property lists -------------------------------------------

dataspace dataspace::scalar() { return make_as<dataspace>(H5Screate(H5S_SCALAR), "H5Screate"); }

dataspace dataspace::simple(const std::vector<hsize_t> &dims) {
    if (dims.empty())
        return scalar();
    return make_as<dataspace>(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr),
                              "H5Screate_simple");
}

uint64_t dataspace::element_count() const {
    return static_cast<uint64_t>(check(H5Sget_simple_extent_npoints(get()), "H5Sget_simple_extent_npoints"));
}

std::vector<hsize_t> dataspace::dimensions() const {
    const int rank = check(H5Sget_simple_extent_ndims(get()), "H5Sget_simple_extent_ndims");
    std::vector<hsize_t> dims(static_cast<size_t>(rank));
    if (rank > 0)
        check(H5Sget_simple_extent_dims(get(), dims.data(), nullptr), "H5Sget_simple_extent_dims");
    return dims;
}

H5T_class_t datatype::type_class() const { return check(H5Tget_class(get()), "H5Tget_class"); }

bool datatype::is_variable_string() const { return check(H5Tis_variable_str(get()), "H5Tis_variable_str") > 0; }

size_t datatype::size() const {
    const size_t n = H5Tget_size(get());
    if (n == 0)
        fail("H5Tget_size");
    return n;
}

property_list property_list::dataset_create() {
    property_list dcpl = make_as<property_list>(H5Pcreate(H5P_DATASET_CREATE), "H5Pcreate");
    check(H5Pset_obj_track_times(dcpl, 0), "H5Pset_obj_track_times");
    return dcpl;
}

void property_list::deflate_chunks(const std::vector<hsize_t> &chunk, unsigned level) {
    check(H5Pset_chunk(get(), static_cast<int>(chunk.size()), chunk.data()), "H5Pset_chunk");
    check(H5Pset_deflate(get(), level), "H5Pset_deflate");
}

// ---- attributes and datasets -----------------------------------------------------------

datatype attribute::type() const { return make_as<datatype>(H5Aget_type(get()), "H5Aget_type"); }
dataspace attribute::space() const { return make_as<dataspace>(H5Aget_space(get()), "H5Aget_space"); }

datatype dataset::type() const { return make_as<datatype>(H5Dget_type(get()), "H5Dget_type"); }
dataspace dataset::space() const { return make_as<dataspace>(H5Dget_space(get()), "H5Dget_space"); }
property_list dataset::create_plist() const {
    return make_as<property_list>(H5Dget_create_plist(get()), "H5Dget_create_plist");
}

// ---- files and groups ------------------------------------------------------------------

bool location::exists(const char *name) const { return h5::exists(get(), name); }

dataset location::open_dataset(const char *name) const { return h5::open_dataset(get(), name); }

dataset open_dataset(hid_t loc, const char *name) {
    dataset dset = make_as<dataset>(H5Dopen2(loc, name, H5P_DEFAULT), "H5Dopen2");
    const property_list dcpl = dset.create_plist();
    if (H5Pget_layout(dcpl) != H5D_CHUNKED)
        return dset;
    const dataspace space = dset.space();
    const int rank = check(H5Sget_simple_extent_ndims(space), "H5Sget_simple_extent_ndims");
    std::vector<hsize_t> dims(static_cast<size_t>(rank)), maxdims(static_cast<size_t>(rank)),
        chunk(static_cast<size_t>(rank) + 1);
    if (rank > 0)
        check(H5Sget_simple_extent_dims(space, dims.data(), maxdims.data()), "H5Sget_simple_extent_dims");
    // A chunk never spans more than a fixed dimension, and holds at most 4 GiB;
    // the library's readers (1.10) index out of their buffers on such chunks.
    bool ok = H5Pget_chunk(dcpl, rank + 1, chunk.data()) == rank;
    uint64_t bytes = std::max<uint64_t>(H5Tget_size(dset.type()), 1);
    for (int i = 0; ok && i < rank; ++i) {
        ok = chunk[i] > 0 && (maxdims[i] == H5S_UNLIMITED || chunk[i] <= maxdims[i]) &&
             chunk[i] <= (uint64_t(1) << 32) / bytes;
        bytes *= chunk[i];
        ok = ok && bytes <= (uint64_t(1) << 32);
    }
    H5Eclear2(H5E_DEFAULT);
    if (!ok)
        throw error("dataset '" + std::string(name) + "' has an invalid chunk layout");
    return dset;
}

dataset location::create_dataset(const char *name, hid_t type, const dataspace &space,
                                 const property_list &dcpl) const {
    const property_list plain = dcpl.valid() ? property_list() : property_list::dataset_create();
    return make_as<dataset>(
        H5Dcreate2(get(), name, type, space, H5P_DEFAULT, dcpl.valid() ? dcpl.get() : plain.get(), H5P_DEFAULT),
        "H5Dcreate2");
}

group location::open_group(const char *name) const {
    return make_as<group>(H5Gopen2(get(), name, H5P_DEFAULT), "H5Gopen2");
}

group location::create_group(const char *name) const {
    return make_as<group>(H5Gcreate2(get(), name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), "H5Gcreate2");
}

attribute location::open_attribute(const char *name) const {
    return make_as<attribute>(H5Aopen(get(), name, H5P_DEFAULT), "H5Aopen");
}

attribute location::create_attribute(const char *name, hid_t type, const dataspace &space) const {
    return make_as<attribute>(H5Acreate2(get(), name, type, space, H5P_DEFAULT, H5P_DEFAULT), "H5Acreate2");
}

void check_readable(const std::string &path) {
    int fd;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        throw os_error(err, path, std::string("unable to open file: ") + std::strerror(err));
    }
    struct stat st {};
    const bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    if (dir)
        throw os_error(EISDIR, path, std::string("unable to open file: ") + std::strerror(EISDIR));
}

file file::open_read_only(const std::string &path) {
    check_readable(path);
    library_start();
    return make_as<file>(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), "H5Fopen");
}

file file::create(const std::string &path) {
    return make_as<file>(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), "H5Fcreate");
}

handle open_read_only(const std::string &path) {
    check_readable(path);
    library_start();
    return make(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), "H5Fopen");
}

bool exists(hid_t loc, const char *name) { return check(H5Lexists(loc, name, H5P_DEFAULT), "H5Lexists") > 0; }

uint64_t element_count(hid_t dset) {
    return make_as<dataspace>(H5Dget_space(dset), "H5Dget_space").element_count();
}

std::vector<hsize_t> dimensions(hid_t dset) {
    return make_as<dataspace>(H5Dget_space(dset), "H5Dget_space").dimensions();
}

} // namespace veltrax::h5
