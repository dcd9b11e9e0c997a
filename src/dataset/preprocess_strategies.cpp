/*
 * Holds the preprocessing strategy table and looks strategies up in it by name. Each entry pairs a
 * name and a note with a capture-less lambda that checks its parameters and calls the matching
 * routine on X. find_preprocess_strategy scans the table in order, and preprocess_strategy_list
 * joins its entries into one text for messages.
 */
#include "dataset/preprocess_strategies.h"

#include <stdexcept>

#include "dsp/preprocessing.h"

namespace veltrax {

const std::vector<preprocess_strategy> &preprocess_strategies() {
    using P = const preprocess_params &;
    using X = const_matrix_view<float>;
    // A function-local static, built once on the first call; the capture-less lambdas convert to
    // the plain function pointer that apply holds.
    static const std::vector<preprocess_strategy> table = {
        {"lp", "",
         [](X x, P p) {
             // Written as !(v > 0) so that NaN is refused along with zero and negative values; the
             // default cutoff of 0 therefore raises.
             if (!(p.cutoff > 0) || !(p.fs > 0))
                 throw std::invalid_argument("'cutoff' and 'fs' are required for 'lp'.");
             return lp(x, p.cutoff, p.fs);
         }},
        {"bp", "",
         [](X x, P p) {
             if (!(p.cutoff_low > 0) || !(p.cutoff_high > 0) || !(p.fs > 0))
                 throw std::invalid_argument("'cutoff_low', 'cutoff_high' and 'fs' are required for 'bp'.");
             return bp(x, p.cutoff_low, p.cutoff_high, p.fs);
         }},
        {"normalize", " (mode max/zscore/minmax)", [](X x, P p) { return normalize(x, p.mode); }},
        {"savgol", "", [](X x, P p) { return savgol(x, p.window_length, p.polyorder); }},
        {"medfilt", "", [](X x, P p) { return medfilt(x, p.kernel_size); }},
        {"gate", "", [](X x, P p) { return gate(x, p.start, p.end); }},
        {"detrend", "", [](X x, P) { return detrend(x); }},
        {"envelope", "", [](X x, P) { return envelope(x); }},
        {"moving_average", "", [](X x, P p) { return moving_average(x, p.window); }},
    };
    return table;
}

const preprocess_strategy &find_preprocess_strategy(const std::string &name) {
    for (const preprocess_strategy &s : preprocess_strategies())
        if (name == s.name)
            return s;
    throw std::invalid_argument("Unknown preprocess strategy: " + name);
}

std::string preprocess_strategy_list() {
    const std::vector<preprocess_strategy> &table = preprocess_strategies();
    std::string out;
    for (size_t i = 0; i < table.size(); ++i) {
        if (i != 0)
            out += i + 1 == table.size() ? " or " : ", ";
        out += std::string("'") + table[i].name + "'" + table[i].note;
    }
    return out;
}

} // namespace veltrax
