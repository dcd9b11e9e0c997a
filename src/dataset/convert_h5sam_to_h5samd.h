// Streaming conversion of .h5sam scan files into one .h5samd dataset file,
// without building the dataset in memory.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace veltrax {

/// Pass 1 reads every input for its shape, resolution and labels; pass 2 reads
/// their signals again, a few chunks at a time, and writes them as padded
/// float32 rows. Peak memory: buffers of a few tens of MiB (and the labels),
/// whatever the size of the inputs.
/// Every argument and supervision check runs before the output is created; the
/// output is written under a temporary name and renamed over `output_path`
/// only when complete.
void convert_h5sam_to_h5samd(const std::vector<std::string> &input_paths, const std::string &output_path,
                             float pad_value = 0.0f, std::optional<bool> unsupervised = std::nullopt);

} // namespace veltrax
