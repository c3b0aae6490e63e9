/*
 * Scans the brackets of the text before parsing it, so that nesting beyond the limit is refused
 * before any value is built.
 */
#include "UserInterface/ClientJson.h"

#include <stdexcept>
#include <string>

namespace tavrix {

Json parseClientJson(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        // Brackets inside strings do not count: {"a":"[["} reaches depth 1. An escaped quote does
        // not end the string.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxClientJsonDepth) throw std::runtime_error("The JSON text is nested too deeply");
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    try {
        return parseJson(text);
    } catch (const Json::parse_error& e) {
        throw std::runtime_error("The text is not valid JSON (at byte " + std::to_string(e.byte) + ")");
    }
}

}  // namespace tavrix
