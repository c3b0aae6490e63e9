/*
 * Turns raw values into text fit for a log line. appendBytesRepr does the work for bytes and
 * bytesRepr only wraps it; oneLine treats text that is already built, and maskSecrets walks a Json
 * tree and returns a masked copy, leaving its input as it was.
 */
#include "foundation/LogText.h"

#include <algorithm>
#include <cctype>

namespace tavrix {

std::string bytesRepr(std::string_view bytes) {
    std::string out;
    appendBytesRepr(out, bytes);
    return out;
}

void appendBytesRepr(std::string& out, std::string_view bytes) {
    // Python picks double quotes only when the data holds a single quote and no double quote.
    bool hasSingle = bytes.find('\'') != std::string_view::npos;
    bool hasDouble = bytes.find('"') != std::string_view::npos;
    // Bytes holding only a single quote, such as it's, come out as b"it's"; with both kinds
    // present the single quote encloses, and each inner one gets a backslash.
    char quote = (hasSingle && !hasDouble) ? '"' : '\'';
    out.reserve(out.size() + bytes.size() + 3);
    out += 'b';
    out += quote;
    // Unsigned, so that a byte from 0x80 up gives a valid index into the digits: 0xe9 splits into
    // 14 and 9 and reads \xe9.
    for (unsigned char c : bytes) {
        if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\\') out += "\\\\";
        else if (c == static_cast<unsigned char>(quote)) { out += '\\'; out += static_cast<char>(c); }
        else if (c < 0x20 || c >= 0x7f) {
            static const char* hex = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else out += static_cast<char>(c);
    }
    out += quote;
}

std::string oneLine(std::string text) {
    // Bytes from 0x80 up do not count as control characters, so UTF-8 text passes unchanged.
    auto isControl = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; };
    auto first = std::find_if(text.begin(), text.end(), [&](char c) { return isControl(static_cast<unsigned char>(c)); });
    if (first == text.end()) return text;
    std::string out(text.begin(), first);
    out.reserve(text.size() + 8);
    static const char* hex = "0123456789abcdef";
    for (auto it = first; it != text.end(); ++it) {
        const auto c = static_cast<unsigned char>(*it);
        if (!isControl(c)) out += *it;
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

Json maskSecrets(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& e : value) out.push_back(maskSecrets(e));
        return out;
    }
    if (!value.is_object()) return value;
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
        std::string name = it.key();
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        bool secret = name == "token" || name.find("password") != std::string::npos;
        // A secret is replaced whole, so an object or array under that name is not walked. The
        // lower-cased name serves only the test; the copy keeps the key's own spelling.
        out[it.key()] = secret ? Json("***") : maskSecrets(it.value());
    }
    return out;
}

}  // namespace tavrix
