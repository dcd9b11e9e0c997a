#include "base/interrupt.h"

#include <time.h>

#include <algorithm>
#include <utility>

namespace veltrax {

namespace {

// The stop hook is asked this often; with pieces of work of a few ms between
// checks, a stop takes effect well within 0.1 s.
constexpr int64_t kPollInterval = 50'000'000;

std::atomic<stop_hook> g_stop{nullptr};
std::atomic<progress_hook> g_progress{nullptr};
std::atomic<int64_t> g_progress_interval{250'000'000};

struct thread_state {
    std::atomic<bool> own_stop{false};
    std::atomic<bool> *adopted = nullptr; // set on workers: the flag of the loop's owner
    bool in_loop = false;
    bool in_hook = false;
    int64_t next_poll = 0;
    int64_t next_report = 0;
    progress *top = nullptr; // innermost open progress scope
};

thread_local thread_state t;

std::atomic<bool> *flag() { return t.adopted ? t.adopted : &t.own_stop; }

} // namespace

struct progress_access {
    // The outermost scope's view of the innermost one: (done, total, what).
    static bool report(progress_hook hook) {
        const progress *s = t.top;
        uint64_t total = s->total_;
        uint64_t done = std::min(s->done.load(std::memory_order_relaxed), total);
        for (; s->parent_; s = s->parent_) {
            const progress *p = s->parent_;
            if (p->total_ == 0)
                continue; // a naming scope: passes its child through
            if (s->parent_hi_ > s->parent_lo_ && total > 0)
                done = s->parent_lo_ +
                       static_cast<uint64_t>(static_cast<unsigned __int128>(s->parent_hi_ - s->parent_lo_) * done / total);
            else
                done = p->done.load(std::memory_order_relaxed);
            total = p->total_;
            done = std::min(done, total);
        }
        if (total == 0)
            return false;
        // A counting outermost scope never goes back (a naming one passes each
        // child through, and a new child starts again from 0).
        if (s->total_ != 0) {
            progress *root = const_cast<progress *>(s);
            done = std::max(done, root->reported_);
            root->reported_ = done;
        }
        return hook(done, total, s->what_);
    }
};

namespace {

struct hook_scope {
    bool was = std::exchange(t.in_hook, true);
    ~hook_scope() { t.in_hook = was; }
};

// Runs the due hooks on the calling thread; true when the operation must stop.
bool poll(int64_t now) {
    t.next_poll = now + kPollInterval;
    const hook_scope hooked;
    if (stop_hook h = g_stop.load(std::memory_order_acquire))
        if (h())
            return true;
    progress_hook p = g_progress.load(std::memory_order_acquire);
    if (p && t.top && now >= t.next_report) {
        t.next_report = now + g_progress_interval.load(std::memory_order_relaxed);
        return progress_access::report(p);
    }
    return false;
}

// Whether a hook is due at `now` on the calling thread.
bool due(int64_t now) {
    return now >= t.next_poll || (t.top && now >= t.next_report && g_progress.load(std::memory_order_relaxed));
}

} // namespace

bool running_hook() { return t.in_hook; }

void set_stop_hook(stop_hook hook) { g_stop.store(hook, std::memory_order_release); }
void set_progress_hook(progress_hook hook) { g_progress.store(hook, std::memory_order_release); }
void set_progress_interval(double seconds) {
    g_progress_interval.store(static_cast<int64_t>(std::max(0.0, seconds) * 1e9), std::memory_order_relaxed);
}

void check_interrupt() {
    std::atomic<bool> *f = flag();
    if (f->load(std::memory_order_relaxed))
        throw interrupted();
    if (t.adopted)
        return; // workers never run the hooks
    const int64_t now = detail::now_ns();
    if (due(now) && poll(now)) {
        if (t.in_loop)
            f->store(true, std::memory_order_relaxed);
        throw interrupted();
    }
}

progress::progress(const char *what, uint64_t total)
    : what_(what), total_(total), parent_(t.top), parent_lo_(t.top ? t.top->span_lo_ : 0),
      parent_hi_(t.top ? t.top->span_hi_ : 0) {
    t.top = this;
    if (!parent_ && g_progress.load(std::memory_order_relaxed))
        t.next_report = detail::now_ns() + g_progress_interval.load(std::memory_order_relaxed);
}

progress::~progress() {
    t.top = parent_;
    // The parent's declared span is done: reports between this scope and the
    // parent's next set() must not fall back to where the span began.
    if (parent_ && parent_hi_ > parent_lo_) {
        uint64_t d = parent_->done.load(std::memory_order_relaxed);
        if (d < parent_hi_)
            parent_->done.store(parent_hi_, std::memory_order_relaxed);
    }
}

void progress::set(uint64_t d) {
    done.store(d, std::memory_order_relaxed);
    check_interrupt();
}

void progress::next_span(uint64_t lo, uint64_t hi) {
    span_lo_ = lo;
    span_hi_ = hi;
}

namespace detail {

std::atomic<bool> *stop_flag() { return flag(); }

std::atomic<bool> *adopt_stop_flag(std::atomic<bool> *f) { return std::exchange(t.adopted, f); }

void set_in_loop(bool in) { t.in_loop = in; }

bool poll_due() {
    if (t.adopted)
        return false;
    const int64_t now = now_ns();
    return due(now) && poll(now);
}

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

} // namespace detail

} // namespace veltrax
