// Operations that derive changed or new label sets: binarisation, one-hot
// encoding, compaction, remapping, merging by name, selection and copying.
#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/parallel.h"
#include "core/sam_labels.h"

namespace veltrax {

namespace {

constexpr const char *kTooManyClasses = "too many classes: at most 127 positive labels";

// A value map over all 256 int8 values, indexed by value + 128; values
// without an entry map to themselves.
struct value_map {
    std::array<int8_t, 256> to;
    value_map() {
        for (int v = -128; v < 128; ++v)
            to[static_cast<size_t>(v + 128)] = static_cast<int8_t>(v);
    }
    int8_t &operator[](int8_t v) { return to[static_cast<size_t>(v + 128)]; }
    int8_t operator()(int8_t v) const { return to[static_cast<size_t>(v + 128)]; }
    bool is_identity() const {
        for (int v = -128; v < 128; ++v)
            if (to[static_cast<size_t>(v + 128)] != v)
                return false;
        return true;
    }
    /// dst[i] = map(src[i]); raw pointers, since int8 stores may alias anything.
    /// In the row loop, so a huge label set stops on request.
    void apply(const int8_t *src, int8_t *dst, size_t n) const {
        const int8_t *table = to.data() + 128;
        parallel_blocks(n, kParallelLabels, [&](uint64_t begin, uint64_t end) {
            for (uint64_t i = begin; i < end; ++i)
                dst[i] = table[src[i]];
        });
    }
};

// Name of class v when it is carried into a new name list: its own name, or
// the auto-generated one (also for values below -1, which have no other).
std::string carried_name(const std::vector<std::string> &names, int8_t v) {
    if (v >= 0 && static_cast<size_t>(v) < names.size())
        return names[static_cast<size_t>(v)];
    return "label" + std::to_string(v);
}

/// The present values other than -1, ascending as signed numbers.
std::vector<int8_t> labelled_values(const value_set &seen) {
    std::vector<int8_t> out;
    for (int v = -128; v < 128; ++v)
        if (seen[static_cast<size_t>(v + 128)] && v != LABEL_UNLABELED)
            out.push_back(static_cast<int8_t>(v));
    return out;
}

struct compaction {
    value_map map;
    std::vector<std::string> names;
};

// The compaction rule of clean_labels for a given set of present values:
// 0 stays 0, every other present value except -1 gets 1, 2, 3, ... in
// ascending order, carrying its name. Throws, before anything is changed,
// when that needs more than 127 positive classes.
compaction compaction_for(const value_set &present, const std::vector<std::string> &names) {
    compaction c;
    c.names = {LABEL_NAME_HEALTHY};
    const std::vector<int8_t> u = labelled_values(present);
    size_t positive = 0;
    for (int8_t v : u)
        positive += v != LABEL_HEALTHY;
    if (positive > static_cast<size_t>(kMaxPositiveClasses))
        throw std::invalid_argument(kTooManyClasses);
    int next = 1;
    for (int8_t v : u) {
        if (v == LABEL_HEALTHY)
            continue;
        c.map[v] = static_cast<int8_t>(next++);
        c.names.push_back(carried_name(names, v));
    }
    return c;
}

struct compacted {
    bool values_changed = false;
    shared_vec<int8_t> labels;
    std::vector<std::string> names;
};

// The compaction of clean_labels, computed without touching its input so a
// caller can check everything before committing.
compacted compact(const shared_vec<int8_t> &labels, const std::vector<std::string> &names) {
    compaction c = compaction_for(values_present(labels), names);
    compacted out;
    out.names = std::move(c.names);
    if (c.map.is_identity())
        return out; // already compact (or nothing labelled): the values stay as they are
    // A new buffer: views of the old values keep the old buffer alive.
    out.labels = shared_vec<int8_t>::uninit(labels.size());
    c.map.apply(labels.data(), out.labels.data(), labels.size());
    out.values_changed = true;
    return out;
}

// The value of an int key or value of relabel(): only 8-bit values are label
// values; anything else would silently wrap onto another class.
int8_t label_value_of(int64_t v) {
    if (v < -128 || v > 127)
        throw std::invalid_argument("label value out of range: " + std::to_string(v));
    return static_cast<int8_t>(v);
}

} // namespace

std::vector<int8_t> sam_labels::to_binary(const positive_label &positive) const {
    int p; // the positive value, or 256 (matching nothing) for an unknown name
    if (const auto *v = std::get_if<int8_t>(&positive)) {
        p = *v;
    } else if (const auto *s = std::get_if<std::string>(&positive)) {
        p = name_to_value(*s);
        // A name that is not found is not an error: nothing is positive.
        if (p == LABEL_UNLABELED && fold_case(*s) != LABEL_NAME_UNLABELED)
            p = 256;
    } else {
        throw std::invalid_argument("positive_label must be int or str.");
    }
    std::vector<int8_t> out(labels.size());
    const int8_t *src = labels.data();
    int8_t *dst = out.data();
    for (size_t i = 0, n = out.size(); i < n; ++i) {
        const int v = src[i];
        dst[i] = v == p ? int8_t(1) : v == LABEL_UNLABELED ? LABEL_UNLABELED : int8_t(0);
    }
    return out;
}

matrix<float> sam_labels::to_one_hot() const {
    int64_t k = num_classes();
    if (k == 0)
        k = 1;
    matrix<float> out(labels.size(), static_cast<uint64_t>(k));
    // The column is the value itself (no compaction); values >= k stay all zero.
    const int8_t *src = labels.data();
    float *dst = out.data();
    for (size_t i = 0, n = labels.size(); i < n; ++i) {
        const int8_t v = src[i];
        if (v >= 0 && v < k)
            dst[i * static_cast<size_t>(k) + static_cast<size_t>(v)] = 1.0f;
    }
    return out;
}

void sam_labels::clean_labels() {
    compacted c = compact(labels, label_names);
    if (c.values_changed)
        labels = std::move(c.labels);
    label_names = std::move(c.names);
}

void sam_labels::relabel(const label_mapping &mapping) {
    // Resolve every entry against the unchanged set first; nothing changes
    // until all entries and the resulting class count have been checked.
    value_map map;
    std::map<int8_t, std::string> pending_names;
    for (const auto &[key, value] : mapping) {
        int8_t o;
        if (const auto *k = std::get_if<int64_t>(&key)) {
            o = label_value_of(*k);
        } else if (const auto *k = std::get_if<std::string>(&key)) {
            o = name_to_value(*k);
            if (o == LABEL_UNLABELED && fold_case(*k) != LABEL_NAME_UNLABELED)
                throw std::out_of_range("Label name not found: " + *k);
        } else {
            throw std::invalid_argument("Mapping keys must be int or str.");
        }

        int8_t d;
        if (const auto *v = std::get_if<int64_t>(&value)) {
            d = label_value_of(*v);
        } else if (const auto *v = std::get_if<std::string>(&value)) {
            const int8_t e = name_to_value(*v);
            // An unknown name (or "unlabeled") renames class o instead of moving it.
            d = e != LABEL_UNLABELED ? e : o;
            pending_names[d] = *v;
        } else {
            throw std::invalid_argument("Mapping values must be int or str.");
        }
        if (d != o)
            map[o] = d;
    }

    std::vector<std::string> names = label_names;
    for (const auto &[d, name] : pending_names)
        if (d >= 0 && static_cast<size_t>(d) < names.size())
            names[static_cast<size_t>(d)] = name;

    if (map.is_identity()) { // names only: the values keep their buffer unless compaction moves them
        compacted c = compact(labels, names);
        if (c.values_changed)
            labels = std::move(c.labels);
        label_names = std::move(c.names);
        return;
    }
    // Applied in one pass, so {1: 2, 2: 1} swaps two classes.
    shared_vec<int8_t> moved = shared_vec<int8_t>::uninit(labels.size());
    map.apply(labels.data(), moved.data(), labels.size());
    compacted c = compact(moved, names);
    labels = c.values_changed ? std::move(c.labels) : std::move(moved);
    label_names = std::move(c.names);
}

sam_labels sam_labels::merge(const sam_labels &other) const { return merge_labels({copy(), other.copy()}); }

sam_labels sam_labels::copy() const { return sam_labels(labels, label_names); }

sam_labels sam_labels::take(const std::vector<uint64_t> &indices) const {
    if (indices.empty())
        throw std::invalid_argument("Cannot take an empty index set.");
    for (uint64_t i : indices)
        if (i >= labels.size())
            throw std::out_of_range("label index out of range");
    shared_vec<int8_t> picked = shared_vec<int8_t>::uninit(indices.size());
    const int8_t *src = labels.data();
    int8_t *dst = picked.data();
    for (size_t j = 0; j < indices.size(); ++j)
        dst[j] = src[static_cast<size_t>(indices[j])];
    return sam_labels(std::move(picked), label_names);
}

sam_labels merge_labels(const std::vector<sam_labels> &instances) {
    std::vector<const sam_labels *> refs;
    refs.reserve(instances.size());
    for (const sam_labels &l : instances)
        refs.push_back(&l);
    return merge_labels(refs);
}

sam_labels merge_labels(const std::vector<const sam_labels *> &instances) {
    if (instances.size() < 2)
        throw std::invalid_argument("At least two SAMLabels instances are required to merge.");

    // Classes are matched by folded name; a class gets the index at which its
    // name first appears (instance order, then ascending value).
    std::vector<std::string> merged{LABEL_NAME_HEALTHY};
    std::vector<std::string> merged_folded{LABEL_NAME_HEALTHY};
    std::vector<value_map> maps(instances.size());
    value_set used{}; // the values of the concatenation, known without a pass over it
    size_t total = 0;
    for (size_t k = 0; k < instances.size(); ++k) {
        const sam_labels &in = *instances[k];
        total += in.labels.size();
        const value_set present = values_present(in.labels);
        used[static_cast<size_t>(LABEL_UNLABELED + 128)] |= present[static_cast<size_t>(LABEL_UNLABELED + 128)];
        for (int8_t v : labelled_values(present)) {
            if (v != LABEL_HEALTHY) {
                const std::string name = carried_name(in.label_names, v);
                const std::string folded = fold_case(name);
                size_t i = 0;
                while (i < merged_folded.size() && merged_folded[i] != folded)
                    ++i;
                if (i == merged.size()) {
                    if (merged.size() > static_cast<size_t>(kMaxPositiveClasses))
                        throw std::invalid_argument(kTooManyClasses);
                    merged.push_back(name);
                    merged_folded.push_back(folded);
                }
                maps[k][v] = static_cast<int8_t>(i);
            }
            used[static_cast<size_t>(maps[k](v) + 128)] = true;
        }
    }

    // The final clean_labels step, folded into the per-instance maps so the
    // concatenation is written in a single pass.
    compaction clean = compaction_for(used, merged);
    shared_vec<int8_t> values = shared_vec<int8_t>::uninit(total);
    size_t pos = 0;
    for (size_t k = 0; k < instances.size(); ++k) {
        value_map composed;
        for (int v = -128; v < 128; ++v)
            composed[static_cast<int8_t>(v)] = clean.map(maps[k](static_cast<int8_t>(v)));
        const shared_vec<int8_t> &in = instances[k]->labels;
        if (composed.is_identity())
            std::copy(in.begin(), in.end(), values.data() + pos);
        else
            composed.apply(in.data(), values.data() + pos, in.size());
        pos += in.size();
    }
    return sam_labels(std::move(values), std::move(clean.names));
}

} // namespace veltrax
