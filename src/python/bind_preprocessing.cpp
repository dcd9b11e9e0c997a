#include "python/bindings.h"

namespace nb = nanobind;

namespace veltrax::py {

void bind_preprocessing(nb::module_ &m) {
    nb::module_ sub = m.def_submodule("preprocessing", "Signal preprocessing primitives operating on (n_signals, scanlen) float32 arrays.\n\n"
                     "Every function returns a freshly computed float32 array of the same shape as ``data``.");
    (void)sub;
}

} // namespace veltrax::py
