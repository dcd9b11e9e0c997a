// The readers-writer lock of one data object (scan, header, label set,
// dataset), for callers that use the object from several threads: queries and
// copies take it shared, changes exclusive. The core never takes it itself;
// the layer that lets threads share objects does (the Python bindings).
//
// An object embedded in another (a scan's header and labels, a dataset's
// labels) can be reached on its own while its owner changes it, so it is
// attached to its owner's lock: both then use the owner's mutex.
// Copying or assigning an object never copies or moves its lock: a copy is a
// new object with a lock of its own, an assigned object keeps its lock.
#pragma once

#include <atomic>
#include <shared_mutex>

namespace veltrax {

class object_lock {
public:
    object_lock() = default;
    object_lock(const object_lock &) noexcept {}
    object_lock &operator=(const object_lock &) noexcept { return *this; }

    /// Makes this object use `owner`'s lock from now on (idempotent).
    void attach(const object_lock &owner) const noexcept {
        owner_.store(&owner.root(), std::memory_order_release);
    }

    /// The lock that guards this object: its owner's when attached.
    const object_lock &root() const noexcept {
        const object_lock *owner = owner_.load(std::memory_order_acquire);
        return owner ? *owner : *this;
    }
    std::shared_mutex &mutex() const noexcept { return root().mutex_; }

private:
    mutable std::shared_mutex mutex_;
    mutable std::atomic<const object_lock *> owner_{nullptr};
};

} // namespace veltrax
