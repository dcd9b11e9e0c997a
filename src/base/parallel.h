// The row-parallel loop shared by every routine that processes signals.
//
// Rows are split statically into one contiguous block per thread, and only
// when there are at least `min_rows` of them; otherwise the loop runs on the
// calling thread. An exception thrown by the body is carried out of the
// parallel region and rethrown on the calling thread after every thread has
// finished; when several rows fail, the one with the lowest index wins, so the
// error does not depend on the number of threads either.
#pragma once

#include <cstdint>
#include <exception>
#include <limits>

#include <omp.h>

namespace veltrax {

/// Threshold of most row loops: parallel with more than 8 rows.
constexpr uint64_t kParallelRows = 9;
/// Threshold of the Savitzky-Golay passes and the spectral block steps.
constexpr uint64_t kParallelRowsSmall = 5;

/// Calls block(begin, end) for contiguous, disjoint row ranges covering [0, n).
/// Use it when each thread needs its own scratch memory for its block.
template <class Block> void parallel_blocks(uint64_t n, uint64_t min_rows, Block &&block) {
    if (n == 0)
        return;
    if (n < min_rows || omp_in_parallel()) {
        block(uint64_t(0), n);
        return;
    }
    std::exception_ptr error;
    uint64_t error_row = std::numeric_limits<uint64_t>::max();
#pragma omp parallel
    {
        const uint64_t nt = static_cast<uint64_t>(omp_get_num_threads());
        const uint64_t t = static_cast<uint64_t>(omp_get_thread_num());
        const uint64_t chunk = n / nt, rest = n % nt;
        const uint64_t begin = t * chunk + (t < rest ? t : rest);
        const uint64_t end = begin + chunk + (t < rest ? 1 : 0);
        if (begin < end) {
            try {
                block(begin, end);
            } catch (...) {
#pragma omp critical(veltrax_parallel_error)
                if (begin < error_row) {
                    error_row = begin;
                    error = std::current_exception();
                }
            }
        }
    }
    if (error)
        std::rethrow_exception(error);
}

/// Calls body(r) for every row r in [0, n), in parallel as parallel_blocks does.
template <class Body> void parallel_rows(uint64_t n, uint64_t min_rows, Body &&body) {
    parallel_blocks(n, min_rows, [&](uint64_t begin, uint64_t end) {
        for (uint64_t r = begin; r < end; ++r)
            body(r);
    });
}

} // namespace veltrax
