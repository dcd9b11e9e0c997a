// The io submodule's read-only file handles (open_h5sam, open_h5samd) and the
// lazy arrays they hand out. Reads run without the interpreter lock; the core
// objects are shared, so they outlive any Python object during a read. Every
// access that takes a file's lock waits for it without the interpreter lock:
// a read holds it while its progress reports take the interpreter lock.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dataset/h5samd_file.h"
#include "io/chunk_streams.h"
#include "io/h5sam_file.h"
#include "python/bindings.h"
#include "python/convert.h"
#include "python/native_call.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace veltrax::py {

namespace {

/// The Python face of a lazy matrix; copies share the matrix.
struct lazy_array {
    // Shared so that a read running without the interpreter lock keeps the matrix alive even if
    // the Python wrapper is collected meanwhile.
    std::shared_ptr<lazy_matrix> m;
};

// Imports numpy on each call. Python's module cache makes repeat imports a lookup.
nb::object numpy() { return nb::module_::import_("numpy"); }

// Only two element kinds are named. Any kind other than int8 is reported as float32.
const char *dtype_name(elem_kind k) { return k == elem_kind::int8 ? "int8" : "float32"; }

// Sets the Python exception of the given type and throws python_error, so nanobind re-raises that
// exact exception type to the caller.
[[noreturn]] void raise(PyObject *type, const std::string &msg) {
    PyErr_SetString(type, msg.c_str());
    throw nb::python_error();
}

// Accepts indices in [-n, n) and maps negatives from the end. With n = 5, -1 gives 4 and 4 gives
// 4, while 5 or -6 raise IndexError naming the axis.
uint64_t normalized(int64_t i, uint64_t n, int axis) {
    const int64_t sn = static_cast<int64_t>(n);
    if (i < -sn || i >= sn)
        raise(PyExc_IndexError, "index " + std::to_string(i) + " is out of bounds for axis " + std::to_string(axis) +
                                    " with size " + std::to_string(n));
    return static_cast<uint64_t>(i < 0 ? i + sn : i);
}

// Python bools and NumPy bool_ both satisfy the index protocol, so they must be caught explicitly
// to keep True from acting as row 1.
bool is_bool_scalar(nb::handle h) {
    return PyBool_Check(h.ptr()) || nb::isinstance(h, numpy().attr("bool_"));
}

/// A plain integer index (Python int or NumPy integer scalar, not a bool).
bool is_integer(nb::handle h) {
    // Arrays have __index__ too; they are read as index arrays.
    return PyIndex_Check(h.ptr()) && !is_bool_scalar(h) && !nb::isinstance(h, numpy().attr("ndarray"));
}

// Passing IndexError makes an integer beyond Py_ssize_t raise IndexError instead of being clipped.
// A real -1 is told apart from failure by checking PyErr_Occurred.
int64_t as_int64(nb::handle h) {
    const Py_ssize_t v = PyNumber_AsSsize_t(h.ptr(), PyExc_IndexError);
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    return static_cast<int64_t>(v);
}

/// start, step and count of a slice over n elements.
void slice_range(nb::handle s, uint64_t n, int64_t &start, int64_t &step, uint64_t &count) {
    // PySlice_AdjustIndices clamps the slice to n and returns its length. With n = 10 and [::-3],
    // start is 9, step is -3 and count is 4, giving rows 9, 6, 3, 0.
    Py_ssize_t a, b, c;
    if (PySlice_Unpack(s.ptr(), &a, &b, &c) < 0)
        throw nb::python_error();
    count = static_cast<uint64_t>(PySlice_AdjustIndices(static_cast<Py_ssize_t>(n), &a, &b, c));
    start = a;
    step = c;
}

/// Rows asked for, and the shape they take in the result (before the column axis).
struct row_pick {
    // rows is the flat list of row numbers to read, with repeats allowed. shape is the result's
    // leading dimensions, and it stays empty for a single integer row.
    std::vector<uint64_t> rows;
    std::vector<size_t> shape;
};

const char *kBadIndex =
    "only integers, slices (`:`), ellipsis (`...`), boolean masks and integer arrays are valid row indices";

nb::object full_slice() { return nb::slice(nb::none(), nb::none(), nb::none()); }

// Turns a row key into row numbers. An ellipsis counts as `:`. Slices and integers are handled
// directly. Any other key goes through numpy.asarray as a boolean mask or integer index array.
row_pick pick_rows(nb::handle key_in, uint64_t n) {
    row_pick p;
    const nb::object key = key_in.is(nb::ellipsis()) ? full_slice() : nb::borrow(key_in);
    if (PySlice_Check(key.ptr())) {
        int64_t start, step;
        uint64_t count;
        slice_range(key, n, start, step, count);
        p.rows.resize(count);
        // Rows follow start + i*step, so with the example above the list is 9, 6, 3, 0. Clamping
        // keeps each one inside [0, n).
        for (uint64_t i = 0; i < count; ++i)
            p.rows[i] = static_cast<uint64_t>(start + static_cast<int64_t>(i) * step);
        p.shape = {size_t(count)};
        return p;
    }
    // A bool scalar is rejected before the integer test because it would otherwise pass as 0 or 1.
    if (is_bool_scalar(key))
        raise(PyExc_TypeError, kBadIndex);
    if (is_integer(key)) {
        // shape is left empty so the row axis disappears, as with NumPy's x[3].
        p.rows = {normalized(as_int64(key), n, 0)};
        return p;
    }
    nb::object np = numpy();
    nb::object arr;
    try {
        // Any key numpy cannot turn into an array becomes a TypeError with the standard message.
        arr = np.attr("asarray")(key);
    } catch (nb::python_error &) {
        raise(PyExc_TypeError, kBadIndex);
    }
    const std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    const size_t size = nb::cast<size_t>(arr.attr("size"));
    // A mask must be 1-D with exactly n entries. With n = 4, a mask of 3 entries raises
    // IndexError, and a 0-d mask is reported as size 1.
    if (kind == "b") {
        const size_t ndim = nb::cast<size_t>(arr.attr("ndim"));
        if (ndim != 1 || size != n)
            raise(PyExc_IndexError, "boolean index did not match indexed array along axis 0; size of axis is " +
                                        std::to_string(n) + " but size of corresponding boolean axis is " +
                                        std::to_string(ndim == 0 ? 1 : nb::cast<size_t>(arr.attr("shape")[0])));
        // Mask to indices: [True, False, True] becomes [0, 2].
        arr = np.attr("flatnonzero")(arr);
    } else if (kind != "i" && kind != "u" && size != 0) {
        raise(PyExc_TypeError, kBadIndex);
    }
    // The index array's own shape leads the result. A (2, 3) index array gives a (2, 3, columns)
    // result, as in NumPy fancy indexing.
    for (nb::handle d : arr.attr("shape"))
        p.shape.push_back(nb::cast<size_t>(d));
    if (kind == "b")
        p.shape = {nb::cast<size_t>(arr.attr("size"))};
    // Unsigned indices above the int64 range would wrap when cast below. Checking the maximum as
    // uint64 first reports them as out of bounds instead.
    if (kind == "u" && size != 0) {
        // Beyond the int64 range these would wrap: check them as they are.
        const uint64_t top = nb::cast<uint64_t>(nb::int_(arr.attr("max")()));
        if (top >= n)
            raise(PyExc_IndexError, "index " + std::to_string(top) + " is out of bounds for axis 0 with size " +
                                        std::to_string(n));
    }
    // Flattens to a contiguous int64 copy so the values can be read through a raw pointer. Each
    // value is then normalized, so negatives count from the end and out-of-range values raise.
    auto flat = nb::cast<nb::ndarray<const int64_t, nb::c_contig, nb::device::cpu>>(
        np.attr("ascontiguousarray")(arr.attr("reshape")(-1), "int64"));
    p.rows.resize(flat.shape(0));
    for (size_t i = 0; i < p.rows.size(); ++i)
        p.rows[i] = normalized(flat.data()[i], n, 0);
    return p;
}

// A column key is always a regular stride, not a list. single marks an integer column, whose axis
// is dropped from the result.
struct column_pick {
    int64_t start = 0, step = 1;
    uint64_t count = 0;
    bool single = false;
};

// Only integers, slices and an ellipsis are valid columns. Index arrays and masks are refused with
// a TypeError.
column_pick pick_columns(nb::handle key, uint64_t n) {
    column_pick c;
    if (key.is(nb::ellipsis()) || PySlice_Check(key.ptr())) {
        const nb::object s = key.is(nb::ellipsis()) ? full_slice() : nb::borrow(key);
        slice_range(s, n, c.start, c.step, c.count);
        return c;
    }
    // The bool check keeps True or False from selecting column 1 or 0.
    if (!is_bool_scalar(key) && is_integer(key)) {
        c.start = static_cast<int64_t>(normalized(as_int64(key), n, 1));
        c.count = 1;
        c.single = true;
        return c;
    }
    raise(PyExc_TypeError, "column index must be an integer or a slice");
}

// The result shape is the row shape plus the column count, unless one column was chosen by
// integer. The buffer holds rows.size() * count elements filled by one read outside the
// interpreter lock.
template <class T> nb::object read_as(lazy_matrix &m, row_pick &p, const column_pick &c) {
    std::vector<size_t> shape = p.shape;
    if (!c.single)
        shape.push_back(size_t(c.count));
    shared_vec<T> buf = shared_vec<T>::uninit(p.rows.size() * c.count);
    unlocked("SAMLazyArray read", [&] { m.read(p.rows, c.start, c.step, c.count, buf.data()); });
    // A zero-element result has no buffer, so it takes its pointer from empty_data and has no
    // owner. Otherwise the shared buffer becomes the array's owner, keeping the memory alive for
    // NumPy.
    T *ptr = buf.empty() ? detail::empty_data<T>() : buf.data();
    nb::object owner = buf.empty() ? nb::object(nb::none()) : detail::owner_of(buf.share());
    nb::object arr = nb::cast(np_array<T>(ptr, shape.size(), shape.data(), owner));
    // A single element comes back as a NumPy scalar, as NumPy indexing gives it.
    return shape.empty() ? arr[nb::tuple()] : arr;
}

nb::object read(lazy_matrix &m, row_pick &p, const column_pick &c) {
    // Chooses the element type from the matrix kind. Every kind other than int8 is read as float.
    return m.kind() == elem_kind::int8 ? read_as<int8_t>(m, p, c) : read_as<float>(m, p, c);
}

// Splits the key into a row key and a column key. A non-tuple key selects rows only and takes all
// columns.
nb::object getitem(const lazy_array &a, nb::handle key) {
    // Held here: the read runs without the interpreter lock.
    const std::shared_ptr<lazy_matrix> keep = a.m;
    lazy_matrix &m = *keep;
    nb::object row_key = nb::borrow(key);
    nb::object col_key = full_slice();
    if (nb::isinstance<nb::tuple>(key)) {
        std::vector<nb::object> parts;
        size_t ellipses = 0;
        for (nb::handle h : key) {
            parts.push_back(nb::borrow(h));
            ellipses += h.is(nb::ellipsis());
        }
        if (ellipses > 1)
            raise(PyExc_IndexError, "an index can only have a single ellipsis ('...')");
        // An ellipsis stands for the axes the other indices leave out.
        std::vector<nb::object> expanded;
        // An ellipsis is replaced by enough full slices to reach two axes, computed as 3 -
        // parts.size(). (..., 3) becomes (:, 3), (...,) becomes (:, :), and (1, ..., 2) becomes
        // (1, 2).
        for (nb::object &o : parts) {
            if (o.is(nb::ellipsis())) {
                for (size_t k = parts.size() - 1; k < 2; ++k)
                    expanded.push_back(full_slice());
            } else {
                expanded.push_back(o);
            }
        }
        // More than two keys after expansion raises, matching NumPy's message for a 2-D array.
        if (expanded.size() > 2)
            raise(PyExc_IndexError, "too many indices for array: array is 2-dimensional, but " +
                                        std::to_string(expanded.size()) + " were indexed");
        // An empty tuple, x[()], selects the whole matrix.
        row_key = expanded.empty() ? full_slice() : expanded[0];
        if (expanded.size() == 2)
            col_key = expanded[1];
    }
    // None in place of an index would add an axis in NumPy and is refused here.
    if (row_key.is_none() || col_key.is_none())
        raise(PyExc_TypeError, "new axes (None) are not supported by lazy arrays");
    row_pick p = pick_rows(row_key, m.rows());
    const column_pick c = pick_columns(col_key, m.cols());
    return read(m, p, c);
}

// Backs numpy.asarray and np.array. The data is always read into a fresh array, so copy=False
// cannot be met and raises ValueError.
nb::object whole(const lazy_array &a, nb::handle dtype, nb::handle copy) {
    if (!copy.is_none() && !nb::cast<bool>(copy))
        raise(PyExc_ValueError, "a lazy array is read into a new array: copy=False cannot be honoured");
    row_pick p;
    // Selects every row in order with a 1-D row shape. The default column_pick reads all columns
    // from 0 with step 1.
    p.rows.resize(a.m->rows());
    for (uint64_t r = 0; r < p.rows.size(); ++r)
        p.rows[r] = r;
    p.shape = {size_t(a.m->rows())};
    column_pick c;
    c.count = a.m->cols();
    const std::shared_ptr<lazy_matrix> keep = a.m;
    nb::object out = read(*keep, p, c);
    // astype with copy=False avoids a second copy when the requested dtype already matches.
    if (!dtype.is_none())
        out = out.attr("astype")(dtype, "copy"_a = false);
    return out;
}

// None means the matrix is stored contiguously. Otherwise the stored chunk dimensions are returned
// as a tuple of ints.
nb::object chunks_of(const lazy_matrix &m) {
    if (!m.chunks())
        return nb::none();
    nb::list l;
    for (uint64_t d : *m.chunks())
        l.append(nb::int_(d));
    return nb::tuple(l);
}

// Z and V may be missing from a dataset file. They then show up as None instead of an array.
nb::object optional_array(const std::shared_ptr<lazy_matrix> &m) {
    return m ? nb::cast(lazy_array{m}) : nb::none();
}

/// Reads the given rows, every column, into `out` (rows x columns, C order, the array's
/// element type): a batch goes straight into memory the caller chose, such as a
/// tensor in shared memory that worker processes hand over without copying.
void read_into(const lazy_array &a, nb::ndarray<nb::ndim<2>, nb::c_contig, nb::device::cpu> out,
               const in_array1d<int64_t> &rows) {
    const std::shared_ptr<lazy_matrix> keep = a.m;
    lazy_matrix &m = *keep;
    const bool want_float = m.kind() == elem_kind::float32;
    // No conversion is done here. out must already have the matrix's element type, and it must
    // have shape (len(rows), columns).
    if (out.dtype() != (want_float ? nb::dtype<float>() : nb::dtype<int8_t>()))
        raise(PyExc_TypeError, std::string("out must hold ") + dtype_name(m.kind()) + " values");
    if (out.shape(0) != rows.shape(0) || out.shape(1) != m.cols())
        raise(PyExc_ValueError, "out must have shape (" + std::to_string(rows.shape(0)) + ", " +
                                    std::to_string(m.cols()) + ")");
    std::vector<uint64_t> picked(rows.shape(0));
    for (size_t i = 0; i < picked.size(); ++i)
        picked[i] = normalized(rows(i), m.rows(), 0);
    // The destination pointer is taken while the interpreter lock is still held. The read then
    // writes straight into out with no intermediate buffer.
    void *dst = out.data();
    unlocked("SAMLazyArray read", [&] { m.read(picked, 0, 1, m.cols(), dst); });
}

// Raises ValueError the way Python's file objects do after close.
template <class F> void require_open(const F &f) {
    if (f.file->closed())
        raise(PyExc_ValueError, "I/O operation on closed file: " + f.file->path());
}

// Adds path, closed, close and context-manager support to a file class. close and __exit__ go
// through waiting, so the file's lock is awaited without the interpreter lock.
template <class F, class Cls> void def_file_protocol(Cls &cls) {
    cls.def_prop_ro("path", [](const F &f) { return f.file->path(); }, "Path the file was opened from.")
        .def_prop_ro("closed", [](const F &f) { return f.file->closed(); }, "Whether close() has been called.")
        .def("close", [](F &f) { waiting([&] { f.file->close(); }); },
             "Release the file; arrays read from it fail afterwards. Closing twice is harmless.")
        .def("__enter__", [](nb::handle self) { return nb::borrow(self); },
             nb::sig("def __enter__(self) -> typing.Self"))
        .def("__exit__", [](F &f, nb::args) { waiting([&] { f.file->close(); }); },
             nb::sig("def __exit__(self, *args: object) -> None"));
}

} // namespace

