// Text helpers shared by every layer.
#pragma once

#include <string>

namespace veltrax {

/// ASCII case folding (A-Z to a-z; every other byte unchanged), locale-free.
inline std::string fold_case(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace veltrax
