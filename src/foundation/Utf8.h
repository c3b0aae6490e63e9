#pragma once
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <optional>
#include <string_view>

namespace tavrix {

// Where and why text stops being UTF-8.
struct Utf8Fault {
    enum class Kind { InvalidStart, InvalidContinuation, Truncated };
    Kind kind;
    std::size_t start;  // the first byte of the sequence that breaks
    std::size_t at;     // the byte that breaks it (the start byte itself for an invalid start)
};

// The first fault of `text`; none when it is well-formed.
std::optional<Utf8Fault> utf8Fault(std::string_view text);
inline bool isUtf8(std::string_view text) { return !utf8Fault(text); }

}  // namespace tavrix
