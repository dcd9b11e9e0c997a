// Objects shared between Python threads. Every binding that touches a scan,
// header, label set or dataset holds the object's lock (base/object_lock.h)
// for the whole call: shared to read, query or copy it, exclusive to change
// it. So calls on the same object never tear it (each sees it before or
// after another thread's change) and calls on distinct objects overlap.
//
// Deadlock rules, kept here once:
// - nobody waits for an object lock while holding the interpreter lock: a
//   lock that is not free at once is waited for with the interpreter lock
//   released (waiting for the interpreter lock while holding object locks is
//   fine, since its holder never waits for an object lock);
// - the locks of one call are taken together, in address order;
// - a call made from inside another call on the same thread (the progress
//   callback) never waits: an object that this thread already holds, or that
//   another thread holds in a conflicting way, raises RuntimeError.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <initializer_list>
#include <shared_mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "base/object_lock.h"
#include "core/sam_scan.h"

namespace veltrax::py {

struct lock_request {
    const object_lock *lock;
    bool exclusive;
};

/// Holds the locks of the objects one call uses until it is destroyed.
class object_guard {
public:
    object_guard() = default;
    object_guard(std::initializer_list<lock_request> requests) : object_guard(std::vector<lock_request>(requests)) {}
    explicit object_guard(std::vector<lock_request> requests);
    object_guard(const object_lock &lock, bool exclusive) : object_guard({lock_request{&lock, exclusive}}) {}
    ~object_guard() { release(); }
    object_guard(object_guard &&o) noexcept : held_(std::move(o.held_)) { o.held_.clear(); }
    object_guard &operator=(object_guard &&o) noexcept {
        if (this != &o) {
            release();
            held_ = std::move(o.held_);
            o.held_.clear();
        }
        return *this;
    }
    void release() noexcept;

private:
    std::vector<std::pair<std::shared_mutex *, bool>> held_;
};

/// Shared access for reading. A lazy scan is loaded by its first read, so
/// that read takes the scan exclusively.
template <class T> object_guard read_guard(const T &obj) { return object_guard(obj.lock, false); }
inline object_guard read_guard(const sam_scan &s) {
    object_guard g(s.lock, false);
    if (s.loaded())
        return g; // a loaded scan never becomes lazy again
    g.release();
    return object_guard(s.lock, true);
}
template <class T> object_guard write_guard(const T &obj) { return object_guard(obj.lock, true); }

/// The embedded object `member` of `owner`, handed out by reference: from
/// now on it is guarded by its owner's lock.
template <class M, class O> M &embedded(M &member, const O &owner) {
    member.lock.attach(owner.lock);
    return member;
}

namespace detail {

template <class R, class... A> struct signature {};

template <class M> struct call_signature;
template <class R, class L, class... A> struct call_signature<R (L::*)(A...) const> {
    using type = signature<R, A...>;
};
template <class R, class L, class... A> struct call_signature<R (L::*)(A...)> {
    using type = signature<R, A...>;
};

template <class F> struct signature_of {
    using type = typename call_signature<decltype(&F::operator())>::type;
};
template <class R, class... A> struct signature_of<R (*)(A...)> {
    using type = signature<R, A...>;
};
template <class R, class C, class... A> struct signature_of<R (C::*)(A...) const> {
    using type = signature<R, const C &, A...>;
};
template <class R, class C, class... A> struct signature_of<R (C::*)(A...)> {
    using type = signature<R, C &, A...>;
};

template <bool Exclusive, class F, class R, class Self, class... A> auto guarded(F f, signature<R, Self, A...>) {
    // Same parameter types as `f`, so the generated signature is unchanged.
    return [f = std::move(f)](Self self, A... args) -> R {
        object_guard g = Exclusive ? write_guard(self) : read_guard(self);
        return std::invoke(f, std::forward<Self>(self), std::forward<A>(args)...);
    };
}

} // namespace detail

/// `f` (a lambda, function or member function whose first parameter is the
/// object) called under a shared (`reads`) or exclusive (`writes`) lock of it.
template <class F> auto reads(F f) {
    return detail::guarded<false>(std::move(f), typename detail::signature_of<F>::type{});
}
template <class F> auto writes(F f) {
    return detail::guarded<true>(std::move(f), typename detail::signature_of<F>::type{});
}

} // namespace veltrax::py
