// HDF5 conventions shared by both file kinds (.h5sam and .h5samd): library
// start, error wrapping, handles, string/int32/matrix datasets, chunked
// deflate matrices compressed on all threads, and the replace-on-success writer.
//
// Everything here uses only HDF5 C API calls present in both 1.10 and 1.14.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/array.h"

namespace veltrax::h5 {

/// A failure reported by the HDF5 library (or by the storage work around it:
/// temporary files, corrupt chunks). Only this type is wrapped with the
/// routine's context by `guard`; every other exception passes through.
class error : public std::runtime_error {
public:
    explicit error(const std::string &detail) : std::runtime_error(detail) {}
    std::string detail() const { return what(); }
};

/// Throws h5::error for a negative HDF5 return value, with the failing API
/// name and the innermost message of the library's error stack as detail.
template <class T> T check(T ret, const char *api);
[[noreturn]] void fail(const char *api);

/// Checks the library version against the headers this was built with,
/// initialises the library and turns off its automatic error printing (errors
/// are reported through exceptions instead). Every routine calls it first.
void library_start();

/// Runs `work`; an h5::error escaping it becomes std::runtime_error
/// "<routine>(<path>): <detail>". Other exceptions pass through unchanged.
template <class F> auto guard(const std::string &routine, const std::string &path, F &&work) -> decltype(work()) {
    try {
        return work();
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

/// Wraps the result of an HDF5 call that creates an identifier; throws h5::error on failure.
handle make(hid_t id, const char *api);

/// Before `bytes` of data go into the file holding `obj`: throws h5::error
/// "File too large" when they would pass the process's file size limit. A write
/// the system refuses half-way leaves allocations past the limit that the
/// file's close cannot write either; refused here, the file closes cleanly.
void ensure_room(hid_t obj, uint64_t bytes);

// ---- file paths -------------------------------------------------------------

/// The extension of the path's file name, from its last dot; a name whose only
/// dot is its first character has none ("" then).
std::string file_extension(const std::string &path);

/// Accepts the path when its extension, lower-cased ("C" locale), equals one of
/// `allowed`; otherwise std::invalid_argument "Unsupported file extension for path: " + path.
void check_extension(const std::string &path, const std::vector<std::string> &allowed);

/// Opens an existing file read-only (library start included).
handle open_read_only(const std::string &path);

/// Opens a dataset of a file being read and checks its chunk shape against
/// its dimensions: h5::error "dataset '<name>' has an invalid chunk layout"
/// for chunks a valid file cannot hold (damage the library may not catch).
handle open_dataset(hid_t loc, const char *name);

/// Writes a new file at `path` without ever exposing a partial one: `fill` gets
/// a file created in the target's directory under a temporary name; only when
/// it returns and the file closes cleanly is that file renamed over `path`.
/// On any failure the temporary file is removed and an existing file at
/// `path` is left exactly as it was; the exception propagates unchanged.
void write_replacing(const std::string &path, const std::function<void(hid_t file)> &fill);

// ---- links and attributes ---------------------------------------------------

/// True when `name` is a link directly under `loc`.
bool exists(hid_t loc, const char *name);

/// Scalar attributes of the kinds used by the header.
void write_attribute_int64(hid_t loc, const char *name, int64_t v);
void write_attribute_double(hid_t loc, const char *name, double v);
void write_attribute_uint8(hid_t loc, const char *name, uint8_t v);
/// Variable-length, UTF-8, null-terminated string attribute.
void write_attribute_string(hid_t loc, const char *name, const std::string &v);

// ---- datasets -----------------------------------------------------------------

/// Number of elements of an open dataset, whatever its rank.
uint64_t element_count(hid_t dset);

/// Dimensions of an open dataset.
std::vector<hsize_t> dimensions(hid_t dset);

/// All elements of a string dataset (variable- or fixed-length), whatever its
/// rank. Not a string type: std::runtime_error "expected a string dataset".
std::vector<std::string> read_string_dataset(hid_t dset);

/// A 1-D dataset of fixed-length strings: size = max(1, longest byte length),
/// null-terminated padding, chunk (1) and deflate level 3 when not empty.
void write_string_dataset(hid_t loc, const char *name, const std::vector<std::string> &strings);

/// All elements of a dataset read as native int32, whatever its rank.
std::vector<int32_t> read_int32_vector(hid_t dset);

/// All elements of a dataset read as native int8, whatever its rank.
std::vector<int8_t> read_int8_vector(hid_t dset);

/// A 1-D dataset of `n` elements of `type`, chunked (min(n, 65536)) with
/// deflate level 3 when n > 0, contiguous and unwritten when empty.
void write_vector_dataset(hid_t loc, const char *name, hid_t type, const void *values, uint64_t n);

/// Reads a whole 2-D dataset into `out` (rows * cols elements of `mem_type`).
/// A dataset of whole-row chunks compressed with deflate only, stored with
/// exactly the memory type, is read chunk by chunk and inflated on all threads;
/// anything else goes through the library's own read.
void read_matrix_into(hid_t dset, hid_t mem_type, size_t elem_size, void *out, uint64_t rows, uint64_t cols);

/// The matrix dataset reader: rank must be 2, else std::runtime_error
/// "expected a 2-D dataset"; the result is zero-filled, then read when both
/// dimensions are non-zero.
template <class T> array2d<T> read_matrix_dataset(hid_t dset, hid_t mem_type) {
    const std::vector<hsize_t> dims = dimensions(dset);
    if (dims.size() != 2)
        throw std::runtime_error("expected a 2-D dataset");
    if (dims[0] == 0 || dims[1] == 0)
        return array2d<T>(dims[0], dims[1]);
    // Every element is overwritten by the read, so the buffer starts untouched.
    array2d<T> m = array2d<T>::uninit(dims[0], dims[1]);
    read_matrix_into(dset, mem_type, sizeof(T), m.data(), dims[0], dims[1]);
    return m;
}

/// Creates a 2-D dataset of `type` chunked (chunk_rows, cols) with deflate
/// level 3; nothing is written.
handle create_matrix_dataset(hid_t loc, const char *name, hid_t type, uint64_t rows, uint64_t cols,
                             uint64_t chunk_rows);

/// Writes rows [first, first + n) of a 2-D dataset from `data` (n * cols
/// elements of `type`, `elem_size` bytes each). For datasets made by
/// create_matrix_dataset, the chunks lying wholly inside the block are
/// compressed on all threads and stored with direct chunk writes; rows of
/// chunks the block only partly covers go through the library (so blocks may
/// be written in any order and alignment). Files are identical in layout to the
/// library's own filtered writes.
void write_matrix_rows(hid_t dset, hid_t type, size_t elem_size, uint64_t first, uint64_t n, const void *data);

/// create_matrix_dataset, then the whole matrix written when not empty.
void write_matrix_dataset(hid_t loc, const char *name, hid_t type, size_t elem_size, const void *data,
                          uint64_t rows, uint64_t cols, uint64_t chunk_rows);

/// A 2-D dataset of `type` with contiguous storage and nothing written (used
/// for matrices with a zero dimension, which cannot be chunked).
void create_empty_matrix_dataset(hid_t loc, const char *name, hid_t type, uint64_t rows, uint64_t cols);

// ---- template definitions ---------------------------------------------------

template <class T> T check(T ret, const char *api) {
    if (ret < 0)
        fail(api);
    return ret;
}

} // namespace veltrax::h5
