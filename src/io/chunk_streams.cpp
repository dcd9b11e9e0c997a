/*
 * Compresses a row-major matrix block by block, one deflate stream per `chunk_rows` rows, with
 * blocks handled in parallel and a short last block zero-filled to full size first.
 */
#include "io/chunk_streams.h"

#include <cstring>
#include <stdexcept>

#include "base/parallel.h"
#include "io/deflate_codec.h"

namespace veltrax {

std::vector<std::vector<unsigned char>> compress_row_chunks(const void *data, uint64_t rows, uint64_t cols,
                                                            size_t elem_size, uint64_t chunk_rows) {
    if (chunk_rows == 0)
        throw std::invalid_argument("compress_row_chunks: chunk_rows must be positive");
    const size_t row_bytes = static_cast<size_t>(cols) * elem_size;
    const size_t chunk_bytes = static_cast<size_t>(chunk_rows) * row_bytes;
    // Ceiling division: rows=10, chunk_rows=4 gives 3 blocks, the last holding 2 rows; rows=0
    // gives no streams.
    const uint64_t n = rows == 0 ? 0 : (rows + chunk_rows - 1) / chunk_rows;
    std::vector<std::vector<unsigned char>> out(n);
    const auto *src = static_cast<const unsigned char *>(data);
    parallel_rows(n, 2, [&](uint64_t k) {
        const uint64_t first = k * chunk_rows;
        const uint64_t m = std::min(chunk_rows, rows - first);
        const unsigned char *in = src + first * row_bytes;
        std::vector<unsigned char> padded;
        // Only the last block can be short; it is copied into a zeroed buffer so every stream
        // encodes chunk_bytes.
        if (m < chunk_rows) {
            padded.assign(chunk_bytes, 0);
            std::memcpy(padded.data(), in, static_cast<size_t>(m) * row_bytes);
            in = padded.data();
        }
        std::vector<unsigned char> &stream = out[k];
        // Sized to the worst case first, then shrunk to the length compress reports.
        stream.resize(deflate::bound(chunk_bytes));
        stream.resize(deflate::compress(in, chunk_bytes, elem_size, stream.data(), stream.size()));
    });
    return out;
}

} // namespace veltrax
