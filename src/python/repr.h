// Pieces of the readable reprs of the four classes ("<SAMScan 200×200×1024 int8, ...>").
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace veltrax::py::repr {

/// A number in its shortest usual form (250, 12.5, 1e-05).
inline std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

inline std::string count(uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

/// "a×b" or "a×b×c" (multiplication sign, as in array shapes written by hand).
inline std::string dims(std::initializer_list<int64_t> ds) {
    std::string out;
    for (int64_t d : ds)
        out += (out.empty() ? "" : "\u00d7") + std::to_string(d);
    return out;
}

/// The first `limit` names joined by ", ", then an ellipsis for the rest.
inline std::string names(const std::vector<std::string> &v, size_t limit = 6) {
    std::string out;
    for (size_t i = 0; i < v.size() && i < limit; ++i)
        out += (i ? ", " : "") + v[i];
    if (v.size() > limit)
        out += ", \u2026";
    return out;
}

} // namespace veltrax::py::repr
