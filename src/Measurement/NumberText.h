#pragma once
// Reading numbers out of meter texts: whole-text decimal numbers only.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrix {

// Surrounding white space removed, then a decimal float as a whole (sign, digits, optional
// point, optional exponent) or an infinity / not-a-number word; nothing for anything else.
std::optional<double> parseDecimalFloat(std::string_view text);

// Surrounding white space removed, then an optional sign and decimal digits; nothing for
// anything else or a number beyond 64 bits.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);

}  // namespace tavrix
