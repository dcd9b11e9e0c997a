// The row-parallel loop shared by every routine that processes signals.
//
// Rows are split statically into one contiguous block per thread, and only
// when there are at least `min_rows` of them; otherwise the loop runs on the
// calling thread. An exception thrown by the body is carried out of the
// parallel region and rethrown on the calling thread after every thread has
// finished; when several rows fail, the one with the lowest index wins, so the
// error does not depend on the number of threads either.
//
// The threads are the calling thread and the workers of a small pool owned by
// this library (not an OpenMP runtime): it is made again in a child process
// after fork, and when its threads cannot be created the loops run on the
// calling thread. Its size is OMP_NUM_THREADS when set, else the number of
// CPUs this process may run on. A loop started while another thread's loop
// holds the pool runs on its own calling thread.
//
// Each thread walks its block in pieces of a few milliseconds of work and
// checks for a stop request between them (see base/interrupt.h); a stopped
// loop throws `interrupted` once every thread has left it. Bodies must
// therefore give the same result for a row whatever the range it is handed
// in, which the thread-count independence already demands.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>

#include "base/interrupt.h"

namespace veltrax {

/// Threshold of most row loops: parallel with more than 8 rows.
constexpr uint64_t kParallelRows = 9;
/// Threshold of the Savitzky-Golay passes and the spectral block steps.
constexpr uint64_t kParallelRowsSmall = 5;
/// Threshold of loops over single label values (a byte each): below it the
/// work is too small to share, and it still goes in pieces with stop checks.
constexpr uint64_t kParallelLabels = 1u << 20;

/// Threads sharing the loop the calling thread currently runs a block of
/// (1 outside loops and in loops that run on the calling thread alone).
unsigned parallel_team_size();

namespace detail {

/// Threads the loops would use: OMP_NUM_THREADS or the CPUs available.
unsigned configured_threads();

/// Whether the calling thread is inside a parallel loop (nested loops run serially).
bool in_parallel_loop();

/// Runs run(ctx, t, team) for t in [0, team) on `team` threads, t = 0 on the
/// calling thread, with 1 <= team <= want; returns once all have finished.
/// Workers adopt the caller's stop flag; while waiting for them the caller
/// keeps polling for a stop request. `run` must not throw.
void run_team(unsigned want, void (*run)(void *ctx, unsigned t, unsigned team), void *ctx);

// Work between two stop checks, in nanoseconds: pieces grow or shrink towards it.
constexpr int64_t kPieceNs = 5'000'000;

/// Calls block over [begin, end) in consecutive pieces, checking for a stop
/// before each, and adds the finished rows to `done`.
template <class Block> void run_pieces(uint64_t begin, uint64_t end, Block &block, std::atomic<uint64_t> &done) {
    uint64_t piece = 1;
    while (begin < end) {
        check_interrupt();
        const uint64_t stop = begin + std::min(piece, end - begin);
        const int64_t t0 = now_ns();
        block(begin, stop);
        const int64_t dt = now_ns() - t0;
        done.fetch_add(stop - begin, std::memory_order_relaxed);
        begin = stop;
        if (dt < kPieceNs / 2)
            piece = std::min(piece * 2, std::max<uint64_t>(end - begin, 1));
        else if (dt > kPieceNs * 2 && piece > 1)
            piece /= 2;
    }
}

} // namespace detail

/// Calls block(begin, end) for contiguous, disjoint row ranges covering [0, n).
/// Use it when each thread needs its own scratch memory for its block.
template <class Block> void parallel_blocks(uint64_t n, uint64_t min_rows, Block &&block) {
    if (n == 0)
        return;
    progress rows("rows", n);
    check_interrupt();
    if (n < min_rows || detail::in_parallel_loop()) {
        detail::run_pieces(0, n, block, rows.done);
        return;
    }
    struct region {
        Block &block;
        uint64_t n;
        std::atomic<uint64_t> &done;
        std::atomic<bool> *stop;
        std::mutex mutex{};
        std::exception_ptr error{};
        uint64_t error_row = std::numeric_limits<uint64_t>::max();
    } reg{block, n, rows.done, detail::stop_flag()};
    const unsigned want = static_cast<unsigned>(std::min<uint64_t>(n, std::numeric_limits<unsigned>::max()));
    detail::run_team(
        want,
        [](void *ctx, unsigned thread, unsigned team) {
            region &g = *static_cast<region *>(ctx);
            const uint64_t nt = team, t = thread;
            const uint64_t chunk = g.n / nt, rest = g.n % nt;
            const uint64_t begin = t * chunk + (t < rest ? t : rest);
            const uint64_t end = begin + chunk + (t < rest ? 1 : 0);
            try {
                detail::run_pieces(begin, end, g.block, g.done);
            } catch (const interrupted &) {
                g.stop->store(true, std::memory_order_relaxed);
            } catch (...) {
                std::lock_guard<std::mutex> lock(g.mutex);
                if (begin < g.error_row) {
                    g.error_row = begin;
                    g.error = std::current_exception();
                }
            }
        },
        &reg);
    // A stop wins over errors: the caller asked for the operation to end.
    if (reg.stop->exchange(false, std::memory_order_relaxed))
        throw interrupted();
    if (reg.error)
        std::rethrow_exception(reg.error);
}

/// Calls body(r) for every row r in [0, n), in parallel as parallel_blocks does.
template <class Body> void parallel_rows(uint64_t n, uint64_t min_rows, Body &&body) {
    parallel_blocks(n, min_rows, [&](uint64_t begin, uint64_t end) {
        for (uint64_t r = begin; r < end; ++r)
            body(r);
    });
}

} // namespace veltrax
