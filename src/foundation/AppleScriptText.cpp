#include "foundation/AppleScriptText.h"

namespace tavrix {

std::string appleScriptEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace tavrix
