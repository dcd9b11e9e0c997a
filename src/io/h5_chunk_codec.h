// Matrices in HDF5 files: 2-D datasets of whole-row chunks compressed with
// deflate, whose chunks are (de)compressed on all threads outside the library
// and moved with direct chunk reads and writes (the files are identical in
// layout to the library's own filtered writes).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/array.h"
#include "io/h5_handle.h"

namespace veltrax::h5 {

/// Chunk rows of a rows x cols matrix of `elem_size`-byte elements: whole
/// rows, at most 1 MiB per chunk; 1 when a single row is larger than that or
/// the matrix is empty.
uint64_t chunk_rows(uint64_t rows, uint64_t cols, size_t elem_size);

/// Reads a whole 2-D dataset into `out` (rows * cols elements of `mem_type`).
/// A dataset of whole-row chunks compressed with deflate only, stored with
/// exactly the memory type, is read chunk by chunk and inflated on all threads;
/// anything else goes through the library's own read.
void read_matrix_into(hid_t dset, hid_t mem_type, size_t elem_size, void *out, uint64_t rows, uint64_t cols);

/// Rows [first, first + n) of a 2-D dataset of `cols` columns into `out`, read
/// as read_matrix_into reads (only the chunks that hold them). A chunk that
/// cannot be read fails with h5::error naming it and the rows it holds.
void read_matrix_rows_into(hid_t dset, hid_t mem_type, size_t elem_size, void *out, uint64_t first, uint64_t n,
                           uint64_t cols);

/// The matrix dataset reader: rank must be 2, else std::runtime_error
/// "expected a 2-D dataset"; the result is zero-filled, then read when both
/// dimensions are non-zero.
template <class T> matrix<T> read_matrix_dataset(hid_t dset, hid_t mem_type) {
    const std::vector<hsize_t> dims = dimensions(dset);
    if (dims.size() != 2)
        throw std::runtime_error("expected a 2-D dataset");
    if (dims[0] == 0 || dims[1] == 0)
        return matrix<T>(dims[0], dims[1]);
    // Every element is overwritten by the read, so the buffer starts untouched.
    matrix<T> m = matrix<T>::uninit(dims[0], dims[1]);
    read_matrix_into(dset, mem_type, sizeof(T), m.data(), dims[0], dims[1]);
    return m;
}

/// Creates a 2-D dataset of `type` chunked (chunk_rows, cols) with deflate
/// level 3; nothing is written. A matrix with a zero dimension, which cannot
/// be chunked, is made as create_empty_matrix_dataset makes it.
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
handle create_empty_matrix_dataset(hid_t loc, const char *name, hid_t type, uint64_t rows, uint64_t cols);

} // namespace veltrax::h5
