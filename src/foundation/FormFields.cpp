/*
 * Picks the "payload" field out of a URL-encoded form body. The search splits the still encoded
 * body at each "&" and each field at its first "=", and decodes afterwards, so an escaped "%26" or
 * "%3D" in a value cannot split it.
 */
#include "foundation/FormFields.h"

#include <cstddef>

namespace tavrix {

namespace {

// Value of one hex digit in either case, or -1, which formDecode takes as a broken escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// URL-decoding of a form field: "+" is a blank, "%XX" a byte; a broken escape stays as it is.
std::string formDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() &&
                   hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            // "%2B" gives 2 * 16 + 11 = 43, a literal "+".
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> formPayload(std::string_view body) {
    std::size_t start = 0;
    // An empty body still makes one pass, with an empty field that has no "=".
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string_view::npos) end = body.size();
        std::string_view field = body.substr(start, end - start);
        std::size_t eq = field.find('=');
        if (eq != std::string_view::npos && eq + 1 < field.size() &&
            formDecode(field.substr(0, eq)) == "payload")
            return formDecode(field.substr(eq + 1));
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace tavrix
