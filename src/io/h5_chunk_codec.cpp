#include "io/h5_chunk_codec.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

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

/// The dataset's name without the leading '/', for messages.
std::string name_of(hid_t dset) {
    char buf[256] = {0};
    const ssize_t n = H5Iget_name(dset, buf, sizeof buf);
    if (n <= 0) {
        H5Eclear2(H5E_DEFAULT);
        return "?";
    }
    std::string name(buf, static_cast<size_t>(std::min<ssize_t>(n, sizeof buf - 1)));
    return !name.empty() && name[0] == '/' ? name.substr(1) : name;
}

/// "rows 1048 to 2095": which signals a failed read holds.
std::string rows_text(uint64_t first, uint64_t n) {
    return n == 1 ? "row " + std::to_string(first)
                  : "rows " + std::to_string(first) + " to " + std::to_string(first + n - 1);
}

/// Rows [first, first + n) read by the library itself, in blocks of about
/// kBatchBytes with a stop check between them. A block that fails is named by
/// its rows (and its chunk, when `chunk_rows` is known), the library's words after.
void read_rows_through_library(hid_t dset, hid_t mem_type, size_t elem_size, void *out, uint64_t first, uint64_t n,
                               uint64_t cols, uint64_t chunk_rows = 0) {
    const uint64_t row_bytes = cols * elem_size;
    uint64_t block = std::max<uint64_t>(1, kBatchBytes / row_bytes);
    if (chunk_rows != 0)
        block = std::max<uint64_t>(1, block / chunk_rows) * chunk_rows;
    handle file_space = make(H5Dget_space(dset), "H5Dget_space");
    progress reading("read", n);
    for (uint64_t r0 = first; r0 < first + n;) {
        check_interrupt();
        // Blocks end on chunk boundaries, so that a damaged chunk is found as itself.
        uint64_t r1 = std::min(first + n, r0 + block);
        if (chunk_rows != 0 && r1 < first + n)
            r1 = std::max(r0 + 1, r1 / chunk_rows * chunk_rows);
        const hsize_t start[2] = {r0, 0};
        const hsize_t count[2] = {r1 - r0, cols};
        check(H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start, nullptr, count, nullptr), "H5Sselect_hyperslab");
        handle mem_space = make(H5Screate_simple(2, count, nullptr), "H5Screate_simple");
        if (H5Dread(dset, mem_type, mem_space, file_space, H5P_DEFAULT,
                    static_cast<unsigned char *>(out) + (r0 - first) * row_bytes) < 0) {
            // The library's words first: the calls that name the rows clear its error stack.
            std::string detail;
            try {
                fail("H5Dread");
            } catch (const error &e) {
                detail = e.detail();
            }
            std::string what = rows_text(r0, r1 - r0) + " of '" + name_of(dset) + "' could not be read";
            if (chunk_rows != 0 && r0 / chunk_rows == (r1 - 1) / chunk_rows) {
                const uint64_t k = r0 / chunk_rows, c0 = k * chunk_rows;
                const uint64_t total = dimensions(dset)[0];
                what = "chunk " + std::to_string(k) + " of '" + name_of(dset) + "' could not be read (it holds " +
                       rows_text(c0, std::min(c0 + chunk_rows, total) - c0) + ")";
            }
            throw error(what + ": " + detail);
        }
        reading.set(r1 - first);
        r0 = r1;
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
    read_matrix_rows_into(dset, mem_type, elem_size, out, 0, rows, cols);
}

