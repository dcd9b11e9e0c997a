// Conversions shared by the binding units: core arrays to NumPy arrays and
// caller arrays to core views. Only conversion lives here; no behaviour.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/array.h"

namespace veltrax::py {

namespace nb = nanobind;

/// Read-only, C-contiguous caller arrays; other dtypes and orders are converted
/// by nanobind into a temporary copy during the conversion pass.
template <class T> using in_array1d = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
template <class T> using in_array2d = nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

template <class T> using np_array = nb::ndarray<nb::numpy, T>;

namespace detail {
/// A capsule that owns one reference to a shared buffer.
template <class T> nb::object owner_of(std::shared_ptr<T> p) {
    auto *holder = new std::shared_ptr<T>(std::move(p));
    return nb::capsule(holder, [](void *h) noexcept { delete static_cast<std::shared_ptr<T> *>(h); });
}
/// A valid address for zero-size arrays, which own no buffer.
template <class T> T *empty_data() {
    static T dummy{};
    return &dummy;
}
} // namespace detail

/// A NumPy array of any shape over a shared buffer, keeping the buffer alive.
/// Used both for views of members (writable, sharing with the object) and for
/// computed results (the array is then the only owner).
template <class T>
np_array<T> numpy_over(const shared_vec<T> &buf, std::initializer_list<size_t> shape) {
    T *ptr = buf.empty() ? detail::empty_data<T>() : const_cast<T *>(buf.data());
    nb::object owner = buf.empty() ? nb::object(nb::none()) : detail::owner_of(buf.share());
    return np_array<T>(ptr, shape.size(), shape.begin(), owner);
}

/// Hands a computed matrix to Python without copying.
template <class T> np_array<T> to_numpy(matrix<T> &&a) {
    shared_vec<T> buf = std::move(a.storage);
    return numpy_over(buf, {size_t(a.rows), size_t(a.cols)});
}

template <class T> np_array<T> to_numpy(array3d<T> &&a) {
    shared_vec<T> buf = std::move(a.storage);
    return numpy_over(buf, {size_t(a.d0), size_t(a.d1), size_t(a.d2)});
}

template <class T> np_array<T> to_numpy(shared_vec<T> &&v) {
    shared_vec<T> buf = std::move(v);
    return numpy_over(buf, {buf.size()});
}

/// Hands a computed vector to Python without copying.
template <class T> np_array<T> to_numpy(std::vector<T> &&v) {
    auto *heap = new std::vector<T>(std::move(v));
    const size_t shape[1] = {heap->size()};
    nb::capsule owner(heap, [](void *p) noexcept { delete static_cast<std::vector<T> *>(p); });
    T *ptr = heap->empty() ? detail::empty_data<T>() : heap->data();
    return np_array<T>(ptr, 1, shape, owner);
}

/// A writable view of a member matrix that keeps its buffer alive.
template <class T> np_array<T> view_numpy(const matrix<T> &a) {
    return numpy_over(a.storage, {size_t(a.rows), size_t(a.cols)});
}

/// A core view of a caller matrix, valid for the duration of the call.
template <class T> const_matrix_view<T> as_view(const in_array2d<T> &a) {
    return {a.data(), a.shape(0), a.shape(1)};
}

/// A path argument (str, bytes or os.PathLike, taken by nanobind's path
/// caster) as the core's narrow file name.
inline std::string narrow(const std::filesystem::path &p) { return p.native(); }

inline std::vector<std::string> narrow(const std::vector<std::filesystem::path> &ps) {
    std::vector<std::string> out;
    out.reserve(ps.size());
    for (const std::filesystem::path &p : ps)
        out.push_back(p.native());
    return out;
}

template <class T> std::vector<T> to_vector(const in_array1d<T> &a) {
    return std::vector<T>(a.data(), a.data() + a.shape(0));
}

} // namespace veltrax::py
