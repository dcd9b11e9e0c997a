/*
 * Writes scalar and string attributes and 1-D or shaped datasets to HDF5 locations, and reads
 * string data back into std::string vectors. Library calls are wrapped in make or check together
 * with their API name, so a failure names the call that failed. read_strings serves both dataset
 * and attribute readers: the caller supplies the read call, and the buffer layout follows from
 * whether the type is variable-length. Non-empty 1-D datasets get chunking and deflate, while
 * empty ones are created without those settings and left unwritten.
 */
#include "io/h5_strings.h"

#include <algorithm>
#include <cstring>

#include "base/array.h"

namespace veltrax::h5 {

namespace {

// Upper bound on elements per chunk in write_vector_dataset; shorter vectors get one chunk of
// their own length, e.g. n = 1000 gives a chunk of 1000.
constexpr uint64_t kVectorChunk = 65536;

void write_scalar_attribute(hid_t loc, const char *name, hid_t type, const void *value) {
    handle space = make(H5Screate(H5S_SCALAR), "H5Screate");
    handle attr = make(H5Acreate2(loc, name, type, space, H5P_DEFAULT, H5P_DEFAULT), "H5Acreate2");
    check(H5Awrite(attr, type, value), "H5Awrite");
}

/// Frees the texts the library allocated for variable-length strings.
struct vl_texts {
    // One slot per string, null until the read fills it; slots still null are skipped at
    // destruction.
    std::vector<char *> p;
    explicit vl_texts(size_t n) : p(n, nullptr) {}
    ~vl_texts() {
        for (char *s : p)
            if (s)
                H5free_memory(s);
    }
};

// Strips only trailing NULs: "ab\0\0" with size 4 gives "ab", while a NUL followed by other bytes
// stays in the result.
std::string without_trailing_zeros(const char *bytes, size_t size) {
    size_t n = size;
    while (n > 0 && bytes[n - 1] == '\0')
        --n;
    return std::string(bytes, n);
}

} // namespace

// ---- attributes ------------------------------------------------------------------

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
    // A variable-length string type is written from a pointer to char pointer, so the address of
    // text is passed; v must stay alive until the write returns.
    write_scalar_attribute(loc, name, type, &text);
}

// ---- strings -----------------------------------------------------------------------

std::vector<std::string> read_strings(const datatype &type, uint64_t n, const char *api,
                                      const std::function<herr_t(void *)> &read) {
    std::vector<std::string> out;
    // Returns early so that no buffer is made and no read is called for zero elements.
    if (n == 0)
        return out;
    out.reserve(n);
    if (type.is_variable_string()) {
        // The texts the library allocates during the read are freed by vl_texts even when check
        // throws.
        vl_texts texts(n);
        check(read(texts.p.data()), api);
        for (char *s : texts.p)
            out.emplace_back(s ? s : "");
    } else {
        const size_t size = type.size();
        // Fixed-length elements lie back to back, each exactly size bytes, so the buffer holds n *
        // size bytes.
        std::vector<char> buf(matrix<char>::checked_size(n, size));
        check(read(buf.data()), api);
        for (uint64_t i = 0; i < n; ++i)
            out.push_back(without_trailing_zeros(buf.data() + i * size, size));
    }
    return out;
}

std::vector<std::string> read_string_dataset(hid_t dset) {
    const datatype type = make_as<datatype>(H5Dget_type(dset), "H5Dget_type");
    if (type.type_class() != H5T_STRING)
        throw std::runtime_error("expected a string dataset");
    return read_strings(type, element_count(dset), "H5Dread",
                        [&](void *buf) { return H5Dread(dset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf); });
}

void write_string_dataset(hid_t loc, const char *name, const std::vector<std::string> &strings) {
    // Starting at 1 gives an empty list, or one of empty strings, a one-byte type; {"a", "abcd"}
    // gives 4.
    size_t size = 1;
    for (const std::string &s : strings)
        size = std::max(size, s.size());
    const hsize_t n = strings.size();
    handle type = make(H5Tcopy(H5T_C_S1), "H5Tcopy");
    check(H5Tset_size(type, size), "H5Tset_size");
    check(H5Tset_strpad(type, H5T_STR_NULLTERM), "H5Tset_strpad");
    handle space = make(H5Screate_simple(1, &n, nullptr), "H5Screate_simple");
    property_list dcpl = property_list::dataset_create();
    if (n > 0) {
        // One string per chunk.
        const hsize_t chunk = 1;
        check(H5Pset_chunk(dcpl, 1, &chunk), "H5Pset_chunk");
        check(H5Pset_deflate(dcpl, kDeflateLevel), "H5Pset_deflate");
    }
    handle dset = make(H5Dcreate2(loc, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT), "H5Dcreate2");
    // An empty dataset is created but never written.
    if (n == 0)
        return;
    // Zero-filled so that each shorter string is padded with NULs up to size; a string of exactly
    // size bytes has no terminator in the buffer.
    std::vector<char> buf(matrix<char>::checked_size(n, size), '\0');
    for (size_t i = 0; i < strings.size(); ++i)
        std::memcpy(buf.data() + i * size, strings[i].data(), strings[i].size());
    check(H5Dwrite(dset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf.data()), "H5Dwrite");
}

// ---- vectors -----------------------------------------------------------------------

void write_vector_dataset(hid_t loc, const char *name, hid_t type, const void *values, uint64_t n) {
    const hsize_t dims = n;
    handle space = make(H5Screate_simple(1, &dims, nullptr), "H5Screate_simple");
    property_list dcpl = property_list::dataset_create();
    if (n > 0) {
        const hsize_t chunk = std::min<uint64_t>(n, kVectorChunk);
        check(H5Pset_chunk(dcpl, 1, &chunk), "H5Pset_chunk");
        check(H5Pset_deflate(dcpl, kDeflateLevel), "H5Pset_deflate");
    }
    handle dset = make(H5Dcreate2(loc, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT), "H5Dcreate2");
    if (n > 0)
        check(H5Dwrite(dset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), "H5Dwrite");
}

void write_plain_dataset(hid_t loc, const char *name, hid_t type, const std::vector<hsize_t> &dims,
                         const void *values) {
    dataspace space = dataspace::simple(dims);
    property_list dcpl = property_list::dataset_create();
    dataset dset = make_as<dataset>(H5Dcreate2(loc, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT), "H5Dcreate2");
    // Product of all extents: empty dims gives 1, a scalar written once, and any zero extent skips
    // the write.
    uint64_t n = 1;
    for (hsize_t d : dims)
        n *= d;
    if (n != 0)
        check(H5Dwrite(dset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), "H5Dwrite");
    dset.close();
}

} // namespace veltrax::h5
