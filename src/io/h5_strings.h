// Strings, attributes and small vectors in HDF5 files: scalar attributes of the
// header's kinds, string datasets and attributes (variable or fixed length),
// and 1-D vectors of any native element type.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "io/h5_handle.h"

namespace veltrax::h5 {

// ---- attributes ------------------------------------------------------------------

/// Scalar attributes of the kinds used by the header.
void write_attribute_int64(hid_t loc, const char *name, int64_t v);
void write_attribute_double(hid_t loc, const char *name, double v);
void write_attribute_uint8(hid_t loc, const char *name, uint8_t v);
/// Variable-length, UTF-8, null-terminated string attribute.
void write_attribute_string(hid_t loc, const char *name, const std::string &v);

// ---- strings -----------------------------------------------------------------------

/// `n` strings of string type `type` (variable or fixed length) read by
/// `read(buffer)` (an H5Dread or H5Aread with `type` as memory type, named
/// `api` in errors). Variable-length texts are freed, fixed-length ones lose
/// their trailing zero bytes.
std::vector<std::string> read_strings(const datatype &type, uint64_t n, const char *api,
                                      const std::function<herr_t(void *buffer)> &read);

/// All elements of a string dataset (variable- or fixed-length), whatever its
/// rank. Not a string type: std::runtime_error "expected a string dataset".
std::vector<std::string> read_string_dataset(hid_t dset);

/// A 1-D dataset of fixed-length strings: size = max(1, longest byte length),
/// null-terminated padding, chunk (1) and deflate level 3 when not empty.
void write_string_dataset(hid_t loc, const char *name, const std::vector<std::string> &strings);

// ---- vectors -----------------------------------------------------------------------

/// All elements of a dataset read as native T, whatever its rank.
template <class T> std::vector<T> read_vector(hid_t dset) {
    std::vector<T> v(element_count(dset));
    if (!v.empty())
        check(H5Dread(dset, native_type<T>(), H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), "H5Dread");
    return v;
}

/// A 1-D dataset of `n` elements of `type`, chunked (min(n, 65536)) with
/// deflate level 3 when n > 0, contiguous and unwritten when empty.
void write_vector_dataset(hid_t loc, const char *name, hid_t type, const void *values, uint64_t n);

/// A dataset with contiguous storage (scalar when `dims` is empty), written in
/// one call when it holds any element.
void write_plain_dataset(hid_t loc, const char *name, hid_t type, const std::vector<hsize_t> &dims,
                         const void *values);

} // namespace veltrax::h5
