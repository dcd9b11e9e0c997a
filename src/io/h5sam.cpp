#include "io/h5sam.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include "base/interrupt.h"
#include "io/file_paths.h"
#include "io/h5_chunk_codec.h"
#include "io/h5_strings.h"
#include "io/replacing_writer.h"

namespace veltrax {

namespace {

const std::vector<std::string> kH5samExtensions = {".h5sam"};

// ---- header attributes ------------------------------------------------------------

/// One attribute value by the class of its datatype.
using attr_value = std::variant<int64_t, double, std::string>;

struct attribute_names {
    std::vector<std::string> names;
    std::exception_ptr error; // no exception may cross the library's C frames
};

herr_t collect_name(hid_t, const char *name, const H5A_info_t *, void *data) {
    auto *out = static_cast<attribute_names *>(data);
    try {
        out->names.emplace_back(name);
        return 0;
    } catch (...) {
        out->error = std::current_exception();
        return -1; // stops the iteration
    }
}

/// Reads the first element of an attribute (a scalar one has only that);
/// nothing for an attribute without elements.
std::optional<attr_value> read_attribute(hid_t group, const std::string &name) {
    const h5::attribute attr = h5::make_as<h5::attribute>(H5Aopen(group, name.c_str(), H5P_DEFAULT), "H5Aopen");
    const h5::datatype type = attr.type();
    const uint64_t n = attr.space().element_count();
    if (n == 0)
        return std::nullopt;
    const size_t count = static_cast<size_t>(n);
    switch (type.type_class()) {
    case H5T_FLOAT: {
        std::vector<double> v(count);
        attr.read(v.data());
        return v[0];
    }
    case H5T_STRING:
        return h5::read_strings(type, count, "H5Aread", [&](void *buf) { return H5Aread(attr, type, buf); })[0];
    default: {
        std::vector<int64_t> v(count);
        if (H5Aread(attr, H5T_NATIVE_INT64, v.data()) >= 0)
            return v[0];
        // Types the library will not convert to int64 may still convert to a byte.
        H5Eclear2(H5E_DEFAULT);
        std::vector<uint8_t> b(count);
        attr.read(b.data());
        return static_cast<int64_t>(b[0]);
    }
    }
}

int64_t as_int(const attr_value &v) {
    if (auto *i = std::get_if<int64_t>(&v))
        return *i;
    if (auto *d = std::get_if<double>(&v)) {
        // Truncation toward zero; values outside int64 (and NaN) saturate
        // rather than invoke undefined conversion.
        const double t = std::trunc(*d);
        if (std::isnan(t))
            return 0;
        if (t >= 9223372036854775807.0)
            return INT64_MAX;
        if (t <= -9223372036854775808.0)
            return INT64_MIN;
        return static_cast<int64_t>(t);
    }
    return 0;
}

double as_double(const attr_value &v) {
    if (auto *i = std::get_if<int64_t>(&v))
        return static_cast<double>(*i);
    if (auto *d = std::get_if<double>(&v))
        return *d;
    return 0.0;
}

bool as_bool(const attr_value &v) { return as_int(v) != 0; }

/// Stop checks between attributes; progress reports only for headers large
/// enough to take a noticeable time, so that reading or writing a usual
/// header adds no step to the reports of the call around it.
class header_progress {
public:
    explicit header_progress(size_t attributes) {
        if (attributes > kReportedAttributes)
            scope_.emplace("header", attributes);
    }
    void next() {
        if (scope_)
            scope_->set(done_++);
        else
            check_interrupt();
    }

private:
    static constexpr size_t kReportedAttributes = 1000;
    std::optional<progress> scope_;
    uint64_t done_ = 0;
};

/// A header with many attributes has a name index and heap larger than the
/// library's default metadata cache; walking the index in hash order then
/// reads and checksums the same heap blocks again for nearly every attribute.
/// The cache is a bound, not an allocation: raised, it holds only what is read.
void fit_metadata_cache(hid_t file) {
    constexpr size_t kSize = size_t(64) << 20;
    H5AC_cache_config_t config;
    config.version = H5AC__CURR_CACHE_CONFIG_VERSION;
    h5::check(H5Fget_mdc_config(file, &config), "H5Fget_mdc_config");
    if (config.max_size >= kSize)
        return;
    config.set_initial_size = true;
    config.initial_size = kSize;
    config.max_size = kSize;
    h5::check(H5Fset_mdc_config(file, &config), "H5Fset_mdc_config");
}

sam_header read_header_group(hid_t file) {
    const h5::group group = h5::make_as<h5::group>(H5Gopen2(file, "header", H5P_DEFAULT), "H5Gopen2");
    fit_metadata_cache(file);
    attribute_names collected;
    hsize_t idx = 0;
    const herr_t rc = H5Aiterate2(group, H5_INDEX_NAME, H5_ITER_NATIVE, &idx, collect_name, &collected);
    if (collected.error) {
        H5Eclear2(H5E_DEFAULT);
        std::rethrow_exception(collected.error);
    }
    h5::check(rc, "H5Aiterate2");
    const std::vector<std::string> &names = collected.names;

    sam_header h;
    header_progress read(names.size());
    for (const std::string &name : names) {
        read.next();
        if (name == "version" || name == "bytes_p_sample" || name == "headerlen")
            continue;
        const std::optional<attr_value> value = read_attribute(group, name);
        if (!value)
            continue;
        const attr_value &v = *value;
        const std::string *text = std::get_if<std::string>(&v);
        if (name == "scanspline")
            h.scanspline = as_int(v);
        else if (name == "nlines")
            h.nlines = as_int(v);
        else if (name == "scanlen")
            h.scanlen = as_int(v);
        else if (name == "tzero")
            h.tzero = as_int(v);
        else if (name == "downsample_factor")
            h.downsample_factor = as_int(v);
        else if (name == "samplerate")
            h.samplerate = as_double(v);
        else if (name == "resolution")
            h.resolution = as_double(v);
        else if (name == "interpolated")
            h.interpolated = as_bool(v);
        else if (name == "quality")
            h.quality = as_bool(v);
        else if (name == "mode") {
            if (text)
                h.mode = *text;
        } else if (name == "transducer_in") {
            if (text)
                h.transducer_in = *text;
        } else if (name == "transducer_through") {
            if (text)
                h.transducer_through = *text;
        } else if (name == "cellid") {
            if (text)
                h.cellid = *text;
        } else {
            std::visit([&](const auto &x) { h.extra[name] = x; }, v);
        }
    }
    return h;
}

/// The file keeps strings and attribute names NUL-terminated: a NUL inside one
/// would silently cut it. Refused before the file is touched, naming the field.
void check_no_nul(const std::string &text, const std::string &what) {
    if (text.find('\0') != std::string::npos)
        throw std::invalid_argument("write_h5sam: " + what + " contains a NUL byte, which the file cannot store");
}

void check_header_strings(const sam_header &h) {
    check_no_nul(h.mode, "header field 'mode'");
    check_no_nul(h.transducer_in, "header field 'transducer_in'");
    check_no_nul(h.transducer_through, "header field 'transducer_through'");
    check_no_nul(h.cellid, "header field 'cellid'");
    for (const auto &[key, value] : h.extra) {
        if (key.find('\0') != std::string::npos) {
            std::string shown;
            for (char c : key)
                shown += c == '\0' ? std::string("\\0") : std::string(1, c);
            check_no_nul(key, "header extra key '" + shown + "'");
        }
        if (const auto *text = std::get_if<std::string>(&value))
            check_no_nul(*text, "header extra '" + key + "'");
    }
}

/// Above this many `extra` entries the header group is made in the HDF5 1.8
/// object-header format. In the oldest format the attributes live in the
/// group's object header and creating or opening one searches all the others,
/// so a large `extra` took quadratic time to write and read (16,000 keys: 7 s);
/// in the 1.8 format attributes beyond a few go to name-indexed (dense)
/// storage. Names, types and values are the same and HDF5 1.8 and later read
/// it; only the library's native attribute order becomes that of the index.
/// Smaller headers keep the oldest format, readable by every release.
constexpr size_t kDenseHeaderExtra = 256;

h5::group create_header_group(hid_t file, bool dense) {
    h5::handle fapl = h5::make(H5Fget_access_plist(file), "H5Fget_access_plist");
    H5F_libver_t low = H5F_LIBVER_EARLIEST, high = H5F_LIBVER_LATEST;
    h5::check(H5Pget_libver_bounds(fapl, &low, &high), "H5Pget_libver_bounds");
    const bool raise = dense && low < H5F_LIBVER_V18;
    if (raise)
        h5::check(H5Fset_libver_bounds(file, H5F_LIBVER_V18, high), "H5Fset_libver_bounds");
    h5::group group =
        h5::make_as<h5::group>(H5Gcreate2(file, "header", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), "H5Gcreate2");
    // The rest of the file keeps the bounds it was created with.
    if (raise)
        h5::check(H5Fset_libver_bounds(file, low, high), "H5Fset_libver_bounds");
    return group;
}

void write_header_group(hid_t file, const sam_header &h) {
    const bool dense = h.extra.size() > kDenseHeaderExtra;
    if (dense)
        fit_metadata_cache(file);
    const h5::group group = create_header_group(file, dense);
    h5::write_attribute_int64(group, "scanspline", h.scanspline);
    h5::write_attribute_int64(group, "nlines", h.nlines);
    h5::write_attribute_uint8(group, "interpolated", h.interpolated ? 1 : 0);
    h5::write_attribute_int64(group, "scanlen", h.scanlen);
    h5::write_attribute_double(group, "samplerate", h.samplerate);
    h5::write_attribute_int64(group, "tzero", h.tzero);
    h5::write_attribute_uint8(group, "quality", h.quality ? 1 : 0);
    h5::write_attribute_double(group, "resolution", h.resolution);
    h5::write_attribute_string(group, "mode", h.mode);
    h5::write_attribute_string(group, "transducer_in", h.transducer_in);
    h5::write_attribute_string(group, "transducer_through", h.transducer_through);
    h5::write_attribute_string(group, "cellid", h.cellid);
    h5::write_attribute_int64(group, "downsample_factor", h.downsample_factor);
    header_progress written(h.extra.size());
    for (const auto &[key, value] : h.extra) {
        written.next();
        std::visit(
            [&, &k = key](const auto &x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, int64_t>)
                    h5::write_attribute_int64(group, k.c_str(), x);
                else if constexpr (std::is_same_v<T, double>)
                    h5::write_attribute_double(group, k.c_str(), x);
                else if constexpr (std::is_same_v<T, bool>)
                    h5::write_attribute_uint8(group, k.c_str(), x ? 1 : 0);
                else
                    h5::write_attribute_string(group, k.c_str(), x);
            },
            value);
    }
}

// ---- labels and starts ---------------------------------------------------------------

sam_labels read_labels(hid_t file, uint64_t n) {
    if (!h5::exists(file, "labels"))
        return sam_labels::create_unlabeled(n);
    std::vector<int8_t> values;
    {
        h5::dataset dset = h5::open_dataset(file, "labels");
        values = h5::read_vector<int8_t>(dset);
    }
    std::vector<std::string> names;
    if (h5::exists(file, "label_names")) {
        h5::dataset dset = h5::open_dataset(file, "label_names");
        names = h5::read_string_dataset(dset);
    }
    if (values.empty())
        return sam_labels::create_unlabeled(n);
    return sam_labels(std::move(values), std::move(names));
}

std::optional<std::vector<int32_t>> read_starts(hid_t file) {
    if (!h5::exists(file, "starts"))
        return std::nullopt;
    h5::dataset dset = h5::open_dataset(file, "starts");
    return h5::read_vector<int32_t>(dset);
}

/// A dataset file (.h5samd) given where a scan file is read says so, instead
/// of the library's complaint about a missing group.
void check_scan_file(hid_t file) {
    if (!h5::exists(file, "header") && !h5::exists(file, "data") && h5::exists(file, "X"))
        throw h5::error("this is a dataset file (.h5samd: it holds 'X' and no 'header' or 'data'), not a scan "
                        "file (.h5sam); read it as a dataset");
}

/// Opens `data` and checks its rank; returns the dataset and its dimensions.
h5::dataset open_data(hid_t file, uint64_t &rows, uint64_t &cols) {
    h5::dataset dset = h5::open_dataset(file, "data");
    const std::vector<hsize_t> dims = dset.dimensions();
    if (dims.size() != 2)
        throw std::runtime_error("'data' dataset must be 2-D");
    rows = dims[0];
    cols = dims[1];
    return dset;
}

} // namespace