void read_matrix_rows_into(hid_t dset, hid_t mem_type, size_t elem_size, void *out, uint64_t first, uint64_t n,
                           uint64_t cols) {
    if (n == 0 || cols == 0)
        return;
    const row_chunks layout = deflate_row_chunks(dset, mem_type, cols);
    const uint64_t row_bytes = cols * elem_size;
    if (!layout.ok || layout.chunk_rows > std::numeric_limits<size_t>::max() / row_bytes) {
        H5Eclear2(H5E_DEFAULT);
        return read_rows_through_library(dset, mem_type, elem_size, out, first, n, cols);
    }
    const uint64_t cr = layout.chunk_rows;
    const auto library_read = [&](uint64_t r0, uint64_t count) {
        read_rows_through_library(dset, mem_type, elem_size, static_cast<unsigned char *>(out) + (r0 - first) * row_bytes,
                                  r0, count, cols, cr);
    };
    const raw_file raw = raw_file_of(dset);
    H5Eclear2(H5E_DEFAULT);
    if (raw.fd < 0)
        return library_read(first, n);

    const uint64_t rows = dimensions(dset)[0];
    const size_t chunk_bytes = static_cast<size_t>(cr * row_bytes);
    // A stored chunk is never larger than deflate's worst case (or the raw chunk).
    const uint64_t max_stored = std::max<uint64_t>(chunk_bytes, deflate::bound(chunk_bytes));
    const uint64_t end = first + n;
    const uint64_t k_first = first / cr, k_end = (end - 1) / cr + 1;
    const uint64_t nchunks = k_end - k_first;
    std::vector<chunk_place> chunks(nchunks);
    // A chunk never written holds the fill value, and a size beyond any valid
    // chunk means damage: both are left to the library.
    std::vector<char> decoded(nchunks, 0), located(nchunks, 0);
    for (uint64_t i = 0; i < nchunks; ++i) {
        const hsize_t offset[2] = {(k_first + i) * cr, 0};
        haddr_t addr = HADDR_UNDEF;
        hsize_t size = 0;
        if (H5Dget_chunk_info_by_coord(dset, offset, &chunks[i].mask, &addr, &size) < 0 || addr == HADDR_UNDEF ||
            size == 0 || size > max_stored) {
            H5Eclear2(H5E_DEFAULT);
            continue;
        }
        chunks[i].addr = raw.base + addr;
        chunks[i].size = size;
        located[i] = 1;
    }

    // Each thread reads its chunks from the file itself and decodes them
    // straight into their rows of `out`; chunks that reach past the rows asked
    // for (the first and last ones) are decoded aside.
    auto *dst = static_cast<unsigned char *>(out);
    progress reading("read", nchunks);
    reading.next_span(0, nchunks);
    parallel_blocks(nchunks, 2, [&](uint64_t i0, uint64_t i1) {
        std::vector<unsigned char> packed, aside;
        for (uint64_t i = i0; i < i1; ++i) {
            if (!located[i])
                continue;
            const chunk_place &c = chunks[i];
            const uint64_t c0 = (k_first + i) * cr;                    // first row of the chunk
            const uint64_t lo = std::max(c0, first), hi = std::min({c0 + cr, end, rows}); // rows wanted
            const bool whole = lo == c0 && hi == c0 + cr;
            unsigned char *target = dst + (lo - first) * row_bytes;
            if (!whole) {
                aside.resize(chunk_bytes);
                target = aside.data();
            }
            bool ok = false;
            if (c.mask == 0) {
                packed.resize(std::max<size_t>(packed.size(), c.size));
                ok = read_exact(raw.fd, packed.data(), c.size, c.addr) &&
                     deflate::decompress(packed.data(), c.size, elem_size, target, chunk_bytes);
            } else if ((c.mask & 1u) && c.size == chunk_bytes) { // stored with the filter skipped
                ok = read_exact(raw.fd, target, chunk_bytes, c.addr);
            }
            if (ok && !whole)
                std::memcpy(dst + (lo - first) * row_bytes, aside.data() + (lo - c0) * row_bytes,
                            static_cast<size_t>((hi - lo) * row_bytes));
            decoded[i] = ok;
        }
    });
    reading.set(nchunks);
    // Anything this path does not decode (a damaged chunk, an unusual storage
    // option) is left to the library, chunk by chunk: it reads it or reports why not.
    for (uint64_t i = 0; i < nchunks; ++i) {
        if (decoded[i])
            continue;
        const uint64_t c0 = (k_first + i) * cr;
        const uint64_t lo = std::max(c0, first), hi = std::min(c0 + cr, end);
        library_read(lo, hi - lo);
    }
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
