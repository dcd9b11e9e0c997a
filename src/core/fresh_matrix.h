// New result matrices, written in full by their producer.
#pragma once

#include <cstdint>

#include "core/array.h"
#include "core/memory_advice.h"

namespace veltrax {

/// An uninitialised rows x cols matrix whose large buffer is marked for huge
/// pages before its first touch (the first write of a fresh result otherwise
/// costs one page fault per 4 KiB, a large share of a row-wise routine).
template <class T> array2d<T> fresh_matrix(uint64_t rows, uint64_t cols) {
    array2d<T> a = array2d<T>::uninit(rows, cols);
    if (a.size())
        advise_huge_pages(a.data(), a.size() * sizeof(T));
    return a;
}

} // namespace veltrax
