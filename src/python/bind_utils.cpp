#include "python/bindings.h"

namespace nb = nanobind;

namespace veltrax::py {

void bind_utils(nb::module_ &m) {
    nb::module_ sub = m.def_submodule("utils", "Utility functions for signal analysis.");
    (void)sub;
}

} // namespace veltrax::py
