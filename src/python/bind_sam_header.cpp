#include "python/bindings.h"

namespace nb = nanobind;

namespace veltrax::py {

void bind_sam_header(nb::module_ &m) {}

} // namespace veltrax::py
