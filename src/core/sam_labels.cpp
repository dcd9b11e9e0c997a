#include "core/sam_labels.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "base/parallel.h"

namespace veltrax {

// Cheaper than counting: plain stores, no dependency chain.
value_set values_present(const shared_vec<int8_t> &labels) {
    value_set seen{};
    std::mutex merge;
    const int8_t *src = labels.data();
    parallel_blocks(labels.size(), kParallelLabels, [&](uint64_t begin, uint64_t end) {
        value_set local{};
        for (uint64_t i = begin; i < end; ++i)
            local[static_cast<size_t>(src[i] + 128)] = true;
        std::lock_guard<std::mutex> g(merge);
        for (size_t v = 0; v < local.size(); ++v)
            seen[v] = seen[v] || local[v];
    });
    return seen;
}

namespace {

// Occurrence counts indexed by value + 128, so walking the table visits the
// values in ascending signed order.
std::array<int64_t, 256> count_values(const shared_vec<int8_t> &labels) {
    // Four partial tables so that runs of equal values do not serialise on
    // one counter.
    std::array<std::array<int64_t, 256>, 4> part{};
    const int8_t *src = labels.data();
    const size_t n = labels.size();
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++part[0][static_cast<size_t>(src[i] + 128)];
        ++part[1][static_cast<size_t>(src[i + 1] + 128)];
        ++part[2][static_cast<size_t>(src[i + 2] + 128)];
        ++part[3][static_cast<size_t>(src[i + 3] + 128)];
    }
    for (; i < n; ++i)
        ++part[0][static_cast<size_t>(src[i] + 128)];
    std::array<int64_t, 256> counts{};
    for (size_t slot = 0; slot < 256; ++slot)
        counts[slot] = part[0][slot] + part[1][slot] + part[2][slot] + part[3][slot];
    return counts;
}

constexpr int8_t value_of_slot(size_t slot) { return static_cast<int8_t>(static_cast<int>(slot) - 128); }

// The C library's string-to-int conversion rules (leading white space, optional
// sign, digits up to the first non-digit), limited to 32 bits. False when there
// are no digits or the number does not fit.
bool parse_int32(const std::string &s, size_t pos, long long &out) {
    auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (pos < s.size() && is_space(s[pos]))
        ++pos;
    bool negative = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-'))
        negative = s[pos++] == '-';
    const size_t first_digit = pos;
    long long value = 0;
    bool overflow = false;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        if (!overflow) {
            value = value * 10 + (s[pos] - '0');
            if (value > 2147483648LL)
                overflow = true;
        }
        ++pos;
    }
    if (pos == first_digit || overflow)
        return false;
    value = negative ? -value : value;
    if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min())
        return false;
    out = value;
    return true;
}

} // namespace

sam_labels::sam_labels(std::vector<int8_t> labels_, std::vector<std::string> label_names_)
    : sam_labels(shared_vec<int8_t>(labels_), std::move(label_names_)) {}

sam_labels::sam_labels(shared_vec<int8_t> labels_, std::vector<std::string> label_names_) {
    if (labels_.empty())
        throw std::invalid_argument("Labels array cannot be empty.");
    if (!label_names_.empty() && fold_case(label_names_[0]) != LABEL_NAME_HEALTHY) {
        // Written to the process's own stdout (not Python's sys.stdout) and
        // flushed at once, so the line keeps its place among native output.
        std::printf("Warning: label_names provided but label 0 name is not '%s'. Changing first label name to '%s'.\n",
                    LABEL_NAME_HEALTHY, LABEL_NAME_HEALTHY);
        std::fflush(stdout);
        label_names_[0] = LABEL_NAME_HEALTHY;
    }
    labels = std::move(labels_);
    label_names = std::move(label_names_);
}

int8_t sam_labels::at(int64_t i) const {
    const int64_t n = static_cast<int64_t>(labels.size());
    if (i < 0)
        i += n;
    if (i < 0 || i >= n)
        throw std::out_of_range("label index out of range");
    return labels[static_cast<size_t>(i)];
}

std::string sam_labels::label_name(int64_t index) const {
    if (index < 0 || static_cast<uint64_t>(index) >= labels.size())
        throw std::out_of_range("label index out of range");
    return label_name_val(labels[static_cast<size_t>(index)]);
}

std::string sam_labels::label_name_val(int8_t value) const {
    if (value == LABEL_HEALTHY)
        return LABEL_NAME_HEALTHY;
    if (value == LABEL_UNLABELED)
        return LABEL_NAME_UNLABELED;
    if (value < LABEL_UNLABELED)
        return "N/A";
    if (static_cast<size_t>(value) < label_names.size())
        return label_names[static_cast<size_t>(value)];
    return "label" + std::to_string(value);
}

