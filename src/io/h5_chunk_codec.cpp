#include "io/h5_chunk_codec.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "base/interrupt.h"
#include "base/parallel.h"

namespace veltrax::h5 {

namespace {

// Chunks of a batch are read (or written) by the library on the calling thread
// and (de)compressed on all threads; a batch holds about this many raw bytes.
constexpr size_t kBatchBytes = size_t(64) << 20;

constexpr uint64_t kMaxChunkBytes = uint64_t(1) << 20;

} // namespace

uint64_t chunk_rows(uint64_t rows, uint64_t cols, size_t elem_size) {
    if (rows == 0 || cols == 0 || cols > kMaxChunkBytes / elem_size)
        return 1;
    return std::min<uint64_t>(rows, kMaxChunkBytes / (elem_size * cols));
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

/// The whole matrix read by the library itself, in blocks of about
/// kBatchBytes of rows with a stop check between them.
void read_rows_through_library(hid_t dset, hid_t mem_type, size_t elem_size, void *out, uint64_t rows,
                               uint64_t cols) {
    const uint64_t row_bytes = cols * elem_size;
    const uint64_t block = std::max<uint64_t>(1, kBatchBytes / row_bytes);
    handle file_space = make(H5Dget_space(dset), "H5Dget_space");
    progress reading("read", rows);
    for (uint64_t r0 = 0; r0 < rows; r0 += block) {
        check_interrupt();
        const hsize_t start[2] = {r0, 0};
        const hsize_t count[2] = {std::min(block, rows - r0), cols};
        check(H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start, nullptr, count, nullptr), "H5Sselect_hyperslab");
        handle mem_space = make(H5Screate_simple(2, count, nullptr), "H5Screate_simple");
        check(H5Dread(dset, mem_type, mem_space, file_space, H5P_DEFAULT, static_cast<unsigned char *>(out) + r0 * row_bytes),
              "H5Dread");
        reading.set(r0 + count[0]);
    }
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
        read_rows_through_library(dset, mem_type, elem_size, out, rows, cols);
        return;
    }

    auto *dst = static_cast<unsigned char *>(out);
    const size_t chunk_bytes = static_cast<size_t>(layout.chunk_rows * row_bytes);
    uint64_t k0 = 0;
    std::vector<unsigned char> raw;
    progress reading("read", nchunks);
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
            check_interrupt();
            const hsize_t offset[2] = {k * layout.chunk_rows, 0};
            check(H5Dread_chunk(dset, H5P_DEFAULT, offset, &mask[k - k0], raw.data() + at[k - k0]), "H5Dread_chunk");
            at[k - k0 + 1] = at[k - k0] + stored[k];
        }
        std::vector<char> decoded(k1 - k0, 0);
        reading.next_span(k0, k1);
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
            read_rows_through_library(dset, mem_type, elem_size, out, rows, cols);
            return;
        }
        k0 = k1;
        reading.set(k1);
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
    progress writing("write", k_end - k_first);
    for (uint64_t k0 = k_first; k0 < k_end; k0 += per_batch) {
        const uint64_t k1 = std::min(k_end, k0 + per_batch);
        std::vector<size_t> size(k1 - k0, 0);
        writing.next_span(k0 - k_first, k1 - k_first);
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
        for (uint64_t k = k0; k < k1; ++k) {
            check_interrupt();
            const hsize_t offset[2] = {k * cr, 0};
            check(H5Dwrite_chunk(dset, H5P_DEFAULT, 0, offset, size[k - k0], packed.get() + (k - k0) * bound),
                  "H5Dwrite_chunk");
        }
        writing.set(k1 - k_first);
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
