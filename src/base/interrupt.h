// Stopping long operations early, and reporting how far they have come.
//
// The core has no notion of signals or of Python: the layer that calls it
// installs two hooks. The stop hook answers "must the operation running on
// this thread stop?" (a pending Ctrl-C, say); the progress hook receives
// (done, total, what) reports and may also ask to stop. Both are called only
// on the thread that made the call, never on a worker, at most every
// kPollInterval (stop) or the progress interval (progress).
//
// Long loops call check_interrupt() often (the row-parallel loops do it for
// their bodies, between pieces of a few milliseconds of work); when a stop is
// requested it throws `interrupted` on the calling thread, and every worker of
// the same call stops at its next check. An operation stopped this way has
// not changed its inputs or written any result: callers clean up on the
// exception path as for any other failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

namespace veltrax {

/// Thrown when a stop was requested. Deliberately not a std::runtime_error,
/// so handlers of library failures never swallow it.
class interrupted : public std::exception {
public:
    const char *what() const noexcept override { return "operation interrupted"; }
};

/// Returns true when the operation on the calling thread must stop.
using stop_hook = bool (*)();
/// Receives a progress report; returns true when the operation must stop.
using progress_hook = bool (*)(uint64_t done, uint64_t total, const char *what);

/// Installs (or, with nullptr, removes) the hooks. Process-wide.
void set_stop_hook(stop_hook hook);
void set_progress_hook(progress_hook hook);
/// Minimum time between two progress reports of one operation (seconds, >= 0).
void set_progress_interval(double seconds);

/// Whether the calling thread is running a stop or progress hook: code called
/// back from inside an operation, which may hold locks. Such code must not
/// wait for a lock (it fails instead), or two operations could wait for each other.
bool running_hook();

/// Throws `interrupted` when the running operation must stop. Cheap enough
/// for every few milliseconds of work: a relaxed flag load, and on the calling
/// thread a monotonic clock read; the hooks run only when their time is due.
void check_interrupt();

/// Progress of one long operation, or of one part of it, on the calling
/// thread. Scopes nest: a scope opened while another is open on the same
/// thread reports as the span of its parent that the parent declared with
/// `next_span` (nothing when none was declared). A scope with total 0 only
/// names the work: its children's reports pass through it unscaled under its
/// name. Reports go out from the outermost scope, while work is under way
/// (a call that returns is complete; no closing report is made); the `done`
/// of a counting outermost scope never decreases, and a parent's span counts
/// as done once the child covering it has closed. Every parallel loop opens
/// a scope of its rows. Without a progress hook installed, scopes cost a few
/// stores and nothing else.
class progress {
public:
    progress(const char *what, uint64_t total);
    ~progress();
    progress(const progress &) = delete;
    progress &operator=(const progress &) = delete;

    /// Sets how much is done (0 .. total) and checks for a stop.
    void set(uint64_t done);
    /// The part [lo, hi) of this scope that the next nested scope covers.
    void next_span(uint64_t lo, uint64_t hi);

    /// Shared with worker threads: rows finished by a parallel loop.
    std::atomic<uint64_t> done{0};

private:
    friend struct progress_access;
    const char *what_;
    uint64_t total_;
    uint64_t span_lo_ = 0, span_hi_ = 0;
    progress *parent_;
    uint64_t parent_lo_, parent_hi_;
    uint64_t reported_ = 0;
};

namespace detail {
/// The stop flag of the operation the calling thread works for: its own, or,
/// on a worker, that of the thread whose loop it runs. Set when a stop was
/// requested during a parallel loop so that every thread of it stops.
std::atomic<bool> *stop_flag();
/// Makes the calling (worker) thread work for the operation owning `flag`;
/// returns the previous flag, to be restored with the same call.
std::atomic<bool> *adopt_stop_flag(std::atomic<bool> *flag);
/// Whether the calling thread runs the part of a parallel loop that belongs
/// to the thread which made the call (a stop it detects must reach the workers).
void set_in_loop(bool in);
/// Polls the hooks now when due, without throwing; true when a stop is
/// requested. For the calling thread while it waits for its workers.
bool poll_due();
/// Monotonic clock in nanoseconds.
int64_t now_ns();
} // namespace detail

} // namespace veltrax
