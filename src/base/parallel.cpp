// The worker pool behind parallel_blocks.
//
// Workers wait on a condition variable for the next loop; the calling thread
// always runs block 0 itself. The pool is created on first use and never
// destroyed (its threads sleep between loops). After fork the child has none
// of the parent's threads: a fork handler forgets the parent's pool (its memory
// is left alone; its locks may be held by threads that no longer exist) and the
// child's first loop builds a new one.
#include "base/parallel.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace veltrax {

namespace {

thread_local unsigned t_team = 0; // team of the loop this thread runs a block of; 0 outside loops

// Forks seen by this process (counted in the child): a loop that started
// before a fork made from inside it (by a hook) knows it runs in the child.
std::atomic<uint64_t> g_forks{0};

struct job {
    void (*run)(void *, unsigned, unsigned) = nullptr;
    void *ctx = nullptr;
    unsigned team = 1;
    std::atomic<bool> *stop = nullptr;
};

class pool {
public:
    explicit pool(unsigned workers) {
        // Workers never take signals: they belong to the thread that made the call.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        try {
            threads_.reserve(workers);
            for (unsigned i = 1; i <= workers; ++i)
                threads_.emplace_back(&pool::work, this, i);
        } catch (...) {
            // std::system_error (no thread) or std::bad_alloc: run with the
            // workers made so far, down to none.
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

    std::mutex busy; // held by the loop that uses the pool

    void start(const job &j) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = j;
            pending_ = j.team - 1;
            ++generation_;
        }
        wake_.notify_all();
    }

    /// Waits for the workers of the current loop, polling for a stop meanwhile.
    /// False, at once, when the process forked since `forks` was read (from
    /// a hook): this is then the child, whose workers do not exist, and the
    /// pool's own lock may be held by one of them for ever.
    bool wait(std::atomic<bool> *stop, uint64_t forks) {
        if (g_forks.load(std::memory_order_relaxed) != forks)
            return false;
        std::unique_lock<std::mutex> lock(mutex_);
        while (pending_ != 0) {
            if (finished_.wait_for(lock, std::chrono::milliseconds(20), [&] { return pending_ == 0; }))
                break;
            lock.unlock();
            if (detail::poll_due())
                stop->store(true, std::memory_order_relaxed);
            if (g_forks.load(std::memory_order_relaxed) != forks)
                return false;
            lock.lock();
        }
        return true;
    }

private:
    void work(unsigned index) {
        uint64_t seen = 0;
        for (;;) {
            job j;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return generation_ != seen; });
                seen = generation_;
                j = job_;
            }
            if (index >= j.team)
                continue;
            std::atomic<bool> *previous = detail::adopt_stop_flag(j.stop);
            t_team = j.team;
            j.run(j.ctx, index, j.team);
            t_team = 0;
            detail::adopt_stop_flag(previous);
            std::lock_guard<std::mutex> lock(mutex_);
            if (--pending_ == 0)
                finished_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    uint64_t generation_ = 0;
    job job_;
    unsigned pending_ = 0;
    std::vector<std::thread> threads_;
};

std::atomic<pool *> g_pool{nullptr};
std::mutex g_create; // remade in the child after fork

void forget_pool_in_child() {
    g_pool.store(nullptr, std::memory_order_relaxed);
    new (&g_create) std::mutex();
    g_forks.fetch_add(1, std::memory_order_relaxed);
}

/// The pool, created on first use; nullptr when no worker thread could be made
/// (tried again by the next loop).
pool *get_pool() {
    if (pool *p = g_pool.load(std::memory_order_acquire))
        return p;
    std::lock_guard<std::mutex> lock(g_create);
    if (pool *p = g_pool.load(std::memory_order_acquire))
        return p;
    static const bool fork_handler = pthread_atfork(nullptr, nullptr, forget_pool_in_child) == 0;
    if (!fork_handler)
        return nullptr; // a child would hang on a pool without threads: stay serial
    pool *p = new (std::nothrow) pool(detail::configured_threads() - 1);
    if (!p)
        return nullptr;
    if (p->workers() == 0) {
        delete p;
        return nullptr;
    }
    g_pool.store(p, std::memory_order_release);
    return p;
}

unsigned threads_from_environment() {
    if (const char *s = std::getenv("OMP_NUM_THREADS")) {
        // The first entry of the list (nested levels are not used).
        char *end = nullptr;
        const unsigned long v = std::strtoul(s, &end, 10);
        if (end != s && v > 0)
            return static_cast<unsigned>(std::min<unsigned long>(v, 1024));
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

unsigned parallel_team_size() { return t_team ? t_team : 1; }

namespace detail {

unsigned configured_threads() {
    static const unsigned n = threads_from_environment();
    return n;
}

bool in_parallel_loop() { return t_team != 0; }

void run_team(unsigned want, void (*run)(void *, unsigned, unsigned), void *ctx) {
    std::atomic<bool> *stop = stop_flag();
    want = std::min(want, configured_threads());
    pool *p = want > 1 ? get_pool() : nullptr;
    std::unique_lock<std::mutex> busy;
    unsigned team = 1;
    if (p) {
        busy = std::unique_lock<std::mutex>(p->busy, std::try_to_lock);
        if (busy.owns_lock())
            team = std::min(want, p->workers() + 1);
    }
    const uint64_t forks = g_forks.load(std::memory_order_relaxed);
    t_team = team;
    set_in_loop(true);
    if (team > 1)
        p->start(job{run, ctx, team, stop});
    run(ctx, 0, team);
    const bool complete = team == 1 || p->wait(stop, forks);
    set_in_loop(false);
    t_team = 0;
    if (!complete) {
        stop->store(false, std::memory_order_relaxed); // the next call starts afresh
        throw std::runtime_error("the process was forked while this call ran on several threads: the other "
                                 "threads' share of the work does not exist in the child; call it again there");
    }
}

} // namespace detail

} // namespace veltrax
