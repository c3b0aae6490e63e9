#pragma once
// Text forms of values in log lines: True/False, None, b'...' for bytes, exceptions by message.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/JsonText.h"

namespace tavrix {

// Marks binary data (meter answers) so it is logged in the b'...' form.
struct BytesText {
    std::string_view bytes;
};

std::string bytesRepr(std::string_view bytes);
// bytesRepr(bytes) appended to `out` (a log line made in one piece).
void appendBytesRepr(std::string& out, std::string_view bytes);

// A copy of `value` for a log line: every member named "token" or whose name contains
// "password" (any case, any depth) holds "***" instead of its value.
Json maskSecrets(const Json& value);

inline std::string logText(const std::string& s) { return s; }
inline std::string logText(std::string_view s) { return std::string(s); }
inline std::string logText(const char* s) { return s ? s : "None"; }
inline std::string logText(char c) { return std::string(1, c); }
inline std::string logText(bool b) { return b ? "True" : "False"; }
inline std::string logText(BytesText b) { return bytesRepr(b.bytes); }
inline std::string logText(const std::exception& e) { return e.what(); }
inline std::string logText(std::nullopt_t) { return "None"; }
inline std::string logText(const Json& j) {
    return j.is_string() ? j.get<std::string>() : toJsonText(j);
}
template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>) && (!std::is_same_v<T, char>)
std::string logText(T v) {
    return std::to_string(v);
}
template <class T>
    requires std::is_floating_point_v<T>
std::string logText(T v) {
    return formatFloat(static_cast<double>(v));
}
template <class T>
std::string logText(const std::optional<T>& v) {
    return v ? logText(*v) : std::string("None");
}

// `text` as it may stand in a log line: line breaks and the other control characters but the
// tab escaped as in the b'...' form (\n, \r, \xNN), so no text from a peer or a client can
// begin a line of its own.
std::string oneLine(std::string text);

// Pieces joined with single blanks, as every log line's message is made. Every piece but a
// string literal (the service's own words, which may begin with a line break) is made one line.
template <class... A>
std::string joinPieces(const A&... pieces) {
    std::string out;
    bool first = true;
    [[maybe_unused]] auto piece = [](const auto& p) {
        using P = std::remove_cvref_t<decltype(p)>;
        if constexpr (std::is_array_v<P>) return logText(p);
        else return oneLine(logText(p));
    };
    ((out += (first ? "" : " "), out += piece(pieces), first = false), ...);
    return out;
}

}  // namespace tavrix