int8_t sam_labels::name_to_value(const std::string &name) const {
    if (name.empty())
        return LABEL_UNLABELED;
    const std::string folded = fold_case(name);
    if (folded == LABEL_NAME_HEALTHY)
        return LABEL_HEALTHY;
    if (folded == LABEL_NAME_UNLABELED)
        return LABEL_UNLABELED;
    for (size_t i = 0; i < label_names.size(); ++i) {
        if (fold_case(label_names[i]) == folded) {
            // A name past index 127 cannot be the name of any 8-bit value.
            return i <= static_cast<size_t>(kMaxPositiveClasses) ? static_cast<int8_t>(i) : LABEL_UNLABELED;
        }
    }
    if (folded.size() >= 5 && folded.compare(0, 5, "label") == 0) {
        long long n = 0;
        // Auto-generated names exist only for positive 8-bit values; a larger
        // number must not wrap around onto some other class.
        if (!parse_int32(folded, 5, n) || n < 1 || n > kMaxPositiveClasses)
            return LABEL_UNLABELED;
        const int8_t v = static_cast<int8_t>(n);
        return std::find(labels.begin(), labels.end(), v) != labels.end() ? v : LABEL_UNLABELED;
    }
    return LABEL_UNLABELED;
}

bool sam_labels::has_name(const std::string &name) const {
    const std::string folded = fold_case(name);
    if (folded == LABEL_NAME_UNLABELED || folded == LABEL_NAME_HEALTHY)
        return true;
    return std::any_of(label_names.begin(), label_names.end(),
                       [&](const std::string &n) { return fold_case(n) == folded; });
}

bool sam_labels::is_labeled() const {
    return std::any_of(labels.begin(), labels.end(), [](int8_t v) { return v != LABEL_UNLABELED; });
}

int8_t sam_labels::max_label() const {
    if (labels.empty())
        throw std::invalid_argument("Labels array empty.");
    return *std::max_element(labels.begin(), labels.end());
}

int64_t sam_labels::num_classes() const {
    const auto seen = values_present(labels);
    int64_t k = 0;
    for (size_t slot = 128; slot < 256; ++slot) // values 0 .. 127
        k += seen[slot];
    return k;
}

std::vector<int8_t> sam_labels::unique_labels() const {
    const auto seen = values_present(labels);
    std::vector<int8_t> out;
    for (size_t slot = 0; slot < 256; ++slot)
        if (seen[slot] && value_of_slot(slot) != LABEL_UNLABELED)
            out.push_back(value_of_slot(slot));
    return out;
}

void sam_labels::verify_integrity() const {
    if (labels.empty())
        throw std::invalid_argument("Labels array empty.");
    for (int8_t v : labels)
        if (v < LABEL_UNLABELED)
            throw std::invalid_argument("Labels array contains invalid values (less than -1).");
    if (!label_names.empty()) {
        const int8_t top = *std::max_element(labels.begin(), labels.end());
        if (static_cast<int64_t>(top) >= static_cast<int64_t>(label_names.size()))
            throw std::invalid_argument("Label names list does not cover all label indices.");
        if (label_names[0] != LABEL_NAME_HEALTHY)
            throw std::invalid_argument("First label name must be 'healthy' if label names are provided.");
    }
    std::set<std::string> seen;
    for (const auto &n : label_names)
        if (!seen.insert(n).second)
            throw std::invalid_argument("Duplicate label name found: " + n);
}

std::vector<std::pair<std::string, int64_t>> sam_labels::class_distribution() const {
    const auto counts = count_values(labels);
    // Walk values in ascending order; a later value whose name coincides with
    // an earlier one's replaces its count. std::map orders names by bytes.
    std::map<std::string, int64_t> by_name;
    for (size_t slot = 0; slot < 256; ++slot)
        if (counts[slot] > 0)
            by_name[label_name_val(value_of_slot(slot))] = counts[slot];
    return {by_name.begin(), by_name.end()};
}

// Raw pointers throughout the element loops: an int8/uint8 store may alias
// anything, so going through the containers would reload their data pointers
// on every element and block vectorisation.
std::vector<uint8_t> sam_labels::mask(int8_t value) const {
    std::vector<uint8_t> out(labels.size());
    const int8_t *src = labels.data();
    uint8_t *dst = out.data();
    for (size_t i = 0, n = out.size(); i < n; ++i)
        dst[i] = src[i] == value;
    return out;
}

std::vector<uint8_t> sam_labels::mask(const std::string &name) const { return mask(name_to_value(name)); }

std::vector<uint8_t> sam_labels::healthy_mask() const { return mask(LABEL_HEALTHY); }

std::vector<uint8_t> sam_labels::unlabeled_mask() const { return mask(LABEL_UNLABELED); }

std::vector<uint8_t> sam_labels::labeled_mask() const {
    std::vector<uint8_t> out(labels.size());
    const int8_t *src = labels.data();
    uint8_t *dst = out.data();
    for (size_t i = 0, n = out.size(); i < n; ++i)
        dst[i] = src[i] != LABEL_UNLABELED;
    return out;
}

sam_labels sam_labels::create_unlabeled(uint64_t num_signals) {
    if (num_signals == 0)
        throw std::invalid_argument("Labels array cannot be empty.");
    return sam_labels(shared_vec<int8_t>(static_cast<size_t>(num_signals), LABEL_UNLABELED),
                      std::vector<std::string>{LABEL_NAME_HEALTHY});
}

} // namespace veltrax
