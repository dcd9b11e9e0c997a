#include "core/scan_time_ops.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "base/parallel.h"
#include "dsp/filtering.h"

namespace veltrax {

namespace {

using ds_mode = downsample_mode;

/// Round to nearest, ties to even (the default floating-point rounding).
inline double round_even(double v) { return std::nearbyint(v); }

/// True when v converts to int64 without overflow.
inline bool fits_int64(double v) { return v >= -9223372036854775808.0 && v < 9223372036854775808.0; }

inline int8_t saturate_int8(double v) {
    if (v > 127.0 || v != v)
        return 127;
    if (v < -128.0)
        return -128;
    return static_cast<int8_t>(static_cast<int>(v)); // truncation toward zero
}

matrix<int8_t> downsample_decimate(const_matrix_view<int8_t> in, uint64_t factor, uint64_t L) {
    matrix<int8_t> out = matrix<int8_t>::uninit(in.rows, L);
    const size_t used = factor * L;
    parallel_blocks(in.rows, kParallelRows, [&](uint64_t begin, uint64_t end) {
        std::vector<double> x(used);
        for (uint64_t r = begin; r < end; ++r) {
            const int8_t *src = in.row(r);
            for (size_t i = 0; i < used; ++i)
                x[i] = static_cast<double>(src[i]);
            const std::vector<double> y = decimate(x.data(), used, factor);
            int8_t *dst = out.row(r);
            for (size_t j = 0; j < L; ++j)
                dst[j] = saturate_int8(y[j]);
        }
    });
    return out;
}

// "mean": the sum of int8 samples is exact in an integer, and truncating
// integer division gives the same value as the quotient of doubles truncated
// toward zero (a non-integer quotient lies at least 1/factor from any integer).
// A compile-time factor turns the division into a multiplication.
template <uint64_t F> void mean_row(const int8_t *src, int8_t *dst, size_t L) {
    for (size_t j = 0; j < L; ++j) {
        int32_t s = 0;
        for (size_t k = 0; k < F; ++k)
            s += src[j * F + k];
        dst[j] = static_cast<int8_t>(s / static_cast<int32_t>(F));
    }
}

void mean_row_any(const int8_t *src, int8_t *dst, size_t L, uint64_t factor) {
    for (size_t j = 0; j < L; ++j) {
        int64_t s = 0;
        const int8_t *seg = src + j * factor;
        for (size_t k = 0; k < factor; ++k)
            s += seg[k];
        dst[j] = static_cast<int8_t>(s / static_cast<int64_t>(factor));
    }
}

matrix<int8_t> downsample_mean(const_matrix_view<int8_t> in, uint64_t factor, uint64_t L) {
    matrix<int8_t> out = matrix<int8_t>::uninit(in.rows, L);
    parallel_rows(in.rows, kParallelRows, [&](uint64_t r) {
        const int8_t *src = in.row(r);
        int8_t *dst = out.row(r);
        switch (factor) {
        case 2: return mean_row<2>(src, dst, L);
        case 3: return mean_row<3>(src, dst, L);
        case 4: return mean_row<4>(src, dst, L);
        case 5: return mean_row<5>(src, dst, L);
        case 8: return mean_row<8>(src, dst, L);
        case 16: return mean_row<16>(src, dst, L);
        default: return mean_row_any(src, dst, L, factor);
        }
    });
    return out;
}

// "median": for an odd factor the middle value, for an even one the mean of
// the two middle values truncated toward zero, which integer division gives
// exactly (e.g. -2.5 gives -2). Short segments are sorted by an odd-even
// transposition network of compare-exchanges, run over a block of outputs at
// once (lane b holds segment j0 + b), which vectorises; longer ones use a
// selection per segment.
constexpr size_t kMedianNetworkMax = 16;
constexpr size_t kMedianLanes = 64;

void median_block_network(const int8_t *src, int8_t *dst, size_t count, size_t factor, int16_t *v) {
    // v[k * kMedianLanes + b] = sample k of segment b.
    for (size_t b = 0; b < count; ++b)
        for (size_t k = 0; k < factor; ++k)
            v[k * kMedianLanes + b] = src[b * factor + k];
    for (size_t b = count; b < kMedianLanes; ++b)
        for (size_t k = 0; k < factor; ++k)
            v[k * kMedianLanes + b] = 0;
    for (size_t pass = 0; pass < factor; ++pass) {
        for (size_t k = pass % 2; k + 1 < factor; k += 2) {
            int16_t *lo = v + k * kMedianLanes, *hi = lo + kMedianLanes;
            for (size_t b = 0; b < kMedianLanes; ++b) {
                const int16_t a = lo[b], c = hi[b];
                lo[b] = a < c ? a : c;
                hi[b] = a < c ? c : a;
            }
        }
    }
    const size_t mid = factor / 2;
    const int16_t *upper = v + mid * kMedianLanes;
    if (factor % 2 == 1) {
        for (size_t b = 0; b < count; ++b)
            dst[b] = static_cast<int8_t>(upper[b]);
    } else {
        const int16_t *lower = upper - kMedianLanes;
        for (size_t b = 0; b < count; ++b)
            dst[b] = static_cast<int8_t>((int(lower[b]) + int(upper[b])) / 2);
    }
}

matrix<int8_t> downsample_median(const_matrix_view<int8_t> in, uint64_t factor, uint64_t L) {
    matrix<int8_t> out = matrix<int8_t>::uninit(in.rows, L);
    const size_t mid = factor / 2;
    parallel_blocks(in.rows, kParallelRows, [&](uint64_t begin, uint64_t end) {
        std::vector<int> seg(factor <= kMedianNetworkMax ? 0 : factor);
        std::vector<int16_t> lanes(factor <= kMedianNetworkMax ? factor * kMedianLanes : 0);
        for (uint64_t r = begin; r < end; ++r) {
            const int8_t *src = in.row(r);
            int8_t *dst = out.row(r);
            if (factor == 1) {
                std::memcpy(dst, src, L);
                continue;
            }
            if (factor <= kMedianNetworkMax) {
                for (size_t j0 = 0; j0 < L; j0 += kMedianLanes)
                    median_block_network(src + j0 * factor, dst + j0, std::min(kMedianLanes, L - j0), factor,
                                         lanes.data());
                continue;
            }
            for (size_t j = 0; j < L; ++j) {
                const int8_t *p = src + j * factor;
                std::copy(p, p + factor, seg.begin());
                std::nth_element(seg.begin(), seg.begin() + mid, seg.end());
                const int upper = seg[mid];
                if (factor % 2 == 1) {
                    dst[j] = static_cast<int8_t>(upper);
                } else {
                    const int lower = *std::max_element(seg.begin(), seg.begin() + mid);
                    dst[j] = static_cast<int8_t>((lower + upper) / 2);
                }
            }
        }
    });
    return out;
}

template <uint64_t F> void sample_row(const int8_t *src, int8_t *dst, size_t L) {
    for (size_t j = 0; j < L; ++j)
        dst[j] = src[j * F];
}

matrix<int8_t> downsample_sample(const_matrix_view<int8_t> in, uint64_t factor, uint64_t L) {
    matrix<int8_t> out = matrix<int8_t>::uninit(in.rows, L);
    parallel_rows(in.rows, kParallelRows, [&](uint64_t r) {
        const int8_t *src = in.row(r);
        int8_t *dst = out.row(r);
        switch (factor) {
        case 2: return sample_row<2>(src, dst, L);
        case 4: return sample_row<4>(src, dst, L);
        case 8: return sample_row<8>(src, dst, L);
        default:
            for (size_t j = 0; j < L; ++j)
                dst[j] = src[j * factor];
        }
    });
    return out;
}

/// What a time-domain operation changes: the new matrix, the header with its
/// new sampling fields, and the new starts. Computing it leaves the scan as it
/// was; installing it (in place) or building a new scan from it (copy forms)
/// comes after every check has passed, and the copy forms never copy the old
/// signals only to replace them.
struct scan_parts {
    matrix<int8_t> data;
    sam_header header;
    std::optional<std::vector<int32_t>> starts;
};

void install(sam_scan &scan, scan_parts &&p) {
    scan.data = std::move(p.data);
    scan.header = std::move(p.header);
    scan.starts = std::move(p.starts);
}

/// A new scan from the parts with the source's labels and path (as a copy
/// carries them).
sam_scan build_from(const sam_scan &source, scan_parts &&p) {
    sam_scan out = sam_scan::from_data(std::move(p.data), std::move(p.header), std::move(p.starts), source.samlabels);
    out.path = source.path;
    return out;
}

scan_parts downsample_parts(const sam_scan &scan, uint64_t factor, ds_mode mode) {
    scan.check_data_matches_header();
    if (factor == 0)
        throw std::invalid_argument("Downsampling factor must be at least 1.");
    const uint64_t n = scan.data.cols;
    if (n < factor)
        throw std::invalid_argument("Downsampling factor cannot be greater than scan length.");
    const uint64_t L = n / factor;
    if (mode == ds_mode::decimate && factor >= 2 && factor * L <= 27)
        throw std::invalid_argument("decimate: input too short");
    int64_t new_factor = 0;
    if (__builtin_mul_overflow(scan.header.downsample_factor, static_cast<int64_t>(factor), &new_factor))
        throw std::overflow_error("downsample_factor overflows int64");
    scan.header.check_samplerate(); // the new rate is computed from it

    scan_parts p;
    switch (mode) {
    case ds_mode::decimate:
        p.data = downsample_decimate(scan.data, factor, L);
        break;
    case ds_mode::mean:
        p.data = downsample_mean(scan.data, factor, L);
        break;
    case ds_mode::median:
        p.data = downsample_median(scan.data, factor, L);
        break;
    case ds_mode::sample:
        p.data = downsample_sample(scan.data, factor, L);
        break;
    }
    p.header = scan.header;
    p.header.samplerate = scan.header.samplerate / static_cast<double>(factor);
    p.header.scanlen = static_cast<int64_t>(L);
    p.header.downsample_factor = new_factor;
    p.starts = scan.starts;
    if (p.starts) {
        for (int32_t &s : *p.starts)
            s = s < 0 ? -1 : static_cast<int32_t>(static_cast<uint64_t>(s) / factor);
    }
    return p;
}

std::string fixed6(double v) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

// Extremes of int8 A-scans. Flipping the sign bit maps int8 order onto uint8
// order, whose min/max reductions vectorise on every x86-64; a wider clone is
// picked at load time where the processor has one (integer results are the
// same on every path).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VELTRAX_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VELTRAX_WIDE_CLONES
#endif

VELTRAX_WIDE_CLONES int8_t max_int8(const int8_t *x, size_t n) {
    uint8_t hi = 0;
    for (size_t j = 0; j < n; ++j) {
        const uint8_t u = static_cast<uint8_t>(static_cast<uint8_t>(x[j]) ^ 0x80u);
        hi = hi < u ? u : hi;
    }
    return static_cast<int8_t>(int(hi) - 128);
}

VELTRAX_WIDE_CLONES void min_max_int8(const int8_t *x, size_t n, int8_t &lo_out, int8_t &hi_out) {
    uint8_t hi = 0, lo = 255;
    for (size_t j = 0; j < n; ++j) {
        const uint8_t u = static_cast<uint8_t>(static_cast<uint8_t>(x[j]) ^ 0x80u);
        hi = hi < u ? u : hi;
        lo = u < lo ? u : lo;
    }
    lo_out = static_cast<int8_t>(int(lo) - 128);
    hi_out = static_cast<int8_t>(int(hi) - 128);
}

/// Index of the first sample of magnitude >= ti, or -1.
inline int64_t first_crossing(const int8_t *x, size_t n, int ti) {
    for (size_t j = 0; j < n; ++j) {
        const int v = x[j];
        if ((v < 0 ? -v : v) >= ti)
            return static_cast<int64_t>(j);
    }
    return -1;
}

} // namespace

downsample_mode parse_downsample_mode(const std::string &mode) {
    if (mode == "decimate")
        return ds_mode::decimate;
    if (mode != "mean" && mode != "median" && mode != "sample")
        throw std::invalid_argument("Invalid mode. Choose from 'decimate', 'mean', 'median', or 'sample'.");
    return parse_downsample_mode_or_decimate(mode);
}

downsample_mode parse_downsample_mode_or_decimate(const std::string &mode) {
    return mode == "mean"     ? ds_mode::mean
           : mode == "median" ? ds_mode::median
           : mode == "sample" ? ds_mode::sample
                              : ds_mode::decimate;
}

void downsample(sam_scan &scan, uint64_t factor, downsample_mode mode) {
    install(scan, downsample_parts(scan, factor, mode));
}

sam_scan downsampled(const sam_scan &scan, uint64_t factor, downsample_mode mode) {
    return build_from(scan, downsample_parts(scan, factor, mode));
}

sam_scan time_range_select(const sam_scan &scan, double start_time, double end_time) {
    scan.check_data_matches_header();
    const double delta = scan.header.sample_period_ns();
    const double inv = 1.0 / delta;
    const double tz = static_cast<double>(scan.header.tzero);
    const double n = static_cast<double>(scan.data.cols);
    // Clamping in double before converting keeps every value representable and
    // leaves the outcome of the emptiness test unchanged; NaN gives an empty window.
    const double f = round_even((start_time - tz) * inv);
    const double l = round_even((end_time - tz) * inv);
    if (f != f || l != l || std::max(0.0, f) >= std::min(n, l))
        throw std::invalid_argument("Invalid time range [" + fixed6(start_time) + ", " + fixed6(end_time) + "] ns");
    const uint64_t first = static_cast<uint64_t>(std::max(0.0, f));
    const uint64_t last = static_cast<uint64_t>(std::min(n, l));
    const double new_tzero = round_even(delta * static_cast<double>(first) + tz);
    if (!fits_int64(new_tzero))
        throw std::overflow_error("tzero overflows int64");

    const uint64_t width = last - first;
    matrix<int8_t> data = matrix<int8_t>::uninit(scan.data.rows, width);
    parallel_rows(scan.data.rows, kParallelRows,
                  [&](uint64_t r) { std::memcpy(data.row(r), scan.data.row(r) + first, width); });

    sam_header header = scan.header;
    header.scanlen = static_cast<int64_t>(width);
    header.tzero = static_cast<int64_t>(new_tzero);
    // The starts stay valid offsets from the new tzero (which is the time of
    // the window's first sample), so each A-scan keeps its alignment mark.
    return sam_scan::from_data(std::move(data), std::move(header), scan.starts, scan.samlabels);
}

void time_range_select_ip(sam_scan &scan, double start_time, double end_time) {
    sam_scan cut = time_range_select(scan, start_time, end_time);
    scan = std::move(cut);
}

std::vector<int32_t> remap_starts(const std::optional<std::vector<int32_t>> &starts, const std::vector<int64_t> &rel,
                                  uint64_t old_length, uint64_t new_length, matrix<int8_t> &gated) {
    const int64_t last_start =
        static_cast<int64_t>(old_length) - static_cast<int64_t>(std::min(new_length, old_length));
    for (int64_t d : rel) {
        if (d != -1 && (d < -1 || d > last_start))
            throw std::invalid_argument("Start indices must be in the range [-1, " + std::to_string(last_start) +
                                        "] for scan length " + std::to_string(old_length) +
                                        " and new scan length " + std::to_string(new_length) + ".");
    }
    const size_t n = rel.size();
    if (starts && starts->size() < n)
        throw std::invalid_argument("Starts count does not match the number of scans (nlines * cols).");
    std::vector<int32_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        int64_t v;
        if (starts)
            v = ((*starts)[i] != -1 && rel[i] != -1) ? int64_t((*starts)[i]) + rel[i] : -1;
        else
            v = rel[i];
        if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min())
            throw std::overflow_error("Start index overflows int32");
        out[i] = static_cast<int32_t>(v);
    }
    for (size_t i = 0; i < n && i < gated.rows; ++i)
        if (out[i] == -1 && gated.cols)
            std::memset(gated.row(i), 0, gated.cols);
    return out;
}

