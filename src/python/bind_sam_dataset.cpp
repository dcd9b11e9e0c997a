// SAMDataset: scans pooled into one padded float32 matrix, its operations and
// the .h5samd file entry points.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sam_scan.h"
#include "dataset/preprocess_strategies.h"
#include "dataset/sam_dataset.h"
#include "dataset/convert_h5sam_to_h5samd.h"
#include "dataset/h5samd.h"
#include "io/scan_file.h"
#include "python/bindings.h"
#include "python/convert.h"
#include "python/native_call.h"
#include "python/object_access.h"
#include "python/repr.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace veltrax::py {

namespace {

constexpr const char *kClassDoc =
    "Collection of SAM A-scans pooled from one or more scan cubes, ready for batching, splitting, preprocessing "
    "and supervised or unsupervised learning.\n\nSignals are padded to a common length, spatial provenance is "
    "tracked per row, and labels are merged across cubes.  The dataset serializes as a single .h5samd "
    "file.\n\nAttributes\n----------\nX : ndarray (float32)\n    Padded and concatenated signals of shape "
    "(num_samples, max_scanlen).\nspatial : recarray\n    Structured array with fields ``idx`` (source cube), "
    "``x`` (column position in mm) and ``y`` (row position in mm).\nlabels : SAMLabels or None\n    Label "
    "metadata; None when unsupervised.\nZ : ndarray (float32) or None\n    Feature matrix built by "
    "``transform``; None until set.\nV : ndarray (float32) or None\n    Optional per-sample coordinates for "
    "visualization; None until set.\nunsupervised : bool\n    When True there are no labels and batches yield "
    "``(X, spatial)`` instead of ``(X, y, spatial)``.\n\nCall ``preprocess`` to apply filters or normalization, "
    "and ``transform`` to build ``Z``.";

constexpr const char *kInitDoc =
    "Build a dataset from a list of scans.\n\nParameters\n----------\nhandlers : sequence of SAMScan\n    One or "
    "more scans providing data, headers and labels.\npad_value : float, optional\n    Value used to pad shorter "
    "scans to the common length.\nunsupervised : bool or None, optional\n    When True labels are discarded; "
    "when False labels are required.  None (default) auto-detects: supervised only when all scans are labeled.";

/// The strategies are listed from the table preprocess() dispatches through.
const char *preprocess_doc() {
    static const std::string doc = "Apply a preprocessing strategy to ``X`` in place.\n\nSupported strategies: " +
                                   preprocess_strategy_list() +
                                   ".  Only the parameters relevant to the chosen strategy are used.";
    return doc.c_str();
}

constexpr const char *kConvertFromPathsDoc =
    "Convert multiple .h5sam files into a single .h5samd file.\n\nReads headers and labels from all files first "
    "to pre-size the output, then streams signal data one file at a time to bound memory "
    "usage.\n\nParameters\n----------\ninput_paths : sequence of str\n    Paths to source .h5sam "
    "files.\noutput_path : str\n    Destination .h5samd path (must end with ``.h5samd``).\npad_value : float, "
    "optional\n    Value used to pad shorter signals to the common max length.\nunsupervised : bool or None, "
    "optional\n    If None, auto-detected from whether any cube is labeled.\n\nReturns\n-------\nSAMDataset\n    "
    "The converted dataset, loaded from ``output_path``.";

constexpr const char *kIndicesDocTrain =
    "Row indices of ``X`` used for training.  Returns a fresh copy: in-place numpy mutation is not persisted.";
constexpr const char *kIndicesDocTest =
    "Row indices of ``X`` used for testing.  Returns a fresh copy: in-place numpy mutation is not persisted.";

/// Any-shape, any-stride int64 array: the array form of the index setters.
using index_array = nb::ndarray<const int64_t, nb::device::cpu>;

/// Elements of `a` in row-major (C) order, whatever its strides.
std::vector<int64_t> c_order_elements(const index_array &a) {
    // The element count is the product of all extents. A 0-d array keeps n at 1, and its single
    // element is read at offset 0, because the odometer loop has no axes to step. Example: shape
    // (2,3) with element strides (1,2), a column-major array, yields base[0], base[2], base[4],
    // base[1], base[3], base[5].
    const size_t ndim = a.ndim();
    size_t n = 1;
    for (size_t d = 0; d < ndim; ++d)
        n *= a.shape(d);
    std::vector<int64_t> out;
    out.reserve(n);
    // Any zero extent gives an empty result here, before the position vector is built, so base is
    // never read for an empty array.
    if (n == 0)
        return out;
    std::vector<size_t> pos(ndim, 0);
    const int64_t *base = a.data();
    for (size_t i = 0; i < n; ++i) {
        int64_t off = 0;
        for (size_t d = 0; d < ndim; ++d)
            off += static_cast<int64_t>(pos[d]) * a.stride(d);
        out.push_back(base[off]);
        // Odometer step, last axis fastest.
        for (size_t d = ndim; d-- > 0;) {
            // The last axis is advanced first. A wrap resets it to 0 and carries into the next
            // axis. After the final element every position wraps back to zero, and the outer loop
            // ends because i reaches n.
            if (++pos[d] < a.shape(d))
                break;
            pos[d] = 0;
        }
    }
    return out;
}

// The temporary copy is what to_numpy receives, so the dataset's own vector is left intact and
// each getter call returns an independent array.
np_array<int64_t> indices_to_numpy(const std::vector<int64_t> &v) { return to_numpy(std::vector<int64_t>(v)); }

/// The index setters take a sequence of ints or an int64 array of any shape,
/// tried like two overloads in that order: first without implicit conversion,
/// then with it (so arrays of other integer types are converted).
std::vector<int64_t> indices_from(nb::handle value) {
    // Both targets are declared once and reused across the two passes of the loop below.
    std::vector<int64_t> seq;
    index_array arr;
    // Strict matching is tried for both forms before any conversion is allowed. An exact int
    // sequence or int64 array therefore wins, and only the second pass lets other integer types or
    // convertible inputs through.
    for (bool convert : {false, true}) {
        if (nb::try_cast(value, seq, convert))
            return seq;
        if (nb::try_cast(value, arr, convert))
            return c_order_elements(arr);
    }
    // Reported as the binding layer reports a call that no overload accepts.
    const std::string invoked = nb::type_name(nb::type<sam_dataset>()).c_str() + std::string(", ") +
                                nb::inst_name(value).c_str();
    throw nb::type_error(("(): incompatible function arguments. The following argument types are supported:\n"
                          "    1. (self, arg: collections.abc.Sequence[int], /) -> None\n"
                          "    2. (self, arg: numpy.ndarray[dtype=int64, device='cpu', writable=False], /) -> None\n"
                          "\nInvoked with types: " +
                          invoked)
                             .c_str());
}

// train_indices and test_indices share this code through the member pointer. The getter and setter
// both dereference the same field of the dataset.
void def_index_property(nb::class_<sam_dataset> &cls, const char *name, std::vector<int64_t> sam_dataset::*member,
                        const char *setter_sig, const char *doc) {
    cls.def_prop_rw(
        name, reads([member](const sam_dataset &d) { return indices_to_numpy(d.*member); }),
        [member](sam_dataset &d, nb::handle value) {
            // Conversion runs before the write guard is taken. A TypeError therefore leaves the
            // member unchanged, and the guard is not held while Python objects are converted.
            std::vector<int64_t> indices = indices_from(value);
            object_guard g = write_guard(d);
            // The whole vector is replaced. Arrays handed out earlier by the getter are copies, so
            // they keep their old contents.
            d.*member = std::move(indices);
        },
        nb::for_getter(nb::rv_policy::reference),
        nb::for_setter(nb::sig(setter_sig)), doc);
}

// Arrays handed out carry their own owner (a share of the buffer), so the
// properties return them with the `reference` policy: neither copied nor
// re-owned by the dataset object.

/// Getter and setter of Z and V: a view while set, None otherwise.
nb::object optional_view(const std::optional<matrix<float>> &m) {
    if (!m)
        return nb::none();
    return nb::cast(view_numpy(*m), nb::rv_policy::reference);
}

// A None value resets the optional, so Z or V reads back as None afterwards. For Z, num_features
// then also returns None.
void set_matrix(std::optional<matrix<float>> &target, std::optional<in_array2d<float>> value) {
    if (!value) {
        target.reset();
        return;
    }
    // A new matrix replaces the old one; views of the old one keep its buffer.
    target = unlocked("set_matrix", [&] { return matrix<float>::copy_of(as_view(*value)); });
}

// The three columns are passed to numpy.rec.fromarrays in the same order as the names "idx,x,y".
// Each column vector is moved into to_numpy rather than copied.
nb::object spatial(const sam_dataset &d) {
    spatial_table t = unlocked("spatial", [&] { return d.spatial(); });
    nb::object idx = nb::cast(to_numpy(std::move(t.idx)));
    nb::object x = nb::cast(to_numpy(std::move(t.x)));
    nb::object y = nb::cast(to_numpy(std::move(t.y)));
    // numpy is imported on every call.
    nb::object fromarrays = nb::module_::import_("numpy").attr("rec").attr("fromarrays");
    return fromarrays(nb::make_tuple(idx, x, y), "names"_a = "idx,x,y");
}

// Both keys and values become Python ints. The dict's insertion order follows the order in which
// d.cube_counts() iterates.
nb::dict cube_counts(const sam_dataset &d) {
    nb::dict out;
    for (const auto &[id, count] : d.cube_counts())
        out[nb::int_(id)] = nb::int_(count);
    return out;
}

// Copying the counts into a std::map makes the resulting dict ordered by label name in byte order.
std::map<std::string, int64_t> class_distribution(const sam_dataset &d) {
    const auto counts = unlocked("class_distribution", [&] { return d.class_distribution(); });
    return {counts.begin(), counts.end()};
}

/// Scans the caller keeps are read in place (no copies); a lazy scan is loaded
/// first, as copying it would. Paths (str, bytes, os.PathLike) among them are
/// read as files, each once.
sam_dataset build(const std::vector<nb::object> &items, double pad_value, std::optional<bool> unsupervised) {
    // Every element is checked before any file is read or lazy scan loaded.
    std::vector<sam_scan *> handlers(items.size(), nullptr);
    // Each entry pairs the position in items with the path string. Scans read from files can then
    // be slotted back in caller order. Example: [scanA, "b.h5sam", scanC] gives files
    // {(1,"b.h5sam")}, and handlers[1] later points at read[0].
    std::vector<std::pair<size_t, std::string>> files;
    for (size_t i = 0; i < items.size(); ++i) {
        // None is rejected before the path attempt so it gets its own message instead of falling
        // through to path conversion.
        if (items[i].is_none())
            throw nb::type_error("__init__(): incompatible function arguments: handlers must hold SAMScan "
                                 "objects, not None");
        // Without conversion only real SAMScan instances match. handlers[i] then points at the
        // caller's scan object itself.
        if (nb::try_cast(items[i], handlers[i], false))
            continue;
        std::filesystem::path p;
        // With conversion allowed, str, bytes and os.PathLike become a path. Anything else raises
        // TypeError here, before any file has been read.
        if (!nb::try_cast(items[i], p, true))
            throw nb::type_error("__init__(): incompatible function arguments: handlers must hold SAMScan "
                                 "objects or paths of .h5sam files");
        files.emplace_back(i, narrow(p));
    }
    // read is sized once and never grows. This keeps the pointers stored into handlers below
    // valid.
    std::vector<sam_scan> read(files.size());
    // When every item is already a scan, no read step and no unlocked call happen.
    if (!files.empty())
        unlocked("SAMDataset", [&] {
            for (size_t k = 0; k < files.size(); ++k)
                read[k] = read_scan(files[k].second, false);
        });
    // After this loop every handlers entry is non-null.
    for (size_t k = 0; k < files.size(); ++k)
        handlers[files[k].first] = &read[k];
    // Without the interpreter lock another thread may empty the caller's list:
    // the scans are kept alive here, and locked: shared, or exclusively when
    // one of them is lazy and gets loaded (a loaded scan stays loaded).
    std::vector<nb::object> alive;
    std::vector<lock_request> locks;
    for (sam_scan *s : handlers) {
        // A reference to each scan's Python object is held until the dataset has been built.
        alive.push_back(nb::find(*s));
        // All locks are first requested as shared.
        locks.push_back({&s->lock, false});
    }
    object_guard g(locks);
    // If even one scan is not loaded, every lock is reacquired exclusively, not only the lazy
    // scan's. The shared guard is released first and all requests are then taken together in one
    // new guard.
    if (!std::all_of(handlers.begin(), handlers.end(), [](const sam_scan *s) { return s->loaded(); })) {
        g.release();
        for (lock_request &r : locks)
            r.exclusive = true;
        g = object_guard(locks);
    }
    return unlocked("SAMDataset", [&] {
        std::vector<const sam_scan *> refs;
        refs.reserve(handlers.size());
        for (sam_scan *s : handlers) {
            // load() is called on every scan. Under the upgraded guard this covers all unloaded
            // ones.
            s->load();
            refs.push_back(s);
        }
        // pad_value arrives as a Python float (double) and is narrowed to float32 for the matrix.
        return sam_dataset::from_scans(refs, static_cast<float>(pad_value), unsupervised);
    });
}

// Every parameter is copied into preprocess_params whatever the strategy. d.preprocess picks the
// ones its strategy needs, and the binding supplies defaults such as mode "minmax" and
// window_length 5.
void preprocess(sam_dataset &d, const std::string &strategy, double cutoff, double cutoff_low, double cutoff_high,
                double fs, const std::string &mode, uint64_t window_length, uint64_t polyorder, uint64_t kernel_size,
                uint64_t start, uint64_t end, uint64_t window) {
    preprocess_params p;
    p.cutoff = cutoff;
    p.cutoff_low = cutoff_low;
    p.cutoff_high = cutoff_high;
    p.fs = fs;
    p.mode = mode;
    p.window_length = window_length;
    p.polyorder = polyorder;
    p.kernel_size = kernel_size;
    p.start = start;
    p.end = end;
    p.window = window;
    // The guard is taken before the call and released at scope exit, so it spans the whole
    // in-place update of X.
    object_guard g = write_guard(d);
    unlocked("_preprocess", [&] { d.preprocess(strategy, p); });
}

// Paths are narrowed to strings before entering unlocked, while Python objects can still be
// touched.
sam_dataset convert_and_load(const std::vector<std::filesystem::path> &input_path_args,
                             const std::filesystem::path &output_path_arg, double pad_value,
                             std::optional<bool> unsupervised) {
    const std::vector<std::string> input_paths = narrow(input_path_args);
    const std::string output_path = narrow(output_path_arg);
    return unlocked("convert_from_paths", [&] {
        // One count over both steps (the write takes most of the time), so reports only go forward.
        progress steps("convert_from_paths", 100);
        // Conversion reports through the first 75 of the 100 steps, and loading the result through
        // the remaining 25.
        steps.next_span(0, 75);
        convert_h5sam_to_h5samd(input_paths, output_path, static_cast<float>(pad_value), unsupervised);
        steps.next_span(75, 100);
        // The returned dataset is read back from output_path, so it reflects exactly what was
        // written to the file.
        return read_h5samd(output_path);
    });
}

/// Writes `d` to `path` without the interpreter lock: from a snapshot taken
/// under the lock, since another thread may replace the dataset's members.
void save_unlocked(const sam_dataset &d, const std::filesystem::path &path_arg) {
    const std::string path = narrow(path_arg);
    object_guard g = read_guard(d);
    // The snapshot is copied while the read guard is held. Later changes to d do not reach the
    // file being written.
    const h5samd_snapshot snap(d);
    // The guard is dropped before writing, so the file write does not hold the dataset's guard.
    g.release();
    unlocked("save", [&] { write_h5samd(path, snap); });
}

std::string dataset_repr(const sam_dataset &d) {
    // X's dimensions and the cube count come first. Then either the class count or "unsupervised"
    // follows, Z's dimensions only when Z is set, and last the sizes of the train and test index
    // vectors.
    std::string out = "<SAMDataset " + repr::dims({static_cast<int64_t>(d.X.rows), static_cast<int64_t>(d.X.cols)}) +
                      " float32, " + repr::count(d.num_cubes(), "cube", "cubes") + ", ";
    out += d.labels ? repr::count(static_cast<uint64_t>(d.labels->num_classes()), "class", "classes")
                    : std::string("unsupervised");
    if (d.Z)
        out += ", Z " + repr::dims({static_cast<int64_t>(d.Z->rows), static_cast<int64_t>(d.Z->cols)});
    return out + ", train " + std::to_string(d.train_indices.size()) + " / test " +
           std::to_string(d.test_indices.size()) + ">";
}

} // namespace

