// Buffers and matrices of the core.
//
// Storage is reference counted so that a NumPy view handed to Python keeps the
// buffer it points into alive even after its owner has replaced that buffer
// (every in-place transform replaces buffers rather than resizing them).
// Copying a container copies its elements: the containers have value
// semantics, the sharing is only ever with views made through share().
#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/interrupt.h"
#include "base/memory_advice.h"

namespace veltrax {

/// A fixed-size, contiguous, heap-allocated array of trivially copyable
/// elements. Its size never changes after construction: operations that need
/// another size build a new one and assign it, so memory a view points into is
/// never reallocated underneath it.
/// Copies n elements; a large copy goes in pieces with a stop check before
/// each (base/interrupt.h), so that copying a huge buffer can be interrupted,
/// and reports its progress as a scope of its own.
template <class T> void copy_elements(T *dst, const T *src, size_t n) {
    constexpr size_t kPiece = (size_t(8) << 20) / sizeof(T); // 8 MiB: a few milliseconds
    if (n <= kPiece) {
        if (n)
            std::memcpy(dst, src, n * sizeof(T));
        return;
    }
    progress copied("copy", n);
    for (size_t i = 0; i < n; i += kPiece) {
        copied.set(i);
        std::memcpy(dst + i, src + i, std::min(kPiece, n - i) * sizeof(T));
    }
}

template <class T> class shared_vec {
    static_assert(std::is_trivially_copyable_v<T>, "shared_vec holds plain values");

public:
    shared_vec() = default;

    /// n elements set to `fill` (zero by default).
    explicit shared_vec(size_t n, T fill = T()) : shared_vec(allocate(n), n) {
        std::fill_n(p_.get(), n, fill);
    }

    /// n elements left uninitialised, for results that are written in full.
    static shared_vec uninit(size_t n) { return shared_vec(allocate(n), n); }

    shared_vec(const T *src, size_t n) : shared_vec(allocate(n), n) { copy_elements(p_.get(), src, n); }
    shared_vec(const std::vector<T> &v) : shared_vec(v.data(), v.size()) {}
    shared_vec(std::initializer_list<T> v) : shared_vec(v.begin(), v.size()) {}

    shared_vec(const shared_vec &o) : shared_vec(o.data(), o.size()) {}
    shared_vec(shared_vec &&o) noexcept : p_(std::move(o.p_)), n_(std::exchange(o.n_, 0)) {}
    shared_vec &operator=(const shared_vec &o) {
        if (this != &o)
            *this = shared_vec(o);
        return *this;
    }
    shared_vec &operator=(shared_vec &&o) noexcept {
        p_ = std::move(o.p_);
        n_ = std::exchange(o.n_, 0);
        return *this;
    }

    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    T *data() { return p_.get(); }
    const T *data() const { return p_.get(); }
    T *begin() { return p_.get(); }
    T *end() { return p_.get() + n_; }
    const T *begin() const { return p_.get(); }
    const T *end() const { return p_.get() + n_; }
    T &operator[](size_t i) { return p_.get()[i]; }
    const T &operator[](size_t i) const { return p_.get()[i]; }

    std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

    /// The owning handle, for views that must outlive this container's use of
    /// the buffer (e.g. a NumPy array). Null when empty.
    const std::shared_ptr<T> &share() const { return p_; }

    friend bool operator==(const shared_vec &a, const shared_vec &b) {
        return a.n_ == b.n_ && std::equal(a.begin(), a.end(), b.begin());
    }
    friend bool operator!=(const shared_vec &a, const shared_vec &b) { return !(a == b); }

private:
    static std::shared_ptr<T> allocate(size_t n) {
        if (n == 0)
            return {};
        if (n > std::numeric_limits<size_t>::max() / sizeof(T))
            throw allocation_error(std::numeric_limits<uint64_t>::max());
        T *raw = nullptr;
        try {
            raw = new T[n];
        } catch (const std::bad_alloc &) {
            throw allocation_error(static_cast<uint64_t>(n) * sizeof(T));
        }
        std::shared_ptr<T> p(raw, std::default_delete<T[]>());
        // Before the first touch: large buffers then fill with few page faults.
        advise_huge_pages(p.get(), n * sizeof(T));
        return p;
    }
    shared_vec(std::shared_ptr<T> p, size_t n) : p_(std::move(p)), n_(n) {}

    std::shared_ptr<T> p_;
    size_t n_ = 0;
};

template <class T> struct matrix;

/// A read-only window onto a row-major matrix held elsewhere (a matrix of the
/// core, or a caller's array for the duration of one call). Never owns.
template <class T> struct const_matrix_view {
    uint64_t rows = 0;
    uint64_t cols = 0;
    const T *ptr = nullptr;

    const_matrix_view() = default;
    const_matrix_view(const T *p, uint64_t r, uint64_t c) : rows(r), cols(c), ptr(p) {}

    size_t size() const { return static_cast<size_t>(rows * cols); }
    const T *data() const { return ptr; }
    const T *row(uint64_t r) const { return ptr + r * cols; }
    const T &operator()(uint64_t r, uint64_t c) const { return ptr[r * cols + c]; }
};

/// A writable window onto a row-major matrix held elsewhere. Never owns.
template <class T> struct matrix_view {
    uint64_t rows = 0;
    uint64_t cols = 0;
    T *ptr = nullptr;

    matrix_view() = default;
    matrix_view(T *p, uint64_t r, uint64_t c) : rows(r), cols(c), ptr(p) {}

    size_t size() const { return static_cast<size_t>(rows * cols); }
    T *data() const { return ptr; }
    T *row(uint64_t r) const { return ptr + r * cols; }
    T &operator()(uint64_t r, uint64_t c) const { return ptr[r * cols + c]; }
    operator const_matrix_view<T>() const { return {ptr, rows, cols}; }
};

/// Row-major matrix that owns its elements (element (r, c) at r * cols + c).
/// Copies are deep; the buffer is only ever shared with NumPy views made
/// through storage.share(), which keep it alive after the matrix replaced it.
template <class T> struct matrix {
    uint64_t rows = 0;
    uint64_t cols = 0;
    shared_vec<T> storage;

    matrix() = default;

    /// rows x cols elements set to `fill` (zero by default).
    matrix(uint64_t r, uint64_t c, T fill = T()) : rows(r), cols(c), storage(checked_size(r, c), fill) {}

    /// rows x cols elements left uninitialised, for results written in full.
    static matrix uninit(uint64_t r, uint64_t c) {
        matrix a;
        a.storage = shared_vec<T>::uninit(checked_size(r, c));
        a.rows = r;
        a.cols = c;
        return a;
    }

    /// An owning copy of the elements a view shows.
    static matrix copy_of(const_matrix_view<T> v) {
        matrix a;
        a.storage = shared_vec<T>(v.data(), checked_size(v.rows, v.cols));
        a.rows = v.rows;
        a.cols = v.cols;
        return a;
    }

    static size_t checked_size(uint64_t r, uint64_t c) {
        if (r != 0 && c > std::numeric_limits<size_t>::max() / r)
            throw std::overflow_error("array2d: rows*cols overflows size_t");
        return static_cast<size_t>(r * c);
    }

    size_t size() const { return static_cast<size_t>(rows * cols); }

    const T *data() const { return storage.data(); }
    T *data() { return storage.data(); }
    const T *row(uint64_t r) const { return data() + r * cols; }
    T *row(uint64_t r) { return data() + r * cols; }
    const T &operator()(uint64_t r, uint64_t c) const { return storage[r * cols + c]; }
    T &operator()(uint64_t r, uint64_t c) { return storage[r * cols + c]; }

    const_matrix_view<T> view() const { return {data(), rows, cols}; }
    matrix_view<T> view() { return {data(), rows, cols}; }
    operator const_matrix_view<T>() const { return view(); }

    // Moves leave an empty 0 x 0 matrix behind.
    matrix(const matrix &) = default;
    matrix &operator=(const matrix &) = default;
    matrix(matrix &&o) noexcept
        : rows(std::exchange(o.rows, 0)), cols(std::exchange(o.cols, 0)), storage(std::move(o.storage)) {}
    matrix &operator=(matrix &&o) noexcept {
        rows = std::exchange(o.rows, 0);
        cols = std::exchange(o.cols, 0);
        storage = std::move(o.storage);
        return *this;
    }
};

/// Row-major three-dimensional array; element (i, j, k) lies at (i * d1 + j) * d2 + k.
template <class T> struct array3d {
    uint64_t d0 = 0;
    uint64_t d1 = 0;
    uint64_t d2 = 0;
    shared_vec<T> storage;

    array3d() = default;
    array3d(uint64_t a, uint64_t b, uint64_t c) : d0(a), d1(b), d2(c), storage(checked_size(a, b, c)) {}

    static array3d uninit(uint64_t a, uint64_t b, uint64_t c) {
        array3d r;
        r.storage = shared_vec<T>::uninit(checked_size(a, b, c));
        r.d0 = a;
        r.d1 = b;
        r.d2 = c;
        return r;
    }

    static size_t checked_size(uint64_t a, uint64_t b, uint64_t c) {
        const uint64_t max = std::numeric_limits<size_t>::max();
        if (a != 0 && b != 0 && c != 0 && (b > max / a || c > max / (a * b)))
            throw std::overflow_error("array3d overflow");
        return static_cast<size_t>(a * b * c);
    }

    size_t size() const { return storage.size(); }
    T *data() { return storage.data(); }
    const T *data() const { return storage.data(); }
    T &operator()(uint64_t i, uint64_t j, uint64_t k) { return storage[(i * d1 + j) * d2 + k]; }
    const T &operator()(uint64_t i, uint64_t j, uint64_t k) const { return storage[(i * d1 + j) * d2 + k]; }
};

using cfloat = std::complex<float>;

} // namespace veltrax
