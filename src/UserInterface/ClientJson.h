#pragma once
// Parsing JSON that a client sent: nesting is bounded (deep nesting would exhaust the stack
// of the code that copies, masks and writes values), and failure texts never quote the input.
#include <cstddef>
#include <string_view>

#include "foundation/JsonText.h"

namespace tavrix {

inline constexpr std::size_t maxClientJsonDepth = 500;

// Throws std::runtime_error with a fixed text when `text` is not JSON or nests deeper than
// maxClientJsonDepth.
Json parseClientJson(std::string_view text);

}  // namespace tavrix
