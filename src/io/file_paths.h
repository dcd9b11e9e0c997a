// File names: extensions and the checks of the file routines.
#pragma once

#include <string>
#include <vector>

namespace veltrax {

/// The extension of the path's file name, from its last dot; a name whose only
/// dot is its first character has none ("" then).
std::string file_extension(const std::string &path);

/// True when the path's extension is `ext`: exactly, or with `folded` after
/// ASCII case folding of the path's (`ext` given in lower case).
bool has_extension(const std::string &path, const std::string &ext, bool folded);

/// Accepts the path when its extension, case folded, equals one of `allowed`;
/// otherwise std::invalid_argument "Unsupported file extension for path: " + path.
void check_extension(const std::string &path, const std::vector<std::string> &allowed);

} // namespace veltrax
