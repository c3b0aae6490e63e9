#include "foundation/ContentDisposition.h"

namespace tavrix {

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The characters a value of the extended form may carry as they are.
bool isAttrChar(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '&': case '+': case '-': case '.': case '^': case '_': case '`':
        case '|': case '~':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string attachmentDisposition(std::string_view filename) {
    std::string quoted;
    std::string extended;
    bool plainAscii = true;
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char ch : filename) {
        const auto c = static_cast<unsigned char>(ch);
        // A control character would end or fold the header line.
        if (isControl(c)) continue;
        if (c >= 0x80) {
            plainAscii = false;
            // One "_" per character: continuation bytes add none.
            if (c >= 0xC0) quoted += '_';
        } else {
            if (c == '"' || c == '\\') quoted += '\\';
            // Browsers decode "%XX" in the plain form ("A%20;B.TXT" is saved as "A ;B.TXT"); the
            // extended form says it as it is.
            if (c == '%') plainAscii = false;
            quoted += ch;
        }
        if (isAttrChar(c)) {
            extended += ch;
        } else {
            extended += '%';
            extended += hex[c >> 4];
            extended += hex[c & 0x0F];
        }
    }
    std::string header = "attachment; filename=\"" + quoted + "\"";
    if (!plainAscii) header += "; filename*=UTF-8''" + extended;
    return header;
}

}  // namespace tavrix
