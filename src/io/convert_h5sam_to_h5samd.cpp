#include "io/convert_h5sam_to_h5samd.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "dataset/sam_dataset.h"
#include "io/h5_helpers.h"
#include "io/h5sam.h"
#include "io/h5samd.h"

namespace veltrax {

namespace {

/// What pass 1 keeps of one input.
struct input_summary {
    uint64_t rows = 0;
    int32_t scanlen = 0;
    cube_shape shape;
    double resolution = 0.0;
    sam_labels labels;
};

bool fits_int32(int64_t v) { return v >= 0 && v <= std::numeric_limits<int32_t>::max(); }

input_summary summarize(const std::string &path) {
    h5sam_contents c = read_h5sam(path);
    const sam_header &h = c.header;
    if (h.nlines < 0 || h.scanspline < 0)
        throw std::invalid_argument("Input " + path + ": header grid (nlines, scanspline) must be non-negative "
                                                      "32-bit values.");
    if (!fits_int32(h.nlines) || !fits_int32(h.scanspline))
        throw std::invalid_argument("Input " + path + ": header grid (nlines, scanspline) too large: each must "
                                                      "be at most 2147483647.");
    if (c.data.cols > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        throw std::invalid_argument("Input " + path + ": scan length does not fit 32 bits.");
    // The cube's grid comes from the header and its rows from the matrix; if
    // they disagree every later cube would be read from the wrong rows.
    if (static_cast<uint64_t>(h.nlines) * static_cast<uint64_t>(h.scanspline) != c.data.rows)
        throw std::invalid_argument("Input " + path + ": data mismatch with header (nlines * scanspline is " +
                                    std::to_string(h.nlines * h.scanspline) + ", data has " +
                                    std::to_string(c.data.rows) + " rows).");
    input_summary s;
    s.rows = c.data.rows;
    s.scanlen = static_cast<int32_t>(c.data.cols);
    s.shape = {static_cast<int32_t>(h.nlines), static_cast<int32_t>(h.scanspline)};
    s.resolution = h.resolution;
    s.labels = std::move(c.labels);
    return s;
}

} // namespace

void convert_h5sam_to_h5samd(const std::vector<std::string> &input_paths, const std::string &output_path,
                             float pad_value, std::optional<bool> unsupervised) {
    if (h5::file_extension(output_path) != ".h5samd")
        throw std::invalid_argument("Output path must end with .h5samd");
    if (input_paths.empty())
        throw std::invalid_argument("At least one input path is required.");
    for (const std::string &p : input_paths)
        if (h5::file_extension(p) != ".h5sam")
            throw std::invalid_argument("Input path must be a .h5sam file: " + p);

    // Pass 1: shapes and labels; each input's signals are released at once.
    std::vector<input_summary> inputs;
    inputs.reserve(input_paths.size());
    uint64_t total_rows = 0;
    int32_t maxlen = 0;
    for (size_t i = 0; i < input_paths.size(); ++i) {
        inputs.push_back(summarize(input_paths[i]));
        total_rows += inputs.back().rows;
        maxlen = std::max(maxlen, inputs.back().scanlen);
    }

    sam_labels out_labels;
    if (inputs.size() == 1) {
        out_labels = inputs[0].labels.copy();
    } else {
        std::vector<sam_labels> sets;
        sets.reserve(inputs.size());
        for (const input_summary &s : inputs)
            sets.push_back(s.labels);
        out_labels = merge_labels(sets);
    }

    bool unsup;
    if (unsupervised)
        unsup = *unsupervised;
    else
        unsup = std::any_of(inputs.begin(), inputs.end(), [](const input_summary &s) { return !s.labels.is_labeled(); });
    if (!unsup) {
        for (size_t i = 0; i < inputs.size(); ++i)
            if (!inputs[i].labels.is_labeled())
                throw std::invalid_argument("Cube " + std::to_string(i) +
                                            " is unlabeled but dataset is supervised. Either set unsupervised=true "
                                            "or ensure all cubes have labels.");
        // One label per row or the merged labels would be shifted against X.
        for (size_t i = 0; i < inputs.size(); ++i)
            if (inputs[i].labels.size() != inputs[i].rows)
                throw std::invalid_argument("Input " + input_paths[i] + " has " +
                                            std::to_string(inputs[i].labels.size()) + " labels for " +
                                            std::to_string(inputs[i].rows) + " signals.");
    }

    std::vector<cube_shape> shapes;
    std::vector<double> resolutions;
    std::vector<int32_t> scanlens;
    for (const input_summary &s : inputs) {
        shapes.push_back(s.shape);
        resolutions.push_back(s.resolution);
        scanlens.push_back(s.scanlen);
    }
    const uint64_t width = static_cast<uint64_t>(maxlen);

    h5::guard("convert_h5sam_to_h5samd", output_path, [&] {
        h5::library_start();
        h5::write_replacing(output_path, [&](hid_t file) {
            h5::handle x = create_float_matrix_dataset(file, "X", total_rows, width);

            // Pass 2: one input and one float32 block in memory at a time.
            uint64_t offset = 0;
            for (size_t i = 0; i < inputs.size(); ++i) {
                array2d<float> block;
                {
                    h5sam_contents c = read_h5sam(input_paths[i]);
                    // The block is sized from pass 1: a file changed in between
                    // must not make us read or write past either buffer.
                    if (c.data.rows != inputs[i].rows || c.data.cols != static_cast<uint64_t>(inputs[i].scanlen))
                        throw std::runtime_error("Input " + input_paths[i] + " changed during the conversion.");
                    block = array2d<float>::uninit(c.data.rows, width);
                    convert_padded_rows(c.data.data(), c.data.rows, c.data.cols, block.data(), width, pad_value);
                } // the input's int8 matrix is released before the block is written
                // Whole chunks of the block are compressed on all threads; the
                // chunks it shares with its neighbours are merged by the library.
                h5::write_matrix_rows(x, H5T_NATIVE_FLOAT, sizeof(float), offset, block.rows, block.data());
                offset += block.rows;
            }
            x.close();

            // Stored labels even when unsupervised; readers ignore them then.
            write_h5samd_items(file, out_labels.labels, out_labels.label_names, shapes, resolutions, scanlens, unsup);
        });
    });
}

} // namespace veltrax
