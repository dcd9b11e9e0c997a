// The HDF5 library behind RAII handles: library start, error wrapping, and
// typed handles for files, groups, datasets, attributes, dataspaces,
// datatypes and property lists, with typed reads and writes (the element type
// picks the library's native type).
//
// Everything here uses only HDF5 C API calls present in both 1.10 and 1.14.
#pragma once

#include <hdf5.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace veltrax::h5 {

/// A failure reported by the HDF5 library (or by the storage work around it:
/// temporary files, corrupt chunks). Only this type is wrapped with the
/// routine's context by `guard`; every other exception passes through.
class error : public std::runtime_error {
public:
    explicit error(const std::string &detail) : std::runtime_error(detail) {}
    std::string detail() const { return what(); }
};

/// The system refused a file (`code` is errno). Raised inside `guard`, which
/// turns it into a file_error with the routine's context.
class os_error : public error {
public:
    os_error(int code, std::string path, const std::string &detail)
        : error(detail), code_(code), path_(std::move(path)) {}
    int code() const { return code_; }
    const std::string &path() const { return path_; }

private:
    int code_;
    std::string path_;
};

/// Opens `path` for reading with the system first, so that a missing or
/// unreadable file (or a directory) is an os_error with its errno rather than
/// the library's generic refusal.
void check_readable(const std::string &path);

/// Throws h5::error with the failing API name and the innermost message of
/// the library's error stack as detail.
[[noreturn]] void fail(const char *api);

/// fail(api) for a negative HDF5 return value; the value otherwise.
template <class T> T check(T ret, const char *api) {
    if (ret < 0)
        fail(api);
    return ret;
}

/// Checks the library version against the headers this was built with,
/// initialises the library and turns off its automatic error printing (errors
/// are reported through exceptions instead). Every routine calls it first.
void library_start();

/// The HDF5 release this module runs with (major, minor, release): the system's shared
/// library, or the copy linked into the module. Diagnostics and tests only.
std::array<unsigned, 3> library_version();

/// How many HDF5 objects (files, groups, datasets, ...) are open in this module's library.
int64_t open_object_count();

/// Marks the calling thread as using the library for its lifetime. A child
/// forked while another thread was inside such a scope may find the library
/// locked for ever (that thread does not exist in the child): there every
/// scope fails at once with std::runtime_error instead of hanging.
class library_use {
public:
    library_use(const std::string &routine, const std::string &path);
    ~library_use();
    library_use(const library_use &) = delete;
    library_use &operator=(const library_use &) = delete;
};

/// Runs `work`; an h5::error escaping it becomes std::runtime_error
/// "<routine>(<path>): <detail>" (a file_error, errno kept, for an os_error).
/// Other exceptions pass through unchanged.
template <class F> auto guard(const std::string &routine, const std::string &path, F &&work) -> decltype(work()) {
    library_use in_use(routine, path);
    try {
        return work();
    } catch (const os_error &e) {
        throw file_error(e.code(), e.path(), routine + "(" + path + "): " + e.detail());
    } catch (const error &e) {
        throw std::runtime_error(routine + "(" + path + "): " + e.detail());
    }
}

/// Owns one HDF5 identifier (file, group, dataset, dataspace, datatype,
/// property list or attribute) and closes it on destruction.
class handle {
public:
    handle() = default;
    explicit handle(hid_t id) : id_(id) {}
    handle(const handle &) = delete;
    handle &operator=(const handle &) = delete;
    handle(handle &&o) noexcept : id_(std::exchange(o.id_, H5I_INVALID_HID)) {}
    handle &operator=(handle &&o) noexcept {
        if (this != &o) {
            reset();
            id_ = std::exchange(o.id_, H5I_INVALID_HID);
        }
        return *this;
    }
    ~handle() { reset(); }

    hid_t get() const { return id_; }
    operator hid_t() const { return id_; }
    bool valid() const { return id_ >= 0; }
    /// Closes now and reports a failure (used where a close can fail for real,
    /// e.g. the final flush of a written file).
    void close();
    /// Closes quietly.
    void reset() noexcept;

private:
    hid_t id_ = H5I_INVALID_HID;
};

/// Before `bytes` of data go into the file holding `obj`: throws h5::error
/// "File too large" when they would pass the process's file size limit. A write
/// the system refuses half-way leaves allocations past the limit that the
/// file's close cannot write either; refused here, the file closes cleanly.
void ensure_room(hid_t obj, uint64_t bytes);

