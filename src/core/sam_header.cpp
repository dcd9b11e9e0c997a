/*
 * Implements the header's constructor, its sample-time arithmetic and its hash and equality.
 * time() validates the rate through sample_period_ns() before filling anything, so a bad rate
 * throws rather than yielding NaN times. hash() folds an FNV-1a hash of each field's bytes into
 * one accumulator in declaration order, then each extra entry in key order; operator== compares
 * the same fields, and neither touches the lock.
 */
#include "core/sam_header.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace veltrax {

sam_header::sam_header(int64_t scanspline_, int64_t nlines_, int64_t scanlen_, double samplerate_, int64_t tzero_,
                       double resolution_, bool interpolated_, bool quality_, std::string mode_,
                       std::string transducer_in_, std::string transducer_through_, std::string cellid_,
                       int64_t downsample_factor_, extra_map extra_)
    : scanspline(scanspline_), nlines(nlines_), scanlen(scanlen_), samplerate(samplerate_), tzero(tzero_),
      resolution(resolution_), interpolated(interpolated_), quality(quality_), mode(std::move(mode_)),
      transducer_in(std::move(transducer_in_)), transducer_through(std::move(transducer_through_)),
      cellid(std::move(cellid_)), downsample_factor(downsample_factor_), extra(std::move(extra_)) {}

double sam_header::sample_period_ns() const {
    // The period is computed before the check so that a tiny positive rate whose period overflows
    // to infinity is caught too; e.g. 100 MHz gives 10 ns.
    const double period = 1000.0 / samplerate;
    // A positive rate so small that its period overflows is refused as well.
    if (!(samplerate > 0) || !std::isfinite(samplerate) || !std::isfinite(period))
        throw std::invalid_argument("samplerate must be positive and finite");
    return period;
}

std::vector<double> sam_header::time(int64_t start, int64_t end) const {
    check_samplerate();
    // Example: time(0, -1) with scanlen 4 takes end = 4 and returns four times; if scanlen is not
    // above start, the next test returns empty.
    if (end < start)
        end = scanlen;
    if (end <= start)
        return {};
    // Sample times, one sample period apart: value i is the time of sample start + i.
    const uint64_t n = static_cast<uint64_t>(end) - static_cast<uint64_t>(start);
    const double t0 = static_cast<double>(tzero);
    std::vector<double> t(n);
    for (uint64_t i = 0; i < n; ++i)
        t[i] = t0 + static_cast<double>(start + static_cast<int64_t>(i)) * 1000.0 / samplerate;
    return t;
}

namespace {

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// Byte-wise 64-bit FNV-1a: each byte is XORed in, then multiplied by the prime; zero bytes return
// the offset basis unchanged.
uint64_t fnv1a(const void *bytes, size_t n) {
    uint64_t h = kFnvOffset;
    const auto *p = static_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= kFnvPrime;
    }
    return h;
}

// Fixed little-endian byte order, whatever the host's.
uint64_t fnv1a_u64(uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<unsigned char>(v >> (8 * i));
    return fnv1a(b, 8);
}
uint64_t fnv1a_i64(int64_t v) { return fnv1a_u64(static_cast<uint64_t>(v)); }
uint64_t fnv1a_f64(double v) {
    uint64_t bits;
    // The double's bit pattern is hashed, copied with memcpy to avoid type-punning.
    std::memcpy(&bits, &v, 8);
    return fnv1a_u64(bits);
}
uint64_t fnv1a_bool(bool v) {
    // A bool contributes one byte, 0 or 1, not eight.
    const unsigned char b = v ? 1 : 0;
    return fnv1a(&b, 1);
}
uint64_t fnv1a_str(const std::string &s) { return fnv1a(s.data(), s.size()); }

// The 32-bit golden-ratio constant, as in the classic hash_combine.
void combine(uint64_t &acc, uint64_t h) { acc ^= h + 0x9e3779b9ull + (acc << 6) + (acc >> 2); }

// Each extra value is hashed by its own byte form only; the variant's kind is not mixed in.
struct extra_hasher {
    uint64_t operator()(int64_t v) const { return fnv1a_i64(v); }
    uint64_t operator()(double v) const { return fnv1a_f64(v); }
    uint64_t operator()(bool v) const { return fnv1a_bool(v); }
    uint64_t operator()(const std::string &v) const { return fnv1a_str(v); }
};

} // namespace

uint64_t sam_header::hash() const {
    uint64_t acc = 0;
    combine(acc, fnv1a_i64(scanspline));
    combine(acc, fnv1a_i64(nlines));
    combine(acc, fnv1a_i64(scanlen));
    combine(acc, fnv1a_f64(samplerate));
    combine(acc, fnv1a_i64(tzero));
    combine(acc, fnv1a_f64(resolution));
    combine(acc, fnv1a_bool(interpolated));
    combine(acc, fnv1a_bool(quality));
    combine(acc, fnv1a_str(mode));
    combine(acc, fnv1a_str(transducer_in));
    combine(acc, fnv1a_str(transducer_through));
    combine(acc, fnv1a_str(cellid));
    combine(acc, fnv1a_i64(downsample_factor));
    // std::map yields keys in order, so equal maps always hash identically.
    for (const auto &[key, value] : extra) {
        combine(acc, fnv1a_str(key));
        combine(acc, std::visit(extra_hasher{}, value));
    }
    return acc;
}

// The lock is left out here, as it is in hash().
bool operator==(const sam_header &a, const sam_header &b) {
    // std::variant equality compares the kind first, so int 1 != double 1.0.
    return a.scanspline == b.scanspline && a.nlines == b.nlines && a.scanlen == b.scanlen &&
           a.samplerate == b.samplerate && a.tzero == b.tzero && a.resolution == b.resolution &&
           a.interpolated == b.interpolated && a.quality == b.quality && a.mode == b.mode &&
           a.transducer_in == b.transducer_in && a.transducer_through == b.transducer_through &&
           a.cellid == b.cellid && a.downsample_factor == b.downsample_factor && a.extra == b.extra;
}

} // namespace veltrax
