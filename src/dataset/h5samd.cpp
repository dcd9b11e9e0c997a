/*
 * Writes and reads .h5samd dataset files. A write takes a snapshot of the dataset, then, inside
 * one replacing write, stores X, the label and geometry items, Z and V when present, and the split
 * only when it differs from the default. A read opens the file, refuses a scan file, loads X, then
 * fills supervision, labels, geometry and split from the items, then Z and V. read_h5samd_items is
 * shared with the lazy opener, which passes the rows and cols of X so the defaults for scanlens
 * and the split can be built without the matrix.
 */
#include "dataset/h5samd.h"

#include <algorithm>
#include <stdexcept>

#include "io/file_paths.h"
#include "io/h5_chunk_codec.h"
#include "io/h5_strings.h"
#include "io/replacing_writer.h"

namespace veltrax {

namespace {

// The chunk row count comes from matrix_chunk_rows, the same rule create_float_matrix_dataset
// uses, so matrices written whole and matrices created then filled get one chunk layout.
void write_float_matrix(hid_t file, const char *name, const_matrix_view<float> m) {
    h5::write_matrix_dataset(file, name, H5T_NATIVE_FLOAT, sizeof(float), m.data(), m.rows, m.cols,
                             matrix_chunk_rows(m.rows, m.cols));
}

/// Every row for training, in order, and none for testing.
bool has_default_split(const h5samd_snapshot &ds) {
    // A non-empty test set, or a train count other than the rows of X, rules out the default at
    // once; e.g. 4 rows with train {0,1,2,3} and no test is the default, while {1,0,2,3} fails in
    // the loop below.
    if (!ds.test_indices.empty() || ds.train_indices.size() != ds.X.rows)
        return false;
    for (size_t r = 0; r < ds.train_indices.size(); ++r)
        if (ds.train_indices[r] != static_cast<int64_t>(r))
            return false;
    return true;
}

} // namespace

void check_h5samd_extension(const std::string &path) {
    // Called before any file is opened or created, so a wrong name fails without touching storage.
    if (!has_extension(path, ".h5samd", false))
        throw std::invalid_argument("Path must end with .h5samd");
}

uint64_t matrix_chunk_rows(uint64_t rows, uint64_t cols) {
    return h5::chunk_rows(rows, cols, sizeof(float));
}

h5::handle create_float_matrix_dataset(hid_t file, const char *name, uint64_t rows, uint64_t cols) {
    return h5::create_matrix_dataset(file, name, H5T_NATIVE_FLOAT, rows, cols, matrix_chunk_rows(rows, cols));
}

void write_h5samd_items(hid_t file, const shared_vec<int8_t> &labels, const std::vector<std::string> &label_names,
                        const std::vector<cube_shape> &cube_shapes, const std::vector<double> &cube_resolutions,
                        const std::vector<int32_t> &scanlens, bool unsupervised) {
    // Labels are always written; write_h5samd passes one LABEL_UNLABELED value per row when the
    // dataset has none.
    h5::write_vector_dataset(file, "labels", H5T_NATIVE_INT8, labels.data(), labels.size());
    h5::write_string_dataset(file, "label_names", label_names);

    // The shapes go out as an n x 2 int32 table flattened row by row: {(3,4),(5,6)} becomes
    // 3,4,5,6, which read_h5samd_items splits back into pairs.
    std::vector<int32_t> shapes;
    shapes.reserve(cube_shapes.size() * 2);
    for (const cube_shape &s : cube_shapes) {
        shapes.push_back(s.first);
        shapes.push_back(s.second);
    }
    h5::write_plain_dataset(file, "cube_shapes", H5T_NATIVE_INT32, {cube_shapes.size(), 2}, shapes.data());
    h5::write_plain_dataset(file, "cube_resolutions", H5T_NATIVE_DOUBLE, {cube_resolutions.size()},
                        cube_resolutions.data());
    h5::write_plain_dataset(file, "scanlens", H5T_NATIVE_INT32, {scanlens.size()}, scanlens.data());
    // Stored as a scalar (empty dimension list) uint8, 1 when unsupervised and 0 otherwise.
    const uint8_t flag = unsupervised ? 1 : 0;
    h5::write_plain_dataset(file, "unsupervised", H5T_NATIVE_UINT8, {}, &flag);
}

// The matrices are taken as views without copying their elements; sharing each storage into
// buffers keeps those elements alive even if the dataset later replaces X, Z or V.
h5samd_snapshot::h5samd_snapshot(const sam_dataset &ds)
    : X(ds.X.view()), labels(ds.labels), cube_shapes(ds.cube_shapes), cube_resolutions(ds.cube_resolutions),
      scanlens(ds.scanlens), unsupervised(ds.unsupervised), train_indices(ds.train_indices),
      test_indices(ds.test_indices) {
    buffers.push_back(ds.X.storage.share());
    if (ds.Z) {
        Z = ds.Z->view();
        buffers.push_back(ds.Z->storage.share());
    }
    if (ds.V) {
        V = ds.V->view();
        buffers.push_back(ds.V->storage.share());
    }
}

// Builds a snapshot and forwards to the overload below, so both entry points write the same items.
void write_h5samd(const std::string &path, const sam_dataset &ds) { write_h5samd(path, h5samd_snapshot(ds)); }

void write_h5samd(const std::string &path, const h5samd_snapshot &ds) {
    check_h5samd_extension(path);
    h5::guard("write_h5samd", path, [&] {
        h5::library_start();
        h5::write_replacing(path, [&](hid_t file) {
            // Items are looked up by name when read, so their order in the file does not matter to
            // the reader.
            write_float_matrix(file, "X", ds.X);
            if (ds.labels) {
                write_h5samd_items(file, ds.labels->labels, ds.labels->label_names, ds.cube_shapes,
                                   ds.cube_resolutions, ds.scanlens, ds.unsupervised);
            } else {
                // Without labels the file still holds one (unlabeled) value per row.
                write_h5samd_items(file, shared_vec<int8_t>(ds.X.rows, LABEL_UNLABELED), {}, ds.cube_shapes,
                                   ds.cube_resolutions, ds.scanlens, ds.unsupervised);
            }
            // Z and V are written only when set; read_h5samd and open_h5samd treat a missing one
            // as not set.
            if (ds.Z)
                write_float_matrix(file, "Z", *ds.Z);
            if (ds.V)
                write_float_matrix(file, "V", *ds.V);
            // Only a split other than the default is stored, so files of
            // unsplit datasets keep their layout.
            if (!has_default_split(ds)) {
                // Both vectors are written together, so a file holds either both split items or
                // neither.
                h5::write_vector_dataset(file, "train_indices", H5T_NATIVE_INT64, ds.train_indices.data(),
                                         ds.train_indices.size());
                h5::write_vector_dataset(file, "test_indices", H5T_NATIVE_INT64, ds.test_indices.data(),
                                         ds.test_indices.size());
            }
        });
    });
}

// Only a file with no X but both header and data counts as a scan file; any file with X passes,
// whatever else it holds.
void check_dataset_file(hid_t file) {
    if (!h5::exists(file, "X") && h5::exists(file, "header") && h5::exists(file, "data"))
        throw h5::error("this is a scan file (.h5sam: it holds 'header' and 'data' and no 'X'), not a dataset "
                        "file (.h5samd); convert it into a dataset first");
}

void read_h5samd_items(hid_t file_id, uint64_t rows, uint64_t cols, sam_dataset &ds) {
    // A reference of its own to the caller's file, which the handle gives back.
    h5::check(H5Iinc_ref(file_id), "H5Iinc_ref");
    const h5::location file(file_id);
    // Read before the labels, since whether they are kept depends on this flag; without the item
    // ds.unsupervised is left unchanged.
    if (file.exists("unsupervised")) {
        const h5::dataset dset = file.open_dataset("unsupervised");
        // One byte is set aside for the flag: more values are not a flag
        // (and would be read past it); none read leaves it false.
        const uint64_t n = dset.element_count();
        if (n > 1)
            throw std::invalid_argument("'unsupervised' dataset must hold exactly one value");
        uint8_t flag = 0;
        if (n == 1)
            h5::check(H5Dread(dset, H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, &flag), "H5Dread");
        ds.unsupervised = flag != 0;
    }

    // These stay empty when their items are missing; labels are set below only when the dataset is
    // supervised and at least one label is stored, so the labels of an unsupervised file are not
    // loaded.
    std::vector<int8_t> values;
    std::vector<std::string> names;
    if (file.exists("labels"))
        values = h5::read_vector<int8_t>(file.open_dataset("labels"));
    if (file.exists("label_names"))
        names = h5::read_string_dataset(file.open_dataset("label_names"));
    // The label count is not compared with the rows of X: the cube label
    // accessor checks the block it copies.
    if (!ds.unsupervised && !values.empty())
        ds.labels = sam_labels(std::move(values), std::move(names));

    if (file.exists("cube_shapes")) {
        const h5::dataset dset = file.open_dataset("cube_shapes");
        const std::vector<hsize_t> dims = dset.dimensions();
        // The dimensions are checked before reading so the flat vector can be split into pairs: a
        // 3 x 2 table reads as a,b,c,d,e,f and gives cubes (a,b), (c,d), (e,f).
        if (dims.size() != 2)
            throw std::runtime_error("'cube_shapes' dataset must be 2-D");
        if (dims[1] != 2)
            throw std::invalid_argument("'cube_shapes' dataset must have 2 columns (nlines, cols), not " +
                                        std::to_string(dims[1]));
        const std::vector<int32_t> flat = h5::read_vector<int32_t>(dset);
        // The bound i + 1 < size stops before a lone trailing value; each pair is checked before
        // it is appended, and i / 2 names the cube (values 4 and 5 belong to cube 2).
        for (size_t i = 0; i + 1 < flat.size(); i += 2) {
            if (flat[i] < 0 || flat[i + 1] < 0)
                throw std::invalid_argument("'cube_shapes' holds a negative dimension for cube " +
                                            std::to_string(i / 2));
            ds.cube_shapes.emplace_back(flat[i], flat[i + 1]);
        }
    }

    // Not compared with the cubes either: the provenance table checks that
    // there is one resolution per cube.
    if (file.exists("cube_resolutions"))
        ds.cube_resolutions = h5::read_vector<double>(file.open_dataset("cube_resolutions"));

    // Without stored lengths every cube gets the width of X: 3 cubes and 512 cols give {512, 512,
    // 512}.
    if (file.exists("scanlens"))
        ds.scanlens = h5::read_vector<int32_t>(file.open_dataset("scanlens"));
    else
        ds.scanlens.assign(ds.cube_shapes.size(), static_cast<int32_t>(cols));

    // The pad value is not among the stored items, so it is reset to 0 here.
    ds.pad_value = 0.0f;
    // The default split is built first and only replaced by stored vectors, matching
    // has_default_split on the write side: a file written with the default has neither item and
    // reads back with every row for training.
    ds.train_indices.resize(rows);
    for (uint64_t r = 0; r < rows; ++r)
        ds.train_indices[r] = static_cast<int64_t>(r);
    ds.test_indices.clear();
    ds.shuffled = false;
    if (file.exists("train_indices"))
        ds.train_indices = h5::read_vector<int64_t>(file.open_dataset("train_indices"));
    if (file.exists("test_indices"))
        ds.test_indices = h5::read_vector<int64_t>(file.open_dataset("test_indices"));
}

sam_dataset read_h5samd(const std::string &path) {
    check_h5samd_extension(path);
    return h5::guard("read_h5samd", path, [&] {
        const h5::file file = h5::file::open_read_only(path);
        sam_dataset ds;
        check_dataset_file(file);
        // X is optional: without it ds.X keeps its empty shape, and the items are read with 0 rows
        // and 0 cols.
        if (file.exists("X"))
            ds.X = h5::read_matrix_dataset<float>(file.open_dataset("X"), H5T_NATIVE_FLOAT);
        // Read after X because the scanlens and split defaults depend on its rows and cols.
        read_h5samd_items(file, ds.X.rows, ds.X.cols, ds);
        if (file.exists("Z"))
            ds.Z = h5::read_matrix_dataset<float>(file.open_dataset("Z"), H5T_NATIVE_FLOAT);
        if (file.exists("V"))
            ds.V = h5::read_matrix_dataset<float>(file.open_dataset("V"), H5T_NATIVE_FLOAT);
        return ds;
    });
}

} // namespace veltrax
