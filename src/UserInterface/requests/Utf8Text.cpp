/*
 * Turns UTF-8 bytes into code points or counts them. Decoding checks the whole text first, while
 * counting trusts its caller to pass well-formed text.
 */
#include "UserInterface/requests/Utf8Text.h"

#include "foundation/Utf8.h"

namespace tavrix {

std::optional<std::u32string> decodeUtf8(std::string_view text) {
    if (!isUtf8(text)) return std::nullopt;
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        char32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
        // The check above guarantees that the continuation bytes exist. For C3 A9, extra is 1, the
        // lead keeps 0xC3 & 0x1F = 3, and (3 << 6) | 0x29 gives U+00E9.
        for (std::size_t k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(cp);
        i += extra + 1;
    }
    return out;
}

std::size_t utf8Length(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace tavrix
