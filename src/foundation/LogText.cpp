#include "foundation/LogText.h"

namespace tavrix {

std::string bytesRepr(std::string_view bytes) {
    // Python picks double quotes only when the data holds a single quote and no double quote.
    bool hasSingle = bytes.find('\'') != std::string_view::npos;
    bool hasDouble = bytes.find('"') != std::string_view::npos;
    char quote = (hasSingle && !hasDouble) ? '"' : '\'';
    std::string out = "b";
    out += quote;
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
    return out;
}

}  // namespace tavrix
