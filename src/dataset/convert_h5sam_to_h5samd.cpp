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
            // Pass 2: each input's rows go where one write of all of them would
            // put them (the rows it shares with a neighbour's chunk through the
            // library, first its head then its tail, then its whole chunks in
            // order, compressed on all threads and stored directly), read and
            // written a bounded number of chunks at a time.
            const uint64_t cr = matrix_chunk_rows(layout.total_rows, width);
            const uint64_t chunk_bytes = std::max<uint64_t>(1, cr * width * sizeof(float));
            const uint64_t piece_rows = std::max<uint64_t>(1, kBufferBytes / chunk_bytes) * cr;
            std::vector<int8_t> signals;
            matrix<float> block;
            uint64_t offset = 0;
            for (size_t i = 0; i < inputs.size(); ++i) {
                const std::string &path = input_paths[i];
                const uint64_t rows = cubes[i].rows, len = static_cast<uint64_t>(cubes[i].scanlen);
                // Reads are reported under the reader's name, as the eager read
                // was; writes under the conversion's.
                h5::file in;
                h5::dataset data;
                h5::guard("read_h5sam", path, [&] {
                    in = h5::file::open_read_only(path);
                    data = in.open_dataset("data");
                    // The buffers are sized from pass 1: a file changed in
                    // between must not make us read or write past them.
                    const std::vector<hsize_t> dims = data.dimensions();
                    if (dims.size() != 2 || dims[0] != rows || dims[1] != len)
                        throw std::runtime_error("Input " + path + " changed during the conversion.");
                });
                uint64_t done = 0;
                // Rows [first, first + n) of this input, padded, written to the output.
                const auto copy_rows = [&](uint64_t first, uint64_t n) {
                    if (n == 0)
                        return;
                    check_interrupt();
                    signals.resize(static_cast<size_t>(n * len));
                    if (len != 0)
                        h5::guard("read_h5sam", path, [&] {
                            h5::read_matrix_rows_into(data, H5T_NATIVE_INT8, 1, signals.data(), first, n, len);
                        });
                    if (block.rows != n)
                        block = matrix<float>::uninit(n, width);
                    convert_padded_rows(signals.data(), n, len, block.data(), width, pad_value);
                    h5::write_matrix_rows(x, H5T_NATIVE_FLOAT, sizeof(float), offset + first, n, block.data());
                    done += n;
                    converting.set(2 * i * kPart + 2 * kPart * done / rows);
                };
                const uint64_t end = offset + rows;
                const uint64_t k_first = (offset + cr - 1) / cr;
                const uint64_t k_end = end == layout.total_rows ? (end + cr - 1) / cr : end / cr;
                if (k_first >= k_end) {
                    copy_rows(0, rows); // within one chunk shared with a neighbour
                } else {
                    const uint64_t head = k_first * cr - offset;
                    const uint64_t tail = end - std::min(k_end * cr, end);
                    copy_rows(0, head);
                    copy_rows(rows - tail, tail);
                    for (uint64_t r = head; r < rows - tail; r += piece_rows)
                        copy_rows(r, std::min(piece_rows, rows - tail - r));
                }
                offset = end;
            }
            x.close();

            write_h5samd_items(file, layout.labels->labels, layout.labels->label_names, layout.cube_shapes,
                               layout.cube_resolutions, layout.scanlens, layout.unsupervised);
        });
    });
}

} // namespace veltrax
