#include "files/setupFile.h"

#include <stdexcept>
#include <utility>

#include "foundation/JsonText.h"
#include "protocol/FileHeader.h"

namespace tavrix {

namespace {

// Throws std::invalid_argument with the decoder's text when `text` is not valid UTF-8.
void requireUtf8(const std::string& text) {
    try {
        (void)Json(text).dump();
    } catch (const Json::type_error& e) {
        throw std::invalid_argument(e.what());
    }
}

}  // namespace

setupFile::setupFile(std::optional<std::string> bytes) {
    if (!bytes) throw std::invalid_argument("Invalid bytes provided for setupFile");
    content = std::move(*bytes);
    size = content.size();
    name = FileHeader::setupName(content);
    requireUtf8(name);
}

bool setupFile::isValidName(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c == ',' || c == ';' || c == '#' || c < 0x20 || c == 0x7f) return false;
        // U+0080 to U+009F, the second block of control characters, in UTF-8.
        if (c == 0xc2 && i + 1 < name.size()) {
            const auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return false;
        }
    }
    return true;
}

}  // namespace tavrix
