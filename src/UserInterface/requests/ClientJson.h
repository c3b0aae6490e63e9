#pragma once
// Parsing JSON that a client sent: bounded by the JsonLimits (deep nesting would exhaust the
// stack of the code that copies and masks values, huge objects the time to read them), and
// failure texts never quote the input.
#include <cstddef>
#include <string_view>

#include "foundation/JsonText.h"

namespace tavrix {

// Throws JsonTooLarge beyond the JsonLimits, std::runtime_error with a fixed text when `text`
// is not JSON.
Json parseClientJson(std::string_view text);

}  // namespace tavrix