// ---- routines -------------------------------------------------------------------------

uint64_t h5sam_chunk_rows(uint64_t rows, uint64_t scanlen) {
    return h5::chunk_rows(rows, scanlen, 1);
}

h5sam_contents read_h5sam(const std::string &path) {
    check_extension(path, kH5samExtensions);
    return h5::guard("read_h5sam", path, [&] {
        h5::handle file = h5::open_read_only(path);
        h5sam_contents c;
        check_scan_file(file);
        c.header = read_header_group(file);
        {
            uint64_t rows = 0, cols = 0;
            const h5::dataset dset = open_data(file, rows, cols);
            c.data = h5::read_matrix_dataset<int8_t>(dset, H5T_NATIVE_INT8);
        }
        c.labels = read_labels(file, c.data.rows);
        c.starts = read_starts(file);
        return c;
    });
}

h5sam_lazy_contents read_h5sam_lazy(const std::string &path) {
    check_extension(path, kH5samExtensions);
    return h5::guard("read_h5sam_lazy", path, [&] {
        h5sam_lazy_contents c;
        h5::handle file = h5::open_read_only(path);
        check_scan_file(file);
        c.header = read_header_group(file);
        uint64_t rows = 0, cols = 0;
        h5::dataset dset = open_data(file, rows, cols);
        c.labels = read_labels(file, rows);
        c.starts = read_starts(file);
        c.source = std::make_unique<h5sam_loader>(path, std::move(file), std::move(dset), rows, cols);
        return c;
    });
}

