/*
 * Writes and reads .h5samd files. Each file holds a float matrix X, optional Z and V matrices,
 * per-row int8 labels with their names, and per-cube shapes, resolutions and scan lengths. It also
 * holds an unsupervised flag and a train/test split, which is stored only when it differs from the
 * default. write_h5samd checks the extension and then fills a replacing file inside h5::guard.
 * read_h5samd opens the file read-only and reads X first, because X's row and column counts supply
 * the defaults that read_h5samd_items falls back on. It then reads Z and V.
 */
#include "io/h5samd.h"

#include <algorithm>
#include <stdexcept>

#include "io/h5_helpers.h"

namespace veltrax {

namespace {

// Target size of one stored chunk of a float matrix; matrix_chunk_rows derives the rows per chunk
// from it.
constexpr uint64_t kChunkBytes = 1048576; // 1 MiB

/// A dataset with contiguous storage (scalar when `dims` is empty), written in
/// one call when it holds any element.
void write_plain_dataset(hid_t loc, const char *name, hid_t type, const std::vector<hsize_t> &dims,
                         const void *values) {
    // An empty dims gives a scalar dataspace holding one value (the unsupervised flag); otherwise
    // a simple dataspace of the given extents with no maximum size.
    h5::handle space = dims.empty()
                           ? h5::make(H5Screate(H5S_SCALAR), "H5Screate")
                           : h5::make(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr),
                                      "H5Screate_simple");
    h5::handle dset = h5::make(H5Dcreate2(loc, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                               "H5Dcreate2");
    // n is the element count, so any zero extent (no cubes gives dims {0, 2}) creates the dataset
    // but skips H5Dwrite, and an empty vector's data is never touched.
    uint64_t n = 1;
    for (hsize_t d : dims)
        n *= d;
    if (n != 0)
        h5::check(H5Dwrite(dset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), "H5Dwrite");
    dset.close();
}

void write_float_matrix(hid_t file, const char *name, const array2d<float> &m) {
    // Chunked storage with as many rows per chunk as matrix_chunk_rows allows for this shape.
    h5::write_matrix_dataset(file, name, H5T_NATIVE_FLOAT, sizeof(float), m.data(), m.rows, m.cols,
                             matrix_chunk_rows(m.rows, m.cols));
}

h5::handle open_dataset(hid_t file, const char *name) {
    return h5::make(H5Dopen2(file, name, H5P_DEFAULT), "H5Dopen2");
}

// Sized from the dataset's element count; an empty dataset returns an empty vector without calling
// H5Dread.
std::vector<double> read_double_vector(hid_t dset) {
    std::vector<double> v(h5::element_count(dset));
    if (!v.empty())
        h5::check(H5Dread(dset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), "H5Dread");
    return v;
}

std::vector<int64_t> read_int64_vector(hid_t dset) {
    std::vector<int64_t> v(h5::element_count(dset));
    if (!v.empty())
        h5::check(H5Dread(dset, H5T_NATIVE_INT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), "H5Dread");
    return v;
}

/// Every row for training, in order, and none for testing.
bool has_default_split(const sam_dataset &ds) {
    // Any test index, or a train count different from the rows of X, rules out the default at
    // once; otherwise each entry must equal its position, e.g. {0, 1, 2} for 3 rows. Zero rows
    // with both lists empty also counts as default.
    if (!ds.test_indices.empty() || ds.train_indices.size() != ds.X.rows)
        return false;
    for (size_t r = 0; r < ds.train_indices.size(); ++r)
        if (ds.train_indices[r] != static_cast<int64_t>(r))
            return false;
    return true;
}

} // namespace

void check_h5samd_extension(const std::string &path) {
    if (h5::file_extension(path) != ".h5samd")
        throw std::invalid_argument("Path must end with .h5samd");
}

// Rows per chunk so one chunk stays within kChunkBytes of floats. For 1000 columns that is 1048576
// / (4 * 1000) = 262 rows, capped by the row count. Empty matrices, and rows wider than 262144
// floats, get one row per chunk.
uint64_t matrix_chunk_rows(uint64_t rows, uint64_t cols) {
    if (rows == 0 || cols == 0 || cols > kChunkBytes / sizeof(float))
        return 1;
    return std::min(rows, kChunkBytes / (sizeof(float) * cols));
}

h5::handle create_float_matrix_dataset(hid_t file, const char *name, uint64_t rows, uint64_t cols) {
    return h5::create_matrix_dataset(file, name, H5T_NATIVE_FLOAT, rows, cols, matrix_chunk_rows(rows, cols));
}

void write_h5samd_items(hid_t file, const shared_vec<int8_t> &labels, const std::vector<std::string> &label_names,
                        const std::vector<cube_shape> &cube_shapes, const std::vector<double> &cube_resolutions,
                        const std::vector<int32_t> &scanlens, bool unsupervised) {
    h5::write_vector_dataset(file, "labels", H5T_NATIVE_INT8, labels.data(), labels.size());
    h5::write_string_dataset(file, "label_names", label_names);

    // Cube shapes are flattened row by row into an n x 2 int32 matrix, e.g. {(3,5), (2,4)} becomes
    // {3, 5, 2, 4}.
    std::vector<int32_t> shapes;
    shapes.reserve(cube_shapes.size() * 2);
    for (const cube_shape &s : cube_shapes) {
        shapes.push_back(s.first);
        shapes.push_back(s.second);
    }
    write_plain_dataset(file, "cube_shapes", H5T_NATIVE_INT32, {cube_shapes.size(), 2}, shapes.data());
    write_plain_dataset(file, "cube_resolutions", H5T_NATIVE_DOUBLE, {cube_resolutions.size()},
                        cube_resolutions.data());
    write_plain_dataset(file, "scanlens", H5T_NATIVE_INT32, {scanlens.size()}, scanlens.data());
    // The flag is stored as a scalar uint8, 1 or 0, and read_h5samd_items accepts only one value
    // there.
    const uint8_t flag = unsupervised ? 1 : 0;
    write_plain_dataset(file, "unsupervised", H5T_NATIVE_UINT8, {}, &flag);
}

void write_h5samd(const std::string &path, const sam_dataset &ds) {
    check_h5samd_extension(path);
    // The extension is checked before any library call, so a wrong path never creates or replaces
    // a file.
    h5::guard("write_h5samd", path, [&] {
        h5::library_start();
        h5::write_replacing(path, [&](hid_t file) {
            write_float_matrix(file, "X", ds.X);
            if (ds.labels) {
                write_h5samd_items(file, ds.labels->labels, ds.labels->label_names, ds.cube_shapes,
                                   ds.cube_resolutions, ds.scanlens, ds.unsupervised);
            } else {
                // Without labels the file still holds one (unlabeled) value per row.
                write_h5samd_items(file, shared_vec<int8_t>(ds.X.rows, LABEL_UNLABELED), {}, ds.cube_shapes,
                                   ds.cube_resolutions, ds.scanlens, ds.unsupervised);
            }
            // Z and V are written only when present; read_h5samd leaves them unset when the
            // datasets are absent.
            if (ds.Z)
                write_float_matrix(file, "Z", *ds.Z);
            if (ds.V)
                write_float_matrix(file, "V", *ds.V);
            // Only a split other than the default is stored, so files of
            // unsplit datasets keep their layout.
            if (!has_default_split(ds)) {
                h5::write_vector_dataset(file, "train_indices", H5T_NATIVE_INT64, ds.train_indices.data(),
                                         ds.train_indices.size());
                h5::write_vector_dataset(file, "test_indices", H5T_NATIVE_INT64, ds.test_indices.data(),
                                         ds.test_indices.size());
            }
        });
    });
}

// Fills the metadata of ds from the file. rows and cols are X's dimensions (0 when X is absent)
// and only set the defaults for scanlens and the split. Every dataset here is optional.
void read_h5samd_items(hid_t file, uint64_t rows, uint64_t cols, sam_dataset &ds) {
    // The flag is read before the labels because an unsupervised file keeps no labels.
    if (h5::exists(file, "unsupervised")) {
        h5::handle dset = open_dataset(file, "unsupervised");
        // One byte is set aside for the flag: more values are not a flag
        // (and would be read past it); none read leaves it false.
        const uint64_t n = h5::element_count(dset);
        if (n > 1)
            throw std::invalid_argument("'unsupervised' dataset must hold exactly one value");
        uint8_t flag = 0;
        if (n == 1)
            h5::check(H5Dread(dset, H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, &flag), "H5Dread");
        ds.unsupervised = flag != 0;
    }

    // Labels are kept only in a supervised file with at least one stored value; otherwise
    // ds.labels stays unset even when label names exist.
    std::vector<int8_t> values;
    std::vector<std::string> names;
    if (h5::exists(file, "labels"))
        values = h5::read_int8_vector(open_dataset(file, "labels"));
    if (h5::exists(file, "label_names"))
        names = h5::read_string_dataset(open_dataset(file, "label_names"));
    // The label count is not compared with the rows of X: the cube label
    // accessor checks the block it copies.
    if (!ds.unsupervised && !values.empty())
        ds.labels = sam_labels(std::move(values), std::move(names));

    if (h5::exists(file, "cube_shapes")) {
        h5::handle dset = open_dataset(file, "cube_shapes");
        const std::vector<hsize_t> dims = h5::dimensions(dset);
        // A shape table must be 2-D with exactly two columns before its values are paired.
        if (dims.size() != 2)
            throw std::runtime_error("'cube_shapes' dataset must be 2-D");
        if (dims[1] != 2)
            throw std::invalid_argument("'cube_shapes' dataset must have 2 columns (nlines, cols), not " +
                                        std::to_string(dims[1]));
        const std::vector<int32_t> flat = h5::read_int32_vector(dset);
        // Values are taken in pairs; a negative one names its cube by index, e.g. a bad flat[5]
        // reports cube 2.
        for (size_t i = 0; i + 1 < flat.size(); i += 2) {
            if (flat[i] < 0 || flat[i + 1] < 0)
                throw std::invalid_argument("'cube_shapes' holds a negative dimension for cube " +
                                            std::to_string(i / 2));
            ds.cube_shapes.emplace_back(flat[i], flat[i + 1]);
        }
    }

    // Not compared with the cubes either: the provenance table checks that
    // there is one resolution per cube.
    if (h5::exists(file, "cube_resolutions"))
        ds.cube_resolutions = read_double_vector(open_dataset(file, "cube_resolutions"));

    // Without stored scan lengths, each cube gets the width of X, e.g. 3 cubes and 128 columns
    // give {128, 128, 128}.
    if (h5::exists(file, "scanlens"))
        ds.scanlens = h5::read_int32_vector(open_dataset(file, "scanlens"));
    else
        ds.scanlens.assign(ds.cube_shapes.size(), static_cast<int32_t>(cols));

    // The default split is every row for training in order, none for testing, unshuffled: the same
    // split has_default_split recognises, so a file written without the lists reads back with the
    // split it had.
    ds.pad_value = 0.0f;
    ds.train_indices.resize(rows);
    for (uint64_t r = 0; r < rows; ++r)
        ds.train_indices[r] = static_cast<int64_t>(r);
    ds.test_indices.clear();
    ds.shuffled = false;
    // Each stored list replaces its default on its own; a file with only train_indices keeps an
    // empty test list.
    if (h5::exists(file, "train_indices"))
        ds.train_indices = read_int64_vector(open_dataset(file, "train_indices"));
    if (h5::exists(file, "test_indices"))
        ds.test_indices = read_int64_vector(open_dataset(file, "test_indices"));
}

sam_dataset read_h5samd(const std::string &path) {
    check_h5samd_extension(path);
    return h5::guard("read_h5samd", path, [&] {
        h5::handle file = h5::open_read_only(path);
        sam_dataset ds;
        // A file without X reads as an empty matrix, so the metadata get 0 rows and 0 columns: an
        // empty training list and scan lengths of 0.
        if (h5::exists(file, "X"))
            ds.X = h5::read_matrix_dataset<float>(open_dataset(file, "X"), H5T_NATIVE_FLOAT);
        read_h5samd_items(file, ds.X.rows, ds.X.cols, ds);
        if (h5::exists(file, "Z"))
            ds.Z = h5::read_matrix_dataset<float>(open_dataset(file, "Z"), H5T_NATIVE_FLOAT);
        if (h5::exists(file, "V"))
            ds.V = h5::read_matrix_dataset<float>(open_dataset(file, "V"), H5T_NATIVE_FLOAT);
        return ds;
    });
}

} // namespace veltrax
