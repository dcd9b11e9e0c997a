#include "python/object_access.h"

#include <algorithm>
#include <stdexcept>

namespace veltrax::py {

namespace {

// The object locks this thread holds, across all its guards (a call made from
// the progress callback runs on the thread of the call that reported).
thread_local std::vector<std::shared_mutex *> t_held;

bool try_take(std::shared_mutex *m, bool exclusive) { return exclusive ? m->try_lock() : m->try_lock_shared(); }
void take(std::shared_mutex *m, bool exclusive) { exclusive ? m->lock() : m->lock_shared(); }
void give(std::shared_mutex *m, bool exclusive) { exclusive ? m->unlock() : m->unlock_shared(); }

} // namespace

object_guard::object_guard(std::vector<lock_request> requests) {
    std::vector<std::pair<std::shared_mutex *, bool>> want;
    want.reserve(requests.size());
    for (const lock_request &r : requests)
        want.emplace_back(&r.lock->mutex(), r.exclusive);
    // Address order; one entry per mutex, exclusive when any request is.
    std::sort(want.begin(), want.end());
    std::vector<std::pair<std::shared_mutex *, bool>> locks;
    for (const auto &[m, ex] : want) {
        if (!locks.empty() && locks.back().first == m)
            locks.back().second = locks.back().second || ex;
        else
            locks.emplace_back(m, ex);
    }
    const bool nested = !t_held.empty();
    for (const auto &[m, ex] : locks)
        if (std::find(t_held.begin(), t_held.end(), m) != t_held.end())
            throw std::runtime_error("object is in use by the call running on this thread");

    size_t got = 0;
    while (got < locks.size() && try_take(locks[got].first, locks[got].second))
        ++got;
    if (got < locks.size()) {
        for (size_t i = got; i-- > 0;)
            give(locks[i].first, locks[i].second);
        if (nested)
            throw std::runtime_error("object is in use by another thread; a progress callback cannot wait for it");
        // Wait without the interpreter lock: its holder may need one of these.
        nanobind::gil_scoped_release release;
        for (const auto &[m, ex] : locks)
            take(m, ex);
    }
    held_ = std::move(locks);
    for (const auto &[m, ex] : held_)
        t_held.push_back(m);
}

void object_guard::release() noexcept {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
        give(it->first, it->second);
        t_held.erase(std::find(t_held.begin(), t_held.end(), it->first));
    }
    held_.clear();
}

} // namespace veltrax::py
