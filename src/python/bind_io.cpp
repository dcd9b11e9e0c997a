#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <string>
#include <vector>

#include "dataset/sam_dataset.h"
#include "io/convert_h5sam_to_h5samd.h"
#include "io/h5samd.h"
#include "python/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace veltrax::py {

void bind_io(nb::module_ &m) {
    nb::module_ sub = m.def_submodule("io", "Reading and writing .h5sam / .h5samd files.");

    sub.def("read_h5samd", &read_h5samd, "path"_a, nb::sig("def read_h5samd(path: str) -> SAMDataset"),
            "Read a .h5samd file as a :class:`SAMDataset`.");
    sub.def(
        "convert_h5sam_to_h5samd",
        [](const std::vector<std::string> &input_paths, const std::string &output_path, double pad_value,
           std::optional<bool> unsupervised) {
            convert_h5sam_to_h5samd(input_paths, output_path, static_cast<float>(pad_value), unsupervised);
        },
        "input_paths"_a, "output_path"_a, "pad_value"_a = 0.0, "unsupervised"_a = nb::none(),
        nb::sig("def convert_h5sam_to_h5samd(input_paths: collections.abc.Sequence[str], output_path: str, "
                "pad_value: float = 0.0, unsupervised: bool | None = None) -> None"),
        "Convert one or more .h5sam files into a .h5samd dataset, padding to the longest scan length.");
}

} // namespace veltrax::py
