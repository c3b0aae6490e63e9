/*
 * Walks the bytes one sequence at a time; the start byte fixes the length and the range of the
 * second byte, and the first violation is returned with its offsets.
 */
#include "foundation/Utf8.h"

namespace tavrix {

std::optional<Utf8Fault> utf8Fault(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        // The range of the second byte; later ones are always 0x80 to 0xBF.
        unsigned char lo = 0x80, hi = 0xBF;
        // 0xC0 and 0xC1 could only begin overlong forms, so they end as InvalidStart, like a stray
        // continuation byte.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return Utf8Fault{Utf8Fault::Kind::InvalidStart, i, i};
        }
        for (std::size_t k = 1; k < len; ++k) {
            // Checked byte by byte, so E2 82 alone is Truncated at 2, but E2 41 is
            // InvalidContinuation at 1.
            if (i + k >= s.size()) return Utf8Fault{Utf8Fault::Kind::Truncated, i, s.size()};
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF))
                return Utf8Fault{Utf8Fault::Kind::InvalidContinuation, i, i + k};
        }
        i += len;
    }
    return std::nullopt;
}

}  // namespace tavrix
