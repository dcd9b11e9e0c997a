#include "io/h5_chunk_codec.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "base/interrupt.h"
#include "base/parallel.h"
#include "io/deflate_codec.h"
#include "io/read_exact.h"

namespace veltrax::h5 {

namespace {

// Chunks of a batch are compressed on all threads and then written by the
// library on the calling thread (and the library's own reads go in blocks);
// a batch holds about this many raw bytes.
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
    const auto library_read = [&] { read_rows_through_library(dset, mem_type, elem_size, out, rows, cols); };
    const row_chunks layout = deflate_row_chunks(dset, mem_type, cols);
    const uint64_t row_bytes = cols * elem_size;
    if (!layout.ok || layout.chunk_rows > std::numeric_limits<size_t>::max() / row_bytes) {
        H5Eclear2(H5E_DEFAULT);
        return library_read();
    }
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
        chunks[k].addr = raw.base + addr;
        chunks[k].size = size;
    }

    // Each thread reads its chunks from the file itself and decodes them
    // straight into their rows of `out`; only the last chunk, which may reach
    // past the matrix, is decoded aside.
    auto *dst = static_cast<unsigned char *>(out);
    std::vector<char> decoded(nchunks, 0);
    progress reading("read", nchunks);
    reading.next_span(0, nchunks);
    parallel_blocks(nchunks, 2, [&](uint64_t k0, uint64_t k1) {
        std::vector<unsigned char> packed, last;
        for (uint64_t k = k0; k < k1; ++k) {
            const chunk_place &c = chunks[k];
            const uint64_t first = k * cr;
            const uint64_t n = std::min<uint64_t>(cr, rows - first);
            unsigned char *target = dst + first * row_bytes;
            if (n < cr) {
                last.resize(chunk_bytes);
                target = last.data();
            }
            bool ok = false;
            if (c.mask == 0) {
                packed.resize(std::max<size_t>(packed.size(), c.size));
                ok = read_exact(raw.fd, packed.data(), c.size, c.addr) &&
                     deflate::decompress(packed.data(), c.size, elem_size, target, chunk_bytes);
            } else if ((c.mask & 1u) && c.size == chunk_bytes) { // stored with the filter skipped
                ok = read_exact(raw.fd, target, chunk_bytes, c.addr);
            }
            if (ok && n < cr)
                std::memcpy(dst + first * row_bytes, target, static_cast<size_t>(n * row_bytes));
            decoded[k] = ok;
        }
    });
    reading.set(nchunks);
    // Anything this path does not decode (a damaged chunk, an unusual storage
    // option) is left to the library, which reads it or reports why not.
    if (std::find(decoded.begin(), decoded.end(), 0) != decoded.end())
        library_read();
}

handle create_matrix_dataset(hid_t loc, const char *name, hid_t type, uint64_t rows, uint64_t cols,
                             uint64_t chunk_rows) {
    if (rows == 0 || cols == 0)
        return create_empty_matrix_dataset(loc, name, type, rows, cols);
    const hsize_t dims[2] = {rows, cols};
    const hsize_t cdims[2] = {chunk_rows, cols};
    handle space = make(H5Screate_simple(2, dims, nullptr), "H5Screate_simple");
    property_list dcpl = property_list::dataset_create();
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
    const size_t bound = deflate::bound(chunk_bytes);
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
            size[i] = deflate::compress(in, chunk_bytes, elem_size, packed.get() + i * bound, bound);
        });
        uint64_t batch_bytes = 0;
        for (uint64_t k = k0; k < k1; ++k)
            batch_bytes += size[k - k0];
        ensure_room(dset, batch_bytes);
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

handle create_empty_matrix_dataset(hid_t loc, const char *name, hid_t type, uint64_t rows, uint64_t cols) {
    const hsize_t dims[2] = {rows, cols};
    handle space = make(H5Screate_simple(2, dims, nullptr), "H5Screate_simple");
    property_list dcpl = property_list::dataset_create();
    return make(H5Dcreate2(loc, name, type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT), "H5Dcreate2");
}

} // namespace veltrax::h5
