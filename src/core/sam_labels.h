// Per-signal class labels (int8; -1 = unlabeled, 0 = healthy) with their names,
// and the operations that derive new label sets from them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "base/object_lock.h"
#include "base/array.h"
#include "base/text.h"

namespace veltrax {

constexpr int8_t LABEL_UNLABELED = -1;
constexpr const char *LABEL_NAME_UNLABELED = "unlabeled";
constexpr int8_t LABEL_HEALTHY = 0;
constexpr const char *LABEL_NAME_HEALTHY = "healthy";

/// A key or value of relabel(): a label value or a label name.
using label_key = std::variant<int64_t, std::string>;
/// relabel() mapping, ordered: int keys ascending, then str keys by bytes.
using label_mapping = std::map<label_key, label_key>;
/// to_binary() argument.
using positive_label = std::variant<int8_t, std::string>;

struct sam_labels {
    /// One value per signal. Stored in a shared buffer so that views handed to
    /// Python survive clean_labels()/relabel(), which replace it.
    shared_vec<int8_t> labels;
    std::vector<std::string> label_names;
    /// Taken by callers that share the object between threads; never copied.
    object_lock lock;

    /// Empty set, no checks.
    sam_labels() = default;
    /// Construction rules: non-empty values; a first name that does not read
    /// "healthy" (ASCII case-insensitively) is replaced, with a warning on stdout.
    sam_labels(std::vector<int8_t> labels, std::vector<std::string> label_names);
    sam_labels(shared_vec<int8_t> labels, std::vector<std::string> label_names);

    size_t size() const { return labels.size(); }

    /// Value at index i; a negative i counts from the end once.
    /// Throws std::out_of_range "label index out of range".
    int8_t at(int64_t i) const;

    // Queries.
    /// Name of the value at `index` (not wrapped); std::out_of_range when outside.
    std::string label_name(int64_t index) const;
    std::string label_name_val(int8_t value) const;
    /// -1 for names that are not found, and for names that could only denote a
    /// value outside the 8-bit range.
    int8_t name_to_value(const std::string &name) const;
    bool has_name(const std::string &name) const;
    bool is_labeled() const;
    /// Throws std::invalid_argument "Labels array empty." on an empty set.
    int8_t max_label() const;
    int64_t num_classes() const;
    std::vector<int8_t> unique_labels() const;
    void verify_integrity() const;
    /// (name, count) in ascending byte order of the names.
    std::vector<std::pair<std::string, int64_t>> class_distribution() const;

    // Masks: 1 where the condition holds, 0 elsewhere.
    std::vector<uint8_t> healthy_mask() const;
    std::vector<uint8_t> labeled_mask() const;
    std::vector<uint8_t> unlabeled_mask() const;
    std::vector<uint8_t> mask(int8_t value) const;
    std::vector<uint8_t> mask(const std::string &name) const;

    static sam_labels create_unlabeled(uint64_t num_signals);

    // Operations producing changed or new label sets.
    std::vector<int8_t> to_binary(const positive_label &positive) const;
    matrix<float> to_one_hot() const;
    void clean_labels();
    void relabel(const label_mapping &mapping);
    sam_labels merge(const sam_labels &other) const;
    sam_labels copy() const;
    sam_labels take(const std::vector<uint64_t> &indices) const;
};

/// Largest number of positive classes an 8-bit label value can distinguish.
constexpr int kMaxPositiveClasses = 127;

/// Merges label sets by class name (ASCII case-insensitive); the result holds
/// the concatenated, remapped values, compacted by clean_labels().
sam_labels merge_labels(const std::vector<sam_labels> &instances);
/// The same over borrowed label sets, which need not be copied first.
sam_labels merge_labels(const std::vector<const sam_labels *> &instances);

// Names are compared by fold_case (base/text.h).

/// Which of the 256 label values occur, indexed by value + 128.
using value_set = std::array<bool, 256>;
value_set values_present(const shared_vec<int8_t> &labels);

} // namespace veltrax