void bind_lazy(nb::module_ &io) {
    // Wraps one lazy matrix. Each accessor below reads from the shared lazy_matrix, and copies of
    // a SAMLazyArray all read the same matrix.
    nb::class_<lazy_array>(io, "SAMLazyArray",
                           "A 2-D matrix of an open .h5sam/.h5samd file, read on demand.\n\n"
                           "Indexing reads only the chunks that hold the requested rows, each decompressed once,\n"
                           "on all cores, without holding the interpreter lock. Rows may be an int, a slice of any\n"
                           "step, a sequence or integer array (any order, repeats allowed) or a boolean mask,\n"
                           "optionally followed by a column int or slice. Pickles by path; after a fork the\n"
                           "child reopens the file; a file replaced since opening raises RuntimeError.")
        .def_prop_ro("shape", [](const lazy_array &a) { return nb::make_tuple(a.m->rows(), a.m->cols()); },
                     nb::sig("def shape(self) -> tuple[int, int]"))
        .def_prop_ro("dtype", [](const lazy_array &a) { return numpy().attr("dtype")(dtype_name(a.m->kind())); },
                     nb::sig("def dtype(self) -> numpy.dtype[typing.Any]"))
        .def_prop_ro("ndim", [](const lazy_array &) { return 2; })
        .def_prop_ro("size", [](const lazy_array &a) { return a.m->rows() * a.m->cols(); })
        .def_prop_ro("chunks", [](const lazy_array &a) { return chunks_of(*a.m); },
                     nb::sig("def chunks(self) -> tuple[int, int] | None"),
                     "Chunk shape as stored, or None for contiguous storage.")
        .def_prop_ro("name", [](const lazy_array &a) { return a.m->name(); })
        .def_prop_ro("path", [](const lazy_array &a) { return a.m->file()->path(); })
        .def_prop_rw(
            "cache_chunks", [](const lazy_array &a) { return waiting([&] { return a.m->cache_chunks(); }); },
            [](lazy_array &a, size_t n) { waiting([&] { a.m->set_cache_chunks(n); }); },
            "Decompressed chunks kept between reads (default 0). Reads that walk a few chunks at a\n"
            "time, such as batches of a chunk-shuffled epoch, then decompress each chunk once.")
        .def_prop_ro("_direct", [](const lazy_array &a) { return waiting([&] { return a.m->reads_chunks_directly(); }); },
                     "Whether chunks are decoded straight from the file (else through the library).")
        .def_prop_ro("_chunks_decoded", [](const lazy_array &a) { return waiting([&] { return a.m->chunks_decoded(); }); },
                     "Chunks decoded straight from the file so far by this process (cache hits not counted).")
        .def("_read_into", &read_into, nb::arg("out").noconvert(), nb::arg("rows"),
             nb::sig("def _read_into(self, out: typing.Any, rows: numpy.typing.NDArray[numpy.int64]) -> None"),
             "Read ``rows`` (int64 indices) into ``out``, a writable C-ordered (len(rows), columns) array of\n"
             "the array's dtype (NumPy or anything with DLPack, such as a CPU tensor).")
        .def("__len__", [](const lazy_array &a) { return a.m->rows(); })
        .def("__getitem__", &getitem, nb::sig("def __getitem__(self, key: typing.Any, /) -> typing.Any"))
        .def("__array__", &whole, nb::arg("dtype") = nb::none(), nb::arg("copy") = nb::none(),
             nb::sig("def __array__(self, dtype: typing.Any = None, copy: bool | None = None) -> "
                     "numpy.typing.NDArray[typing.Any]"))
        .def("__repr__",
             [](const lazy_array &a) {
                 return "<SAMLazyArray '" + a.m->name() + "' shape (" + std::to_string(a.m->rows()) + ", " +
                        std::to_string(a.m->cols()) + ") " + dtype_name(a.m->kind()) + " of " +
                        a.m->file()->path() + ">";
             })
        .def("__getstate__",
             [](const lazy_array &a) {
                 // The pickled state is the file path, the matrix name and the cache size. No data
                 // is pickled.
                 const size_t cache = waiting([&] { return a.m->cache_chunks(); });
                 return nb::make_tuple(a.m->file()->path(), a.m->name(), cache);
             })
        .def("__setstate__", [](lazy_array &self, const std::tuple<std::string, std::string, size_t> &state) {
            // Reopens the matrix by path and name without the interpreter lock. Placement new
            // builds the object in the storage nanobind hands to __setstate__.
            std::shared_ptr<lazy_matrix> m =
                unlocked("SAMLazyArray", [&] { return open_lazy_matrix(std::get<0>(state), std::get<1>(state)); });
            m->set_cache_chunks(std::get<2>(state));
            new (&self) lazy_array{std::move(m)};
        });

    nb::class_<h5sam_file> scan_file(io, "SAMScanFile",
                                     "A read-only .h5sam file: header, labels and starts read at opening, the\n"
                                     "signals in ``data`` read on demand. A context manager.");
    def_file_protocol<h5sam_file>(scan_file);
    scan_file
        .def_prop_ro("header", [](const h5sam_file &f) { require_open(f); return f.header; })
        .def_prop_ro("samlabels", [](const h5sam_file &f) { require_open(f); return f.labels; })
        .def_prop_ro("starts",
                     [](const h5sam_file &f) -> nb::object {
                         require_open(f);
                         if (!f.starts)
                             return nb::none();
                         // starts is copied into a new vector on each access, so the NumPy array
                         // owns its own data. None means the file has no starts.
                         return nb::cast(to_numpy(std::vector<int32_t>(*f.starts)));
                     },
                     nb::sig("def starts(self) -> numpy.typing.NDArray[numpy.int32] | None"))
        .def_prop_ro("data", [](const h5sam_file &f) { require_open(f); return lazy_array{f.data}; })
        .def("__len__", [](const h5sam_file &f) { return f.data->rows(); })
        .def("__getstate__", [](const h5sam_file &f) { return nb::make_tuple(f.file->path()); })
        .def("__setstate__", [](h5sam_file &self, const std::tuple<std::string> &state) {
            new (&self) h5sam_file(unlocked("open_h5sam", [&] { return open_h5sam(std::get<0>(state)); }));
        });

    nb::class_<h5samd_file> ds_file(io, "SAMDatasetFile",
                                    "A read-only .h5samd file: labels, geometry and split read at opening, the\n"
                                    "matrices ``X``, ``Z`` and ``V`` read on demand. A context manager;\n"
                                    "``len()`` is the number of rows of ``X``.");
    def_file_protocol<h5samd_file>(ds_file);
    ds_file
        .def_prop_ro("X", [](const h5samd_file &f) { require_open(f); return lazy_array{f.X}; })
        .def_prop_ro("Z", [](const h5samd_file &f) { require_open(f); return optional_array(f.Z); },
                     nb::sig("def Z(self) -> SAMLazyArray | None"))
        .def_prop_ro("V", [](const h5samd_file &f) { require_open(f); return optional_array(f.V); },
                     nb::sig("def V(self) -> SAMLazyArray | None"))
        .def_prop_ro(
            "labels",
            [](const h5samd_file &f) -> nb::object {
                require_open(f);
                // A file without a label set gives None for labels.
                return f.meta.labels ? nb::cast(*f.meta.labels) : nb::none();
            },
            nb::sig("def labels(self) -> SAMLabels | None"))
        .def_prop_ro("label_names",
                     [](const h5samd_file &f) {
                         require_open(f);
                         // A file without a label set gives an empty list of label names.
                         return f.meta.labels ? f.meta.labels->label_names : std::vector<std::string>{};
                     })
        .def_prop_ro("unsupervised", [](const h5samd_file &f) { require_open(f); return f.meta.unsupervised; })
        .def_prop_ro("cube_shapes", [](const h5samd_file &f) { require_open(f); return f.meta.cube_shapes; })
        .def_prop_ro("cube_resolutions",
                     [](const h5samd_file &f) { require_open(f); return f.meta.cube_resolutions; })
        .def_prop_ro("scanlens", [](const h5samd_file &f) { require_open(f); return f.meta.scanlens; })
        .def_prop_ro("train_indices",
                     [](const h5samd_file &f) {
                         require_open(f);
                         // The split indices are copied into a fresh vector for NumPy on each
                         // access.
                         return nb::cast(to_numpy(std::vector<int64_t>(f.meta.train_indices)));
                     },
                     nb::sig("def train_indices(self) -> numpy.typing.NDArray[numpy.int64]"))
        .def_prop_ro("test_indices",
                     [](const h5samd_file &f) {
                         require_open(f);
                         return nb::cast(to_numpy(std::vector<int64_t>(f.meta.test_indices)));
                     },
                     nb::sig("def test_indices(self) -> numpy.typing.NDArray[numpy.int64]"))
        .def("__len__", [](const h5samd_file &f) { return f.X->rows(); })
        .def("__getstate__", [](const h5samd_file &f) { return nb::make_tuple(f.file->path()); })
        .def("__setstate__", [](h5samd_file &self, const std::tuple<std::string> &state) {
            // Reopens the dataset from the pickled path. Placement new fills nanobind's
            // uninitialized storage.
            new (&self) h5samd_file(unlocked("open_h5samd", [&] { return open_h5samd(std::get<0>(state)); }));
        });

    io.def(
        "_compress_row_chunks",
        [](const in_array2d<float> &rows, uint64_t chunk_rows) {
            // Compresses with the float element size. The row count and column count come from the
            // array's shape.
            std::vector<std::vector<unsigned char>> streams = unlocked("_compress_row_chunks", [&] {
                return compress_row_chunks(rows.data(), rows.shape(0), rows.shape(1), sizeof(float), chunk_rows);
            });
            nb::list out;
            // Each compressed stream becomes one Python bytes object, in chunk order.
            for (const std::vector<unsigned char> &s : streams)
                out.append(nb::bytes(reinterpret_cast<const char *>(s.data()), s.size()));
            return out;
        },
        nb::arg("rows"), nb::arg("chunk_rows"),
        nb::sig("def _compress_row_chunks(rows: numpy.typing.NDArray[numpy.float32], chunk_rows: int) -> list[bytes]"),
        "The rows' chunks of ``chunk_rows`` rows (the last completed with zeros), each compressed as the\n"
        "dataset writer stores it. For writers that store chunks themselves.");
    io.def(
        "open_h5sam",
        [](const std::filesystem::path &path) {
            // The path is narrowed and the file opened without the interpreter lock. The metadata
            // is read now, and data waits for the first index.
            return unlocked("open_h5sam", [&] { return open_h5sam(narrow(path)); });
        },
        nb::arg("path"), nb::sig("def open_h5sam(path: str | os.PathLike) -> SAMScanFile"),
        "Open a .h5sam file read-only: metadata now, signals (``data``) on demand.");
    io.def(
        "open_h5samd",
        [](const std::filesystem::path &path) {
            return unlocked("open_h5samd", [&] { return open_h5samd(narrow(path)); });
        },
        nb::arg("path"), nb::sig("def open_h5samd(path: str | os.PathLike) -> SAMDatasetFile"),
        "Open a .h5samd file read-only: labels, geometry and split now, ``X``/``Z``/``V`` on demand.");
}

} // namespace veltrax::py