namespace {

scan_parts zgate_parts(const sam_scan &scan, double threshold, int64_t length) {
    scan.check_data_matches_header();
    if (length < 1)
        throw std::invalid_argument("Length must be a positive integer.");
    const uint64_t n = scan.data.cols;
    if (n < static_cast<uint64_t>(length))
        throw std::invalid_argument("Zgate length cannot be greater than scan length.");
    if (!(threshold >= 0.0 && threshold <= 1.0))
        throw std::invalid_argument("Threshold must be between 0.0 and 1.0.");
    if (scan.starts)
        scan.check_starts_match();
    // Checked before the work, although only a fold of the starts into tzero uses it.
    scan.header.check_samplerate();

    const uint64_t len = static_cast<uint64_t>(length);
    const double T = threshold * 127.0;
    // Magnitudes are integers, so |x| >= T exactly when |x| >= ceil(T).
    const int ti = static_cast<int>(std::ceil(T));
    const int64_t m = static_cast<int64_t>(n - len);
    const uint64_t rows = scan.data.rows;

    std::vector<int64_t> rel(rows);
    matrix<int8_t> gated = matrix<int8_t>::uninit(rows, len);
    parallel_rows(rows, kParallelRows, [&](uint64_t r) {
        const int8_t *x = scan.data.row(r);
        int8_t *y = gated.row(r);
        const int64_t j = first_crossing(x, n, ti);
        if (j < 0) {
            rel[r] = -1;
            std::memset(y, 0, len);
        } else {
            rel[r] = std::min(j, m);
            std::memcpy(y, x + rel[r], len);
        }
    });

    std::vector<int32_t> starts = remap_starts(scan.starts, rel, n, len, gated);

    // Fold a common non-negative start into tzero.
    bool fold = !starts.empty();
    for (int32_t s : starts)
        if (s != starts[0]) {
            fold = false;
            break;
        }
    fold = fold && starts[0] >= 0;
    int64_t new_tzero = scan.header.tzero;
    if (fold) {
        const double shift = round_even(static_cast<double>(starts[0]) * 1000.0 / scan.header.samplerate);
        if (!fits_int64(shift) || __builtin_add_overflow(scan.header.tzero, static_cast<int64_t>(shift), &new_tzero))
            throw std::overflow_error("tzero overflows int64");
    }

    scan_parts p;
    p.data = std::move(gated);
    p.header = scan.header;
    p.header.tzero = new_tzero;
    p.header.scanlen = length;
    if (!fold)
        p.starts = std::move(starts);
    return p;
}

} // namespace

