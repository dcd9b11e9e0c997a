// The preprocessing strategies of a dataset, in one table: SAMDataset's
// preprocess() dispatches through it and the bindings describe it. A new
// strategy is one entry here (plus its parameters, if new, in
// preprocess_params and the binding's argument list).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/array.h"

namespace veltrax {

/// Parameters of preprocess(); each strategy reads only its own fields.
struct preprocess_params {
    double cutoff = 0.0;
    double cutoff_low = 0.0;
    double cutoff_high = 0.0;
    double fs = 0.0;
    std::string mode = "minmax";
    uint64_t window_length = 5;
    uint64_t polyorder = 2;
    uint64_t kernel_size = 3;
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t window = 5;
};

struct preprocess_strategy {
    const char *name;
    /// Shown after the name in the list of strategies ("" or e.g. " (mode max/zscore/minmax)").
    const char *note;
    /// The conditioned copy of X; checks its parameters before producing anything.
    matrix<float> (*apply)(const_matrix_view<float> X, const preprocess_params &p);
};

/// Every strategy, in the order they are listed to users.
const std::vector<preprocess_strategy> &preprocess_strategies();

/// The strategy of that name; std::invalid_argument "Unknown preprocess strategy: " + name otherwise.
const preprocess_strategy &find_preprocess_strategy(const std::string &name);

/// "'lp', 'bp', ... or 'moving_average'", with each strategy's note.
std::string preprocess_strategy_list();

} // namespace veltrax
