// SAMHeader: the acquisition header, with its JSON form and the conversion of
// `extra` to and from Python objects (both through Python's json module).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>

#include "core/sam_header.h"
#include "python/bindings.h"
#include "python/convert.h"
#include "python/object_access.h"
#include "python/repr.h"

namespace nb = nanobind;

namespace veltrax::py {

namespace {

// json is imported on every call. Repeat imports are served from sys.modules.
nb::object json_module() { return nb::module_::import_("json"); }

/// json.dumps(obj, separators=(",", ":"), sort_keys=True): compact, key-sorted.
std::string compact_json(nb::handle obj) {
    // The separators drop all spaces and sort_keys fixes key order, so equal dicts give equal
    // text. Example: {"b": 1, "a": [1, 2]} becomes {"a":[1,2],"b":1}.
    nb::object text = json_module().attr("dumps")(obj, nb::arg("separators") = nb::make_tuple(",", ":"),
                                                  nb::arg("sort_keys") = true);
    return nb::cast<std::string>(text);
}

std::string utf8_of(nb::handle str) {
    Py_ssize_t size = 0;
    // The explicit size keeps embedded NUL characters. A null return means Python has set an
    // error, which is rethrown.
    const char *data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
    if (!data)
        throw nb::python_error();
    return std::string(data, static_cast<size_t>(size));
}

/// Python object -> extra map. The map is built completely before the caller
/// assigns it, so a failed conversion leaves the header's extra untouched.
extra_map extra_from_python(nb::handle obj) {
    extra_map out;
    // None yields an empty map, so assigning None clears extra.
    if (obj.is_none())
        return out;
    if (!PyDict_Check(obj.ptr()))
        throw std::bad_cast();
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    // PyDict_Next yields borrowed references, so key and value need no release.
    while (PyDict_Next(obj.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_Check(key))
            throw std::bad_cast();
        std::string k = utf8_of(key);
        extra_value v;
        // bool is tested before PyLong_Check because bool is an int subclass. Otherwise True would
        // be stored as 1.
        if (value == Py_True || value == Py_False) {
            v = value == Py_True;
        } else if (PyLong_Check(value)) {
            // Ints outside the long long range, such as 2**63, set overflow and are rejected.
            int overflow = 0;
            const long long i = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (overflow != 0)
                throw std::bad_cast();
            // A result of -1 is an error only when Python has an error pending, since -1 is also a
            // valid value.
            if (i == -1 && PyErr_Occurred())
                throw nb::python_error();
            v = static_cast<int64_t>(i);
        } else if (PyFloat_Check(value)) {
            v = PyFloat_AsDouble(value);
        } else if (PyUnicode_Check(value)) {
            v = utf8_of(value);
        } else if (PyList_Check(value) || PyDict_Check(value)) {
            // Lists and dicts are stored as compact JSON text, e.g. [1, 2] becomes "[1,2]".
            // Unserializable nested items make json.dumps raise.
            v = compact_json(value);
        } else {
            // Other kinds, including None, tuples and bytes, are rejected.
            throw std::invalid_argument("cannot convert value to JSON");
        }
        out.insert_or_assign(std::move(k), std::move(v));
    }
    return out;
}

/// A stored extra value as the plain Python object of its kind.
nb::object extra_value_to_python(const extra_value &v) {
    return std::visit([](const auto &x) -> nb::object { return nb::cast(x); }, v);
}

/// Extra map -> new dict. Strings that look like JSON arrays or objects were
/// (most likely) stored from lists and dicts, so they are parsed back; text
/// that does not parse is returned as it is.
nb::dict extra_to_python(const extra_map &extra) {
    // json.loads is looked up only when the first candidate string appears.
    nb::dict out;
    nb::object loads;
    for (const auto &[key, value] : extra) {
        nb::object item;
        const auto *s = std::get_if<std::string>(&value);
        // Only a leading '[' or '{' triggers parsing. A user string "[1,2]" comes back as a list,
        // while "[note]" fails to parse and comes back as the same string.
        if (s && !s->empty() && ((*s)[0] == '[' || (*s)[0] == '{')) {
            if (!loads.is_valid())
                loads = json_module().attr("loads");
            nb::str text(s->data(), s->size());
            try {
                item = loads(text);
            } catch (nb::python_error &) {
                // Catching python_error has already fetched and cleared the error.
                item = text;
            }
        } else {
            item = extra_value_to_python(value);
        }
        // The key is built with its explicit length, matching how utf8_of read it.
        out[nb::str(key.data(), key.size())] = item;
    }
    return out;
}

nb::dict header_to_json(const sam_header &h) {
    // Fields are inserted in a fixed order. compact_json later sorts keys, so only the to_json
    // dict keeps this order.
    nb::dict d;
    d["scanspline"] = h.scanspline;
    d["nlines"] = h.nlines;
    d["interpolated"] = h.interpolated;
    d["scanlen"] = h.scanlen;
    d["samplerate"] = h.samplerate;
    d["tzero"] = h.tzero;
    d["quality"] = h.quality;
    d["resolution"] = h.resolution;
    d["mode"] = h.mode;
    d["transducer_in"] = h.transducer_in;
    d["transducer_through"] = h.transducer_through;
    d["cellid"] = h.cellid;
    d["downsample_factor"] = h.downsample_factor;
    // Extra entries sit at the top level, strings as stored (not parsed); a key
    // equal to a field's replaces that field's value here.
    for (const auto &[key, value] : h.extra)
        d[nb::str(key.data(), key.size())] = extra_value_to_python(value);
    // Unlike the extra property, list and dict values appear here as their stored JSON text.
    return d;
}

// Built from to_json, so json_str shows stored list and dict values as quoted JSON strings.
std::string header_json_str(const sam_header &h) { return compact_json(header_to_json(h)); }

// The fourteen fields, described once for the class and its constructor.
#define VELTRAX_HEADER_FIELDS_DOC \
    "    scanspline: A-scans per line (grid columns).\n" \
    "    nlines: Number of lines (grid rows).\n" \
    "    scanlen: Samples per A-scan.\n" \
    "    samplerate: Sampling rate in MHz.\n" \
    "    tzero: Time origin in ns.\n" \
    "    resolution: Lateral resolution in um per pixel.\n" \
    "    interpolated: Whether the acquisition was interpolated.\n" \
    "    quality: True for high acquisition quality, False for low.\n" \
    "    mode: Scan mode: 'echo', 'through' or ''.\n" \
    "    transducer_in: Description of the input transducer.\n" \
    "    transducer_through: Description of the through transducer.\n" \
    "    cellid: Identifier of the scanned cell.\n" \
    "    downsample_factor: Factor by which the acquisition was downsampled.\n"

constexpr const char *kClassDoc =
    "Metadata describing a SAM acquisition: grid geometry, sampling, timing and acquisition settings.\n"
    "\n"
    "Attributes:\n"
    VELTRAX_HEADER_FIELDS_DOC
    "    extra: Additional metadata (int, float, bool or str values; lists and dicts are kept as JSON text).";

constexpr const char *kInitDoc =
    "Create a SAM header.\n"
    "\n"
    "Args:\n"
    VELTRAX_HEADER_FIELDS_DOC
    "    extra: Additional metadata as a dict, or None.";

constexpr const char *kTimeDoc =
    "Time axis in ns for samples ``start``..``end``.\n"
    "\n"
    "Args:\n"
    "    start: First sample index (inclusive).\n"
    "    end: Last sample index (exclusive); -1 means the full scan length.\n"
    "\n"
    "Returns:\n"
    "    Linearly spaced times in ns, one per sample, as a float64 array.";

std::string header_repr(const sam_header &h) {
    // Dimensions are listed as nlines, scanspline, scanlen. Mode, cell, downsampling and the extra
    // count are appended only when non-empty or not 1.
    std::string out = "<SAMHeader " + repr::dims({h.nlines, h.scanspline, h.scanlen}) + ", " + repr::num(h.samplerate) +
                      " MHz, tzero " + std::to_string(h.tzero) + " ns, " + repr::num(h.resolution) + " \u00b5m/pixel";
    if (!h.mode.empty())
        out += ", mode '" + h.mode + "'";
    if (!h.cellid.empty())
        out += ", cell '" + h.cellid + "'";
    if (h.downsample_factor != 1)
        out += ", downsampled " + std::to_string(h.downsample_factor) + "\u00d7";
    if (!h.extra.empty())
        out += ", " + repr::count(h.extra.size(), "extra field", "extra fields");
    return out + ">";
}

/// A plain field as a property, read and written under the header's lock.
template <class T>
void def_field(nb::class_<sam_header> &cls, const char *name, T sam_header::*field, const char *doc) {
    // T is deduced from the member pointer, so each field gets a property of its own type. The
    // getter returns a copy of the value.
    cls.def_prop_rw(name, reads([field](const sam_header &h) { return h.*field; }),
                    writes([field](sam_header &h, const T &value) { h.*field = value; }), doc);
}

} // namespace

void bind_sam_header(nb::module_ &m) {
    nb::class_<sam_header> cls(m, "SAMHeader", kClassDoc);
    // The no-argument constructor and the full constructor are both registered as __init__
    // overloads.
    cls.def(nb::init<>())
        .def(
            "__init__",
            [](sam_header *self, int64_t scanspline, int64_t nlines, int64_t scanlen, double samplerate,
               int64_t tzero, double resolution, bool interpolated, bool quality, std::string mode,
               std::string transducer_in, std::string transducer_through, std::string cellid,
               int64_t downsample_factor, nb::object extra) {
                // extra is converted before placement new. A bad value raises without constructing
                // the header.
                extra_map e = extra_from_python(extra);
                new (self) sam_header(scanspline, nlines, scanlen, samplerate, tzero, resolution, interpolated,
                                      quality, std::move(mode), std::move(transducer_in),
                                      std::move(transducer_through), std::move(cellid), downsample_factor,
                                      std::move(e));
            },
            nb::arg("scanspline"), nb::arg("nlines"), nb::arg("scanlen"), nb::arg("samplerate"), nb::arg("tzero"),
            nb::arg("resolution"), nb::arg("interpolated") = false, nb::arg("quality") = true,
            nb::arg("mode") = "", nb::arg("transducer_in") = "", nb::arg("transducer_through") = "",
            nb::arg("cellid") = "", nb::arg("downsample_factor") = 1, nb::arg("extra").none() = nb::none(), kInitDoc);
    def_field(cls, "scanspline", &sam_header::scanspline, "Scans per line (grid columns).");
    def_field(cls, "nlines", &sam_header::nlines, "Number of lines (grid rows).");
    def_field(cls, "interpolated", &sam_header::interpolated, "Whether the acquisition was interpolated.");
    def_field(cls, "scanlen", &sam_header::scanlen, "Samples per A-scan.");
    def_field(cls, "samplerate", &sam_header::samplerate, "Sampling rate in MHz.");
    def_field(cls, "tzero", &sam_header::tzero, "Time origin in ns.");
    def_field(cls, "quality", &sam_header::quality, "Quality flag of the acquisition.");
    def_field(cls, "resolution", &sam_header::resolution, "Lateral resolution in um per pixel.");
    def_field(cls, "mode", &sam_header::mode, "Acquisition mode.");
    def_field(cls, "transducer_in", &sam_header::transducer_in, "Input transducer.");
    def_field(cls, "transducer_through", &sam_header::transducer_through, "Through transducer.");
    def_field(cls, "cellid", &sam_header::cellid, "Cell identifier.");
    def_field(cls, "downsample_factor", &sam_header::downsample_factor,
              "Downsampling factor applied to the acquisition.");
    cls.def_prop_rw(
            "extra", reads([](const sam_header &h) -> nb::object { return extra_to_python(h.extra); }),
            [](sam_header &h, nb::object value) {
                // Conversion happens outside the write guard. A failure leaves the current extra
                // untouched, and Python work is not done while the guard is held.
                extra_map e = extra_from_python(value);
                object_guard g = write_guard(h);
                h.extra = std::move(e);
            },
            nb::for_setter(nb::arg("value").none()), "Additional metadata as a dict.")
        .def("to_json", reads(&header_to_json), nb::sig("def to_json(self) -> dict[str, object]"),
             "Serialize the header to a JSON-compatible dict.")
        .def("json_str", reads(&header_json_str), "Serialize the header to a JSON string.")
        .def(
            "time", reads([](const sam_header &h, int64_t start, int64_t end) { return to_numpy(h.time(start, end)); }),
            nb::arg("start") = 0, nb::arg("end") = -1,
            nb::sig("def time(self, start: int = 0, end: int = -1) -> numpy.typing.NDArray[numpy.float64]"),
            kTimeDoc)
        .def(
            "copy", reads([](const sam_header &h) { return sam_header(h); }), nb::sig("def copy(self) -> SAMHeader"),
            "Return a copy of the header.")
        .def("__str__", reads(&header_json_str), "JSON string representation of the header.")
        .def("__repr__", reads(&header_repr))
        .def(
            "__hash__", reads([](const sam_header &h) { return h.hash(); }), "Stable hash of the header.")
        .def(
            "__eq__",
            [](const sam_header &h, nb::handle other) {
                sam_header *o = nullptr;
                // Anything that is not a SAMHeader, None included, compares unequal instead of
                // raising.
                if (!nb::try_cast<sam_header *>(other, o) || !o)
                    return false;
                // Both headers are locked shared for the duration of the comparison.
                object_guard g{{&h.lock, false}, {&o->lock, false}};
                return h == *o;
            },
            nb::arg().none(), nb::sig("def __eq__(self, arg: object, /) -> bool"),
            "Compare two headers for equality.");
}

} // namespace veltrax::py
