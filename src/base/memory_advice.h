// Hints to the kernel about large buffers.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace veltrax {

/// Asks for transparent huge pages on the 2 MiB-aligned interior of a large,
/// not yet touched buffer (every shared_vec allocation does this): filling it then takes a few hundred page faults
/// instead of one per 4 KiB (NumPy does the same for its large arrays).
inline void advise_huge_pages(void *p, size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHuge = uintptr_t(1) << 21;
    if (bytes < 4 * kHuge)
        return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE); // a hint; failure is harmless
#else
    (void)p;
    (void)bytes;
#endif
}

} // namespace veltrax
