// SAMLabels and merge_labels: per-signal class labels with their names.
#include <nanobind/nanobind.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/sam_labels.h"
#include "python/bindings.h"
#include "python/convert.h"
#include "python/native_call.h"
#include "python/object_access.h"
#include "python/repr.h"

namespace nb = nanobind;

namespace veltrax::py {

/// The `labels` argument of the constructor: any sequence of ints in -128..127,
/// read element by element. NumPy integer arrays are such sequences too; they
/// are read straight from their buffer, with the same range rule, instead of
/// through one Python scalar per element.
struct int8_sequence {
    // The labels in input order; the constructor moves them into the new SAMLabels.
    std::vector<int8_t> values;
};

} // namespace veltrax::py

namespace nanobind::detail {

// Each conversion tries the NumPy buffer route first and falls back to the generic vector<int8_t>
// caster. The generic caster also serves plain lists, tuples and NumPy arrays whose buffer format
// is not a single integer type code.
template <> struct type_caster<veltrax::py::int8_sequence> {
    NB_TYPE_CASTER(veltrax::py::int8_sequence, const_name("collections.abc.Sequence[int]"))

    bool from_python(handle src, uint8_t flags, cleanup_list *cleanup) noexcept {
        // A value of from_buffer below zero means the buffer route cannot judge this array. Such
        // arrays, like non-arrays, continue to the element-by-element caster below.
        if (is_numpy_array(src)) {
            // Read element by element, an integer array yields NumPy scalars,
            // which convert in the conversion pass only; so the first pass
            // fails at once and the second reads the buffer.
            const int result = from_buffer(src, flags & static_cast<uint8_t>(cast_flags::convert));
            // 1 means the buffer was read into value. 0 rejects the argument outright: either this
            // is the first pass, or an element lay outside -128..127. The generic route is then
            // not tried.
            if (result >= 0)
                return result == 1;
        }
        // Generic route: each element goes through nanobind's int8_t caster. With the flags of the
        // current pass, a value outside -128..127 fails the whole argument.
        make_caster<std::vector<int8_t>> elements;
        if (!elements.from_python(src, flags, cleanup))
            return false;
        // Only reached on success, so value is never left partly filled by a failed generic
        // conversion.
        value.values = std::move(elements.value);
        return true;
    }

private:
    // Uses PyImport_GetModule, so NumPy is never imported just for this test. If NumPy is not
    // loaded, no argument can be one of its arrays. Every error is cleared and answered with
    // false, because the method is noexcept and false only sends the argument down the generic
    // route.
    static bool is_numpy_array(handle src) noexcept {
        PyObject *np = PyImport_GetModule(nanobind::str("numpy").ptr()); // only if already imported
        if (!np) {
            PyErr_Clear();
            return false;
        }
        // The module reference from PyImport_GetModule is new and is released right after the
        // attribute lookup.
        PyObject *ndarray = PyObject_GetAttrString(np, "ndarray");
        Py_DECREF(np);
        if (!ndarray) {
            PyErr_Clear();
            return false;
        }
        // PyObject_IsInstance returns -1 on error. That case is cleared and counted as not an
        // array.
        const int is = PyObject_IsInstance(src.ptr(), ndarray);
        Py_DECREF(ndarray);
        if (is < 0)
            PyErr_Clear();
        return is == 1;
    }

    // Copies n elements of type T from a strided 1-D buffer, checking each against the int8 range.
    // Each element is fetched with memcpy, so a stride that leaves it unaligned is still read
    // correctly. Stops at the first out-of-range value and returns false; e.g. an int16 300 or a
    // uint8 200 both fail. The partly written out is then discarded by the caller.
    template <class T> static bool read_all(const Py_buffer &view, std::vector<int8_t> &out) {
        const auto *base = static_cast<const char *>(view.buf);
        const Py_ssize_t n = view.shape[0];
        // When the exporter gives no strides the buffer is contiguous, so the step is one element,
        // e.g. 4 bytes for int32.
        const Py_ssize_t stride = view.strides ? view.strides[0] : static_cast<Py_ssize_t>(sizeof(T));
        // resize can throw on a huge length. That exception is caught in from_buffer, not here.
        out.resize(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            T v;
            std::memcpy(&v, base + i * stride, sizeof(T));
            if constexpr (std::is_signed_v<T>) {
                // Signed types are checked at both ends, e.g. int32 -129 fails while -128 passes.
                if (v < -128 || v > 127)
                    return false;
            } else if (v > 127) {
                return false;
            }
            out[static_cast<size_t>(i)] = static_cast<int8_t>(v);
        }
        return true;
    }

    /// For a 1-D native-order integer array: 1 when read, 0 when it does not
    /// convert (first pass, or a value out of range). -1 for any other array,
    /// which takes the generic route.
    int from_buffer(handle src, bool convert) noexcept {
        // Asks for strides and the format string. Non-contiguous views are accepted, and the
        // element type can be read. An object that exports no buffer fails here and gets -1.
        Py_buffer view;
        if (PyObject_GetBuffer(src.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            return -1;
        }
        // Stays -1 unless the array is 1-D, native-order, of a single known integer code and a
        // handled item size.
        int result = -1;
        // The buffer protocol treats a missing format as unsigned bytes, hence the "B" default.
        const char *fmt = view.format ? view.format : "B";
        // The module is built for little-endian hosts, where "<" is native order.
        if (*fmt == '@' || *fmt == '=' || *fmt == '<')
            ++fmt;
        // Tested on the original format string, because fmt may already be past its first byte. A
        // '>' or '!' prefix marks big-endian data, which is left to the generic route.
        const bool native_order = !(view.format && (view.format[0] == '>' || view.format[0] == '!'));
        // Exactly one type character must remain. A structured or repeated format such as "2h"
        // fails this test, as does a 2-D array.
        if (view.ndim == 1 && native_order && fmt[0] != '\0' && fmt[1] == '\0') {
            // Codes b h i l q are signed and B H I L Q unsigned. Float, bool or any other code is
            // unknown and gives -1.
            const bool is_signed = std::strchr("bhilq", fmt[0]) != nullptr;
            const bool is_unsigned = std::strchr("BHILQ", fmt[0]) != nullptr;
            bool ok = false, known = is_signed || is_unsigned;
            std::vector<int8_t> out;
            // First pass: a readable integer array is rejected at once with 0, as the comment
            // above explains. The view is released here because this path returns before the
            // common release.
            if (known && !convert) {
                PyBuffer_Release(&view);
                return 0;
            }
            try {
                // Only the item size picks the reading width, so 'l' works whether it is 4 or 8
                // bytes on the host. Any other size, and any unknown code (mapped to 0), leaves
                // known false.
                switch (known ? view.itemsize : 0) {
                case 1: ok = is_signed ? read_all<int8_t>(view, out) : read_all<uint8_t>(view, out); break;
                case 2: ok = is_signed ? read_all<int16_t>(view, out) : read_all<uint16_t>(view, out); break;
                case 4: ok = is_signed ? read_all<int32_t>(view, out) : read_all<uint32_t>(view, out); break;
                case 8: ok = is_signed ? read_all<int64_t>(view, out) : read_all<uint64_t>(view, out); break;
                default: known = false;
                }
            } catch (...) { // allocation failure: let the generic route report it
                // With known false the result stays -1, so the generic route runs and reports the
                // failure itself.
                known = false;
            }
            // An out-of-range value gives 0 rather than -1. For example, an int32 array [0, 300]
            // is rejected instead of being retried element by element.
            if (known) {
                result = ok ? 1 : 0;
                if (ok)
                    value.values = std::move(out);
            }
        }
        // Every path after a successful GetBuffer ends here, except the first-pass return, which
        // releases its view itself.
        PyBuffer_Release(&view);
        return result;
    }
};

} // namespace nanobind::detail

namespace veltrax::py {

namespace {

/// One key or value of a relabel mapping: an int (bool included, 64-bit) or a str.
label_key mapping_item(nb::handle obj) {
    // PyLong_Check also accepts bool, a subclass of int, so True becomes label 1.
    if (PyLong_Check(obj.ptr())) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
        // Ints beyond the signed 64-bit range are rejected with std::bad_cast rather than
        // truncated.
        if (overflow != 0)
            throw std::bad_cast();
        // -1 is a legal value, so only -1 together with a pending Python error counts as failure.
        if (v == -1 && PyErr_Occurred())
            throw nb::python_error();
        return static_cast<int64_t>(v);
    }
    if (PyUnicode_Check(obj.ptr()))
        return nb::cast<std::string>(obj);
    // Any type other than int or str, e.g. a float 1.0, is rejected.
    throw std::bad_cast();
}

} // namespace

// Converts every key and value with mapping_item, in dict iteration order. insert_or_assign means
// that when two entries convert to the same label_key, the later one wins. A conversion error
// propagates, and no partial mapping is returned.
label_mapping label_mapping_from_dict(nb::dict mapping) {
    label_mapping m;
    for (auto [key, value] : mapping)
        m.insert_or_assign(mapping_item(key), mapping_item(value));
    return m;
}

namespace {

// The dict is converted before the write guard is taken, so Python-level conversion runs without
// this object held. The core relabel then runs through unlocked under the guard. Only
// std::out_of_range is translated, into KeyError; any other exception passes on unchanged.
void relabel(sam_labels &self, nb::dict mapping) {
    const label_mapping m = label_mapping_from_dict(mapping);
    object_guard g = write_guard(self);
    try {
        unlocked("relabel", [&] { self.relabel(m); });
    } catch (const std::out_of_range &e) {
        // The one operation whose lookup failure reads as a missing key.
        throw nb::key_error(e.what());
    }
}

/// A std::map, so the dict comes out in ascending byte order of the names and
/// the generated signature shows dict[str, int].
std::map<std::string, int64_t> class_distribution(const sam_labels &self) {
    // The core counts are copied into a std::map in its key order, whatever order the core
    // container has.
    const auto counts = unlocked("class_distribution", [&] { return self.class_distribution(); });
    return {counts.begin(), counts.end()};
}

// Produces the two keys that from_dict reads back. labels is copied element by element into a list
// of ints, and names into a list of str.
nb::dict to_dict(const sam_labels &self) {
    nb::dict out;
    out["labels"] = nb::cast(self.labels.to_vector());
    out["label_names"] = nb::cast(self.label_names);
    return out;
}

// Only a real dict is accepted; None, which the binding lets through, fails with std::bad_cast. A
// missing or non-list "label_names" keeps the default ['healthy'] name list. A missing or non-list
// "labels" gives no labels. Each label converts with implicit conversion enabled, and a value
// outside int8 raises a cast error.
sam_labels from_dict(nb::handle data) {
    if (!PyDict_Check(data.ptr()))
        throw std::bad_cast();
    nb::dict d = nb::borrow<nb::dict>(data);
    std::vector<std::string> names{LABEL_NAME_HEALTHY};
    if (d.contains("label_names")) {
        nb::object value = d["label_names"];
        if (PyList_Check(value.ptr())) {
            // A present list replaces the default entirely, so an empty list yields no names at
            // all.
            names.clear();
            for (nb::handle item : nb::borrow<nb::list>(value))
                names.push_back(nb::cast<std::string>(item));
        }
    }
    std::vector<int8_t> labels;
    if (d.contains("labels")) {
        nb::object value = d["labels"];
        if (PyList_Check(value.ptr()))
            for (nb::handle item : nb::borrow<nb::list>(value))
                labels.push_back(nb::cast<int8_t>(item, true));
    }
    return sam_labels(std::move(labels), std::move(names));
}

constexpr const char *kClassDoc =
    "Per-scan class labels (int8; -1 = unlabeled) together with their names.  Label 0 is always named "
    "'healthy'.\n"
    "\n"
    "The class constants LABEL_UNLABELED (-1), LABEL_NAME_UNLABELED ('unlabeled'), LABEL_HEALTHY (0) and "
    "LABEL_NAME_HEALTHY ('healthy') are available on the class.";

constexpr const char *kInitDoc =
    "Create labels from an array of int8 class ids and an optional list of label names.\n"
    "\n"
    "Args:\n"
    "    labels: One int8 class id per signal; -1 marks unlabeled, 0 is reserved for 'healthy'.\n"
    "    label_names: The name of each label value, by index; label_names[0] is always 'healthy'.";

constexpr const char *kNameToValueDoc =
    "Numeric label value of a label name (case-insensitive).\n"
    "\n"
    "The reserved names 'unlabeled' and 'healthy' map to -1 and 0. Auto-generated names of the form\n"
    "'label<int>' are resolved for positive values that appear in the data. Names that are not found\n"
    "return -1.";

constexpr const char *kToBinaryDoc =
    "Convert the labels to binary classification labels.\n"
    "\n"
    "Signals matching ``positive_label`` (by value or name, case-insensitive) become 1, healthy (0)\n"
    "signals become 0, unlabeled (-1) signals stay -1 and every other value maps to 0.\n"
    "\n"
    "Returns:\n"
    "    An int8 array of the same length as ``labels``.";

constexpr const char *kClassDistributionDoc =
    "Count the signals in each class.\n"
    "\n"
    "Returns:\n"
    "    A mapping from each label name to its number of signals; unlabeled signals are reported\n"
    "    under the key 'unlabeled'.";

constexpr const char *kCleanLabelsDoc =
    "Compact the label space in place so label values are consecutive integers starting from 0.\n"
    "\n"
    "-1 (unlabeled) is left unchanged, label 0 (healthy) stays at index 0 of ``label_names``, every\n"
    "other value that occurs is remapped to 1, 2, 3, ... in ascending order carrying over its name,\n"
    "and names that never occur are dropped.";

constexpr const char *kRelabelDoc =
    "Remap label values and/or names according to ``mapping`` (keys and values may be integers or names).\n"
    "\n"
    "Args:\n"
    "    mapping: Old label value or name -> new label value or name. A name that is not registered\n"
    "        as a value renames the class instead of moving its signals.\n"
    "\n"
    "Raises:\n"
    "    KeyError: If a mapping key is a name that is not registered.";

constexpr const char *kToDictDoc =
    "Serialize the labels to a dict.\n"
    "\n"
    "Returns:\n"
    "    ``{'labels': list, 'label_names': list}``";

constexpr const char *kMergeLabelsDoc =
    "Merge a list of label objects into a single one.\n"
    "\n"
    "Args:\n"
    "    instances: Two or more SAMLabels instances to merge; none of them is modified.\n"
    "\n"
    "Returns:\n"
    "    A new SAMLabels instance with the concatenated, remapped labels.";

// Counts unlabeled entries by scanning every label for LABEL_UNLABELED. The name list appears in
// parentheses only when there are names. Sizes and names are formatted by the repr helpers.
std::string labels_repr(const sam_labels &l) {
    const auto unlabeled = static_cast<uint64_t>(
        std::count(l.labels.begin(), l.labels.end(), static_cast<int8_t>(LABEL_UNLABELED)));
    std::string out = "<SAMLabels " + repr::count(l.size(), "label", "labels") + ", " +
                      repr::count(l.label_names.size(), "name", "names");
    if (!l.label_names.empty())
        out += " (" + repr::names(l.label_names) + ")";
    return out + ", " + std::to_string(unlabeled) + " unlabeled>";
}

} // namespace

// Registers SAMLabels with its methods and class constants on m, plus the module-level
// merge_labels.
void bind_sam_labels(nb::module_ &m) {
    nb::class_<sam_labels> cls(m, "SAMLabels", kClassDoc);
    // Besides the no-argument constructor, a second __init__ takes labels through the
    // int8_sequence caster above. nanobind hands the function uninitialised storage, which the
    // placement new fills.
    cls.def(nb::init<>())
        .def(
            "__init__",
            [](sam_labels *self, int8_sequence labels, std::vector<std::string> label_names) {
                new (self) sam_labels(std::move(labels.values), std::move(label_names));
            },
            nb::arg("labels"),
             nb::arg("label_names") = std::vector<std::string>{},
             nb::sig("def __init__(self, labels: numpy.typing.NDArray[numpy.signedinteger] | "
                     "collections.abc.Sequence[int], label_names: collections.abc.Sequence[str] = []) -> None"),
             kInitDoc)
        .def_prop_ro(
            "labels",
            // A view of the current buffer that co-owns it: operations that
            // replace the buffer leave this view on valid (old) memory. The
            // array carries its own owner, so the policy must neither copy
            // (move/copy) nor re-own it (reference_internal).
            reads([](const sam_labels &l) { return numpy_over(l.labels, {l.labels.size()}); }),
            nb::rv_policy::reference, "The per-scan label values as an int8 array.")
        .def_prop_ro(
            "label_names", reads([](const sam_labels &l) { return l.label_names; }), "The list of class label names.")
        .def("__repr__", reads(&labels_repr))
        .def(
            "__len__", reads([](const sam_labels &l) { return l.size(); }), "Number of labels.")
        .def(
            "__getitem__", reads([](const sam_labels &l, int64_t i) { return l.at(i); }),
            "Label value at index ``i`` (negative indices count from the end).")
        .def("label_name", reads(&sam_labels::label_name), nb::arg("index"),
             "Name of the label of the scan at ``index``.")
        .def("label_name_val", reads(&sam_labels::label_name_val), nb::arg("label_value"),
             "Name of the given numeric label value.")
        .def("name_to_value", reads(&sam_labels::name_to_value), nb::arg("name"), kNameToValueDoc)
        .def("has_name", reads(&sam_labels::has_name), nb::arg("name"),
             "Return True when ``name`` (case-insensitive) is registered in ``label_names``, including the "
             "reserved names 'healthy' and 'unlabeled'.")
        .def("is_labeled", reads(&sam_labels::is_labeled), "Whether any label is not unlabeled (-1).")
        .def("max_label", reads(&sam_labels::max_label), "Largest numeric label value present.")
        .def_prop_ro("num_classes", reads(&sam_labels::num_classes),
                     "Number of distinct labeled classes (excludes unlabeled).")
        .def_prop_ro("unique_labels",
                     reads([](const sam_labels &l) {
                         // The core computation runs through unlocked, and the values come back as
                         // a Python object.
                         return unlocked("unique_labels", [&] { return l.unique_labels(); });
                     }), "The distinct numeric label values present.")
        .def("verify_integrity", reads(&sam_labels::verify_integrity),
             "Raise if the labels are inconsistent with their names.")
        .def("_healthy_mask", reads([](const sam_labels &l) {
            // Each mask is built by the core through unlocked and then converted to a NumPy array.
            return to_numpy(unlocked("_healthy_mask", [&] { return l.healthy_mask(); }));
        }))
        .def("_labeled_mask", reads([](const sam_labels &l) {
            return to_numpy(unlocked("_labeled_mask", [&] { return l.labeled_mask(); }));
        }))
        .def("_unlabeled_mask", reads([](const sam_labels &l) {
            return to_numpy(unlocked("_unlabeled_mask", [&] { return l.unlabeled_mask(); }));
        }))
        .def("_mask", reads([](const sam_labels &l, int8_t v) {
            return to_numpy(unlocked("_mask", [&] { return l.mask(v); }));
        }))
        .def("_mask", reads([](const sam_labels &l, const std::string &name) {
            return to_numpy(unlocked("_mask", [&] { return l.mask(name); }));
        }))
        .def(
            "to_binary",
            reads([](const sam_labels &l, const positive_label &p) {
                // positive_label arrives as an int or a str, per the signature given below.
                return to_numpy(unlocked("to_binary", [&] { return l.to_binary(p); }));
            }),
            nb::arg("positive_label"),
            nb::sig("def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]"),
            kToBinaryDoc)
        .def("class_distribution", reads(&class_distribution), kClassDistributionDoc)
        .def(
            "to_one_hot", reads([](const sam_labels &l) {
                return to_numpy(unlocked("to_one_hot", [&] { return l.to_one_hot(); }));
            }),
            nb::sig("def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]"),
            "One-hot matrix (n, num_classes) float32; unlabeled rows are all zero.")
        .def("clean_labels", writes([](sam_labels &l) { unlocked("clean_labels", [&] { l.clean_labels(); }); }),
             kCleanLabelsDoc)
        .def("relabel", &relabel, nb::sig("def relabel(self, mapping: dict[int | str, int | str]) -> None"),
             kRelabelDoc)
        .def(
            "merge",
            [](const sam_labels &self, const sam_labels &other) {
                // Both objects are only read, so both lock requests pass false. In these files
                // true is passed only for the object being written.
                object_guard g{{&self.lock, false}, {&other.lock, false}};
                return unlocked("merge", [&] { return self.merge(other); });
            }, nb::sig("def merge(self, arg: SAMLabels, /) -> SAMLabels"),
             "Merge ``other`` into this object by label name (case-insensitive); labels sharing a name keep the "
             "same value in the result.")
        .def("copy", reads([](const sam_labels &l) {
            // The copy is returned by value and becomes a new Python object.
            return unlocked("copy", [&] { return l.copy(); });
        }), nb::sig("def copy(self) -> SAMLabels"), "Return a deep copy of the labels.")
        .def("take",
             reads([](const sam_labels &l, const std::vector<uint64_t> &idx) {
                 // Indices convert to uint64_t, so a negative Python index is rejected by the
                 // argument caster before take runs.
                 return unlocked("take", [&] { return l.take(idx); });
             }), nb::sig("def take(self, arg: collections.abc.Sequence[int], /) -> SAMLabels"),
             "Return the labels at the given scan indices.")
        .def_static("create_unlabeled", &sam_labels::create_unlabeled, nb::arg("num_signals"),
                    nb::sig("def create_unlabeled(num_signals: int) -> SAMLabels"),
                    "Create ``num_signals`` unlabeled (-1) labels.")
        .def("to_dict", reads(&to_dict), nb::sig("def to_dict(self) -> dict[str, object]"), kToDictDoc)
        .def_static("from_dict", &from_dict, nb::arg("data").none(),
                    nb::sig("def from_dict(data: dict[str, object]) -> SAMLabels"),
                    "Recreate labels from a ``to_dict`` dict.");

    // The int8 and string constants are stored as plain class attributes. The casts make the label
    // values ordinary Python ints.
    cls.attr("LABEL_UNLABELED") = static_cast<int>(LABEL_UNLABELED);
    cls.attr("LABEL_NAME_UNLABELED") = LABEL_NAME_UNLABELED;
    cls.attr("LABEL_HEALTHY") = static_cast<int>(LABEL_HEALTHY);
    cls.attr("LABEL_NAME_HEALTHY") = LABEL_NAME_HEALTHY;

    // Accepts any sequence of SAMLabels. A None element arrives as a null pointer and is rejected
    // before any lock is taken.
    m.def(
        "merge_labels",
        [](const std::vector<const sam_labels *> &instances) {
            // Read in place, kept alive and locked: the caller's list may change meanwhile.
            std::vector<nb::object> alive;
            // One non-exclusive lock request per instance, in list order; a repeated instance
            // gives repeated requests.
            std::vector<lock_request> locks;
            for (const sam_labels *l : instances) {
                if (l == nullptr)
                    throw nb::type_error("merge_labels(): incompatible function arguments: instances must hold "
                                         "SAMLabels objects, not None");
                // nb::find returns the existing Python object wrapping each instance. Holding it
                // keeps the instance alive while the merge runs.
                alive.push_back(nb::find(*l));
                locks.push_back({&l->lock, false});
            }
            // The guard covers every instance at once and stays held until the merged result has
            // been returned.
            object_guard g(std::move(locks));
            return unlocked("merge_labels", [&] { return merge_labels(instances); });
        },
        nb::arg("instances"),
        nb::sig("def merge_labels(instances: collections.abc.Sequence[SAMLabels]) -> SAMLabels"), kMergeLabelsDoc);
    document_private_members(cls);
}

} // namespace veltrax::py
