/*
 * Takes in a setup file's bytes, has FileHeader find the name in them, and refuses absent bytes or
 * a name that is not UTF-8 by throwing from the constructor. Whether the name suits a meter
 * command is a separate test, isValidName, which the constructor does not apply.
 */
#include "files/setupFile.h"

#include <stdexcept>
#include <utility>

#include "foundation/JsonText.h"
#include "foundation/Utf8.h"
#include "protocol/FileHeader.h"

namespace tavrix {

namespace {

// Throws std::invalid_argument when `text` is not valid UTF-8, with the text the JSON writer
// has always given for it.
void requireUtf8(const std::string& text) {
    const auto fault = utf8Fault(text);
    if (!fault) return;
    static const char* const hex = "0123456789ABCDEF";
    auto byteText = [](char b) {
        const auto c = static_cast<unsigned char>(b);
        // One hex digit for each half of the byte: 0xC3 gives 12 and 3, so "0xC3".
        return std::string("0x") + hex[c >> 4] + hex[c & 15];
    };
    const std::string prefix = "[json.exception.type_error.316] ";
    if (fault->kind == Utf8Fault::Kind::Truncated)
        throw std::invalid_argument(prefix + "incomplete UTF-8 string; last byte: " + byteText(text.back()));
    throw std::invalid_argument(prefix + "invalid UTF-8 byte at index " + std::to_string(fault->at) + ": " +
                                byteText(text[fault->at]));
}

}  // namespace

setupFile::setupFile(std::optional<std::string> bytes) {
    if (!bytes) throw std::invalid_argument("Invalid bytes provided for setupFile");
    content = std::move(*bytes);
    // Read from content, since the move has taken the bytes out of the parameter.
    size = content.size();
    name = FileHeader::setupName(content);
    requireUtf8(name);
}

// An empty name passes.
bool setupFile::isValidName(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c == ',' || c == ';' || c == '#' || c < 0x20 || c == 0x7f) return false;
        // U+0080 to U+009F, the second block of control characters, in UTF-8.
        if (c == 0xc2 && i + 1 < name.size()) {
            // C2 85 (U+0085) is refused, while C2 B0, the degree sign, passes.
            const auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return false;
        }
    }
    return true;
}

}  // namespace tavrix
