#include "python/object_access.h"

#include "base/interrupt.h"
#include "python/native_call.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

namespace veltrax::py {

namespace {

// The object locks this thread holds, across all its guards (a call made from
// the progress callback runs on the thread of the call that reported).
thread_local std::vector<std::shared_mutex *> t_held;

// Every object lock held by any thread, with its holder. A process forked
// while another thread is inside a call has only the forking thread: the
// locks the others held would never be released, so the child makes them anew.
struct held_lock {
    std::shared_mutex *mutex;
    std::thread::id holder;
    bool exclusive;
};
std::mutex g_held_mutex;
std::vector<held_lock> g_held;

void before_fork() { g_held_mutex.lock(); }
void after_fork_in_parent() { g_held_mutex.unlock(); }
void after_fork_in_child() {
    new (&g_held_mutex) std::mutex();
    const std::thread::id self = std::this_thread::get_id();
    std::vector<std::shared_mutex *> remade;
    for (const held_lock &h : g_held) {
        if (h.holder == self || std::find(remade.begin(), remade.end(), h.mutex) != remade.end())
            continue;
        // Its other holders are gone with their threads: made anew, then held
        // again as this thread holds it (a shared lock read by both this
        // thread and another must not keep the other's count).
        new (h.mutex) std::shared_mutex();
        remade.push_back(h.mutex);
        for (const held_lock &mine : g_held)
            if (mine.mutex == h.mutex && mine.holder == self)
                mine.exclusive ? h.mutex->lock() : h.mutex->lock_shared();
    }
    g_held.erase(std::remove_if(g_held.begin(), g_held.end(), [&](const held_lock &h) { return h.holder != self; }),
                 g_held.end());
}

void register_held(std::shared_mutex *m, bool exclusive) {
    static const bool once = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    (void)once;
    std::lock_guard<std::mutex> g(g_held_mutex);
    g_held.push_back({m, std::this_thread::get_id(), exclusive});
}

void unregister_held(std::shared_mutex *m) {
    std::lock_guard<std::mutex> g(g_held_mutex);
    const std::thread::id self = std::this_thread::get_id();
    auto it = std::find_if(g_held.begin(), g_held.end(),
                           [&](const held_lock &h) { return h.mutex == m && h.holder == self; });
    if (it != g_held.end())
        g_held.erase(it);
}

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
    // Code called back from inside a call (the progress callback, a signal
    // handler) never waits: the call it interrupts may hold what it waits for.
    const bool nested = !t_held.empty() || running_hook();
    for (const auto &[m, ex] : locks)
        if (std::find(t_held.begin(), t_held.end(), m) != t_held.end())
            throw std::runtime_error("object is in use by the call running on this thread");

    // Registered before they are taken: a fork in between must not leave the
    // child a lock that nobody registered (resetting a free one is harmless).
    size_t registered = 0;
    auto unregister = [&] {
        for (size_t i = 0; i < registered; ++i)
            unregister_held(locks[i].first);
    };
    try {
        for (; registered < locks.size(); ++registered)
            register_held(locks[registered].first, locks[registered].second);
        t_held.reserve(t_held.size() + locks.size());
    } catch (...) {
        unregister();
        throw;
    }

    size_t got = 0;
    while (got < locks.size() && try_take(locks[got].first, locks[got].second))
        ++got;
    if (got < locks.size()) {
        for (size_t i = got; i-- > 0;)
            give(locks[i].first, locks[i].second);
        if (nested) {
            unregister();
            throw std::runtime_error("object is in use by another thread; a progress callback cannot wait for it");
        }
        // Wait without the interpreter lock: its holder may need one of these.
        waiting([&] {
            for (const auto &[m, ex] : locks)
                take(m, ex);
        });
    }
    held_ = std::move(locks);
    for (const auto &[m, ex] : held_)
        t_held.push_back(m); // capacity reserved above
}

void object_guard::release() noexcept {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
        give(it->first, it->second);
        unregister_held(it->first);
        const auto mine = std::find(t_held.begin(), t_held.end(), it->first);
        if (mine != t_held.end())
            t_held.erase(mine);
    }
    held_.clear();
}

} // namespace veltrax::py
