// Failures that carry more than a message, so that callers (and the Python
// bindings) can tell them apart: an operating-system error on a named file,
// and memory that could not be had for a buffer of a known size.
#pragma once

#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace veltrax {

/// The system refused a file (`code` is its errno: ENOENT, EACCES, ...).
/// A runtime error, so that callers that catch those keep working.
class file_error : public std::runtime_error {
public:
    file_error(int code, std::string path, const std::string &message)
        : std::runtime_error(message), code_(code), path_(std::move(path)) {}
    int code() const { return code_; }
    const std::string &path() const { return path_; }

private:
    int code_;
    std::string path_;
};

/// 1234567 -> "1,234,567": sizes in messages are read by people.
inline std::string grouped(uint64_t v) {
    std::string digits = std::to_string(v), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

/// A buffer of `bytes` could not be allocated.
class allocation_error : public std::bad_alloc {
public:
    explicit allocation_error(uint64_t bytes)
        : bytes_(bytes), message_("cannot allocate " + grouped(bytes) + " bytes" + in_units(bytes)) {}
    uint64_t bytes() const { return bytes_; }
    const char *what() const noexcept override { return message_.c_str(); }

private:
    static std::string in_units(uint64_t bytes) {
        const char *units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
        double v = static_cast<double>(bytes);
        int u = -1;
        while (v >= 1024.0 && u < 5) {
            v /= 1024.0;
            ++u;
        }
        if (u < 0)
            return "";
        char buf[32];
        std::snprintf(buf, sizeof buf, " (%.1f %s)", v, units[u]);
        return buf;
    }

    uint64_t bytes_;
    std::string message_;
};

} // namespace veltrax
