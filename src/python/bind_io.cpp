#include "python/bindings.h"

namespace nb = nanobind;

namespace veltrax::py {

void bind_io(nb::module_ &m) {
    nb::module_ sub = m.def_submodule("io", "Reading and writing .h5sam / .h5samd files.");
    (void)sub;
}

} // namespace veltrax::py
