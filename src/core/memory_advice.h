// Page-size advice for large buffers that are about to be written in full.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace veltrax {

/// Asks the kernel to back a large, not yet touched buffer with huge pages (as
/// NumPy does for its arrays): filling a fresh matrix is otherwise bound by
/// one page fault per 4 KiB. Only the whole 2 MiB pages inside the buffer are
/// advised. The advice changes nothing but the page size; failure is harmless.
inline void advise_huge_pages(void *p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t huge = uintptr_t(1) << 21;
    if (p == nullptr || bytes < 4 * huge)
        return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + huge - 1) & ~(huge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(huge - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

} // namespace veltrax
