// The io submodule: reading and writing .h5sam and .h5samd files.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dataset/sam_dataset.h"
#include "dataset/convert_h5sam_to_h5samd.h"
#include "io/h5_handle.h"
#include "io/h5sam.h"
#include "dataset/h5samd.h"
#include "python/bindings.h"
#include "python/convert.h"
#include "python/native_call.h"
#include "python/object_access.h"

namespace nb = nanobind;

namespace veltrax::py {

namespace {

nb::tuple read_h5sam_py(const std::filesystem::path &path_arg) {
    const std::string path = narrow(path_arg);
    // The whole file is read inside unlocked. The NumPy arrays and Python casts are built only
    // after it returns.
    h5sam_contents c = unlocked("read_h5sam", [&] { return read_h5sam(path); });
    nb::object starts = nb::none();
    // starts is optional in the file. When it is absent, the fourth tuple item stays None.
    if (c.starts)
        starts = nb::cast(to_numpy(std::move(*c.starts)), nb::rv_policy::reference);
    // The tuple order (data, header, labels, starts) matches the Python signature declared in
    // bind_io.
    return nb::make_tuple(to_numpy(std::move(c.data)), nb::cast(std::move(c.header)), nb::cast(std::move(c.labels)),
                          starts);
}

void write_h5sam_py(const std::filesystem::path &path_arg, const in_array2d<int8_t> &data, const sam_header &header,
                    const sam_labels &samlabels, std::optional<std::vector<int32_t>> starts) {
    const std::string path = narrow(path_arg);
    // Holds the header's and label set's locks until the write returns, so neither changes while
    // write_h5sam reads them outside the interpreter lock.
    object_guard g{{&header.lock, false}, {&samlabels.lock, false}};
    unlocked("write_h5sam", [&] { write_h5sam(path, as_view(data), header, samlabels, starts); });
}

} // namespace

void bind_io(nb::module_ &m) {
    nb::module_ sub = m.def_submodule("io", "Reading and writing .h5sam / .h5samd files.");

    // Which HDF5 the module runs with (the system's, or the copy linked into a wheel) and
    // its open objects: a process may hold a second HDF5 (h5py's) that tests must not ask.
    sub.def("_hdf5_version", [] {
        // library_version gives three numbers, which are returned as a Python tuple in the same
        // order.
        const auto v = h5::library_version();
        return nb::make_tuple(v[0], v[1], v[2]);
    });
    // Counts the objects open in the HDF5 library this module is linked with. This is not the HDF5
    // that another extension in the process may have loaded.
    sub.def("_hdf5_open_objects", [] { return h5::open_object_count(); });

    sub.def("read_h5sam", &read_h5sam_py, nb::arg("path"),
            nb::sig("def read_h5sam(path: str) -> tuple[numpy.typing.NDArray[numpy.int8], SAMHeader, SAMLabels, "
                    "numpy.typing.NDArray[numpy.int32] | None]"),
            "Read a .h5sam file.\n\n"
            "Returns\n-------\n"
            "tuple\n    (data, header, labels, starts): the int8 A-scans (n_signals, scanlen), the header, the\n"
            "    label set, and the int32 start indices or None when the file has none.");
    // starts defaults to None and becomes an empty optional. data, header and labels are written
    // as given, without any consistency check.
    sub.def("write_h5sam", &write_h5sam_py, nb::arg("path"), nb::arg("data"), nb::arg("header"),
            nb::arg("samlabels"), nb::arg("starts").none() = nb::none(),
            nb::sig("def write_h5sam(path: str, data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, "
                    "samlabels: SAMLabels, starts: collections.abc.Sequence[int] | None = None) -> None"),
            "Write a .h5sam file from its parts (nothing is compared between them).\n\n"
            "An existing file at ``path`` is replaced only once the whole file has been written.");

    sub.def(
        "read_h5samd", [](const std::filesystem::path &path) {
            // The path is narrowed and the file read without the interpreter lock. The returned
            // SAMDataset is converted after that.
            return unlocked("read_h5samd", [&] { return read_h5samd(narrow(path)); });
        },
        nb::arg("path"), nb::sig("def read_h5samd(path: str) -> SAMDataset"),
            "Read a .h5samd file as a :class:`SAMDataset`.");
    sub.def(
        "convert_h5sam_to_h5samd",
        [](const std::vector<std::filesystem::path> &input_paths, const std::filesystem::path &output_path,
           double pad_value, std::optional<bool> unsupervised) {
            // Both paths are narrowed to strings before the work leaves the interpreter lock, so
            // no Python objects are touched inside it.
            const std::vector<std::string> inputs = narrow(input_paths);
            const std::string output = narrow(output_path);
            unlocked("convert_h5sam_to_h5samd", [&] {
                // pad_value arrives as a Python float (double) and is narrowed to float32. When
                // unsupervised is None it passes as an empty optional, and the converter decides
                // the default.
                convert_h5sam_to_h5samd(inputs, output, static_cast<float>(pad_value), unsupervised);
            });
        },
        nb::arg("input_paths"), nb::arg("output_path"), nb::arg("pad_value") = 0.0,
        nb::arg("unsupervised").none() = nb::none(),
        nb::sig("def convert_h5sam_to_h5samd(input_paths: collections.abc.Sequence[str], output_path: str, "
                "pad_value: float = 0.0, unsupervised: bool | None = None) -> None"),
        "Convert one or more .h5sam files into a .h5samd dataset, padding to the longest scan length.");

    // Adds the open_h5sam/open_h5samd handles and SAMLazyArray to this same io submodule.
    bind_lazy(sub);
}

} // namespace veltrax::py