/// Wraps the result of an HDF5 call that creates an identifier; throws h5::error on failure.
handle make(hid_t id, const char *api);

/// make() for a typed handle (dataset, datatype, ...).
template <class H> H make_as(hid_t id, const char *api) {
    if (id < 0)
        fail(api);
    return H(id);
}

/// Deflate level of every compressed dataset.
constexpr unsigned kDeflateLevel = 3;

/// The library's native type of an element type.
template <class T> hid_t native_type();
template <> inline hid_t native_type<int8_t>() { return H5T_NATIVE_INT8; }
template <> inline hid_t native_type<uint8_t>() { return H5T_NATIVE_UINT8; }
template <> inline hid_t native_type<int32_t>() { return H5T_NATIVE_INT32; }
template <> inline hid_t native_type<int64_t>() { return H5T_NATIVE_INT64; }
template <> inline hid_t native_type<float>() { return H5T_NATIVE_FLOAT; }
template <> inline hid_t native_type<double>() { return H5T_NATIVE_DOUBLE; }

// ---- typed handles ------------------------------------------------------------

class dataspace : public handle {
public:
    using handle::handle;
    static dataspace scalar();
    /// A simple dataspace of these dimensions (scalar when there are none).
    static dataspace simple(const std::vector<hsize_t> &dims);
    uint64_t element_count() const;
    std::vector<hsize_t> dimensions() const;
};

class datatype : public handle {
public:
    using handle::handle;
    H5T_class_t type_class() const;
    bool is_variable_string() const;
    /// Size in bytes of one element (of a fixed-length string: its length).
    size_t size() const;
};

class property_list : public handle {
public:
    using handle::handle;
    /// A dataset creation list that records no modification times, so that
    /// the same contents always make the same file bytes.
    static property_list dataset_create();
    /// Chunked layout with deflate at `level`.
    void deflate_chunks(const std::vector<hsize_t> &chunk, unsigned level);
};

class attribute : public handle {
public:
    using handle::handle;
    datatype type() const;
    dataspace space() const;
    /// All elements, converted to T by the library.
    template <class T> void read(T *out) const { check(H5Aread(get(), native_type<T>(), out), "H5Aread"); }
    template <class T> void write(const T &value) { check(H5Awrite(get(), native_type<T>(), &value), "H5Awrite"); }
};

class dataset : public handle {
public:
    using handle::handle;
    datatype type() const;
    dataspace space() const;
    property_list create_plist() const;
    /// Number of elements, whatever the rank.
    uint64_t element_count() const { return space().element_count(); }
    std::vector<hsize_t> dimensions() const { return space().dimensions(); }
    /// Writes every element from `values`.
    template <class T> void write(const T *values) {
        ensure_room(get(), element_count() * sizeof(T));
        check(H5Dwrite(get(), native_type<T>(), H5S_ALL, H5S_ALL, H5P_DEFAULT, values), "H5Dwrite");
    }
};

/// A file or group: the place datasets, groups and attributes live.
class location : public handle {
public:
    using handle::handle;
    /// True when `name` is a link directly under this location.
    bool exists(const char *name) const;
    dataset open_dataset(const char *name) const;
    dataset create_dataset(const char *name, hid_t type, const dataspace &space,
                           const property_list &dcpl = property_list()) const;
    class group open_group(const char *name) const;
    class group create_group(const char *name) const;
    attribute open_attribute(const char *name) const;
    attribute create_attribute(const char *name, hid_t type, const dataspace &space) const;
};

class group : public location {
public:
    using location::location;
};

class file : public location {
public:
    using location::location;
    /// Opens an existing file read-only (library start included).
    static file open_read_only(const std::string &path);
    /// Creates (truncates) a file.
    static file create(const std::string &path);
};

/// Opens a dataset of a file being read and checks its chunk shape against
/// its dimensions: h5::error "dataset '<name>' has an invalid chunk layout"
/// for chunks a valid file cannot hold (damage the library may not catch).
dataset open_dataset(hid_t loc, const char *name);

/// file::open_read_only, for callers that want the untyped handle.
handle open_read_only(const std::string &path);

/// True when `name` is a link directly under `loc`.
bool exists(hid_t loc, const char *name);

/// Number of elements of an open dataset, whatever its rank.
uint64_t element_count(hid_t dset);

/// Dimensions of an open dataset.
std::vector<hsize_t> dimensions(hid_t dset);

} // namespace veltrax::h5
