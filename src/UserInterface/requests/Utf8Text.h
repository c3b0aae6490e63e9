#pragma once
// UTF-8 text as characters (code points): client bodies are checked with it, lengths that
// the service shows or judges are counted with it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix {

// The code points of `text`; none when it is not well-formed UTF-8 (overlong forms,
// surrogates and values above U+10FFFF included).
std::optional<std::u32string> decodeUtf8(std::string_view text);

// The number of characters of well-formed UTF-8 text; bytes that start no character
// (continuation bytes) are not counted.
std::size_t utf8Length(std::string_view text);

}  // namespace tavrix