h5sam_summary read_h5sam_summary(const std::string &path) {
    check_extension(path, kH5samExtensions);
    // Reported under the eager reader's name: callers read the whole file later.
    return h5::guard("read_h5sam", path, [&] {
        h5sam_summary s;
        h5::handle file = h5::open_read_only(path);
        check_scan_file(file);
        s.header = read_header_group(file);
        open_data(file, s.rows, s.cols);
        s.labels = read_labels(file, s.rows);
        return s;
    });
}

void write_h5sam(const std::string &path, const_matrix_view<int8_t> data, const sam_header &header,
                 const sam_labels &labels, const std::optional<std::vector<int32_t>> &starts) {
    check_extension(path, kH5samExtensions);
    check_header_strings(header);
    h5::guard("write_h5sam", path, [&] {
        h5::write_replacing(path, [&](hid_t file) {
            write_header_group(file, header);
            if (data.rows == 0 || data.cols == 0) {
                // A zero extent cannot be chunked: the empty matrix is stored contiguous.
                h5::create_empty_matrix_dataset(file, "data", H5T_NATIVE_INT8, data.rows, data.cols);
            } else {
                h5::write_matrix_dataset(file, "data", H5T_NATIVE_INT8, 1, data.data(), data.rows, data.cols,
                                         h5sam_chunk_rows(data.rows, data.cols));
            }
            h5::write_vector_dataset(file, "labels", H5T_NATIVE_INT8, labels.labels.data(), labels.size());
            h5::write_string_dataset(file, "label_names", labels.label_names);
            if (starts)
                h5::write_vector_dataset(file, "starts", H5T_NATIVE_INT32, starts->data(), starts->size());
        });
    });
}

} // namespace veltrax
