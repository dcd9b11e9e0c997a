#include "dataset/convert_h5sam_to_h5samd.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "base/interrupt.h"
#include "dataset/dataset_assembly.h"
#include "dataset/sam_dataset.h"
#include "io/file_paths.h"
#include "io/h5_chunk_codec.h"
#include "io/replacing_writer.h"
#include "io/h5sam.h"
#include "dataset/h5samd.h"

namespace veltrax {

namespace {

/// Float rows held between reading and writing: whole output chunks, about this many bytes.
constexpr uint64_t kBufferBytes = uint64_t(32) << 20;

/// What pass 1 keeps of one input: its cube (whose labels point into `labels`).
struct input_summary {
    cube_part cube;
    sam_labels labels;
};

input_summary summarize(const std::string &path) {
    h5sam_summary c = read_h5sam_summary(path);
    const sam_header &h = c.header;
    if (h.nlines < 0 || h.scanspline < 0)
        throw std::invalid_argument("Input " + path + ": header grid (nlines, scanspline) must be non-negative "
                                                      "32-bit values.");
    if (!fits_int32(h.nlines) || !fits_int32(h.scanspline))
        throw std::invalid_argument("Input " + path + ": header grid (nlines, scanspline) too large: each must "
                                                      "be at most 2147483647.");
    if (c.cols > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        throw std::invalid_argument("Input " + path + ": scan length does not fit 32 bits.");
    // The cube's grid comes from the header and its rows from the matrix; if
    // they disagree every later cube would be read from the wrong rows.
    if (static_cast<uint64_t>(h.nlines) * static_cast<uint64_t>(h.scanspline) != c.rows)
        throw std::invalid_argument("Input " + path + ": data mismatch with header (nlines * scanspline is " +
                                    std::to_string(h.nlines * h.scanspline) + ", data has " +
                                    std::to_string(c.rows) + " rows).");
    input_summary s;
    s.cube.name = "Input " + path;
    s.cube.rows = c.rows;
    s.cube.scanlen = static_cast<int32_t>(c.cols);
    s.cube.shape = {static_cast<int32_t>(h.nlines), static_cast<int32_t>(h.scanspline)};
    s.cube.resolution = h.resolution;
    s.labels = std::move(c.labels);
    return s;
}

} // namespace

void convert_h5sam_to_h5samd(const std::vector<std::string> &input_paths, const std::string &output_path,
                             float pad_value, std::optional<bool> unsupervised) {
    if (!has_extension(output_path, ".h5samd", false))
        throw std::invalid_argument("Output path must end with .h5samd");
    if (input_paths.empty())
        throw std::invalid_argument("At least one input path is required.");
    for (const std::string &p : input_paths)
        if (!has_extension(p, ".h5sam", false))
            throw std::invalid_argument("Input path must be a .h5sam file: " + p);

    // Progress counts each input as two equal parts of pass 2, by its rows
    // (sizes are known only after pass 1, which reads no signals).
    constexpr uint64_t kPart = uint64_t(1) << 20;
    const uint64_t n_inputs = input_paths.size();
    progress converting("convert", 2 * n_inputs * kPart);

    // Pass 1: shapes and labels, the signals left in the files.
    std::vector<input_summary> inputs;
    inputs.reserve(input_paths.size());
    for (const std::string &path : input_paths) {
        check_interrupt();
        inputs.push_back(summarize(path));
    }
    std::vector<cube_part> cubes;
    cubes.reserve(inputs.size());
    for (input_summary &s : inputs) {
        s.cube.labels = &s.labels;
        cubes.push_back(s.cube);
    }
    // Stored labels even when unsupervised; readers ignore them then.
    const dataset_layout layout = plan_dataset(cubes, unsupervised, true);
    const uint64_t width = layout.width;

    h5::guard("convert_h5sam_to_h5samd", output_path, [&] {
        h5::library_start();
        h5::write_replacing(output_path, [&](hid_t file) {
            h5::handle x = create_float_matrix_dataset(file, "X", layout.total_rows, width);
            // Pass 2: rows stream through a buffer of whole output chunks,
            // which leave in order, each compressed on all threads and stored
            // with a direct write: the file the dataset writer makes, with
            // memory bounded by the buffer whatever the size of the inputs.
            const uint64_t cr = matrix_chunk_rows(layout.total_rows, width);
            const uint64_t chunk_bytes = std::max<uint64_t>(1, cr * width * sizeof(float));
            const uint64_t buffer_rows =
                std::min<uint64_t>(layout.total_rows, std::max<uint64_t>(1, kBufferBytes / chunk_bytes) * cr);
            matrix<float> pending = matrix<float>::uninit(buffer_rows, width);
            uint64_t filled = 0, written = 0;
            // Writes the whole chunks buffered (with `last`, everything left).
            const auto flush = [&](bool last) {
                const uint64_t n = last ? filled : filled / cr * cr;
                if (n == 0)
                    return;
                h5::write_matrix_rows(x, H5T_NATIVE_FLOAT, sizeof(float), written, n, pending.data());
                if (filled > n)
                    std::memmove(pending.data(), pending.row(n), static_cast<size_t>((filled - n) * width) * sizeof(float));
                filled -= n;
                written += n;
            };
            std::vector<int8_t> signals;
            for (size_t i = 0; i < inputs.size(); ++i) {
                const std::string &path = input_paths[i];
                const uint64_t rows = cubes[i].rows, len = static_cast<uint64_t>(cubes[i].scanlen);
                // Reported under the reader's name, as the eager read was.
                h5::guard("read_h5sam", path, [&] {
                    const h5::file in = h5::file::open_read_only(path);
                    const h5::dataset data = in.open_dataset("data");
                    // The buffers are sized from pass 1: a file changed in
                    // between must not make us read or write past them.
                    const std::vector<hsize_t> dims = data.dimensions();
                    if (dims.size() != 2 || dims[0] != rows || dims[1] != len)
                        throw std::runtime_error("Input " + path + " changed during the conversion.");
                    for (uint64_t r0 = 0; r0 < rows;) {
                        check_interrupt();
                        const uint64_t n = std::min(rows - r0, buffer_rows - filled);
                        signals.resize(static_cast<size_t>(n * len));
                        if (len != 0)
                            h5::read_matrix_rows_into(data, H5T_NATIVE_INT8, 1, signals.data(), r0, n, len);
                        convert_padded_rows(signals.data(), n, len, pending.row(filled), width, pad_value);
                        filled += n;
                        r0 += n;
                        if (filled == buffer_rows)
                            flush(false);
                        converting.set(2 * i * kPart + 2 * kPart * r0 / rows);
                    }
                });
            }
            flush(true);
            x.close();

            write_h5samd_items(file, layout.labels->labels, layout.labels->label_names, layout.cube_shapes,
                               layout.cube_resolutions, layout.scanlens, layout.unsupervised);
        });
    });
}

} // namespace veltrax
