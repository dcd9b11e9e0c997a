// SAMScan: one acquisition, its zero-copy views, files and grid transforms.
//
// Scans returned to Python (constructors, copies, copy-producing transforms)
// are returned by value: nanobind moves the core object into a new SAMScan.
// Views of member buffers co-own the buffer they point into, so a view taken
// before an in-place transform (which replaces buffers) keeps its old values.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/sam_scan.h"
#include "core/scan_spatial.h"
#include "core/scan_spectral.h"
#include "core/scan_time_ops.h"
#include "io/scan_file.h"
#include "python/bindings.h"
#include "python/convert.h"
#include "python/native_call.h"
#include "python/object_access.h"
#include "python/repr.h"

namespace nb = nanobind;

namespace veltrax::py {

namespace {

/// The one place a method gets the signals of a lazy scan: after its
/// arguments that need no signals are checked, before the operation runs.
sam_scan &loaded(sam_scan &s) { return s.ensure_loaded(); }

// ---- views of the signal matrix ------------------------------------------------------

/// The owner of a member view: the buffer it points into (so the view stays
/// valid after the scan replaces that buffer) and the scan object itself.
template <class T> nb::object view_owner(const shared_vec<T> &buf, const sam_scan &s) {
    // nb::find gives an invalid object when the scan has no Python wrapper. An empty buffer has
    // nothing to co-own, so the owner is just the scan object, or None. Otherwise the owner wraps
    // a shared handle of the buffer, paired with the scan object in a tuple when there is one.
    nb::object scan_obj = nb::find(s);
    if (buf.empty())
        return scan_obj.is_valid() ? scan_obj : nb::object(nb::none());
    nb::object cap = detail::owner_of(buf.share());
    return scan_obj.is_valid() ? nb::object(nb::make_tuple(cap, scan_obj)) : cap;
}

/// A NumPy view of `count` consecutive rows of the scan's matrix, starting at
/// `first`. `flat` gives a 1-D row.
np_array<int8_t> rows_view(const sam_scan &s, uint64_t first, uint64_t count, bool flat) {
    // The matrix is row-major with rows of s.data.cols samples (the A-scan length). Row r
    // therefore starts at element r * cols; e.g. with 1000 samples per A-scan, first = 3 points
    // 3000 elements in. No bounds are checked here: first and count must already lie inside the
    // matrix.
    const shared_vec<int8_t> &buf = s.data.storage;
    const size_t cols = static_cast<size_t>(s.data.cols);
    // When there is nothing to point into, a placeholder pointer from empty_data is used instead
    // of an address inside an empty buffer.
    int8_t *ptr = detail::empty_data<int8_t>();
    if (!buf.empty() && count != 0 && cols != 0)
        ptr = const_cast<int8_t *>(buf.data()) + first * cols;
    // No strides are passed, so both shapes describe C-contiguous rows inside the shared buffer.
    // Writes through the view change the scan.
    const size_t shape2[2] = {static_cast<size_t>(count), cols};
    const size_t shape1[1] = {cols};
    nb::object owner = view_owner(buf, s);
    return flat ? np_array<int8_t>(ptr, 1, shape1, owner) : np_array<int8_t>(ptr, 2, shape2, owner);
}

// A single A-scan as a 1-D view of length cols; the caller must pass a checked row.
np_array<int8_t> row_view(const sam_scan &s, uint64_t row) { return rows_view(s, row, 1, true); }

// Loading happens before the view is built, so the view always points into the loaded buffer. An
// unloaded scan would give an empty one.
np_array<int8_t> data_view(sam_scan &s) {
    // The first use of a lazy scan's signals reads the whole file.
    if (!s.loaded())
        unlocked("data", [&] { s.load(); });
    return rows_view(s, 0, s.data.rows, false);
}

/// Rows of a lazy scan, read from the chunks that hold them (the scan stays
/// lazy): new arrays, one row 1-D when `flat`.
np_array<int8_t> lazy_rows(const sam_scan &s, const std::vector<uint64_t> &rows, bool flat) {
    // read_rows returns a fresh matrix of the requested rows. The non-flat result is handed to
    // NumPy whole. For flat, the storage is exposed with a 1-D shape of one row's length, which
    // assumes exactly one row was requested.
    matrix<int8_t> m = unlocked("__getitem__", [&] { return s.read_rows(rows); });
    if (!flat)
        return to_numpy(std::move(m));
    shared_vec<int8_t> buf = std::move(m.storage);
    return numpy_over(buf, {size_t(m.cols)});
}

// Same ownership scheme as the signal views: the array co-owns the labels buffer, so replacing the
// scan's labels leaves an older view on its old values.
np_array<int8_t> labels_view(const sam_scan &s) {
    const shared_vec<int8_t> &buf = s.samlabels.labels;
    int8_t *ptr = buf.empty() ? detail::empty_data<int8_t>() : const_cast<int8_t *>(buf.data());
    const size_t shape[1] = {buf.size()};
    return np_array<int8_t>(ptr, 1, shape, view_owner(buf, s));
}

// compute resolves the slice against the number of A-scans. Only start, step and count are used,
// since the row of element i is start + i * step. For example, slice(1, 10, 3) over 10 A-scans
// gives rows 1, 4 and 7.
np_array<int8_t> slice_rows(sam_scan &s, const nb::slice &sl) {
    const auto [start, stop, step, count] = sl.compute(static_cast<size_t>(s.size()));
    (void)stop;
    // A lazy scan reads exactly the selected rows from the file and stays lazy.
    if (!s.loaded()) {
        std::vector<uint64_t> rows(count);
        for (size_t i = 0; i < count; ++i)
            rows[i] = static_cast<uint64_t>(start + static_cast<Py_ssize_t>(i) * step);
        return lazy_rows(s, rows, false);
    }
    // Consecutive rows form one contiguous block, so a zero-copy view covers them. An empty slice
    // gives a 0-row view.
    if (step == 1)
        return rows_view(s, static_cast<uint64_t>(start), count, false);
    // Any other step selects scattered rows: those are copied, in slice order.
    matrix<int8_t> out = matrix<int8_t>::uninit(count, s.data.cols);
    // Rows are int8, so one row's byte count equals its sample count.
    const size_t row_bytes = static_cast<size_t>(s.data.cols);
    // With zero samples per row there is nothing to copy, and the loop is skipped.
    for (size_t i = 0; i < count && row_bytes != 0; ++i) {
        const auto r = static_cast<uint64_t>(start + static_cast<Py_ssize_t>(i) * step);
        std::memcpy(out.row(i), s.data.row(r), row_bytes);
    }
    return to_numpy(std::move(out));
}

// ---- argument conversion ----------------------------------------------------------------

/// starts: None, an int32 array of any shape (row-major order), or a sequence
/// of ints in the signed 32-bit range.
std::optional<std::vector<int32_t>> starts_from_python(nb::handle obj) {
    // None means no starts, which the setter uses to clear them.
    if (obj.is_none())
        return std::nullopt;
    // First test, without conversion: only an array whose dtype is already int32 passes. It may
    // have any shape or strides.
    nb::ndarray<const int32_t, nb::device::cpu> exact;
    if (nb::try_cast(obj, exact, false)) {
        // Reading again as C-contiguous with conversion allowed copies a strided array into
        // row-major order. The data can then be taken as one flat run, e.g. a (2, 3) array gives
        // six values row by row.
        nb::ndarray<const int32_t, nb::c_contig, nb::device::cpu> c;
        if (!nb::try_cast(obj, c, true))
            throw nb::type_error("starts: the int32 array could not be read");
        return std::vector<int32_t>(c.data(), c.data() + c.size());
    }
    std::vector<int32_t> v;
    // Any other input goes through the vector<int32_t> caster with conversion. A value outside the
    // signed 32-bit range makes it fail, which ends in the TypeError below.
    if (nb::try_cast(obj, v, true))
        return v;
    throw nb::type_error("starts must be None, an int32 array or a sequence of ints in the signed 32-bit range");
}

// starts is converted before any lock is taken. With labels, header and labels are both held
// non-exclusively; without them, only the header is read-guarded. Inside unlocked, the labels are
// copied and the data matrix is copied with copy_of, so the new scan shares no buffer with the
// arguments.
sam_scan build_from_data(const in_array2d<int8_t> &data, const sam_header &header, nb::handle starts,
                         const sam_labels *samlabels) {
    auto starts_values = starts_from_python(starts);
    object_guard g = samlabels ? object_guard{{&header.lock, false}, {&samlabels->lock, false}} : read_guard(header);
    return unlocked("from_data", [&] {
        std::optional<sam_labels> labels;
        if (samlabels)
            labels = *samlabels;
        return sam_scan::from_data(matrix<int8_t>::copy_of(as_view(data)), header, std::move(starts_values),
                                   std::move(labels));
    });
}

// ---- texts --------------------------------------------------------------------------------------

const char *const kClassDoc =
    "One SAM acquisition: a grid of ``nlines`` x ``cols`` A-scans of ``scanlen`` int8 samples, with its\n"
    "header, one label per A-scan and optional per-A-scan start indices.\n\n"
    "``data`` is a zero-copy view of the scan's buffer with shape (nlines * cols, scanlen); row r is the\n"
    "A-scan at line r // cols, column r % cols. In ``starts``, -1 marks an unaligned scan.\n\n"
    "Opened with ``mmap=True``, a scan reads its header, labels and starts only; the signals stay in the\n"
    "file until an operation first needs them.";

const char *const kFromDataSig =
    "def from_data(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, starts: "
    "numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = None, samlabels: SAMLabels | "
    "None = None) -> SAMScan";
const char *const kHandlerFromDataSig =
    "def handler_from_data(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, starts: "
    "numpy.typing.NDArray[numpy.int32] | collections.abc.Sequence[int] | None = None, samlabels: SAMLabels | "
    "None = None) -> SAMScan";
const char *const kFromDataDoc =
    "Build a scan from copies of its parts.\n\n"
    "Parameters\n----------\n"
    "data : numpy.ndarray of int8, shape (nlines * cols, scanlen)\n    The A-scans, one per row.\n"
    "header : SAMHeader\n    Its grid (nlines, scanspline, scanlen) must match ``data``.\n"
    "starts : int32 array or sequence of int, optional\n    Per-A-scan start indices (-1 = unaligned).\n"
    "samlabels : SAMLabels, optional\n    Labels; by default every A-scan is unlabeled (-1).";

/// Grid, sampling, classes and lazy state; reads nothing from the file.
std::string scan_repr(const sam_scan &s) {
    // Reads only header fields, the label set, the starts flag and the loaded state.
    const sam_header &h = s.header;
    std::string out = "<SAMScan " + repr::dims({h.nlines, h.scanspline, h.scanlen}) + " int8, " +
                      repr::num(h.samplerate) + " MHz, tzero " + std::to_string(h.tzero) + " ns, ";
    // An unlabeled scan shows "unlabeled" instead of a class count.
    out += s.samlabels.is_labeled() ? repr::count(static_cast<uint64_t>(s.samlabels.num_classes()), "class", "classes")
                                    : std::string("unlabeled");
    if (s.starts)
        out += ", aligned";
    if (!s.loaded())
        out += ", lazy";
    return out + ">";
}

} // namespace

// Registers SAMScan in m with its constructors, properties, element access, file I/O, and its
// spatial, time-domain and spectral methods.
void bind_sam_scan(nb::module_ &m) {
    nb::class_<sam_scan> cls(m, "SAMScan", kClassDoc);

    // ---- construction ----
    cls.def(nb::init<>())
        .def(
            "__init__",
            [](sam_scan *self, const std::filesystem::path &path, bool mmap) {
                // The file is read through unlocked into a complete sam_scan, which is then moved
                // into the storage nanobind provides. If the read throws, nothing is constructed.
                new (self) sam_scan(unlocked("SAMScan", [&] { return read_scan(narrow(path), mmap); }));
            },
            nb::arg("path"), nb::arg("mmap") = false,
            "Load a .h5sam file; with ``mmap=True`` the signals stay on disk until first needed.")
        .def_static(
            "from_file",
            [](const std::filesystem::path &path, bool mmap) {
                // Same read as the path constructor, returned as a new object instead.
                return unlocked("from_file", [&] { return read_scan(narrow(path), mmap); });
            }, nb::arg("path"), nb::arg("mmap") = false,
                    nb::sig("def from_file(path: str | os.PathLike, mmap: bool = False) -> SAMScan"),
                    "Load a .h5sam file; with ``mmap=True`` the signals stay on disk until first needed.")
        .def_static("from_data", &build_from_data, nb::arg("data"), nb::arg("header"),
                    nb::arg("starts").none() = nb::none(), nb::arg("samlabels").none() = nb::none(),
                    nb::sig(kFromDataSig), kFromDataDoc)
        .def_static("handler_from_data", &build_from_data, nb::arg("data"), nb::arg("header"),
                    nb::arg("starts").none() = nb::none(), nb::arg("samlabels").none() = nb::none(),
                    nb::sig(kHandlerFromDataSig), "Identical to :meth:`from_data`.");

    // ---- properties ----
    cls.def_prop_ro("data", reads(&data_view), nb::rv_policy::reference,
                    "The A-scans as a writable int8 view of shape (nlines * cols, scanlen); loads a lazy scan.")
        .def_prop_rw(
            "header", reads([](sam_scan &s) -> sam_header & { return embedded(s.header, s); }),
            [](sam_scan &s, const sam_header &h) {
                // The scan is locked exclusively because it is written, the source header only for
                // reading. The copy is assigned without checking it against the signal grid.
                object_guard g{{&s.lock, true}, {&h.lock, false}};
                s.header = h;
            }, nb::for_getter(nb::sig("def header(self) -> SAMHeader")),
            nb::for_setter(nb::sig("def header(self, arg: SAMHeader, /) -> None")),
            "The scan's own header (edits change the scan); assigning stores a copy, unchecked.")
        .def_prop_rw(
            "samlabels", reads([](sam_scan &s) -> sam_labels & { return embedded(s.samlabels, s); }),
            [](sam_scan &s, const sam_labels &l) {
                // Same locking as the header setter. The labels are copied in, and their length is
                // not compared with the number of A-scans.
                object_guard g{{&s.lock, true}, {&l.lock, false}};
                s.samlabels = l;
            },
            nb::for_getter(nb::sig("def samlabels(self) -> SAMLabels")),
            nb::for_setter(nb::sig("def samlabels(self, arg: SAMLabels, /) -> None")),
            "The scan's own label set; assigning stores a copy, unchecked.")
        .def_prop_ro(
            "labels", reads(&labels_view), nb::rv_policy::reference,
            "The per-A-scan label values as a writable int8 view.")
        .def_prop_ro(
            "label_names", reads([](const sam_scan &s) {
                // A copy of the list, so changing it in Python leaves the scan's names untouched.
                return s.samlabels.label_names;
            }), "A copy of the label names.")
        .def_prop_rw(
            "starts",
            reads([](const sam_scan &s) -> nb::object {
                // The start indices are copied into a new array, so edits to the returned array
                // never reach the scan. The array owns its buffer, so it is handed over with the
                // reference policy.
                if (!s.starts)
                    return nb::none();
                return nb::cast(to_numpy(std::vector<int32_t>(*s.starts)), nb::rv_policy::reference);
            }),
            [](sam_scan &s, nb::handle value) {
                // None converts to an empty optional, which removes the starts. Conversion happens
                // before the write guard, and a rejected value leaves the starts unchanged.
                auto starts = starts_from_python(value);
                object_guard g = write_guard(s);
                s.starts = std::move(starts);
            },
            nb::for_setter(nb::arg("value").none()),
            "Per-A-scan start indices as a new int32 array (-1 = unaligned), or None.")
        .def_prop_ro(
            "timescale", reads([](const sam_scan &s) { return to_numpy(s.timescale()); }),
            // A computed array that owns its buffer: handed over as is.
            nb::for_getter(nb::sig("def timescale(self) -> numpy.typing.NDArray[numpy.float64]")),
            nb::for_getter(nb::rv_policy::reference),
            "Sample times in ns of the full scan length (the header's time axis).")
        .def_prop_ro(
            "downsample_factor", reads([](const sam_scan &s) { return s.header.downsample_factor; }),
            "The header's downsampling factor.")
        .def_prop_rw(
            "path", reads([](const sam_scan &s) { return s.path; }),
            writes([](sam_scan &s, const std::string &p) { s.path = p; }),
            "Source file path; empty for scans built from data.")
        .def_prop_ro("loaded", reads([](const sam_scan &s) {
            // False for a scan opened with mmap=True until something loads its signals.
            return s.loaded();
        }), "False while the signals of an mmap scan are still on disk.")
        .def_prop_ro(
            "nlines", reads([](const sam_scan &s) { return s.header.nlines; }), "Number of lines (grid rows).")
        .def_prop_ro(
            "rows", reads([](const sam_scan &s) { return s.header.nlines; }), "Number of lines (same as ``nlines``).")
        .def_prop_ro(
            "cols", reads([](const sam_scan &s) { return s.header.scanspline; }), "A-scans per line (grid columns).")
        .def_prop_ro(
            "scanlen", reads([](const sam_scan &s) { return s.header.scanlen; }), "Samples per A-scan.")
        .def_prop_ro(
            "samplerate", reads([](const sam_scan &s) { return s.header.samplerate; }), "Sampling rate in MHz.")
        .def_prop_ro(
            "shape", reads([](const sam_scan &s) { return std::make_pair(s.header.nlines, s.header.scanspline); }),
            "Grid shape (nlines, cols).")
        .def_prop_ro(
            "samplespacing", reads([](const sam_scan &s) { return s.header.sample_period_ns(); }),
            "Time between samples in ns.");

    // ---- methods ----
    cls.def("__repr__", reads(&scan_repr))
        .def("load", writes([](sam_scan &s) { unlocked("load", [&] { s.load(); }); }),
             "Read the signals of an mmap scan (no effect when loaded).")
        .def(
            "__len__", reads([](const sam_scan &s) { return s.size(); }), "Number of A-scans.")
        .def(
            "__getitem__", reads([](sam_scan &s, int64_t index) {
                // A lazy scan gets a copy of the row read from the file. A loaded scan gets a view
                // into the buffer, with the index checked by checked_row first.
                if (!s.loaded())
                    return lazy_rows(s, {s.row_index(index)}, true);
                return row_view(s, s.checked_row(s.row_index(index)));
            }),
            nb::arg("index"),
            "A view of one A-scan (negative indices count from the end). While the scan is lazy (mmap),\n"
            "a copy read from the chunk that holds it; the scan stays lazy.")
        .def("__getitem__", reads(&slice_rows), nb::arg("s"),
             "The A-scans of a slice: a view for step 1, otherwise a copy. While the scan is lazy (mmap),\n"
             "a copy read from the chunks that hold them; the scan stays lazy.")
        .def(
            "__getitem__",
            reads([](sam_scan &s, std::pair<int64_t, int64_t> pos) {
                // Same split as the integer overload: a copy read from the file while lazy, a view
                // into the buffer once loaded.
                if (!s.loaded())
                    return lazy_rows(s, {s.grid_row(pos.first, pos.second)}, true);
                return row_view(s, s.row_index(pos.first, pos.second));
            }),
            nb::arg("pos"),
            "A view of the A-scan at grid position (line, col). While the scan is lazy (mmap), a copy\n"
            "read from the chunk that holds it; the scan stays lazy.")
        .def(
            "scan", reads([](sam_scan &s, uint64_t index) {
                // The index is unsigned here, so a negative value is rejected by the argument
                // caster, not wrapped from the end.
                if (!s.loaded())
                    return lazy_rows(s, {index}, true);
                return row_view(s, s.checked_row(index));
            }),
            "A view of A-scan ``index`` (while lazy, a copy read from its chunk).")
        .def(
            "scan", reads([](sam_scan &s, int64_t line, int64_t col) {
                // While lazy, the grid position is mapped to a row and read from the file; once
                // loaded, a view is returned.
                if (!s.loaded())
                    return lazy_rows(s, {s.grid_row(line, col)}, true);
                return row_view(s, s.row_index(line, col));
            }),
            "A view of the A-scan at (line, col) (while lazy, a copy read from its chunk).")
        .def(
            "time", reads([](const sam_scan &s, std::optional<uint64_t> index) { return to_numpy(s.time(index)); }),
            nb::arg("index").none() = nb::none(),
            nb::sig("def time(self, index: int | None = None) -> numpy.typing.NDArray[numpy.float64]"),
            "Sample times in ns; with an index and starts present, shifted by that A-scan's start.")
        .def("header_hash", reads(&sam_scan::header_hash), "Stable 64-bit hash of the header.")
        .def(
            "normalized_data",
            reads([](sam_scan &s) {
                // The scan is loaded inside unlocked if needed. The float32 result is a new array;
                // e.g. sample -128 becomes -1.0 and 127 becomes 0.9921875.
                return to_numpy(unlocked("normalized_data", [&] { return loaded(s).normalized_data(); }));
            }),
            nb::sig("def normalized_data(self) -> numpy.typing.NDArray[numpy.float32]"),
            "The A-scans as float32 divided by 128, in [-1, 127/128].")
        .def(
            "set_labels",
            writes([](sam_scan &s, const in_array1d<int8_t> &labels, std::vector<std::string> label_names) {
                // The incoming array is copied into a vector by to_vector, so the scan never
                // shares the caller's buffer.
                unlocked("set_labels", [&] { s.set_labels(to_vector(labels), std::move(label_names)); });
            }),
            nb::arg("labels"), nb::arg("label_names") = std::vector<std::string>{},
            nb::sig("def set_labels(self, labels: numpy.typing.NDArray[numpy.int8], label_names: "
                    "collections.abc.Sequence[str] = []) -> None"),
            "Replace the labels after checking them: one value per A-scan, names covering every value,\n"
            "and the label set's integrity rules.")
        .def(
            "to_h5sam",
            reads([](sam_scan &s, const std::filesystem::path &out_path) {
                // Only reads the scan. Whether an mmap scan must be loaded to be written is left
                // to write_scan.
                unlocked("to_h5sam", [&] { write_scan(narrow(out_path), s); });
            }),
            "Write the scan to a .h5sam file.")
        .def("copy", reads([](sam_scan &s) {
            // The deep copy is returned by value and becomes a new Python object.
            return unlocked("copy", [&] { return s.copy(); });
        }), nb::sig("def copy(self) -> SAMScan"), "A deep copy (loaded; keeps ``path``).")
        .def(
            "_assign",
            [](sam_scan &s, sam_scan &other) {
                // `other` is loaded by the copy, hence exclusive as well.
                object_guard g{{&s.lock, true}, {&other.lock, true}};
                // Both scans are held exclusively for the whole assignment.
                unlocked("_assign", [&] { s.assign(other); });
            }, nb::sig("def _assign(self, arg: SAMScan, /) -> None"), "Make this scan a deep copy of another.")
        .def(
            "_load_file",
            [](sam_scan &s, const std::filesystem::path &path) {
                // The file is read completely before the write guard is taken. A failed read
                // therefore leaves this scan as it was. Views taken earlier keep the buffers they
                // co-own.
                sam_scan read = unlocked("_load_file", [&] { return read_scan(narrow(path), false); });
                object_guard g = write_guard(s);
                s = std::move(read);
            },
            "Replace this scan with a .h5sam file, read eagerly.");

    // ---- spatial transforms ----
    cls.def(
           "_rotate",
           writes([](sam_scan &s, int32_t degrees) { unlocked("_rotate", [&] { rotate(loaded(s), degrees); }); }),
           nb::arg("degrees"),
           "Rotate the grid clockwise by 90, 180 or 270 degrees.")
        .def(
            "_rotated",
            reads([](sam_scan &s, int32_t degrees) {
                // The angle is validated by right_angle before loaded() runs. A bad argument is
                // reported without reading a lazy scan's signals.
                const int32_t r = right_angle(degrees);
                return unlocked("_rotated", [&] { return rotated(loaded(s), r); });
            }),
            nb::arg("degrees"), nb::sig("def _rotated(self, degrees: int) -> SAMScan"), "A copy rotated clockwise.")
        .def(
            "_mirror",
            writes([](sam_scan &s, const std::string &orientation) {
                // Parsing the orientation first means an invalid string fails before any signals
                // are loaded.
                const mirror_axis axis = parse_orientation(orientation);
                unlocked("_mirror", [&] { mirror(loaded(s), axis); });
            }),
            nb::arg("orientation"), "Mirror the grid: 'x' reverses the columns, 'y' the lines.")
        .def(
            "_mirrored",
            reads([](sam_scan &s, const std::string &orientation) {
                const mirror_axis axis = parse_orientation(orientation);
                return unlocked("_mirrored", [&] { return mirrored(loaded(s), axis); });
            }),
            nb::arg("orientation"), nb::sig("def _mirrored(self, orientation: str) -> SAMScan"), "A mirrored copy.")
        .def(
            "_rectangle_select",
            reads([](sam_scan &s, int64_t line_start, int64_t line_end, int64_t col_start, int64_t col_end) {
                // Half-open ranges, as the docstring states; the bounds are checked inside
                // rectangle_select.
                return unlocked("_rectangle_select",
                                [&] { return rectangle_select(loaded(s), line_start, line_end, col_start, col_end); });
            }),
            nb::arg("line_start"), nb::arg("line_end"), nb::arg("col_start"), nb::arg("col_end"),
            nb::sig("def _rectangle_select(self, line_start: int, line_end: int, col_start: int, col_end: int) "
                    "-> SAMScan"),
            "A new scan of lines [line_start, line_end) and columns [col_start, col_end).")
        .def(
            "_rectangle_select_ip",
            writes([](sam_scan &s, int64_t line_start, int64_t line_end, int64_t col_start, int64_t col_end) {
                // Replaces the scan's buffers in place. Views taken earlier keep the old values.
                unlocked("_rectangle_select_ip",
                         [&] { rectangle_select_ip(loaded(s), line_start, line_end, col_start, col_end); });
            }),
            nb::arg("line_start"), nb::arg("line_end"), nb::arg("col_start"), nb::arg("col_end"),
            "Keep only the given lines and columns.");

    // ---- time-domain operations (downsampling, time windows, Z-gating, image) ----
    cls.def(
           "_downsample",
           writes([](sam_scan &s, uint64_t factor, const std::string &mode) {
               // The mode is parsed before loading, so an invalid mode fails without reading a
               // lazy scan's signals.
               const downsample_mode m = parse_downsample_mode(mode);
               unlocked("_downsample", [&] { downsample(loaded(s), factor, m); });
           }),
           nb::arg("factor"), nb::arg("mode") = "decimate",
            "Downsample every A-scan in place by an integer factor, with mode 'decimate' (zero-phase\n"
            "Chebyshev anti-alias filter), 'mean', 'median' or 'sample'. The last scanlen % factor samples\n"
            "are dropped; samplerate, scanlen, downsample_factor and the starts follow.")
        .def(
            "_downsampled",
            reads([](sam_scan &s, uint64_t factor, const std::string &mode) {
                // This variant uses parse_downsample_mode_or_decimate, which, per its docstring,
                // treats any unrecognised mode as 'decimate'. _downsample uses the stricter
                // parse_downsample_mode.
                const downsample_mode m = parse_downsample_mode_or_decimate(mode);
                return unlocked("_downsampled", [&] { return downsampled(loaded(s), factor, m); });
            }),
            nb::arg("factor"), nb::arg("mode") = "decimate",
             nb::sig("def _downsampled(self, factor: int, mode: str = 'decimate') -> SAMScan"),
             "A downsampled copy (see ``_downsample``; a mode other than 'mean', 'median' or 'sample'\n"
             "decimates).")
        .def(
            "_time_range_select",
            reads([](sam_scan &s, double start_time, double end_time) {
                // The window is given in ns and converted to samples by time_range_select, which
                // returns a new scan.
                return unlocked("_time_range_select",
                                [&] { return time_range_select(loaded(s), start_time, end_time); });
            }),
            nb::arg("start_time"), nb::arg("end_time"),
             nb::sig("def _time_range_select(self, start_time: float, end_time: float) -> SAMScan"),
             "A new scan cut to the time window [start_time, end_time) in ns, rounded to whole samples and\n"
             "clamped to the A-scans; tzero moves to the window's first sample and the starts are kept.")
        .def(
            "_time_range_select_ip",
            writes([](sam_scan &s, double start_time, double end_time) {
                unlocked("_time_range_select_ip", [&] { time_range_select_ip(loaded(s), start_time, end_time); });
            }),
            nb::arg("start_time"), nb::arg("end_time"),
             "Cut this scan to the time window [start_time, end_time) in ns (``path`` becomes empty).")
        .def(
            "_zgate_copy",
            reads([](sam_scan &s, double threshold, int64_t length) {
                // Defaults are 0.2 and 2000 here, while _zgate_ip has none. With 0.2, the gate
                // starts at the first sample whose magnitude is at least 25.4, i.e. 26 or more.
                return unlocked("_zgate_copy", [&] { return zgate_copy(loaded(s), threshold, length); });
            }),
            nb::arg("threshold") = 0.2, nb::arg("length") = 2000,
             nb::sig("def _zgate_copy(self, threshold: float = 0.2, length: int = 2000) -> SAMScan"),
             "A Z-gated copy (see ``_zgate_ip``).")
        .def(
            "_zgate_ip",
            writes([](sam_scan &s, double threshold, int64_t length) {
                // Works on this scan's buffers and starts in place.
                unlocked("_zgate_ip", [&] { zgate_ip(loaded(s), threshold, length); });
            }),
            nb::arg("threshold"), nb::arg("length"),
             "Z-gate in place: every A-scan keeps ``length`` samples from its first sample of magnitude at\n"
             "least threshold * 127 (all zeros when there is none); the starts record each A-scan's offset,\n"
             "or are folded into tzero when they all agree.")
        .def(
            "image",
            reads([](sam_scan &s, const std::string &mode) -> nb::object {
                // The mode is parsed before the scan is loaded, so an unknown mode string fails
                // without any file read.
                const image_mode m = parse_image_mode(mode);
                scan_image img = unlocked("image", [&] { return image(loaded(s), m); });
                // 'max' and 'absmax' produce an int8 matrix. Any other result is taken as the
                // float matrix that 'power' produces.
                if (auto *i8 = std::get_if<matrix<int8_t>>(&img))
                    return nb::cast(to_numpy(std::move(*i8)));
                return nb::cast(to_numpy(std::move(std::get<matrix<float>>(img))));
            }),
            nb::arg("mode"),
            nb::sig("def image(self, mode: str) -> numpy.typing.NDArray[numpy.float32] | "
                    "numpy.typing.NDArray[numpy.int8]"),
            "The C-scan image, (nlines, cols): 'max' (largest sample, int8), 'absmax' (largest magnitude,\n"
            "at most 127, int8) or 'power' (sum of squared samples, float32).");

    // ---- spectral analysis (_compute_stft, psd, power_spectrogram) ----
    // The segment parameters, described once for the three methods.
#define VELTRAX_SEGMENT_DOC                                                                                          \
    "Parameters\n----------\n"                                                                                    \
    "nperseg : int, optional\n    Samples per segment.\n"                                                         \
    "noverlap : int, optional\n    Samples of overlap between segments.\n\n"                                     \
    "Returns\n-------\n"
    // Each docstring continues the VELTRAX_SEGMENT_DOC macro through adjacent string-literal
    // concatenation. The macro must therefore stay defined up to its last use.
    cls.def(
           "_compute_stft",
           reads([](sam_scan &s, uint64_t nperseg, uint64_t noverlap) {
               // The three result arrays are moved, not copied, into NumPy arrays and returned as
               // a tuple in the order freqs, times, zxx.
               stft_result r =
                   unlocked("_compute_stft", [&] { return scan_compute_stft(loaded(s), nperseg, noverlap); });
               return nb::make_tuple(to_numpy(std::move(r.freqs)), to_numpy(std::move(r.times)),
                                     to_numpy(std::move(r.zxx)));
           }),
           nb::arg("nperseg") = 256, nb::arg("noverlap") = 128,
           nb::sig("def _compute_stft(self, nperseg: int = 256, noverlap: int = 128) -> "
                   "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
                   "numpy.typing.NDArray[numpy.complex64]]"),
           "Compute the one-sided Short-Time Fourier Transform (STFT) of every A-scan.\n\n"
           "SAM data is real-valued, so only positive-frequency bins are produced.\n\n"
           VELTRAX_SEGMENT_DOC
           "(freqs, time, zxx) : tuple of ndarray\n"
           "    Frequency bins (n_freqs,), time bins (n_frames,) and the complex STFT of shape "
           "(n_signals, n_freqs, n_frames).")
        .def(
            "psd",
            reads([](sam_scan &s, uint64_t nperseg, uint64_t noverlap) {
                // Returns the frequency bins and the per-A-scan PSD, moved into NumPy arrays.
                psd_result r = unlocked("psd", [&] { return scan_psd(loaded(s), nperseg, noverlap); });
                return nb::make_tuple(to_numpy(std::move(r.freqs)), to_numpy(std::move(r.psd)));
            }),
            nb::arg("nperseg") = 256, nb::arg("noverlap") = 128,
            nb::sig("def psd(self, nperseg: int = 256, noverlap: int = 128) -> "
                    "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]"),
            "Power spectral density of every A-scan via Welch's method.\n\n"
            VELTRAX_SEGMENT_DOC
            "(freqs, psd) : tuple of ndarray\n"
            "    Frequency bins (n_freqs,) and the PSD of shape (n_signals, n_freqs).")
        .def(
            "power_spectrogram",
            reads([](sam_scan &s, uint64_t nperseg, uint64_t noverlap) {
                // Same tuple layout as _compute_stft, with the power values sxx in place of the
                // complex zxx.
                spectrogram_result r =
                    unlocked("power_spectrogram", [&] { return scan_power_spectrogram(loaded(s), nperseg, noverlap); });
                return nb::make_tuple(to_numpy(std::move(r.freqs)), to_numpy(std::move(r.times)),
                                      to_numpy(std::move(r.sxx)));
            }),
            nb::arg("nperseg") = 256, nb::arg("noverlap") = 128,
            nb::sig("def power_spectrogram(self, nperseg: int = 256, noverlap: int = 128) -> "
                    "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], "
                    "numpy.typing.NDArray[numpy.float32]]"),
            "Compute the power spectrogram of every A-scan.\n\n"
            "Uses the same window and segment parameters as the STFT.\n\n"
            VELTRAX_SEGMENT_DOC
            "(freqs, time, sxx) : tuple of ndarray\n"
            "    Frequency bins (n_freqs,), time bins (n_frames,) and the power spectrogram of shape "
            "(n_signals, n_freqs, n_frames).");
    // Applied to the whole class once all of its methods and properties have been defined.
    document_private_members(cls);
}

} // namespace veltrax::py
