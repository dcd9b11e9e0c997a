/*
 * Extension checks built on std::filesystem's extension(), which keeps the leading dot, so `ext`
 * and the entries of `allowed` include it.
 */
#include "io/file_paths.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "base/text.h"

namespace veltrax {

std::string file_extension(const std::string &path) { return std::filesystem::path(path).extension().string(); }

bool has_extension(const std::string &path, const std::string &ext, bool folded) {
    const std::string own = file_extension(path);
    return (folded ? fold_case(own) : own) == ext;
}

void check_extension(const std::string &path, const std::vector<std::string> &allowed) {
    // Only the path's extension is folded; entries of `allowed` are compared as given, so they
    // must be lower case.
    const std::string ext = fold_case(file_extension(path));
    if (std::find(allowed.begin(), allowed.end(), ext) == allowed.end())
        throw std::invalid_argument("Unsupported file extension for path: " + path);
}

} // namespace veltrax
