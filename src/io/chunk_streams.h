// Rows of a matrix compressed chunk by chunk, as the matrix writer stores
// them, for writers that store chunks themselves (a conversion spread over
// processes: the workers compress, one process writes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace veltrax {

/// One zlib stream per block of `chunk_rows` rows of a rows x cols matrix of
/// `elem_size`-byte elements; a last, shorter block is completed with zeros
/// (the fill value) as the writer completes the last chunk of a dataset.
/// Streams are made on all threads and equal the matrix writer's.
std::vector<std::vector<unsigned char>> compress_row_chunks(const void *data, uint64_t rows, uint64_t cols,
                                                            size_t elem_size, uint64_t chunk_rows);

} // namespace veltrax