void zgate_ip(sam_scan &scan, double threshold, int64_t length) { install(scan, zgate_parts(scan, threshold, length)); }

sam_scan zgate_copy(const sam_scan &scan, double threshold, int64_t length) {
    return build_from(scan, zgate_parts(scan, threshold, length));
}

image_mode parse_image_mode(const std::string &mode) {
    if (mode == "max")
        return image_mode::max;
    if (mode == "absmax")
        return image_mode::absmax;
    if (mode == "power")
        return image_mode::power;
    throw std::invalid_argument("Unsupported image type: " + mode);
}

scan_image image(const sam_scan &scan, image_mode m) {
    scan.check_data_matches_header();
    const uint64_t lines = static_cast<uint64_t>(scan.header.nlines);
    const uint64_t cols = static_cast<uint64_t>(scan.header.scanspline);
    const uint64_t rows = scan.data.rows, n = scan.data.cols;
    const_matrix_view<int8_t> d = scan.data;

    if (m == image_mode::power) {
        matrix<float> img = matrix<float>::uninit(lines, cols);
        float *out = img.data();
        parallel_rows(rows, kParallelRows, [&](uint64_t r) {
            // Squares of int8 samples sum exactly in integers (and the total is
            // exact in double), so any summation order gives the float64 sum.
            const int8_t *x = d.row(r);
            int64_t s = 0;
            for (size_t j0 = 0; j0 < n; j0 += 65536) {
                const size_t j1 = std::min<size_t>(n, j0 + 65536);
                int32_t part = 0;
                for (size_t j = j0; j < j1; ++j)
                    part += int32_t(x[j]) * int32_t(x[j]);
                s += part;
            }
            out[r] = static_cast<float>(static_cast<double>(s));
        });
        return img;
    }
    matrix<int8_t> img = matrix<int8_t>::uninit(lines, cols);
    int8_t *out = img.data();
    // Zero-length A-scans have no extreme; their pixel is 0.
    parallel_rows(rows, kParallelRows, [&](uint64_t r) {
        const int8_t *x = d.row(r);
        if (n == 0) {
            out[r] = 0;
            return;
        }
        if (m == image_mode::max) {
            out[r] = max_int8(x, n);
        } else {
            int8_t lo, hi;
            min_max_int8(x, n, lo, hi);
            out[r] = static_cast<int8_t>(std::min(127, std::max(-int(lo), int(hi))));
        }
    });
    return img;
}

} // namespace veltrax
