/*
 * Builds the log form of messages: JSON is masked on a copy, so the caller's value stays as it
 * was, then control characters and quotes are escaped to keep a message on one line.
 */
#include "UserInterface/webSocket/WebSocketLogText.h"

#include <cstdio>

#include "UserInterface/requests/Request.h"
#include "foundation/LogText.h"

namespace tavrix {

std::string maskedJsonText(const Json& value) {
    Json copy = value;
    maskRequestSecrets(copy);
    return toJsonText(copy);
}

std::string quotedMessage(std::string_view data, bool binary) {
    if (binary) return bytesRepr(data);
    std::string text(data);
    try {
        Json parsed = parseJson(data);
        // Objects and arrays are written out anew from the parsed value, so their spacing may
        // differ from what was sent; a bare number or string keeps its original text.
        if (parsed.is_object() || parsed.is_array()) text = maskedJsonText(parsed);
    } catch (const std::exception&) {
        // Not JSON: shown as it is.
    }
    std::string out = "'";
    // Unsigned, so bytes from 0x80 up do not compare as below 0x20: UTF-8 characters pass through
    // unchanged, while the byte 0x1b becomes \x1b.
    for (unsigned char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "'";
}

}  // namespace tavrix