void bind_sam_dataset(nb::module_ &m) {
    nb::class_<sam_dataset> cls(m, "SAMDataset", kClassDoc);
    // build runs before placement new. If it throws, no sam_dataset is constructed in self.
    cls.def(
           "__init__",
           [](sam_dataset *self, const std::vector<nb::object> &handlers, double pad_value,
              std::optional<bool> unsupervised) { new (self) sam_dataset(build(handlers, pad_value, unsupervised)); },
           "handlers"_a, "pad_value"_a = 0.0, "unsupervised"_a.none() = nb::none(),
           nb::sig("def __init__(self, handlers: collections.abc.Sequence[SAMScan], pad_value: float = 0.0, "
                   "unsupervised: bool | None = None) -> None"),
           kInitDoc)
        .def("__repr__", reads(&dataset_repr))
        .def_prop_ro(
            "X", reads([](const sam_dataset &d) { return view_numpy(d.X); }), nb::rv_policy::reference,
            "Signal matrix (num_samples, maxlen) float32.")
        .def_prop_ro(
            "labels", reads([](sam_dataset &d) -> sam_labels * {
                // A null pointer becomes None in Python. Otherwise the labels object is returned
                // through embedded() together with the dataset d.
                return d.labels ? &embedded(*d.labels, d) : nullptr;
            }),
            nb::sig("def labels(self) -> SAMLabels | None"), "Merged labels, or None for unsupervised datasets.")
        .def_prop_ro(
            "unsupervised", reads([](const sam_dataset &d) { return d.unsupervised; }),
            "Whether the dataset carries no labels.")
        .def_prop_ro(
            "pad_value", reads([](const sam_dataset &d) { return static_cast<double>(d.pad_value); }),
            "Value used to pad shorter scans.")
        .def_prop_ro(
            "num_samples", reads([](const sam_dataset &d) { return d.num_samples(); }),
            "Total number of signals across all cubes.")
        .def_prop_ro(
            "num_features",
            reads([](const sam_dataset &d) -> std::optional<uint64_t> {
                // An unset Z reports None rather than 0 features.
                if (!d.Z)
                    return std::nullopt;
                return d.Z->cols;
            }),
            nb::sig("def num_features(self) -> int | None"), "Number of columns of ``Z``, or None if not set.")
        .def_prop_ro(
            "maxlen", reads([](const sam_dataset &d) { return d.maxlen(); }), "Common (padded) scan length of ``X``.")
        .def_prop_ro("num_classes", reads(&sam_dataset::num_classes), "Number of labeled classes.")
        .def_prop_ro(
            "cube_shapes", reads([](const sam_dataset &d) { return d.cube_shapes; }),
            "Spatial shape ``(nlines, cols)`` of each cube.")
        .def_prop_ro(
            "cube_resolutions", reads([](const sam_dataset &d) { return d.cube_resolutions; }),
            "Lateral resolution (um/pixel) of each cube.")
        .def_prop_ro(
            "scanlens", reads([](const sam_dataset &d) { return d.scanlens; }), "Original scan length of each cube.")
        .def_prop_ro("spatial", reads(&spatial), nb::sig("def spatial(self) -> numpy.recarray"),
                     "Recarray with fields ``idx`` (cube id), ``x`` and ``y`` (position in mm) per signal.")
        .def_prop_ro("dataset_label_names", reads(&sam_dataset::dataset_label_names),
                     "The list of class label names (requires labels).")
        .def_prop_ro(
            "handler_ids",
            reads([](const sam_dataset &d) {
                // The ids are computed anew on every access and returned as a fresh array.
                return to_numpy(unlocked("handler_ids", [&] { return d.handler_ids(); }));
            }), nb::rv_policy::reference,
            nb::sig("def handler_ids(self) -> numpy.typing.NDArray[numpy.int32]"), "Cube id of each signal (int32).")
        .def_prop_ro("cube_counts", reads(&cube_counts), "Number of signals per cube id.")
        .def_prop_rw(
            "Z", reads([](const sam_dataset &d) { return optional_view(d.Z); }),
            writes([](sam_dataset &d, std::optional<in_array2d<float>> v) { set_matrix(d.Z, std::move(v)); }),
            nb::for_getter(nb::sig("def Z(self) -> numpy.typing.NDArray[numpy.float32] | None")),
            "Transformed feature matrix (float32), or None.")
        .def_prop_rw(
            "V", reads([](const sam_dataset &d) { return optional_view(d.V); }),
            writes([](sam_dataset &d, std::optional<in_array2d<float>> v) { set_matrix(d.V, std::move(v)); }),
            nb::for_getter(nb::sig("def V(self) -> numpy.typing.NDArray[numpy.float32] | None")),
            "Optional extra per-sample vectors (num_samples, features) float32, or None.");
    // The setter signature lists both accepted forms, in the order indices_from tries them.
    def_index_property(cls, "train_indices", &sam_dataset::train_indices,
                       "def train_indices(self, arg: collections.abc.Sequence[int] | "
                       "numpy.typing.NDArray[numpy.int64], /) -> None",
                       kIndicesDocTrain);
    def_index_property(cls, "test_indices", &sam_dataset::test_indices,
                       "def test_indices(self, arg: collections.abc.Sequence[int] | "
                       "numpy.typing.NDArray[numpy.int64], /) -> None",
                       kIndicesDocTest);
    // shuffled is a plain flag. Setting it changes nothing else in the dataset.
    cls.def_prop_rw(
           "shuffled", reads([](const sam_dataset &d) { return d.shuffled; }),
           writes([](sam_dataset &d, bool v) { d.shuffled = v; }),
           "Whether the last split randomized the sample indices (informational; reset to False on load).")
        .def_static(
            "load",
            [](const std::filesystem::path &path) {
                // This is a static method returning a new dataset read from the file. The path is
                // narrowed inside the unlocked call.
                return unlocked("load", [&] { return read_h5samd(narrow(path)); });
            },
            "path"_a, nb::sig("def load(path: str | os.PathLike) -> SAMDataset"), "Load a dataset from a .h5samd file.")
        .def(
            "save", &save_unlocked,
            "Save the dataset to a .h5samd file.")
        .def("copy", reads([](const sam_dataset &d) { return unlocked("copy", [&] { return d.copy(); }); }),
             nb::sig("def copy(self) -> SAMDataset"), "Return a deep copy of the dataset.")
        .def_static("convert_from_paths", &convert_and_load, "input_paths"_a, "output_path"_a, "pad_value"_a = 0.0,
                    "unsupervised"_a.none() = nb::none(),
                    nb::sig("def convert_from_paths(input_paths: collections.abc.Sequence[str], output_path: str, "
                            "pad_value: float = 0.0, unsupervised: bool | None = None) -> SAMDataset"),
                    kConvertFromPathsDoc)
        .def("_preprocess", &preprocess, "strategy"_a, "cutoff"_a = 0.0, "cutoff_low"_a = 0.0, "cutoff_high"_a = 0.0,
             "fs"_a = 0.0, "mode"_a = "minmax", "window_length"_a = 5, "polyorder"_a = 2, "kernel_size"_a = 3,
             "start"_a = 0, "end"_a = 0, "window"_a = 5, preprocess_doc())
        .def(
            "get_cube_X",
            reads([](const sam_dataset &d, int32_t idx) {
                // Each get_cube_* method computes its per-cube array inside unlocked, then
                // converts the result to numpy.
                return to_numpy(unlocked("get_cube_X", [&] { return d.get_cube_X(idx); }));
            }),
            nb::sig("def get_cube_X(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
            "Cube ``idx`` as a (nlines, cols, scanlen) float32 array.")
        .def(
            "get_cube_Z",
            reads([](const sam_dataset &d, int32_t idx) {
                // Z's counterpart of get_cube_X. The idx argument reaches the dataset as an
                // int32_t.
                return to_numpy(unlocked("get_cube_Z", [&] { return d.get_cube_Z(idx); }));
            }),
            nb::sig("def get_cube_Z(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
            "Cube ``idx`` of the transformed features ``Z``.")
        .def(
            "get_cube_V",
            reads([](const sam_dataset &d, int32_t idx) {
                // V's counterpart of get_cube_X.
                return to_numpy(unlocked("get_cube_V", [&] { return d.get_cube_V(idx); }));
            }),
            nb::sig("def get_cube_V(self, idx: int) -> numpy.typing.NDArray[numpy.float32]"),
            "Cube ``idx`` of the extra per-sample vectors ``V``.")
        .def(
            "get_cube_labels",
            reads([](const sam_dataset &d, int32_t idx) {
                // Labels come back as int8 with the cube's (nlines, cols) shape, according to the
                // docstring.
                return to_numpy(unlocked("get_cube_labels", [&] { return d.get_cube_labels(idx); }));
            }),
            nb::sig("def get_cube_labels(self, idx: int) -> numpy.typing.NDArray[numpy.int8]"),
            "Cube ``idx`` labels as a (nlines, cols) int8 array.")
        .def("class_distribution", reads(&class_distribution),
             "Counts of each label name across the dataset (requires labels).")
        .def(
            "to_binary",
            reads([](const sam_dataset &d, const positive_label &p) {
                // positive_label is converted from either an int or a str before the unlocked
                // call.
                return to_numpy(unlocked("to_binary", [&] { return d.to_binary(p); }));
            }),
            "positive_label"_a, nb::sig("def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]"),
            "Binary labels: 1 for the positive class, 0 for healthy, -1 for unlabeled.  Accepts a numeric value or "
            "a name.")
        .def(
            "to_one_hot", reads([](const sam_dataset &d) {
                // The one-hot matrix is built inside unlocked and then handed to numpy.
                return to_numpy(unlocked("to_one_hot", [&] { return d.to_one_hot(); }));
            }),
            nb::sig("def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]"),
            "One-hot matrix (num_samples, num_classes) float32.")
        .def(
            "_relabel",
            writes([](sam_dataset &d, nb::dict mapping) {
                // Presence first, as every label operation; a name that is not
                // found stays an IndexError here (not KeyError as on SAMLabels).
                d.require_labels();
                // The Python dict is converted before unlocked, while Python objects may still be
                // used. require_labels runs first, so an unsupervised dataset fails before the
                // mapping is parsed.
                const label_mapping m = label_mapping_from_dict(mapping);
                unlocked("_relabel", [&] { d.relabel(m); });
            }),
            "Remap the dataset labels according to ``mapping``.");
    document_private_members(cls);
}

} // namespace veltrax::py
